// The one-second tick of a connection: EV_POLL, and the time-outs.  A
// connection that waits too long for a message head, for the rest of a
// buffered request body (or for a connect) is closed, as is one whose
// streamed body comes too slowly (the session keeps those waits); one whose
// peer stops reading its output is closed with a reset.  A tunnel has its
// own idle time instead of the HTTP waits.
#include <algorithm>

#include "webkvd/net/conn.hpp"

namespace net::detail {

bool conn_base::idle_keep_alive() const {
    return !outbound_ && session_.life_now() == life::open && session_.idle_between_messages() &&
           queued_bytes_ == 0 && !session_.reply_due();
}

void conn_base::evict() {
    log_drop(loop::drop::idle_evicted);
    close_now();
    service();
}

void conn_base::tick(clock::time_point now) {
    if (is_closed()) return;
    deliver(EV_POLL, nullptr);
    service();
    if (is_closed() || close_pending()) return;
    auto limit = std::chrono::seconds(loop::settings().head_timeout_s);
    std::optional<loop::drop> late;
    if (session_.tunneling()) {
        // Traffic either way keeps a tunnel open; the other time-outs are about HTTP.
        auto idle_limit = std::chrono::seconds(loop::settings().tunnel_idle_s);
        if (now - std::max(session_.tunnel_input_since(), write_progress_) > idle_limit) late = loop::drop::idle_timeout;
    } else if (outbound_ && session_.life_now() == life::connecting) {
        if (now - session_.wait_since() > limit) late = loop::drop::request_timeout;
    } else if (events_open()) {
        late = session_.overdue(now, limit, loop::settings().min_body_rate);
    }
    if (late) {
        log_drop(*late);
        close_now();
        return;
    }
    // A peer that stops reading must not hold its output (and what feeds it) forever.
    if (queued_bytes_ > 0 && now - write_progress_ > limit) {
        log_drop(loop::drop::output_stalled);
        session_.reset();
    }
}

}  // namespace net::detail
