// TLS transport, server side.
#pragma once

#include <boost/asio/ssl/stream.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

class tls_conn final : public conn_base {
public:
    tls_conn() : conn_base(false), stream(io(), *tls_context()) { session_.mark_tls(); }
    asio::ssl::stream<tcp::socket> stream;
    void handshake();

    bool is_tls() const override { return true; }

private:
    void do_read() override;
    void do_write() override;
    void do_shutdown() override;
    void close_socket(bool reset) override;
    int native_socket() const override {
        // (native_handle() only reads, but Asio does not declare it const.)
        auto& socket = const_cast<tcp::socket&>(stream.next_layer());
        return socket.is_open() ? socket.native_handle() : -1;
    }
    // Until our close_notify is out nothing is read; after it, what the peer
    // still sends is read from the socket and dropped, as on a plain connection.
    bool shutdown_reads() const override { return !notify_sent_; }
    std::span<const asio::const_buffer> join_texts(std::span<const asio::const_buffer> texts);
    bool notify_sent_ = false;
    asio::const_buffer joined_;  // the joined texts of the write in flight
};

}  // namespace net::detail
