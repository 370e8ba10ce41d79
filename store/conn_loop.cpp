#include "store/conn_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "store/frame.hpp"

namespace {

// True when fd can be read (or written) at once, or has an error to report.
bool ready_now(int fd, bool for_write) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) == 1;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

store_loop_conn::store_loop_conn(store_reactor& reactor) : reactor_(reactor) {}

store_loop_conn::~store_loop_conn() { close(); }

namespace {
store_op_observer op_observer = nullptr;
}  // namespace

void store_loop_observe(store_op_observer fn) { op_observer = fn; }

bool store_loop_conn::start(op o, store_done_fn done) {
    if (busy()) return false;
    if (op_observer != nullptr) started_us_ = reactor_.now_us();
    op_ = o;
    done_ = std::move(done);
    frames_this_turn_ = 0;
    return true;
}

// Runs the step from the loop on its next turn: results never reach a caller
// from inside the call that started the operation.
void store_loop_conn::post(void (store_loop_conn::*step)()) {
    cancel_waits();
    timing_ = true;
    timer_id_ = reactor_.timer(0, [this, step] {
        timing_ = false;
        (this->*step)();
    });
}

// Waits for readiness, bounded by what is left until deadline_; when the
// budget runs out first the operation ends with timeout_code.
void store_loop_conn::wait_for(bool for_write, int timeout_code) {
    cancel_waits();
    frames_this_turn_ = 0;   // the loop gets its turn while this waits
    long long left = deadline_ - reactor_.now_ms();
    if (left < 0) {
        frame_failed(timeout_code);
        return;
    }
    auto woke = [this] {
        watching_ = false;
        if (timing_) reactor_.cancel_timer(timer_id_);
        timing_ = false;
        ready();
    };
    watching_ = true;
    // Reads wait on the socket's kept watch, made at the first one; a send
    // that fills the socket is rare and waits on a watch of its own.
    if (for_write) {
        drop_kept();
    } else if (kept_ == store_reactor::no_kept_watch) {
        kept_ = reactor_.keep(c_.fd);
    }
    waiting_kept_ = !for_write && kept_ != store_reactor::no_kept_watch;
    if (waiting_kept_) {
        reactor_.arm(kept_, std::move(woke));
    } else {
        watch_id_ = reactor_.watch(c_.fd, for_write, std::move(woke));
    }
    timing_ = true;
    // One more millisecond: the budget is used up only once it is exceeded.
    timer_id_ = reactor_.timer(static_cast<unsigned>(left) + 1, [this, for_write, timeout_code] {
        timing_ = false;
        cancel_waits();
        // A busy loop may run the timer before a readiness that came in
        // time: the budget is used up only when the daemon has still not
        // answered.  What is there is taken; a further wait finds no budget.
        if (ready_now(c_.fd, for_write)) {
            ready();
            return;
        }
        frame_failed(timeout_code);
    });
}

void store_loop_conn::ready() {
    switch (phase_) {
        case phase::connecting: connect_ready(); break;
        case phase::sending: try_send(); break;
        case phase::header:
        case phase::payload: try_recv(); break;
        default: break;
    }
}

void store_loop_conn::cancel_waits() {
    if (watching_) {
        if (waiting_kept_) {
            reactor_.disarm(kept_);
        } else {
            reactor_.unwatch(watch_id_);
        }
    }
    if (timing_) reactor_.cancel_timer(timer_id_);
    watching_ = false;
    timing_ = false;
}

// Before the socket is closed or handed over without its watch.
void store_loop_conn::drop_kept() {
    if (kept_ == store_reactor::no_kept_watch) return;
    if (watching_ && waiting_kept_) cancel_waits();
    reactor_.drop(std::exchange(kept_, store_reactor::no_kept_watch));
}

// The operation's last act: done may start the next one or destroy this.
void store_loop_conn::finish(int rc) {
    cancel_waits();
    if (op_observer != nullptr && op_ != op::none) {
        const store_op_kind kind = op_ == op::open ? store_op_kind::open
                                   : op_ == op::set ? store_op_kind::set
                                                    : store_op_kind::list;
        op_observer(kind, rc, reactor_.now_us() - started_us_);
    }
    op_ = op::none;
    phase_ = phase::idle;
    cb_ = nullptr;
    ctx_ = nullptr;
    store_done_fn done = std::move(done_);
    done_ = nullptr;
    if (done) done(rc);
}

