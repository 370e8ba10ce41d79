#include "webkvd/calls/jobs.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "webkvd/calls/id_map.hpp"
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
constexpr std::string_view text_slot = "%s";

// Used again once over: new_job sets every member.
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
    // The jobs by number, and the numbers by script pid and by call id.
    // Job objects are made once and used again (take_job): a call's
    // records take no memory of their own.
    id_map<job*> jobs;
    id_map<std::uint64_t> by_pid;
    id_map<std::uint64_t> by_id;
    std::vector<std::unique_ptr<job>> pool;  // every job object made
    std::vector<job*> idle;                  // those not in use
    std::unordered_map<std::string, method_state> methods_now;
    std::vector<held_fetch> holds;
    std::uint64_t next_job = 0;
    std::size_t running[concurrency_count] = {};
    std::size_t queued = 0;
    std::size_t lingering = 0;  // jobs whose leader ended while their group lives on
    std::string chunk_room;     // a posted result's chunk is made here, its room kept
    std::vector<std::uint64_t> ended_room;  // poll's list of ended jobs, its room kept
    bool polling = false;
    bool timer_armed = false;
    bool adopting = false;
    void (*reaper)() = nullptr;
    process_ops* ops = nullptr;
};

// At namespace scope rather than made on first use: every call looks here
// several times, and a first-use guard is a check each time.
state the_state;
system_ops system_processes;

state& st() { return the_state; }

process_ops& ops() { return the_state.ops != nullptr ? *the_state.ops : system_processes; }

job* find_job(std::uint64_t no) {
    job* const* j = st().jobs.find(no);
    return j == nullptr ? nullptr : *j;
}

std::uint64_t pid_key(pid_t pid) { return static_cast<std::uint32_t>(pid); }
std::uint64_t id_key(std::int32_t id) { return static_cast<std::uint32_t>(id); }

