// Script calls awaiting their results: the call records, the expiry sweep,
// delivery to the waiting browser, and the two routes scripts and clients
// use ("/_resp/<id>" posts a result, "/_result/<id>" fetches it again).
// Everything runs on the event loop's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "webkvd/calls/pending_call.hpp"
#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"

// The calls' context of a client's exchange: the calls whose results its
// browser waits for, and a fetch of "/_result/<id>?wait=N" held for it.
// Destroying it (the exchange's close) leaves each such call without a
// waiter and drops the held fetch.
struct call_waiter final : exchange_context {
    explicit call_waiter(net::connection& c) : conn(c) {}
    ~call_waiter() override;

    net::connection& conn;          // where the answers go
    pending_call* first = nullptr;  // the calls it waits for (waiter_next links the others)
    // Set while a fetch is held for it (jobs::hold): lets go of that fetch.
    void (*drop_fetch)(const call_waiter& w) = nullptr;
};

// The calls' context of the exchange whose context slot is slot and whose
// client connection is c: the one there, or a new one in its place (the
// context of an earlier request is let go).  Null without memory.
call_waiter* call_waiter_of(context_slot& slot, net::connection& c);

// Empty table and queue; frees any calls left from before.
void pending_init();

// The jobs module's say in the sweep, while it is on: a call past its
// deadline whose record must live on (its job runs and keeps its answer)
// stays, and its browser gets the still_running chunk instead of the
// time-out code.  Nothing outlives its deadline without a keeper.
struct pending_keeper {
    bool (*outlives)(std::int32_t id) = nullptr;
    const char* still_running = nullptr;
};
void pending_keep_records(const pending_keeper& k);

// Records a call whose result waiter awaits (null: nobody), due
// call_lifetime_s from now.  A later call with the same id takes the id over
// once the earlier call's browser has been answered or has gone.  Returns
// null, recording nothing, while another browser still waits for a call with
// this id, or when memory for the call cannot be had.
pending_call* pending_add(call_waiter* waiter, std::int32_t id);

// Answers and frees the calls past their deadline; does its work at most
// once in any sweep_interval_s seconds.  Cost is proportional to the calls
// it removes.
void pending_sweep();
inline constexpr std::time_t sweep_interval_s = 3;

// Serves "/_resp/<id>" (id_text: the URI after "/_resp/"): stores the
// request body as the result of call id and hands it to the waiting browser.
void resp_request(exchange_part& x, const net::http_message& m, std::string_view id_text);

// Serves "/_result/<id>" (id_text: the URI after "/_result/"): sends the
// stored result of call id again.  With a methods file, query may ask to
// wait for it ("wait=N").
void result_request(exchange_part& x, std::string_view id_text, std::string_view query = {});

// The whole "/_result/" reply to c: head, chunk, final chunk, close.
void result_reply(net::connection& c, const std::string& chunk);
// The whole "/_result/" reply for id as it stands now; after_wait: a fetch
// that waited is told that the call is still running.
void result_fetch_answer(net::connection& c, std::int32_t id, bool after_wait);

// Answers the waiter of call id with chunk, final chunk and close.  store:
// the chunk is the call's outcome, fetched again by "/_result/<id>".
void pending_answer(std::int32_t id, const std::string& chunk, bool store);

// A notice that the answer of id could not be kept (err: errno value).
void kept_failure_notice(std::int32_t id, int err);

// Sends the stored result of call id to fetcher, or with no fetcher to the
// call's waiter (which is then answered and let go).  0 or -1.
int pending_deliver(std::int32_t id, net::connection* fetcher);
// pending_deliver to the waiter of id, with chunk already made from the
// call's stored result (call_result_chunk filled in): the jobs module
// makes it once for the answer and the kept copy.  Nothing without a
// stored result.
void pending_deliver_chunk(std::int32_t id, const std::string& chunk);

// The answer of call id is kept on disk until kept_until_ms (now_ms()):
// once its waiter has been answered, its record (with its room for a
// result) is freed, and "/_result/<id>" answers from the kept file.  A
// record that would outlive the kept answer stays, so the answer is there
// at least as long as without the file.
void pending_release_kept(std::int32_t id, std::int64_t kept_until_ms);

// The call that id names now, or null.
pending_call* pending_find(std::int32_t id);

// Every call that w waits for no longer has a waiter (the calls stay).
void pending_detach(call_waiter& w);

// The calls whose result has not been posted yet, for the status page:
// how many, and the age in seconds of the oldest.  One pass over the queue.
struct pending_census {
    std::size_t awaiting = 0;
    std::time_t oldest_age_s = 0;
};
pending_census pending_count();
// fn(call, age in seconds) for each call awaiting its result, oldest first.
template <class Fn>
void pending_each_awaiting(Fn&& fn);
// The queue's first call (oldest), for pending_each_awaiting.
const pending_call* pending_oldest();
std::time_t pending_age_s(const pending_call& call);

template <class Fn>
void pending_each_awaiting(Fn&& fn) {
    for (const pending_call* call = pending_oldest(); call != nullptr; call = call->next.get())
        if (call->result == nullptr) fn(*call, pending_age_s(*call));
}

// Chunk texts of the waiting browser's reply.
inline constexpr const char* call_result_chunk = "{\"result\": \"%s\"}";
inline constexpr const char* call_code_chunk = "{ \"result\": %d }";
inline constexpr int call_timed_out = -6;