int store_loop_conn::open(store_done_fn done) {
    if (busy()) return store_err_io;
    if (c_.fd > 0) close();
    start(op::open, std::move(done));
    out_of_step_ = false;
    reused_ = false;
    ahead_at_ = ahead_end_ = 0;
    c_.fd = store_unix_socket(true);
    if (c_.fd < 0) {
        c_.fd = -1;
        post(&store_loop_conn::connect_failed);
        return store_ok;
    }
    deadline_ = reactor_.now_ms() + store_connect_budget_ms;
    phase_ = phase::connecting;
    post(&store_loop_conn::try_connect);
    return store_ok;
}

void store_loop_conn::try_connect() {
    for (;;) {
        if (store_connect_path(c_.fd) == 0) {
            connected();
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            wait_for(true, store_err_io);
            return;
        }
        if (would_block(errno)) {
            // The daemon's backlog is full: nothing to wait on but time.
            long long left = deadline_ - reactor_.now_ms();
            if (left < 0) break;
            cancel_waits();
            timing_ = true;
            timer_id_ = reactor_.timer(left < store_connect_retry_ms ? static_cast<unsigned>(left) + 1 : store_connect_retry_ms,
                                       [this] {
                                           timing_ = false;
                                           try_connect();
                                       });
            return;
        }
        break;
    }
    connect_failed();
}

void store_loop_conn::connect_ready() {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c_.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        connected();
        return;
    }
    connect_failed();
}

// An open ends here; a set or listing whose reused socket was stale goes on
// with its request on the new connection.
void store_loop_conn::connected() {
    if (op_ == op::open) {
        finish(store_ok);
        return;
    }
    resend();
}

void store_loop_conn::connect_failed() {
    cancel_waits();
    drop_kept();
    if (c_.fd > 0) ::close(c_.fd);
    c_.fd = -1;
    finish(op_ == op::open ? store_err_io : store_err_reopen);
}

// The daemon closed an adopted socket before it read the request (the send
// failed, or the read found the socket reset): the request goes out once
// more on a new connection, within the connect budget.  A plain end of the
// stream is no such case: the daemon read the request and closed without a
// word, which is its failure, answered as on any connection.
// False (nothing done) when this is not a stale socket.
bool store_loop_conn::stale_retried(bool before_reply) {
    if (!reused_ || !before_reply || (op_ != op::set && op_ != op::list)) return false;
    reused_ = false;   // once: a new connection that fails is a failure
    cancel_waits();
    drop_kept();
    ::close(c_.fd);
    ahead_at_ = ahead_end_ = 0;
    phase_ = phase::connecting;
    c_.fd = store_unix_socket(true);
    if (c_.fd < 0) {
        c_.fd = -1;
        connect_failed();
        return true;
    }
    deadline_ = reactor_.now_ms() + store_connect_budget_ms;
    try_connect();
    return true;
}

void store_loop_conn::resend() {
    const int n = static_cast<int>(resend_.size());
    store_reserve(&c_, n);
    if (c_.capacity < n) {
        finish(store_err_io);
        return;
    }
    std::memcpy(c_.buffer, resend_.data(), resend_.size());
    total_ = n;
    done_bytes_ = 0;
    deadline_ = reactor_.now_ms() + send_budget_ms_;
    phase_ = phase::sending;
    try_send();
}

int store_loop_conn::set(const char* word, const char* key, int klen, const char* value, int vlen,
                         store_done_fn done) {
    if (!start(op::set, std::move(done))) return store_err_io;
    // Out of step, the next frame read could be anything but this set's answer.
    int n = c_.fd > 0 && klen > 0 && !out_of_step_ ? store_build_set(&c_, word, key, klen, value, vlen) : -1;
    if (n < 0) {
        post(&store_loop_conn::finish_failed);
        return store_ok;
    }
    total_ = n;
    done_bytes_ = 0;
    send_budget_ms_ = store_set_send_budget_ms;
    if (reused_) resend_.assign(c_.buffer, static_cast<std::size_t>(n));
    deadline_ = reactor_.now_ms() + send_budget_ms_;
    phase_ = phase::sending;
    send_first();
    return store_ok;
}

int store_loop_conn::list(const char* prefix, void* ctx, store_list_callback cb, store_done_fn done) {
    if (!start(op::list, std::move(done))) return store_err_io;
    prefix_.assign(prefix);
    ctx_ = ctx;
    cb_ = cb;
    int n = c_.fd > 0 && !out_of_step_ ? store_build_word_arg(&c_, store_word_list, prefix) : -1;
    if (n < 0) {
        post(&store_loop_conn::finish_failed);
        return store_ok;
    }
    total_ = n;
    done_bytes_ = 0;
    send_budget_ms_ = store_list_send_budget_ms;
    if (reused_) resend_.assign(c_.buffer, static_cast<std::size_t>(n));
    deadline_ = reactor_.now_ms() + send_budget_ms_;
    phase_ = phase::sending;
    send_first();
    return store_ok;
}

