#include "webkvd/calls/pending.hpp"

#include <chrono>
#include <cstdint>
#include <new>

#include "webkvd/calls/pending_table.hpp"
#include "webkvd/json/json_string.hpp"
#include "webkvd/net/clock.hpp"

namespace {

constexpr std::int64_t ms_per_s = 1000;

// Deadlines are counted in whole seconds of the loop's clock.
std::time_t clock_seconds() {
    return static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(net::now().time_since_epoch()).count());
}

struct pending_state {
    pending_queue queue;
    pending_table by_id;      // id -> the latest call with that id
    std::time_t last_sweep = 0;
    bool swept_once = false;
    pending_keeper keeper;  // not reset by pending_init: the jobs module sets it
};

pending_state& state() {
    static pending_state s;
    return s;
}

std::uint64_t id_key(std::int32_t id) { return static_cast<std::uint32_t>(id); }

// Enters call into its waiter's list.
void waiter_link(pending_call* call, call_waiter& w) {
    call->waiter_next = w.first;
    if (w.first != nullptr) w.first->waiter_prev = call;
    w.first = call;
    call->waiter = &w;
}

// The call no longer has a waiter.
void waiter_unlink(pending_call* call) {
    call_waiter* w = call->waiter;
    if (w == nullptr) return;
    (call->waiter_prev != nullptr ? call->waiter_prev->waiter_next : w->first) = call->waiter_next;
    if (call->waiter_next) call->waiter_next->waiter_prev = call->waiter_prev;
    call->waiter_prev = nullptr;
    call->waiter_next = nullptr;
    call->waiter = nullptr;
}

// Lets go of the waiter, returning it so that its reply can be finished.
net::connection* take_waiter(pending_call* call) {
    net::connection* c = call->waiter != nullptr ? &call->waiter->conn : nullptr;
    waiter_unlink(call);
    return c;
}

void finish_reply(net::connection* c) {
    c->send_last_chunk();
    c->close_after_send();
}

}  // namespace

void pending_init() {
    pending_state& s = state();
    s.queue.clear();
    s.by_id.clear();
    s.last_sweep = 0;
    s.swept_once = false;
}

call_waiter::~call_waiter() {
    pending_detach(*this);
    if (drop_fetch != nullptr) drop_fetch(*this);
}

call_waiter* call_waiter_of(context_slot& slot, net::connection& c) {
    if (auto* w = context_as<call_waiter>(slot)) return w;
    std::unique_ptr<call_waiter> made(new (std::nothrow) call_waiter(c));
    call_waiter* w = made.get();
    if (w != nullptr) slot = std::move(made);
    return w;
}

void pending_keep_records(const pending_keeper& k) { state().keeper = k; }

pending_call* pending_add(call_waiter* waiter, std::int32_t id) {
    pending_state& s = state();
    // One browser at a time per id: the result is sent to whoever the id
    // names, so a second waiter could receive a result it did not ask for.
    if (pending_call* current = s.by_id.find(id_key(id)); current != nullptr && current->waiter != nullptr) {
        if (!current->waiter->conn.closing()) return nullptr;
        waiter_unlink(current);  // closing: it will never read a result
    }
    std::unique_ptr<pending_call> call(new (std::nothrow) pending_call);
    if (!call) return nullptr;
    call->id = id;
    call->deadline = clock_seconds() + call_lifetime_s;
    if (!s.by_id.put(id_key(id), call.get())) return nullptr;
    if (waiter != nullptr) waiter_link(call.get(), *waiter);
    pending_call* raw = call.get();
    s.queue.push_back(std::move(call));
    return raw;
}

void pending_sweep() {
    pending_state& s = state();
    const std::time_t now = clock_seconds();
    // The first sweep always runs, whatever the clock reads.
    if (s.swept_once && now - s.last_sweep < sweep_interval_s) return;
    s.swept_once = true;
    s.last_sweep = now;
    while (!s.queue.empty() && now > s.queue.front()->deadline) {
        std::unique_ptr<pending_call> call = s.queue.pop_front();
        const bool named = s.by_id.find(id_key(call->id)) == call.get();
        // A job whose answer is kept needs its call to take the result
        // whenever it comes: the browser is told the script still runs (it
        // can fetch the answer later), and the call lives on.  Its new
        // deadline is the latest of all, so the queue stays in order.
        if (named && s.keeper.outlives != nullptr && s.keeper.outlives(call->id)) {
            if (net::connection* c = take_waiter(call.get())) {
                c->send_chunk(s.keeper.still_running);
                finish_reply(c);
            }
            call->deadline = now + call_lifetime_s;
            s.queue.push_back(std::move(call));
            continue;
        }
        // A later call may have taken the id over; its entry stays.
        if (named) s.by_id.erase(id_key(call->id));
        if (net::connection* c = take_waiter(call.get())) {
            c->printf_chunk(call_code_chunk, call_timed_out);
            finish_reply(c);
        }
    }
}

pending_call* pending_find(std::int32_t id) { return state().by_id.find(id_key(id)); }

void pending_release_kept(std::int32_t id, std::int64_t kept_until_ms) {
    pending_state& s = state();
    pending_call* call = s.by_id.find(id_key(id));
    if (call == nullptr || call->waiter != nullptr) return;
    // The sweep lets a record go at the first sweep past its deadline.
    const std::int64_t record_until_ms = (static_cast<std::int64_t>(call->deadline) + 1 + sweep_interval_s) * ms_per_s;
    if (kept_until_ms < record_until_ms) return;
    s.by_id.erase(id_key(id));
    s.queue.remove(call);
}

int pending_deliver(std::int32_t id, net::connection* fetcher) {
    pending_call* call = state().by_id.find(id_key(id));
    if (call == nullptr || call->result == nullptr) return -1;
    // The whole text, zero bytes included, as a JSON string.
    const std::string result =
        json_string_body(std::string_view(call->result, static_cast<std::size_t>(call->result_len)));
    if (fetcher != nullptr) {
        fetcher->printf_chunk(call_result_chunk, result.c_str());
        return 0;
    }
    if (net::connection* c = take_waiter(call)) {
        c->printf_chunk(call_result_chunk, result.c_str());
        finish_reply(c);
    }
    return 0;
}

void pending_deliver_chunk(std::int32_t id, const std::string& chunk) {
    pending_call* call = state().by_id.find(id_key(id));
    if (call == nullptr || call->result == nullptr) return;
    if (net::connection* c = take_waiter(call)) {
        c->send_chunk(chunk);
        finish_reply(c);
    }
}

const pending_call* pending_oldest() { return state().queue.front(); }

std::time_t pending_age_s(const pending_call& call) {
    const std::time_t started = call.deadline - call_lifetime_s;
    const std::time_t now = clock_seconds();
    return now > started ? now - started : 0;
}

pending_census pending_count() {
    pending_census census;
    pending_each_awaiting([&census](const pending_call&, std::time_t age) {
        if (census.awaiting++ == 0) census.oldest_age_s = age;
    });
    return census;
}

void pending_answer(std::int32_t id, const std::string& chunk, bool store) {
    pending_call* call = state().by_id.find(id_key(id));
    if (call == nullptr) return;
    if (store) call->outcome = chunk;
    if (net::connection* c = take_waiter(call)) {
        c->send_chunk(chunk);
        finish_reply(c);
    }
}

void pending_detach(call_waiter& w) {
    while (w.first != nullptr) waiter_unlink(w.first);
}
