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
//
// Reuse: a connection whose work ended in step can hand its socket over
// (release) to be kept idle, and a later connection can take it (adopt)
// instead of connecting. The daemon may have closed such a socket meanwhile:
// when the first operation after adopt finds it closed before the daemon
// read the request (the send fails, or the read finds the socket reset
// before any byte of a reply), the driver connects anew once and sends the
// same request again. The daemon never saw the first copy; even so, sets and
// listings are safe to send twice.
#pragma once

#include <functional>
#include <memory>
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
// Frames read in one go before the driver lets the loop serve others; the
// frames already read ahead (at most store_read_ahead_size bytes) are taken
// first, as they cost no system call and leave nothing to wait for.
constexpr int store_frames_per_turn = 64;
// Replies are read in pieces of up to this many bytes, several small frames
// at once, and taken frame by frame from there; a payload at least this big
// is read straight into its place.
constexpr int store_read_ahead_size = 16384;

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
    //
    // On an adopted connection the first set or listing may also end with
    // store_err_reopen: the socket was stale and the new connect failed.
    int list(const char* prefix, void* ctx, store_list_callback cb, store_done_fn done);

    void pause();
    void resume();
    bool paused() const { return paused_; }

    // Cancels an operation in flight, frees the buffer, closes
    // the socket. The connection can be opened again.
    void close();

    // Gives up the socket of a connection that is open, idle and in step
    // (no byte read ahead beyond its last reply), and frees the buffers; the caller owns the descriptor then. -1, with
    // nothing changed, for any other connection.
    int release();
    // The same, handing over the socket's kept watch too (kept is
    // store_reactor::no_kept_watch when there is none), so that whoever
    // holds the socket next waits on it without making a watch again.  The
    // caller drops the watch before it closes the socket.
    int release(int& kept);
    // Takes a connected socket given up by release() (closing what this
    // held) as an open connection in step, with its kept watch, if any,
    // made by this connection's reactor or one that shares its watches.
    // Not while an operation runs.
    void adopt(int fd, int kept = store_reactor::no_kept_watch);
    // Adopted, and no byte of a reply has come on it yet: the daemon may
    // have closed it.
    bool reused() const { return reused_; }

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
    void drop_kept();
    void ready();
    void finish(int rc);
    void finish_failed();
    void send_first();

    void try_connect();
    void connect_ready();
    void connect_failed();
    void connected();
    bool stale_retried(bool before_reply);
    void resend();
    void try_send();
    void next_frame();
    void begin_frame();
    void try_recv();
    int fill_ahead(int want, char* direct);
    bool ahead_empty() const { return ahead_at_ == ahead_end_; }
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
    bool recv_budget_owed_ = false;  // the frame part being read starts its budget at its first wait
    long long started_us_ = 0;  // when the operation in flight began
    int total_ = 0;       // bytes of the send in progress
    int done_bytes_ = 0;
    store_frame_reader reader_;
    int frames_this_turn_ = 0;
    bool paused_ = false;
    bool out_of_step_ = false;   // a listing broke off: unread frames of it may follow
    bool reused_ = false;        // adopted, no reply byte seen yet
    std::string resend_;         // the request as sent on a reused socket, kept for a retry
    std::unique_ptr<char[]> ahead_;   // bytes read beyond the frame being taken, once allocated
    int ahead_at_ = 0;
    int ahead_end_ = 0;
    int send_budget_ms_ = 0;     // of the operation in flight
    bool watching_ = false;
    bool waiting_kept_ = false;  // the wait in progress is on kept_
    int watch_id_ = 0;
    int kept_ = store_reactor::no_kept_watch;  // the socket's kept watch, made at its first read wait
    bool timing_ = false;
    int timer_id_ = 0;
    std::string prefix_;
    void* ctx_ = nullptr;
    store_list_callback cb_ = nullptr;
    char* key_ = nullptr;     // entry held while paused
    char* value_ = nullptr;
};