void store_loop_conn::finish_failed() { finish(store_err_io); }

// A request goes out at once when the socket takes it whole, and the reply
// is then awaited on readiness: no loop turn before the send, and no read
// that could only find nothing yet.  Whatever else happens (a partial or
// failed send, a stale link, bytes read ahead) goes on from the loop, so
// that done is never called from inside set() or list().
void store_loop_conn::send_first() {
    const ssize_t rc = ::send(c_.fd, c_.buffer, static_cast<std::size_t>(total_), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) done_bytes_ = static_cast<int>(rc);
    if (done_bytes_ < total_ || !ahead_empty() || (op_ == op::list && paused_)) {
        post(&store_loop_conn::try_send);
        return;
    }
    phase_ = phase::header;
    reader_.begin();
    deadline_ = reactor_.now_ms() + store_recv_budget_ms;
    recv_budget_owed_ = false;
    wait_for(false, store_err_timeout);
}

void store_loop_conn::try_send() {
    while (done_bytes_ < total_) {
        // MSG_NOSIGNAL: a daemon that went away is a result code, not a signal.
        ssize_t rc = ::send(c_.fd, c_.buffer + done_bytes_, static_cast<std::size_t>(total_ - done_bytes_),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc >= 0) {
            done_bytes_ += static_cast<int>(rc);
        } else if (would_block(errno)) {
            wait_for(true, store_err_io);
            return;
        } else if (errno != EINTR) {
            if (stale_retried(true)) return;
            finish(store_err_io);
            return;
        }
    }
    next_frame();
}

// Between frames: the place where a listing pauses, and where a long one
// lets the loop serve others for a turn.
void store_loop_conn::next_frame() {
    if (op_ == op::list && paused_) {
        cancel_waits();
        phase_ = phase::waiting;
        return;
    }
    if (frames_this_turn_ >= store_frames_per_turn && ahead_empty()) {
        frames_this_turn_ = 0;
        phase_ = phase::waiting;
        post(&store_loop_conn::begin_frame);
        return;
    }
    begin_frame();
}

void store_loop_conn::begin_frame() {
    if (op_ == op::list && paused_) {
        phase_ = phase::waiting;
        return;
    }
    phase_ = phase::header;
    reader_.begin();
    recv_budget_owed_ = true;
    try_recv();
}

// One read from the socket: into the read-ahead, or, for a part of at least
// its size, straight to direct. Bytes read, 0 at the end of the stream, -1
// with errno set.
int store_loop_conn::fill_ahead(int want, char* direct) {
    if (want >= store_read_ahead_size) {
        return static_cast<int>(::recv(c_.fd, direct, static_cast<std::size_t>(want), MSG_DONTWAIT));
    }
    if (!ahead_) {
        ahead_.reset(new (std::nothrow) char[store_read_ahead_size]);
        if (!ahead_) {
            errno = ENOMEM;
            return -1;
        }
    }
    const ssize_t rc = ::recv(c_.fd, ahead_.get(), store_read_ahead_size, MSG_DONTWAIT);
    ahead_at_ = 0;
    ahead_end_ = rc > 0 ? static_cast<int>(rc) : 0;
    return static_cast<int>(rc);
}

void store_loop_conn::try_recv() {
    for (;;) {
        int n = 0;
        char* at = reader_.space(&c_, &n);
        if (at == nullptr) {
            frame_failed(store_err_io);
            return;
        }
        int got = 0;
        if (!ahead_empty()) {
            got = std::min(n, ahead_end_ - ahead_at_);
            std::memcpy(at, ahead_.get() + ahead_at_, static_cast<std::size_t>(got));
            ahead_at_ += got;
        } else {
            const int rc = fill_ahead(n, at);
            if (rc == 0) {
                frame_failed(store_err_io);
                return;
            }
            if (rc < 0) {
                if (would_block(errno)) {
                    // The budget of the header or payload starts here: up
                    // to now it was taken from what had arrived, with no
                    // wait and no clock read per frame.
                    if (recv_budget_owed_) deadline_ = reactor_.now_ms() + store_recv_budget_ms;
                    recv_budget_owed_ = false;
                    wait_for(false, store_err_timeout);
                    return;
                }
                if (errno == EINTR) continue;
                // A reset: the daemon closed the socket with the request unread.
                if (errno == ECONNRESET && stale_retried(!reader_.started())) return;
                frame_failed(errno == ENOMEM ? store_err_io : store_err_recv);
                return;
            }
            reused_ = false;   // the daemon answers on it
            if (n >= store_read_ahead_size) {
                got = rc;
            } else {
                continue;   // taken from the read-ahead on the next round
            }
        }
        int step = reader_.took(&c_, got);
        if (step == store_frame_payload) {
            // The payload has a budget of its own.
            phase_ = phase::payload;
            recv_budget_owed_ = true;
        } else if (step != store_frame_partial) {
            if (step != store_ok) {
                frame_failed(step);
                return;
            }
            frame_done();
            return;
        }
    }
}

