// TLS transport: the server handshake, reads of one record's size, file
// segments encrypted piece by piece, and the close_notify exchange.
#include "webkvd/net/tls_conn.hpp"

#include <unistd.h>

#include <boost/asio/write.hpp>

namespace net::detail {

namespace {
constexpr std::size_t read_bytes = 16 * 1024;
constexpr std::size_t file_piece_bytes = 256 * 1024;
constexpr std::size_t record_bytes = 16 * 1024;  // the most plaintext one TLS record carries
}  // namespace

void tls_conn::handshake() {
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), this](const error_code& ec) {
        if (is_closed()) return;
        if (ec) {
            ++totals().tls_failed;
            if (drop_log_on()) log_drop(loop::drop::tls_handshake, ec.message());
            return finish_close();
        }
        ++totals().tls_handshakes;
        if (::SSL_session_reused(stream.native_handle()) == 1) ++totals().tls_resumed;
        connected();
    });
}

void tls_conn::do_read() {
    read_in_flight_ = true;
    if (notify_sent_) {  // the lingering close: raw bytes, dropped unread
        stream.next_layer().async_read_some(
            inbuf().prepare(read_bytes),
            [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_read(ec, n); });
        return;
    }
    stream.async_read_some(inbuf().prepare(read_bytes),
                           [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_read(ec, n); });
}

// The stream makes one record (and one send) of each buffer, so the queued
// texts that fit one record are copied into one buffer: a reply's head and
// body then travel together.
std::span<const asio::const_buffer> tls_conn::join_texts(std::span<const asio::const_buffer> texts) {
    std::size_t fit = 0, bytes = 0;
    while (fit < texts.size() && bytes + texts[fit].size() <= record_bytes) bytes += texts[fit++].size();
    if (fit < 2) return texts;
    std::string& joined = file_piece();
    joined.clear();
    joined.reserve(bytes);
    for (std::size_t i = 0; i < fit; ++i) joined.append(static_cast<const char*>(texts[i].data()), texts[i].size());
    joined_ = asio::buffer(joined);
    return {&joined_, 1};
}

void tls_conn::do_write() {
    if (!file_next()) {
        auto texts = join_texts(begin_texts_write());
        asio::async_write(stream, texts, [self = shared_from_this(), this](const error_code& ec, std::size_t n) {
            drop_file_piece();  // an idle connection keeps no buffer
            on_written(ec, n);
        });
        return;
    }
    auto& front = begin_file_write();
    std::size_t want = front.left < file_piece_bytes ? static_cast<std::size_t>(front.left) : file_piece_bytes;
    std::string& piece = file_piece();
    piece.resize(want);
    ssize_t n = ::pread(front.fd, piece.data(), want, static_cast<off_t>(front.off));
    if (n <= 0) return on_file_written(asio::error::broken_pipe, 0);
    piece.resize(static_cast<std::size_t>(n));
    asio::async_write(stream, asio::buffer(piece),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t written) {
                          on_file_written(ec, written);
                      });
}

// Sends our close_notify without waiting for the peer's (marking it as
// received makes the shutdown complete once ours is written).  A request
// that announced the close is followed by nothing, so the socket closes at
// once; otherwise the close lingers as on a plain connection.
void tls_conn::do_shutdown() {
    ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    stream.async_shutdown([self = shared_from_this(), this](const error_code& ec) {
        if (is_closed()) return;
        if (ec || session_.nothing_follows()) return finish_close();
        error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        notify_sent_ = true;
        service();
    });
}

void tls_conn::close_socket(bool reset) {
    error_code ec;
    if (reset) stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream.lowest_layer().close(ec);
}

}  // namespace net::detail
