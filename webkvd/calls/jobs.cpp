#include "webkvd/calls/jobs.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "webkvd/calls/pending.hpp"
#include "webkvd/json/json_string.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/process/process.hpp"

namespace jobs {

namespace {

constexpr std::int64_t ms_per_s = 1000;
constexpr std::string_view wait_param = "wait";
constexpr std::uint64_t decimal_base = 10;
constexpr std::size_t outcome_chunk_room = 64;

struct job {
    std::uint64_t no = 0;
    std::string method;
    method_policy policy;
    pid_t pid = 0;                 // 0 until started
    bool leader_ended = false;
    int leader_status = 0;
    std::int64_t started_ms = 0;
    bool term_sent = false, kill_sent = false;
    std::int64_t term_ms = 0;
    bool has_result = false;
    std::string result;            // the latest posted text, for calls merged later
    std::vector<std::int32_t> ids; // the calls it answers, the first call first
};

struct method_state {
    std::uint64_t current = 0;             // reject, merge, serial: the running job
    std::deque<queued_call*> queue;        // serial: calls waiting, oldest first
};

struct held_fetch {
    call_waiter* w;
    std::int32_t id;
    std::int64_t until_ms;
};

struct system_ops final : process_ops {
    bool group_alive(pid_t pgid) override { return process::group_alive(pgid); }
    void signal_group(pid_t pgid, int sig) override { process::signal_group(pgid, sig); }
    void collect() override {}
};

struct state {
    bool active = false;
    // The record's part while active, set by configure; never a copy of it.
    const settings* bound = nullptr;
    kept_results kept;
    std::unordered_map<std::uint64_t, std::unique_ptr<job>> jobs;
    std::unordered_map<pid_t, std::uint64_t> by_pid;
    std::unordered_map<std::int32_t, std::uint64_t> by_id;
    std::unordered_map<std::string, method_state> methods_now;
    std::vector<held_fetch> holds;
    std::uint64_t next_job = 0;
    std::size_t running[concurrency_count] = {};
    std::size_t queued = 0;
    std::size_t lingering = 0;  // jobs whose leader ended while their group lives on
    bool polling = false;
    bool timer_armed = false;
    bool adopting = false;
    void (*reaper)() = nullptr;
    process_ops* ops = nullptr;
};

state& st() {
    static state s;
    return s;
}

process_ops& ops() {
    static system_ops sys;
    return st().ops != nullptr ? *st().ops : sys;
}

job* find_job(std::uint64_t no) {
    auto it = st().jobs.find(no);
    return it == st().jobs.end() ? nullptr : it->second.get();
}

std::size_t mode_index(concurrency m) { return static_cast<std::size_t>(m); }

bool exclusive(const method_policy& p) { return p.mode != concurrency::any; }

void arm_timer();

void poll_fired() {
    st().timer_armed = false;
    poll();
}

void arm_timer() {
    state& s = st();
    if (!s.polling || s.timer_armed || (s.jobs.empty() && s.holds.empty())) return;
    s.timer_armed = true;
    net::loop::timer(poll_interval_ms, poll_fired);
}

std::string outcome_chunk(const job& j, bool timed_out) {
    char text[outcome_chunk_room];
    if (timed_out)
        std::snprintf(text, sizeof text, "%s", timeout_chunk);
    else if (WIFSIGNALED(j.leader_status))
        std::snprintf(text, sizeof text, signal_chunk, WTERMSIG(j.leader_status));
    else
        std::snprintf(text, sizeof text, exit_chunk, WIFEXITED(j.leader_status) ? WEXITSTATUS(j.leader_status) : 0);
    return text;
}

std::string result_chunk(std::string_view text) {
    const std::string body = json_string_body(text);
    std::string chunk;
    chunk.reserve(body.size() + outcome_chunk_room);
    // call_result_chunk with the text in place of its "%s".
    const std::string_view format = call_result_chunk;
    const std::size_t at = format.find("%s");
    chunk.append(format.substr(0, at)).append(body).append(format.substr(at + 2));
    return chunk;
}

// Answers every fetch held for id with chunk.
void answer_holds(std::int32_t id, const std::string& chunk) {
    state& s = st();
    for (std::size_t i = 0; i < s.holds.size();) {
        if (s.holds[i].id != id) {
            ++i;
            continue;
        }
        call_waiter* w = s.holds[i].w;
        s.holds[i] = s.holds.back();
        s.holds.pop_back();
        w->drop_fetch = nullptr;
        result_reply(w->conn, chunk);
    }
}

// Once kept, the answer is fetched from its file: the call's record goes.
void kept_or_notice(std::int32_t id, int err) {
    if (err != 0)
        kept_failure_notice(id, err);
    else
        pending_release_kept(id, st().kept.expires_ms(id));
}

void keep_answer(const job& j, std::int32_t id, const std::string& chunk) {
    if (j.policy.keep_s == 0 || !st().kept.is_open()) return;
    kept_or_notice(id, st().kept.put(id, chunk, static_cast<std::int64_t>(j.policy.keep_s) * ms_per_s));
}

void start_next(const std::string& method);

// The job is over: out of every table, its method free for the next call.
void finish(std::uint64_t no) {
    state& s = st();
    auto it = s.jobs.find(no);
    if (it == s.jobs.end()) return;
    std::unique_ptr<job> j = std::move(it->second);
    s.jobs.erase(it);
    if (j->pid > 0) s.by_pid.erase(j->pid);
    if (j->leader_ended) --s.lingering;
    for (std::int32_t id : j->ids)
        if (auto f = s.by_id.find(id); f != s.by_id.end() && f->second == no) s.by_id.erase(f);
    --s.running[mode_index(j->policy.mode)];
    auto m = s.methods_now.find(j->method);
    if (m == s.methods_now.end()) return;
    if (m->second.current == no) m->second.current = 0;
    if (j->policy.mode == concurrency::serial)
        start_next(j->method);
    else if (m->second.current == 0 && m->second.queue.empty())
        s.methods_now.erase(m);
}

std::uint64_t new_job(const std::string& method, const method_policy& p) {
    state& s = st();
    auto j = std::make_unique<job>();
    j->no = ++s.next_job;
    j->method = method;
    j->policy = p;
    const std::uint64_t no = j->no;
    s.jobs.emplace(no, std::move(j));
    ++s.running[mode_index(p.mode)];
    if (exclusive(p)) s.methods_now[method].current = no;
    return no;
}

// The serial method's next waiting call begins, if any.
void start_next(const std::string& method) {
    state& s = st();
    auto m = s.methods_now.find(method);
    if (m == s.methods_now.end()) return;
    if (m->second.current != 0) return;
    if (m->second.queue.empty()) {
        s.methods_now.erase(m);
        return;
    }
    queued_call* q = m->second.queue.front();
    m->second.queue.pop_front();
    q->in_queue = false;
    --s.queued;
    const method_policy* p = policy_of(method);
    if (p == nullptr) return;
    const std::uint64_t no = new_job(method, *p);
    q->begin(no);  // may end the job (and begin the next) before it returns
}

// The whole group has ended: its calls get the outcome unless a result came.
void group_ended(job& j) {
    const std::uint64_t no = j.no;
    if (!j.has_result) {
        const std::string chunk = outcome_chunk(j, j.term_sent);
        for (std::int32_t id : j.ids) {
            pending_answer(id, chunk, true);
            keep_answer(j, id, chunk);
            answer_holds(id, chunk);
        }
    }
    finish(no);
}

}  // namespace

queued_call::~queued_call() { leave_queue(*this); }

int configure(const settings& s) {
    reset();
    state& x = st();
    x.bound = &s;
    x.active = true;
    pending_keep_records({record_outlives_deadline, running_chunk});
    return x.kept.open(s.result_dir, s.result_max, s.result_bytes);
}

void reset() {
    pending_keep_records({});
    state& s = st();
    s.active = false;
    s.bound = nullptr;
    s.kept.close();
    s.jobs.clear();
    s.by_pid.clear();
    s.by_id.clear();
    s.methods_now.clear();
    s.holds.clear();
    for (auto& n : s.running) n = 0;
    s.queued = 0;
    s.lingering = 0;
}

bool active() { return st().active; }
kept_results& kept() { return st().kept; }

counters snapshot() {
    const state& s = st();
    counters c;
    c.kept = s.kept.count();
    c.kept_bytes = s.kept.bytes();
    c.evictions = s.kept.evictions();
    for (std::size_t i = 0; i < concurrency_count; ++i) c.running[i] = s.running[i];
    c.queued = s.queued;
    c.waiting_fetches = s.holds.size();
    return c;
}

const method_policy* policy_of(std::string_view method) {
    return st().active ? st().bound->methods.find(method) : nullptr;
}

void set_process_ops(process_ops* o) { st().ops = o; }
void set_reaper(void (*reap)()) { st().reaper = reap; }

void enable_polling() {
    state& s = st();
    s.polling = true;
    // Background children of scripts become the server's once their script
    // ends, so that their end is seen even where init does not collect them.
    s.adopting = process::adopt_orphans();
}

admission admit(const std::string& method, const method_policy& p, std::uint64_t& job_no) {
    state& s = st();
    job_no = 0;
    if (exclusive(p)) {
        auto m = s.methods_now.find(method);
        const bool busy = m != s.methods_now.end() && (m->second.current != 0 || !m->second.queue.empty());
        if (busy) {
            switch (p.mode) {
            case concurrency::reject: return admission::busy;
            case concurrency::merge: {
                const job* running = find_job(m->second.current);
                if (running == nullptr || running->ids.size() >= max_calls_per_job) return admission::busy;
                job_no = running->no;
                return admission::merge;
            }
            case concurrency::serial:
                return m->second.queue.size() < p.queue ? admission::queue : admission::busy;
            case concurrency::any: break;
            }
        }
    }
    job_no = new_job(method, p);
    return admission::start;
}

void enqueue(queued_call& q) {
    state& s = st();
    s.methods_now[q.method].queue.push_back(&q);
    q.in_queue = true;
    ++s.queued;
}

void leave_queue(queued_call& q) {
    if (!q.in_queue) return;
    state& s = st();
    q.in_queue = false;
    auto m = s.methods_now.find(q.method);
    if (m == s.methods_now.end()) return;
    std::erase(m->second.queue, &q);
    --s.queued;
    if (m->second.current == 0 && m->second.queue.empty()) s.methods_now.erase(m);
}

void started(std::uint64_t no, pid_t pid, std::int32_t id) {
    job* j = find_job(no);
    if (j == nullptr) return;
    state& s = st();
    j->pid = pid;
    j->started_ms = net::now_ms();
    s.by_pid[pid] = no;
    j->ids.insert(j->ids.begin(), id);
    s.by_id[id] = no;
    arm_timer();
}

void abandon(std::uint64_t no, int code) {
    job* j = find_job(no);
    if (j == nullptr) return;
    char text[outcome_chunk_room];
    std::snprintf(text, sizeof text, call_code_chunk, code);
    const std::vector<std::int32_t> ids = j->ids;
    finish(no);
    for (std::int32_t id : ids) pending_answer(id, text, false);
}

void add_member(std::uint64_t no, std::int32_t id) {
    job* j = find_job(no);
    if (j == nullptr) return;
    j->ids.push_back(id);
    st().by_id[id] = no;
    if (j->has_result) {
        if (pending_call* c = pending_find(id)) c->store_result(j->result);
        pending_deliver(id, nullptr);
        keep_answer(*j, id, result_chunk(j->result));
    }
}

std::size_t lingering() { return st().lingering; }

void script_exited(pid_t pid, int status) {
    state& s = st();
    auto it = s.by_pid.find(pid);
    if (it == s.by_pid.end()) return;
    if (job* j = find_job(it->second)) {
        if (!j->leader_ended) ++s.lingering;
        j->leader_ended = true;
        j->leader_status = status;
    }
}

void result_posted(std::int32_t id, std::string_view text) {
    state& s = st();
    auto it = s.by_id.find(id);
    job* j = it == s.by_id.end() ? nullptr : find_job(it->second);
    const std::string chunk = result_chunk(text);
    if (j == nullptr) {
        // A call outside the jobs (or whose job is over): only fetches
        // waiting for it are answered.
        answer_holds(id, chunk);
        return;
    }
    j->has_result = true;
    j->result.assign(text);
    for (std::int32_t member : j->ids) {
        if (member != id) {
            if (pending_call* c = pending_find(member)) c->store_result(text);
            pending_deliver(member, nullptr);
        }
        keep_answer(*j, member, chunk);
        answer_holds(member, chunk);
    }
}

bool post_without_record(std::int32_t id, std::string_view text) {
    state& s = st();
    if (!s.active) return false;
    // Its job runs: taken as by a record, for every call the job answers.
    if (record_outlives_deadline(id)) {
        result_posted(id, text);
        return true;
    }
    // Its job is over: the kept answer is replaced, kept as long as the
    // one before.  An answer found at start had no record in this server.
    if (!s.kept.posted_here(id)) return false;
    const std::string chunk = result_chunk(text);
    kept_or_notice(id, s.kept.put_again(id, chunk));
    answer_holds(id, chunk);
    return true;
}

bool running_for(std::int32_t id) { return st().by_id.count(id) != 0; }

bool record_outlives_deadline(std::int32_t id) {
    auto it = st().by_id.find(id);
    if (it == st().by_id.end()) return false;
    const job* j = find_job(it->second);
    return j != nullptr && j->policy.keep_s != 0;
}

void hold(call_waiter& w, std::int32_t id, unsigned wait_s) {
    st().holds.push_back({&w, id, net::now_ms() + static_cast<std::int64_t>(wait_s) * ms_per_s});
    w.drop_fetch = drop_hold;
    w.conn.hold(true);
    arm_timer();
}

void drop_hold(const call_waiter& w) {
    std::erase_if(st().holds, [&w](const held_fetch& h) { return h.w == &w; });
}

void poll() {
    state& s = st();
    if (s.reaper != nullptr) s.reaper();
    if (s.adopting) process::collect_orphans();
    ops().collect();
    const std::int64_t now = net::now_ms();
    std::vector<std::uint64_t> ended;
    for (auto& [no, jp] : s.jobs) {
        job& j = *jp;
        if (j.pid <= 0) continue;  // not started yet
        const bool alive = !j.leader_ended || ops().group_alive(j.pid);
        if (!alive) {
            ended.push_back(no);
            continue;
        }
        if (j.policy.limit_s == 0) continue;
        if (!j.term_sent && now - j.started_ms >= static_cast<std::int64_t>(j.policy.limit_s) * ms_per_s) {
            j.term_sent = true;
            j.term_ms = now;
            ops().signal_group(j.pid, SIGTERM);
        } else if (j.term_sent && now - j.term_ms >= kill_grace_ms) {
            // Again at every look while anything is left: a process forked
            // meanwhile goes too.
            j.kill_sent = true;
            ops().signal_group(j.pid, SIGKILL);
        }
    }
    for (std::uint64_t no : ended)
        if (job* j = find_job(no)) group_ended(*j);
    // Fetches whose wait is over.
    for (std::size_t i = 0; i < s.holds.size();) {
        if (s.holds[i].until_ms > now) {
            ++i;
            continue;
        }
        const held_fetch h = s.holds[i];
        s.holds[i] = s.holds.back();
        s.holds.pop_back();
        h.w->drop_fetch = nullptr;
        result_fetch_answer(h.w->conn, h.id, true);
    }
    arm_timer();
}

void tick() {
    state& s = st();
    if (s.kept.is_open()) s.kept.expire();
    // Orphans adopted from scripts and programs that no job watches.
    if (s.adopting) process::collect_orphans();
}

bool parse_wait(std::string_view query, bool& has_wait, unsigned& wait_s) {
    has_wait = false;
    wait_s = 0;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t eq = param.find('=');
        if (param.substr(0, eq) != wait_param) continue;
        // The first wait counts.
        has_wait = true;
        if (eq == std::string_view::npos) return false;
        const std::string_view value = param.substr(eq + 1);
        if (value.empty()) return false;
        std::uint64_t n = 0;
        for (char ch : value) {
            if (ch < '0' || ch > '9') return false;
            if (n <= max_wait_s) n = n * decimal_base + static_cast<std::uint64_t>(ch - '0');
        }
        wait_s = n > max_wait_s ? max_wait_s : static_cast<unsigned>(n);
        return true;
    }
    return true;
}

}  // namespace jobs
