// POST "/_api/": store the fields, start the script, and leave the reply
// open for the script's result.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/conn_loop.hpp"
#include "webkvd/api/api.hpp"
#include "webkvd/api/client_share.hpp"
#include "webkvd/api/script_command.hpp"
#include "webkvd/api/spawn.hpp"
#include "webkvd/api/store_loop.hpp"
#include "webkvd/api/store_pool.hpp"
#include "webkvd/calls/call_id.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/http/access_log.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/process/process.hpp"

namespace {

constexpr const char* call_notice_format = "set id=%d flen=%d dst=%s\n";
constexpr int call_notice_level = 0;
constexpr const char* set_word = "set";

// A field the store did not keep, and a script that could not be started:
// failures of the device, shown at the default level.
constexpr int failure_notice_level = 3;
constexpr const char* field_not_stored_format = "client %s: field \"%s\" not stored: %s\n";
constexpr const char* script_not_started_format = "client %s: call %d: script %s not started: %s\n";
constexpr const char* store_refused_text = "the store refused it";
constexpr const char* store_silent_text = "no answer from the store within its budget";
constexpr const char* store_broken_text = "the store's answer was not a frame";
constexpr const char* store_lost_text = "the store connection failed";

// A body may need this many tokens at most; more is refused.
constexpr int api_token_cap = 20480;
constexpr int max_method_len = 4095;
constexpr int max_id_len = 8;
constexpr int no_call_result = 0;
// A call that cannot be recorded is answered as one that got no result.
constexpr int call_not_recorded = call_timed_out;

// One request at a time on the one thread: the array is reused.
json_token tokens[api_token_cap];

bool is_container(const json_token& t) { return t.type == TOKEN_OBJECT || t.type == TOKEN_ARRAY; }

// A method names a file directly inside the scripts directory.
bool script_name_allowed(std::string_view method) {
    return !method.empty() && method != "." && method != ".." && method.find('/') == std::string_view::npos;
}

bool script_runnable(const std::string& path) {
    struct stat st {};
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The fields to store, copied out of the request: the body is gone once the
// store connection is waited for.  All texts share one buffer.
struct field_list {
    struct field {
        std::size_t key, key_len, value, value_len;  // offsets into text
    };
    std::string text;
    std::vector<field> fields;
};

// Each member of the "fields" object that can be stored: the value's raw
// text (an object or array as a whole), or a removal for an empty value.
// A key that is empty or holds a space cannot be stored and is skipped.
void collect_fields(const json_token* fields, field_list& out) {
    for (int p = 1; p + 1 <= fields->descendants;) {
        const json_token& key = fields[p];
        const json_token& value = fields[p + 1];
        if (key.len > 0 && std::memchr(key.text, ' ', static_cast<std::size_t>(key.len)) == nullptr) {
            const std::size_t k = out.text.size();
            out.text.append(key.text, static_cast<std::size_t>(key.len));
            const std::size_t v = out.text.size();
            if (value.len > 0) out.text.append(value.text, static_cast<std::size_t>(value.len));
            out.fields.push_back({k, static_cast<std::size_t>(key.len), v, out.text.size() - v});
        }
        p += 2 + (is_container(value) ? value.descendants : 0);
    }
}

// A key or script name as a notice shows it: bytes that could end the line
// or pass for something else are escaped as in the access log, and a long
// one is cut.
std::string shown(std::string_view text) {
    const bool cut = text.size() > max_logged_target;
    return access_log_escape(text.substr(0, max_logged_target), cut);
}

const char* set_failure_text(int rc) {
    switch (rc) {
        case store_err_refused: return store_refused_text;
        case store_err_timeout: return store_silent_text;
        case store_err_magic:
        case store_err_length: return store_broken_text;
        default: return store_lost_text;
    }
}

// What the call does once its fields are stored.
struct call_plan {
    std::string peer;        // the client's address, for notices
    std::string group;       // its client_group, for its share of the scripts
    std::string path, name;  // the script
    bool has_id = false;     // an id that makes this a call; else fields only
    std::int32_t call_id = 0;
    int id_len = 0;
    bool command_fits = false;
    bool start_held = false;  // one start of the client's rate is held for it
    script_command cmd;
    // Methods file: the job this call starts or joins (0: none), and what
    // its method said about it.
    std::uint64_t job = 0;
    jobs::admission admitted = jobs::admission::start;
};

// The scripts started by calls that still run, all together and for the
// calling client, reaped first so that the counts are true.
bool scripts_at_cap(const std::string& group) {
    script_reap();
    // A script whose first process ended while its group runs on still runs.
    return process::running(process::kind::script) + jobs::lingering() >= max_scripts() ||
           scripts_of(group) >= scripts_per_client();
}

// A call that will start no script gives back the start it held, and its
// job (whose other calls get code too) is over.
void release_start(call_plan& plan, int code = api_too_long) {
    if (plan.job != 0) jobs::abandon(std::exchange(plan.job, 0), code);
    if (!plan.start_held) return;
    plan.start_held = false;
    script_rate_give_back(plan.group);
}

// Starts the call's script.  False, with a notice, when no process could be
// started.  A start that was tried counts, whatever came of it.
bool start_script(call_plan& plan) {
    plan.start_held = false;
    notice(call_notice_level, call_notice_format, plan.call_id, plan.id_len, plan.cmd.line.c_str());
    pid_t pid = -1;
    const int err = script_start(plan.path, plan.name, plan.cmd.args, plan.group, &pid);
    if (err == 0) {
        if (plan.job != 0) jobs::started(std::exchange(plan.job, 0), pid, plan.call_id);
        return true;
    }
    notice(failure_notice_level, script_not_started_format, plan.peer.c_str(), plan.call_id,
           shown(plan.name).c_str(), std::strerror(err));
    return false;
}

// After the fields: answer a fields-only request, or start the script and
// leave the reply to the rendezvous.  Returns a result code as api_request.
int finish_call(exchange_part& x, net::connection& c, call_plan& plan) {
    if (!plan.has_id) {
        // Fields only: answered at once, and the connection stays usable.
        c.printf_chunk(call_code_chunk, no_call_result);
        c.send_last_chunk();
        return api_done;
    }
    if (!plan.command_fits) return api_too_long;
    // Other calls may have started scripts while the fields were stored.
    if (scripts_at_cap(plan.group)) {
        release_start(plan);
        return api_too_long;
    }
    // Recorded before the script starts: a call refused here (its id still
    // awaited by a browser, or no memory) starts nothing.
    call_waiter* waiter = call_waiter_of(x.context, c);
    pending_call* recorded = waiter != nullptr ? pending_add(waiter, plan.call_id) : nullptr;
    if (recorded == nullptr) {
        release_start(plan, call_not_recorded);
        return call_not_recorded;
    }
    recorded->method = plan.name;
    // A script that cannot be started will post no result: the browser is
    // answered now instead of at the time-out.  Its call stays recorded,
    // with nobody waiting, until it expires.
    if (!start_script(plan)) {
        pending_detach(*waiter);
        release_start(plan);
        return api_too_long;
    }
    c.hold(true);  // no idle close and no next request while the call waits
    return api_done;
}

// Starts the script of a call whose browser has gone: the request came
// whole, so it is carried out; there is only nobody to answer.
void start_unanswered(call_plan& plan) {
    if (!plan.has_id || !plan.command_fits || scripts_at_cap(plan.group)) {
        release_start(plan);
        return;
    }
    if (!start_script(plan)) release_start(plan);
}

// Stores the fields one set after another on a store connection driven by
// the loop, then writes the reply head and finishes the call.  The writes
// go on if the browser closes meanwhile.
class fields_job final : public api_job {
public:
    fields_job(exchange_part& x, net::connection& c, field_list fields, call_plan plan)
        : x_(x), c_(&c), sc_(api_reactor()), fields_(std::move(fields)), plan_(std::move(plan)) {}

    void begin() override {
        if (store_pool_lend(sc_)) {
            opened(store_ok);
            return;
        }
        if (sc_.open([this](int rc) { opened(rc); }) != 0) opened(store_err_io);
    }
    bool outlives_client() const override { return true; }
    void client_gone() override { c_ = nullptr; }

private:
    void opened(int rc) {
        if (rc != store_ok) {
            release_start(plan_, api_no_store);
            notice_if_no_socket("store socket", store_socket_path());
            end(api_no_store);
            return;
        }
        next_set();
    }

    // One set after another while the store keeps them.
    void next_set() {
        if (next_ < fields_.fields.size()) {
            const field_list::field& f = fields_.fields[next_++];
            const char* t = fields_.text.data();
            if (sc_.set(set_word, t + f.key, static_cast<int>(f.key_len), t + f.value, static_cast<int>(f.value_len),
                        [this](int rc) { set_done(rc); }) != 0)
                set_done(store_err_io);
            return;
        }
        store_pool_return(sc_);
        if (c_ == nullptr) {
            start_unanswered(plan_);
            api_orphan_end(*this);
            return;
        }
        // The job ends before the call is recorded: the exchange's context
        // is the job's until then, and the call's waiting after.
        net::connection& c = *c_;
        exchange_part& x = x_;
        call_plan plan = std::move(plan_);
        c.hold(false);
        api_send_head(c);
        api_job_end(*this);  // destroys this
        const int code = finish_call(x, c, plan);
        if (code != api_done) api_reply_code(x, c, code);
    }

    // A field the store refused, or did not acknowledge within its budget,
    // is not stored: the call ends there with api_no_store and starts no
    // script.  The fields stored before it stay; the rest are not sent.
    void set_done(int rc) {
        // The first set on a reused link found it stale and could not
        // connect anew: as a failed open, nothing was sent.
        if (rc == store_err_reopen) {
            opened(store_err_io);
            return;
        }
        if (rc == store_ok) {
            const field_list::field& f = fields_.fields[next_ - 1];
            const char* t = fields_.text.data();
            api_write_acknowledged({t + f.key, f.key_len}, {t + f.value, f.value_len});
            next_set();
            return;
        }
        const field_list::field& f = fields_.fields[next_ - 1];
        const std::string_view key(fields_.text.data() + f.key, f.key_len);
        notice(failure_notice_level, field_not_stored_format, plan_.peer.c_str(), shown(key).c_str(),
               set_failure_text(rc));
        sc_.close();
        release_start(plan_, api_no_store);
        end(api_no_store);
    }

    // Ends the reply with a code (the head first when it is not out yet)
    // and lets the job go.
    void end(int code) {
        if (c_ == nullptr) {
            api_orphan_end(*this);
            return;
        }
        net::connection& c = *c_;
        if (code == api_no_store) api_send_head(c);
        if (code != api_done) api_reply_code(x_, c, code);
        api_job_end(*this);
    }

    exchange_part& x_;
    net::connection* c_;  // null once the browser has gone
    store_loop_conn sc_;
    field_list fields_;
    call_plan plan_;
    std::size_t next_ = 0;
};

}  // namespace

namespace {

// Fields of the body to store first; the store is opened for them.
constexpr int call_has_fields = 1;

// Reads the body into plan and fields.  Returns a result code, 0 when there
// are no fields to store first, or call_has_fields.
int read_call(const net::http_message& m, call_plan& plan, field_list& list) {
    if (m.body.size() > static_cast<std::size_t>(INT_MAX)) return api_bad_body;
    if (json_scan(m.body.data(), static_cast<int>(m.body.size()), tokens, api_token_cap) <= 0) return api_bad_body;

    const json_token* method = json_lookup(&tokens[0], "method");
    if (method == nullptr || method->type != TOKEN_STRING || method->len > max_method_len) return api_bad_method;
    plan.name.assign(method->text, static_cast<std::size_t>(method->len));
    if (!script_name_allowed(plan.name)) return api_no_script;
    plan.path = scripts_dir() + "/" + plan.name;
    if (!script_runnable(plan.path)) {
        notice_if_no_directory("scripts directory", scripts_dir().c_str());
        return api_no_script;
    }

    const json_token* id = json_lookup(&tokens[0], "id");
    plan.has_id = id != nullptr && id->type == TOKEN_NUMBER && id->len <= max_id_len;
    if (plan.has_id) {
        const std::string_view id_text(id->text, static_cast<std::size_t>(id->len));
        const json_token* params = json_lookup(&tokens[0], "params");
        if (params != nullptr && (params->type != TOKEN_ARRAY || params->descendants < 1)) params = nullptr;
        plan.command_fits = build_script_command(plan.name, id_text, params, plan.cmd);
        plan.call_id = parse_call_id(id_text);
        plan.id_len = id->len;
        // The methods file may refuse it (-7), join it to the running call
        // of its method, or queue it, before anything is stored.
        if (plan.command_fits) {
            if (const jobs::method_policy* policy = jobs::policy_of(plan.name)) {
                plan.admitted = jobs::admit(plan.name, *policy, plan.job);
                if (plan.admitted == jobs::admission::busy) return api_busy;
                if (plan.admitted == jobs::admission::merge) return api_done;
            }
        }
        // A call that could start no script is refused before anything is
        // stored or waited for: at the caps of running scripts, or past its
        // client's rate of starts.  The start it may make is held from here.
        if (plan.command_fits) {
            if (scripts_at_cap(plan.group) || !script_rate_take(plan.group)) {
                release_start(plan);
                return api_too_long;
            }
            plan.start_held = true;
        }
    }

    const json_token* fields = json_lookup(&tokens[0], "fields");
    if (fields == nullptr || fields->type != TOKEN_OBJECT || fields->descendants < 1) return api_done;
    collect_fields(fields, list);
    return call_has_fields;
}

}  // namespace

namespace {

// Carries out a call read whole: its fields first, then its script.
int run_call(exchange_part& x, net::connection& c, int code, call_plan plan, field_list list) {
    if (code != call_has_fields) {
        api_send_head(c);
        return code == api_done ? finish_call(x, c, plan) : code;
    }
    c.hold(true);  // no idle close and no next request while the fields are stored
    api_job_start(x.context, c, std::make_unique<fields_job>(x, c, std::move(list), std::move(plan)));
    return api_done;
}

// A call merged into the running call of its method: nothing is stored or
// started; it gets that call's answer.
int join_call(exchange_part& x, net::connection& c, call_plan& plan) {
    api_send_head(c);
    call_waiter* waiter = call_waiter_of(x.context, c);
    if (waiter == nullptr || pending_add(waiter, plan.call_id) == nullptr) return call_not_recorded;
    c.hold(true);
    jobs::add_member(plan.job, plan.call_id);
    return api_done;
}

// A call of a serial method waiting for its turn, held by its exchange:
// nothing of it is stored or started before that.  A browser that leaves
// meanwhile takes it out of the queue; nothing of it is ever done.
struct queued_exchange final : exchange_context, jobs::queued_call {
    queued_exchange(exchange_part& x, net::connection& c, int code, call_plan plan, field_list list)
        : x_(x), c_(c), code_(code), plan_(std::move(plan)), list_(std::move(list)) {
        method = plan_.name;
    }
    ~queued_exchange() override {
        if (plan_.start_held) script_rate_give_back(plan_.group);
    }

