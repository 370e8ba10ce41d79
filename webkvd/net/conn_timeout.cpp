// The one-second tick of a connection: EV_POLL, and the two time-outs.  A
// connection that waits too long for a message head, for the rest of a
// buffered request body (or for a connect) is closed; so is one whose peer
// stops reading its output, with a reset.
#include "webkvd/net/conn.hpp"

namespace net::detail {

// True while the peer owes us something that the head time-out covers.
bool conn_base::waiting_for_head() const {
    if (held_ || !events_open()) return false;
    if (outbound_) {
        if (life_ == life::connecting) return true;
        return awaiting_reply_ && phase_ != phase::body;
    }
    if (phase_ == phase::body) return body_has_deadline() || !read_paused_;
    return true;
}

// A streamed request body that webkvd is reading right now (a held
// connection still reads the body of the exchange in progress).
bool conn_base::rate_applies() const {
    return !outbound_ && life_ == life::open && phase_ == phase::body && body_mode_ == body_mode::streamed &&
           !read_paused_ && !admission_deferred_;
}

bool conn_base::idle_keep_alive() const {
    return !outbound_ && life_ == life::open && phase_ == phase::idle && messages_ > 0 && !held_ &&
           inbuf_.size() == 0 && queued_bytes_ == 0 && !reply_due_;
}

void conn_base::evict() {
    log_drop(loop::drop::idle_evicted);
    close_now();
    service();
}

void conn_base::tick(clock::time_point now) {
    if (life_ == life::closed) return;
    deliver(EV_POLL, nullptr);
    service();
    if (life_ == life::closed || close_pending()) return;
    auto limit = std::chrono::seconds(loop::settings().head_timeout_s);
    if (waiting_for_head() && now - wait_since_ > limit) {
        log_drop(phase_ == phase::idle && inbuf_.size() == 0 ? loop::drop::idle_timeout : loop::drop::request_timeout);
        close_now();
        return;
    }
    if (!rate_applies()) {
        rate_.restart(now);
    } else if (rate_.too_slow(now, loop::settings().min_body_rate, limit)) {
        log_drop(loop::drop::body_too_slow);
        close_now();
        return;
    }
    // A peer that stops reading must not hold its output (and what feeds it) forever.
    if (queued_bytes_ > 0 && now - write_progress_ > limit) {
        log_drop(loop::drop::output_stalled);
        reset_now();
    }
}

}  // namespace net::detail
