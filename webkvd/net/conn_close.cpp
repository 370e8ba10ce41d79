// The life of a connection: up, the two close modes, the lingering close and
// the final close with its one EV_CLOSE.
#include "webkvd/net/conn.hpp"

namespace net::detail {

namespace {
// How long a closing connection keeps reading and dropping what the peer
// still sends, so that the kernel does not answer it with a reset that
// destroys the reply.
constexpr auto linger_time = std::chrono::seconds(1);
}  // namespace

void conn_base::connected() {
    if (life_ == life::connecting)
        life_ = life::open;
    else if (life_ == life::connecting_to_close)
        life_ = life::closing_after_send;
    recount();
    session_.restart_wait();
    service();
}

void conn_base::close_after_send() {
    if (life_ == life::closed) return;
    if (life_ == life::connecting)
        life_ = life::connecting_to_close;
    else if (life_ == life::open)
        life_ = life::closing_after_send;
    recount();
    schedule();
}

void conn_base::stop_now() {
    if (life_ == life::closed || life_ == life::resetting) return;
    life_ = life::closing_now;
    recount();
}

void conn_base::close_now() {
    if (life_ == life::closed) return;
    stop_now();
    schedule();
}

// What the kernel still holds for the peer is dropped too.
void conn_base::reset_now() {
    if (life_ == life::closed) return;
    life_ = life::resetting;
    recount();
    schedule();
}

void conn_base::begin_graceful_close() {
    if (peer_eof_ || nothing_unread()) return finish_close();  // nothing to linger for
    life_ = life::shut_down;
    recount();
    inbuf_.consume(inbuf_.size());
    linger_.emplace(io());
    linger_->expires_after(linger_time);
    linger_->async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish_close();
    });
    do_shutdown();
}

void conn_base::finish_close() {
    if (life_ == life::closed) return;
    bool reset = life_ == life::resetting;
    life_ = life::closed;
    stop_count();  // a closed connection is in no state, whatever ended it
    if (linger_) linger_->cancel();
    close_socket(reset);
    queue_.drop();
    queued_bytes_ = 0;
    session_.closed();
    slot_.reset();
    auto self = shared_from_this();  // the registry may hold the last reference
    if (handler) handler(*this, EV_CLOSE, nullptr);
    handler = nullptr;
    user_data = nullptr;
    if (reg_it_) {
        auto it = *reg_it_;
        reg_it_.reset();
        connections().erase(it);
    }
}

}  // namespace net::detail
