// Reading: the bytes a transport read go to the session, which frames them
// (session.cpp); a failed read or write that is not the peer's ordinary close
// leaves a notice.  Also the status of each reply head queued, for the
// access log.
#include <boost/asio/ssl/error.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

namespace {
constexpr std::string_view http_1_0 = "HTTP/1.0";
constexpr std::string_view head_method = "HEAD";
constexpr int informational_min = 100;
constexpr int informational_max = 199;
constexpr int switching_protocols = 101;
// A reply head begins "HTTP/1.x NNN": the version's minor digit and a
// space come before the code.
constexpr std::string_view reply_version = "HTTP/1.";
constexpr std::size_t reply_code_at = reply_version.size() + 2;
constexpr std::size_t reply_code_digits = 3;
}  // namespace

bool conn_base::admit() {
    session_.admit();
    return events_open();
}

void conn_base::on_read(const error_code& ec, std::size_t n) {
    read_in_flight_ = false;
    ++totals().reads;
    if (life_ == life::closed) return;
    if (ec) {
        note_io_failure(loop::drop::read_failed, ec);
        return on_eof();
    }
    if (!outbound_) totals().bytes_in += n;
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
    return reset && (life_ != life::open || (!session_.has_unread_input() && queued_bytes_ == 0));
}

void conn_base::note_io_failure(loop::drop what, const error_code& ec) const {
    if (drop_log_on() && !peer_closed(ec)) log_drop(what, ec.message());
}

void conn_base::on_eof() {
    peer_eof_ = true;
    if (life_ == life::open || life_ == life::connecting) ended_by_peer_ = true;
    if (life_ == life::shut_down) return finish_close();
    if (life_ == life::open) session_.peer_eof();
    service();
}

// A request head was read: its reply is due, shaped for what the request was.
void conn_base::session_request_head(const http_message& m) {
    reply_due_ = true;
    reply_for_ = reply_request{loop::settings().hsts_max_age, m.proto == http_1_0, m.method == head_method};
    unchunking_ = false;
}

// The first final reply head queued after a request head gives the
// exchange's status code (output()); a 1xx interim head leaves it due.
void conn_base::note_reply_head(std::string_view bytes) {
    reply_due_ = false;
    if (bytes.size() < reply_code_at + reply_code_digits || bytes.substr(0, reply_version.size()) != reply_version ||
        bytes[reply_code_at - 1] != ' ')
        return;
    int code = 0;
    for (char ch : bytes.substr(reply_code_at, reply_code_digits)) {
        if (ch < '0' || ch > '9') return;
        code = code * 10 + (ch - '0');
    }
    if (code >= informational_min && code <= informational_max && code != switching_protocols) {
        reply_due_ = true;
        return;
    }
    reply_status_ = code;
    ++replies_;
    if (auto count = reply_counter(); count != nullptr && !outbound_) count(*this, code);
}

}  // namespace net::detail
