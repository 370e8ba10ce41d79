// TLS transport, server side.
#pragma once

#include <boost/asio/ssl/stream.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

class tls_conn final : public conn_base {
public:
    tls_conn() : conn_base(false), stream(io(), *tls_context()) {}
    asio::ssl::stream<tcp::socket> stream;
    void handshake();

    bool is_tls() const override { return true; }

private:
    void do_read() override;
    void do_write() override;
    void do_shutdown() override;
    void close_socket(bool reset) override;
    // The TLS shutdown reads the peer's close_notify itself.
    bool shutdown_reads() const override { return true; }
};

}  // namespace net::detail
