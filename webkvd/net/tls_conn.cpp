// TLS transport: the server handshake, reads of one record's size, file
// segments encrypted piece by piece, and the close_notify exchange.
#include "webkvd/net/tls_conn.hpp"

#include <unistd.h>

#include <boost/asio/write.hpp>

namespace net::detail {

namespace {
constexpr std::size_t read_bytes = 16 * 1024;
constexpr std::size_t file_piece_bytes = 256 * 1024;
}  // namespace

void tls_conn::handshake() {
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), this](const error_code& ec) {
        if (is_closed()) return;
        if (ec) {
            if (drop_log_on()) log_drop(loop::drop::tls_handshake, ec.message());
            return finish_close();
        }
        connected();
    });
}

void tls_conn::do_read() {
    read_in_flight_ = true;
    stream.async_read_some(inbuf_.prepare(read_bytes),
                           [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_read(ec, n); });
}

void tls_conn::do_write() {
    if (!file_next()) {
        asio::async_write(stream, begin_texts_write(),
                          [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_written(ec, n); });
        return;
    }
    auto& front = begin_file_write();
    std::size_t want = front.left < file_piece_bytes ? static_cast<std::size_t>(front.left) : file_piece_bytes;
    file_piece_.resize(want);
    ssize_t n = ::pread(front.fd, file_piece_.data(), want, static_cast<off_t>(front.off));
    if (n <= 0) return on_file_written(asio::error::broken_pipe, 0);
    file_piece_.resize(static_cast<std::size_t>(n));
    asio::async_write(stream, asio::buffer(file_piece_),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t written) {
                          on_file_written(ec, written);
                      });
}

void tls_conn::do_shutdown() {
    stream.async_shutdown([self = shared_from_this(), this](const error_code&) { finish_close(); });
}

void tls_conn::close_socket(bool reset) {
    error_code ec;
    if (reset) stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream.lowest_layer().close(ec);
}

}  // namespace net::detail