// A failed connect, send or receive. A set without its acknowledgement is a
// change nobody can say was kept; an answer that comes late would be taken
// for the next request's, so the connection is out of step from then on.
void store_loop_conn::frame_failed(int rc) {
    cancel_waits();
    if (phase_ == phase::connecting) {
        connect_failed();
        return;
    }
    out_of_step_ = true;
    if (phase_ == phase::sending) {
        finish(store_err_io);
        return;
    }
    finish(rc);
}

void store_loop_conn::frame_done() {
    ++frames_this_turn_;
    if (op_ == op::set) {
        finish(store_is_refusal(c_.buffer, c_.received) ? store_err_refused : store_ok);
        return;
    }
    if (store_is_end(c_.buffer, c_.received)) {
        // An entry of the daemon's data that holds the marker ends the
        // listing, but the daemon goes on with the rest of its stream.
        if (store_end_is_entry(c_.buffer, c_.received)) out_of_step_ = true;
        finish(store_ok);
        return;
    }
    // A payload without a key and a value is not an entry; pass over it.
    if (!store_split_entry(c_.buffer, c_.received, &key_, &value_)) {
        next_frame();
        return;
    }
    if (paused_) {
        phase_ = phase::held;
        return;
    }
    deliver();
}

void store_loop_conn::deliver() {
    phase_ = phase::waiting;
    int rc = cb_(&c_, ctx_, prefix_.c_str(), key_, value_);
    if (op_ != op::list) return;   // closed from inside the callback
    if (rc == store_entry_pause) {
        paused_ = true;
    } else if (rc != store_entry_more) {
        out_of_step_ = true;   // the rest of the stream stays unread
        finish(store_ok);
        return;
    }
    next_frame();
}

void store_loop_conn::pause() {
    paused_ = true;
    // Waiting for a frame that has not begun: stop waiting, and its budget
    // starts again on resume. A frame under way is read whole and held.
    if (op_ == op::list && phase_ == phase::header && !reader_.started()) {
        cancel_waits();
        phase_ = phase::waiting;
    }
}

void store_loop_conn::resume() {
    if (!paused_) return;
    paused_ = false;
    if (op_ != op::list) return;
    if (phase_ == phase::held) {
        post(&store_loop_conn::resume_held);
    } else if (phase_ == phase::waiting && !timing_) {
        post(&store_loop_conn::begin_frame);
    }
}

void store_loop_conn::resume_held() {
    if (paused_) return;   // paused again before this turn came
    deliver();
}

int store_loop_conn::release() {
    int kept = store_reactor::no_kept_watch;
    const int fd = release(kept);
    if (kept != store_reactor::no_kept_watch) reactor_.drop(kept);
    return fd;
}

int store_loop_conn::release(int& kept) {
    kept = store_reactor::no_kept_watch;
    // Bytes read ahead answer nothing asked: out of step.
    if (busy() || out_of_step_ || c_.fd <= 0 || !ahead_empty()) return -1;
    cancel_waits();
    kept = std::exchange(kept_, store_reactor::no_kept_watch);
    const int fd = c_.fd;
    c_.fd = -1;
    close();
    paused_ = false;
    return fd;
}

void store_loop_conn::adopt(int fd, int kept) {
    if (busy()) return;
    close();
    c_.fd = fd;
    kept_ = kept;
    out_of_step_ = false;
    paused_ = false;
    reused_ = true;
}

void store_loop_conn::close() {
    cancel_waits();
    drop_kept();
    reused_ = false;
    resend_.clear();
    ahead_.reset();
    ahead_at_ = ahead_end_ = 0;
    op_ = op::none;
    phase_ = phase::idle;
    done_ = nullptr;
    cb_ = nullptr;
    ctx_ = nullptr;
    std::free(c_.buffer);
    c_.buffer = nullptr;
    c_.capacity = 0;
    if (c_.fd > 0) ::close(c_.fd);
    c_.fd = -1;
}
