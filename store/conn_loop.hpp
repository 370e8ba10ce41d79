// Store connection driven by an event loop: the connect, the sends and the
// receives happen on readiness, and every budget is a timer, so the loop
// never waits on the daemon. A caller runs one operation at a time on one
// connection: open, then sets and listings, then close.
//
// Completion: each started operation calls its done function exactly once,
// from the loop, never from inside the call that started it. done may start
// the next operation or destroy the connection. close() and the destructor
// cancel an operation in flight without calling its done.
//
// Back-pressure of a listing: frames are read only while the consumer wants
// more. The entry callback returns store_entry_pause, or the consumer calls
// pause() at any time; nothing more is read (and no receive budget runs)
// until resume(). An entry whose frame was being read when pause() came is
// held and delivered after resume().
#pragma once

#include <functional>
#include <string>

#include "store/conn.hpp"
#include "store/frame.hpp"
#include "store/reactor.hpp"

// Budgets: an absent or slow daemon holds an operation for a bounded time.
constexpr int store_connect_budget_ms = 1000;
constexpr int store_set_send_budget_ms = 200;
constexpr int store_list_send_budget_ms = 100;
constexpr int store_recv_budget_ms = 800;    // the header, and then the payload, of each frame
// A full backlog of the daemon has no readiness to wait for; the connect is
// tried again after this long while the connect budget lasts.
constexpr int store_connect_retry_ms = 5;
// Frames read in one go before the driver lets the loop serve others.
constexpr int store_frames_per_turn = 64;

// What a listing's entry callback returns to the driver.
constexpr int store_entry_more = 0;    // read the next frame
constexpr int store_entry_stop = 1;    // end the listing now (result 0); any other value stops too
constexpr int store_entry_pause = 2;   // keep the place; read nothing until resume()

using store_done_fn = std::function<void(int rc)>;

// Every operation that ends with its done function (not one cancelled by
// close()) is reported to the observer, if one is set: its kind, its result
// and the microseconds from its start to its end on the reactor's clock.
enum class store_op_kind { open, set, list };
using store_op_observer = void (*)(store_op_kind kind, int rc, long long elapsed_us);
void store_loop_observe(store_op_observer fn);

// Called once per entry of a listing; key and value are terminated strings
// inside the connection's buffer.
using store_list_callback = int (*)(store_conn* c, void* ctx, const char* prefix, const char* key, const char* value);

class store_loop_conn {
public:
    explicit store_loop_conn(store_reactor& reactor);
    ~store_loop_conn();
    store_loop_conn(const store_loop_conn&) = delete;
    store_loop_conn& operator=(const store_loop_conn&) = delete;

    // Each returns 0 when the operation started (done follows), or -1 with
    // nothing done when another operation is still in flight.

    // Connects within store_connect_budget_ms. done: 0, or -1 (no daemon,
    // refused, budget used up); after -1 every operation ends with -1.
    int open(store_done_fn done);

    // Sends one set (or remove, for "set" with an empty value) request within
    // its send budget, then reads the
    // acknowledgement (each receive within its budget). The frame is built
    // at once, so key and value need not outlive the call. done: 0 when the
    // daemon acknowledged the change; store_err_refused when it answered
    // with a refusal (not kept); -1 not open, out of step (nothing sent),
    // empty key, the send failed or the daemon closed; a read's code (-2,
    // -3, -4, -13) when no acknowledgement could be read. After any failure
    // but a refusal the connection is out of step.
    int set(const char* word, const char* key, int klen, const char* value, int vlen, store_done_fn done);

    // Lists the keys that prefix matches: cb gets each entry (key and value
    // valid during the call; the prefix is the driver's copy); an entry
    // without a key and a value is passed over. cb must
    // not destroy the connection; it returns store_entry_stop instead.
    // done: 0 at the end of the stream or when cb stopped it; -1 not open or
    // send failed; a read's code (-1, -2, -3, -4, -13) when the stream broke.
    // A listing that did not reach its end frame leaves the rest of its
    // stream on the connection, where a later listing would take it for its
    // own entries: every later listing or set on the connection ends with -1
    // at once and sends nothing. So does a listing ended by an entry whose
    // key or value is the end marker: the daemon's stream goes on after it.
    // A new open() starts in step.
    int list(const char* prefix, void* ctx, store_list_callback cb, store_done_fn done);

    void pause();
    void resume();
    bool paused() const { return paused_; }

    // Cancels an operation in flight, frees the buffer, closes
    // the socket. The connection can be opened again.
    void close();

    bool busy() const { return op_ != op::none; }
    // False once a reply stream was left unread or broken (see list, set).
    bool in_step() const { return !out_of_step_; }
    int fd() const { return c_.fd; }

private:
    enum class op { none, open, set, list };
    enum class phase { idle, connecting, sending, header, payload, waiting, held };

    bool start(op o, store_done_fn done);
    void post(void (store_loop_conn::*step)());
    void wait_for(bool for_write, int timeout_code);
    void cancel_waits();
    void ready();
    void finish(int rc);
    void finish_failed();

    void try_connect();
    void connect_ready();
    void connect_failed();
    void try_send();
    void next_frame();
    void begin_frame();
    void try_recv();
    void frame_failed(int rc);
    void frame_done();
    void deliver();
    void resume_held();

    store_reactor& reactor_;
    store_conn c_{};
    op op_ = op::none;
    phase phase_ = phase::idle;
    store_done_fn done_;
    long long deadline_ = 0;
    long long started_us_ = 0;  // when the operation in flight began
    int total_ = 0;       // bytes of the send in progress
    int done_bytes_ = 0;
    store_frame_reader reader_;
    int frames_this_turn_ = 0;
    bool paused_ = false;
    bool out_of_step_ = false;   // a listing broke off: unread frames of it may follow
    bool watching_ = false;
    int watch_id_ = 0;
    bool timing_ = false;
    int timer_id_ = 0;
    std::string prefix_;
    void* ctx_ = nullptr;
    store_list_callback cb_ = nullptr;
    char* key_ = nullptr;     // entry held while paused
    char* value_ = nullptr;
};
