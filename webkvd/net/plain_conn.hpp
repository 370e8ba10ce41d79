// Plain TCP transport.
#pragma once

#include "webkvd/net/conn.hpp"

namespace net::detail {

class plain_conn final : public conn_base {
public:
    explicit plain_conn(bool outbound) : conn_base(outbound), socket(io()), nodelay_(outbound) {}
    plain_socket socket;

    bool is_tls() const override { return false; }

private:
    void do_read() override;
    void do_write() override;
    void do_shutdown() override;
    void close_socket(bool reset) override;
    // (native_handle() only reads, but Asio does not declare it const.)
    int native_socket() const override {
        return socket.is_open() ? const_cast<plain_socket&>(socket).native_handle() : -1;
    }
    bool nothing_unread() override;
    void send_file_piece();
    void read_now();
    void wait_then_read();
    // The first read, into the loop's scratch room; false when nothing was
    // there to read yet.
    bool read_into_scratch();
    void ensure_nodelay();
    bool send_final(std::span<const asio::const_buffer> texts);
    std::uint32_t read_size_ = plain_read_min;
    bool first_read_done_ = false;
    std::uint8_t direct_reads_ = 0;  // reads done in a row without the loop (read_now)
    bool nodelay_;  // TCP_NODELAY is set (outbound connections set it on connect)
};

}  // namespace net::detail
