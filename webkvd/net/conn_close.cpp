// Carrying out the close the session decides: the lingering close's shutdown
// and timer, and the final close with its one EV_CLOSE.  The close modes
// themselves (and when a close lingers) are the session's rules.
#include "webkvd/net/conn.hpp"

namespace net::detail {

void conn_base::connected() {
    session_.connected();
    recount();
    service();
}

void conn_base::close_after_send() {
    if (is_closed()) return;
    session_.close_after_send();
    recount();
    schedule();
}

void conn_base::close_now() {
    if (is_closed()) return;
    session_.close_now();
    schedule();
}

// Our side shuts down; what the peer still sends is read and dropped until
// the timer ends it.
void conn_base::begin_linger() {
    session_.linger();
    recount();
    linger_ = std::make_unique<asio::steady_timer>(io());
    linger_->expires_after(linger_time);
    linger_->async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish_close();
    });
    do_shutdown();
}

void conn_base::finish_close() {
    if (is_closed()) return;
    const bool reset = session_.resetting();
    session_.closed();
    stop_count();  // a closed connection is in no state, whatever ended it
    if (linger_) linger_->cancel();
    close_socket(reset);
    if (out_) out_->queue.drop();  // its room stays: a write may still point into it
    queued_bytes_ = 0;
    session_.bind_budget(nullptr);  // the key goes with the slot
    slot_.reset();
    auto self = shared_from_this();  // the registry may hold the last reference
    if (handler && !accept_owed_) handler(*this, EV_CLOSE, nullptr);
    handler = nullptr;
    user_data = nullptr;
    if (registered_) {
        registered_ = false;
        connections().erase(reg_it_);
    }
}

}  // namespace net::detail