    void begin(std::uint64_t job) override {
        // Everything out first: the exchange's slot is given to the call's
        // next step, which destroys this.
        exchange_part& x = x_;
        net::connection& c = c_;
        const int code = code_;
        call_plan plan = std::move(plan_);
        plan_.start_held = false;
        field_list list = std::move(list_);
        plan.job = job;
        plan.admitted = jobs::admission::start;
        c.hold(false);
        x.context.reset();
        const int rc = run_call(x, c, code, std::move(plan), std::move(list));
        if (rc != api_done) api_reply_code(x, c, rc);
    }

    exchange_part& x_;
    net::connection& c_;
    int code_;
    call_plan plan_;
    field_list list_;
};

}  // namespace

int api_call(exchange_part& x, net::connection& c, const net::http_message& m) {
    call_plan plan;
    plan.peer = c.peer_address();
    plan.group = client_group(plan.peer);
    field_list list;
    const int code = read_call(m, plan, list);
    if (code == api_done && plan.job != 0 && plan.admitted == jobs::admission::merge) return join_call(x, c, plan);
    if ((code == api_done || code == call_has_fields) && plan.admitted == jobs::admission::queue) {
        auto q = std::make_unique<queued_exchange>(x, c, code, std::move(plan), std::move(list));
        jobs::queued_call& entry = *q;
        c.hold(true);  // no idle close and no next request while it waits
        x.context = std::move(q);
        jobs::enqueue(entry);
        return api_done;
    }
    return run_call(x, c, code, std::move(plan), std::move(list));
}
