// Jobs: calls of the methods that the methods file names.  A job is one
// started script (or one about to start) and the calls answered by it: its
// process group is watched so that a script that ends without posting is
// answered at once with how it ended, a time limit ends the group, a second
// call of a running method is refused, merged or queued as its method says,
// and answers are kept for a while in kept_results.  Without a methods file
// nothing here is active.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/calls/kept_results.hpp"
#include "webkvd/calls/methods.hpp"
#include "webkvd/net/connection.hpp"

struct call_waiter;  // pending.hpp

namespace jobs {

// The "busy" code: a call of a method that is running (reject), or whose
// queue is full (serial).
inline constexpr int call_busy = -7;

// Chunk texts of the outcomes.
inline constexpr const char* exit_chunk = "{\"result\":-6,\"exit\":%d}";
inline constexpr const char* signal_chunk = "{\"result\":-6,\"signal\":%d}";
inline constexpr const char* timeout_chunk = "{\"result\":-6,\"timeout\":true}";
inline constexpr const char* running_chunk = "{\"result\":-6,\"state\":\"running\"}";

// After the limit, SIGTERM; this long after it, SIGKILL.
inline constexpr std::int64_t kill_grace_ms = 2000;
// Calls one job answers at most (the first and those merged into it); one
// more is refused as busy.  Merged calls start nothing and take no start of
// their client's rate, so this bounds the calls they record: a method has
// one running job at a time.
inline constexpr std::size_t max_calls_per_job = 1024;
// How often watched groups and waiting fetches are looked at.
inline constexpr unsigned poll_interval_ms = 100;
// The longest a "/_result/<id>?wait=N" fetch is held.
inline constexpr unsigned max_wait_s = 60;

struct settings {
    methods_table methods;
    std::string result_dir = default_result_dir;
    std::uint64_t result_max = default_result_max;
    std::uint64_t result_bytes = default_result_bytes;
};

// Counters for the status page.
struct counters {
    std::size_t kept = 0;             // answers kept now
    std::uint64_t kept_bytes = 0;     // their files' bytes
    std::uint64_t evictions = 0;      // kept answers removed early to stay within the bounds
    std::size_t running[concurrency_count] = {};  // jobs admitted or running, by concurrency
    std::size_t queued = 0;           // serial calls waiting for their turn
    std::size_t waiting_fetches = 0;  // "/_result/?wait" fetches held
};

// Takes the methods and opens the result directory.  Returns 0 or an errno
// value of the directory.  The module reads s from now on, by reference:
// main's record, which outlives the server (a test's own settings must
// outlive its cases).
int configure(const settings& s);
int configure(const settings&&) = delete;  // a temporary would dangle
// No methods: everything off again (tests).
void reset();
bool active();
counters snapshot();
kept_results& kept();

// The policy of method; null when no line of the file covers it (or there
// is no file).
const method_policy* policy_of(std::string_view method);

// How processes are looked at and signalled; tests put fakes here.
struct process_ops {
    virtual ~process_ops() = default;
    virtual bool group_alive(pid_t pgid) = 0;
    virtual void signal_group(pid_t pgid, int sig) = 0;
    // Collects ended children (the server's reaper, which reports leaders
    // through script_exited, and adopted orphans).
    virtual void collect() = 0;
};
void set_process_ops(process_ops* ops);  // null: the system's
// Collecting the scripts' exits is the data API's: it hands its reaper here.
void set_reaper(void (*reap)());
// Lets the loop look at the jobs every poll_interval_ms (the server; unit
// tests call poll() themselves).
void enable_polling();

// A call that waits in a serial method's queue.  Owned by its connection's
// exchange; it leaves the queue when destroyed.
struct queued_call {
    virtual ~queued_call();
    // Its turn has come as job: write the fields, start the script.
    virtual void begin(std::uint64_t job) = 0;
    std::string method;
    bool in_queue = false;
};

enum class admission : std::uint8_t {
    start,  // a new job: start the script (job set)
    merge,  // join the running job (job set): start nothing, store nothing
    queue,  // wait (enqueue() next)
    busy,   // answer call_busy
};

// Admits a call of method under policy p.  job: the new or the running job.
admission admit(const std::string& method, const method_policy& p, std::uint64_t& job);
// Puts q at the end of its method's queue.
void enqueue(queued_call& q);
void leave_queue(queued_call& q);

// The job's script started as pid (in its own process group), for the call
// id; or could not start, its calls answered with code.
void started(std::uint64_t job, pid_t pid, std::int32_t id);
void abandon(std::uint64_t job, int code);
// A further call (merged) answered by job.  Answers it at once when the job
// already has its result.
void add_member(std::uint64_t job, std::int32_t id);
// Scripts whose first process ended while others of their group run on:
// they still count against the cap of running scripts.
std::size_t lingering();

// The leader pid ended with wait status (from the reaper).
void script_exited(pid_t pid, int status);
// A result was posted for call id (already stored in its record).
// deliver: id's own waiter is answered here too, with the chunk made once
// for the answer and the kept copy.
void result_posted(std::int32_t id, std::string_view text, bool deliver = false);
// A post for id that found no call record: the record of a call whose
// answer is kept goes once that answer is on disk, yet a post for it is
// taken as the record would take it while id's job runs (and keeps
// answers) or the answer this server kept lasts.  False: nothing takes it.
bool post_without_record(std::int32_t id, std::string_view text);
// The job answering call id is running (its group lives).
bool running_for(std::int32_t id);
// Whether id's record must live on past its deadline: its job runs and its
// answer is to be kept.
bool record_outlives_deadline(std::int32_t id);

// Fetches of "/_result/<id>?wait=N".  hold() keeps w's connection until the
// answer of id comes or wait_s seconds pass; it gets the whole reply then.
// drop_hold() forgets w's fetch (its exchange closes).
void hold(call_waiter& w, std::int32_t id, unsigned wait_s);
void drop_hold(const call_waiter& w);

// Looks at the watched groups (outcomes, limits) and the held fetches.
void poll();
// The once-a-second work: expired kept answers.
void tick();

// Parses the query of a "/_result/" fetch.  Returns false for a wait that
// is not a whole number; wait_s is 0 without a wait, and clamped to
// max_wait_s.  has_wait tells whether the query asked to wait at all.
bool parse_wait(std::string_view query, bool& has_wait, unsigned& wait_s);

}  // namespace jobs