// The job that call id is answered by, or null.
job* job_of(std::int32_t id) {
    const std::uint64_t* no = st().by_id.find(id_key(id));
    return no == nullptr ? nullptr : find_job(*no);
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

// call_result_chunk around its "%s", split once at compile time.
constexpr std::string_view result_format = call_result_chunk;
constexpr std::size_t result_slot_at = result_format.find(text_slot);
static_assert(result_slot_at != std::string_view::npos);
constexpr std::string_view result_before = result_format.substr(0, result_slot_at);
constexpr std::string_view result_after = result_format.substr(result_slot_at + text_slot.size());

// call_result_chunk with the text in place of its "%s", into chunk.
void result_chunk_into(std::string_view text, std::string& chunk) {
    chunk.assign(result_before);
    json_string_body_append(text, chunk);
    chunk.append(result_after);
}

std::string result_chunk(std::string_view text) {
    std::string chunk;
    result_chunk_into(text, chunk);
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
// Its number goes to 0: a job finished once is never finished again.
void finish(job& job_now) {
    state& s = st();
    job* const j = &job_now;
    const std::uint64_t no = j->no;
    if (no == 0) return;
    j->no = 0;
    s.jobs.erase(no);
    if (j->pid > 0) s.by_pid.erase(pid_key(j->pid));
    if (j->leader_ended) --s.lingering;
    // A later call with the same id may answer to another job.
    for (std::int32_t id : j->ids) s.by_id.erase_if_value(id_key(id), no);
    --s.running[mode_index(j->policy.mode)];
    const concurrency mode = j->policy.mode;
    // A method that runs any number at once has no entry to free.
    if (mode == concurrency::any) {
        s.idle.push_back(j);
        return;
    }
    // The name outlives the job object, which may be used again below.
    std::string method;
    method.swap(j->method);
    s.idle.push_back(j);
    auto m = s.methods_now.find(method);
    if (m == s.methods_now.end()) return;
    if (m->second.current == no) m->second.current = 0;
    if (mode == concurrency::serial)
        start_next(method);
    else if (m->second.current == 0 && m->second.queue.empty())
        s.methods_now.erase(m);
}

// A job object for a new job: an idle one (its text and list keep their
// room), or a new one.  Null without memory for it or its entries.
job* take_job() {
    state& s = st();
    if (!s.jobs.room_for_one() || !s.by_pid.room_for_one() || !s.by_id.room_for_one()) return nullptr;
    if (!s.idle.empty()) {
        job* j = s.idle.back();
        s.idle.pop_back();
        return j;
    }
    // Room in the idle list for every job made, so that finish never
    // allocates.
    if (s.idle.capacity() < s.pool.size() + 1) s.idle.reserve(2 * (s.pool.size() + 1));
    s.pool.push_back(std::make_unique<job>());
    return s.pool.back().get();
}

std::uint64_t new_job(const std::string& method, const method_policy& p) {
    state& s = st();
    job* j = take_job();
    if (j == nullptr) return 0;
    j->no = ++s.next_job;
    j->method.assign(method);
    j->policy = p;
    j->pid = 0;
    j->leader_ended = false;
    j->leader_status = 0;
    j->started_ms = 0;
    j->term_sent = j->kill_sent = false;
    j->term_ms = 0;
    j->has_result = false;
    j->result.clear();
    j->ids.clear();
    s.jobs.put(j->no, j);
    ++s.running[mode_index(p.mode)];
    if (exclusive(p)) s.methods_now[method].current = j->no;
    return j->no;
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
    if (!j.has_result) {
        const std::string chunk = outcome_chunk(j, j.term_sent);
        for (std::int32_t id : j.ids) {
            pending_answer(id, chunk, true);
            keep_answer(j, id, chunk);
            answer_holds(id, chunk);
        }
    }
    finish(j);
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
    s.idle.clear();
    for (const auto& j : s.pool) s.idle.push_back(j.get());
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
                if (running == nullptr || running->ids.size() >= max_calls_per_job || !s.by_id.room_for_one())
                    return admission::busy;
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
    // Without memory for its records nothing starts.
    return job_no != 0 ? admission::start : admission::busy;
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
    j->ids.insert(j->ids.begin(), id);
    // Without memory for its entries the job is let go: its script runs on
    // as one of a method without a line, its post answered by the record.
    if (!s.by_pid.put(pid_key(pid), no) || !s.by_id.put(id_key(id), no)) {
        finish(*j);
        return;
    }
    arm_timer();
}

namespace {

// Answers call id with the bare code (call_code_chunk).
void answer_code(std::int32_t id, int code) {
    char text[outcome_chunk_room];
    std::snprintf(text, sizeof text, call_code_chunk, code);
    pending_answer(id, text, false);
}

}  // namespace

void abandon(std::uint64_t no, int code) {
    job* j = find_job(no);
    if (j == nullptr) return;
    const std::vector<std::int32_t> ids = j->ids;
    finish(*j);
    for (std::int32_t id : ids) answer_code(id, code);
}

void add_member(std::uint64_t no, std::int32_t id) {
    job* j = find_job(no);
    if (j == nullptr) return;
    if (!st().by_id.put(id_key(id), no)) {
        // Without memory to join it, the call is told the method is busy.
        answer_code(id, call_busy);
        return;
    }
    j->ids.push_back(id);
    if (j->has_result) {
        if (pending_call* c = pending_find(id)) c->store_result(j->result);
        pending_deliver(id, nullptr);
        keep_answer(*j, id, result_chunk(j->result));
    }
}

std::size_t lingering() { return st().lingering; }

void script_exited(pid_t pid, int status) {
    state& s = st();
    const std::uint64_t* no = s.by_pid.find(pid_key(pid));
    if (no == nullptr) return;
    if (job* j = find_job(*no)) {
        if (!j->leader_ended) ++s.lingering;
        j->leader_ended = true;
        j->leader_status = status;
    }
}

void result_posted(std::int32_t id, std::string_view text, bool deliver) {
    state& s = st();
    job* j = job_of(id);
    // A call outside the jobs (or whose job is over): only fetches waiting
    // for it are answered.
    if (j == nullptr && s.holds.empty()) {
        if (deliver) pending_deliver(id, nullptr);
        return;
    }
    // The chunk is made in the kept room, taken out while in use (an
    // answer sent from here could come back here).
    std::string chunk = std::move(s.chunk_room);
    result_chunk_into(text, chunk);
    if (deliver) pending_deliver_chunk(id, chunk);
    if (j == nullptr) {
        answer_holds(id, chunk);
    } else {
        j->has_result = true;
        j->result.assign(text);
        for (std::int32_t member : j->ids) {
            if (member != id) {
                if (pending_call* c = pending_find(member)) c->store_result(text);
                pending_deliver_chunk(member, chunk);
            }
            keep_answer(*j, member, chunk);
            answer_holds(member, chunk);
        }
    }
    s.chunk_room = std::move(chunk);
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

bool running_for(std::int32_t id) { return st().by_id.find(id_key(id)) != nullptr; }

bool record_outlives_deadline(std::int32_t id) {
    const job* j = job_of(id);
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
    // The scripts' reaper collects every ended child when it has scripts
    // to look after; else ended orphans are collected here.
    const std::uint64_t before = process::collections();
    if (s.reaper != nullptr) s.reaper();
    if (s.adopting && process::collections() == before) process::collect_orphans();
    ops().collect();
    const std::int64_t now = net::now_ms();
    // Taken out while in use (answering an ended job could come back here).
    std::vector<std::uint64_t> ended = std::move(s.ended_room);
    ended.clear();
    s.jobs.each([&](std::uint64_t no, job* jp) {
        job& j = *jp;
        if (j.pid <= 0) return;  // not started yet
        const bool alive = !j.leader_ended || ops().group_alive(j.pid);
        if (!alive) {
            ended.push_back(no);
            return;
        }
        if (j.policy.limit_s == 0) return;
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
    });
    for (std::uint64_t no : ended)
        if (job* j = find_job(no)) group_ended(*j);
    s.ended_room = std::move(ended);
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
