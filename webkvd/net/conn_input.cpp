// Reading: the bytes a transport read go to the session, which frames them
// (session.cpp); a failed read or write that is not the peer's ordinary close
// leaves a notice.  Also the count of each reply the session records.
#include <boost/asio/ssl/error.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

bool conn_base::admit() {
    session_.admit();
    return events_open();
}

void conn_base::on_read(const error_code& ec, std::size_t n) {
    read_in_flight_ = false;
    ++totals().reads;
    if (is_closed()) return;
    if (ec) {
        note_io_failure(loop::drop::read_failed, ec);
        return on_eof();
    }
    if (!outbound_) totals().bytes_in += n;
    if (accept_owed_ && n > 0) {
        accept_owed_ = false;
        deliver(EV_ACCEPT, nullptr);
    }
    session_.received(n);
    service();
    flush_dirty();
}

// The peer's ordinary close: its end of the stream (with or without a TLS
// close_notify), our own cancel, or a reset of a connection that was closing
// or had no exchange in progress anyway.
bool conn_base::peer_closed(const error_code& ec) const {
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
        return true;
    bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    return reset && (session_.life_now() != life::open || (!session_.has_unread_input() && queued_bytes_ == 0));
}

void conn_base::note_io_failure(loop::drop what, const error_code& ec) const {
    if (drop_log_on() && !peer_closed(ec)) log_drop(what, ec.message());
}

void conn_base::on_eof() {
    peer_eof_ = true;
    const life now = session_.life_now();
    if (now == life::open || now == life::connecting) ended_by_peer_ = true;
    if (now == life::shut_down) return finish_close();
    if (now == life::open) session_.peer_eof();
    service();
}

// The exchange's reply head was queued: the layer above counts it.
void conn_base::session_reply(int status) {
    if (auto count = reply_counter(); count != nullptr) count(*this, status);
}

}  // namespace net::detail
