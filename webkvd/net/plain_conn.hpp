// Plain TCP transport.
#pragma once

#include "webkvd/net/conn.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

namespace net::detail {

// The plain socket, with its reactor registration in reach for the
// connection's own read wait (plain_conn::wait_ready).
class plain_conn_socket : public plain_socket {
public:
    using plain_socket::plain_socket;
    plain_conn_socket& operator=(plain_socket&& other) {
        plain_socket::operator=(std::move(other));
        return *this;
    }
    asio::detail::reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

class plain_conn final : public conn_base {
public:
    explicit plain_conn(bool outbound) : conn_base(outbound), socket(io()), nodelay_(outbound) {}
    plain_conn_socket socket;

    bool is_tls() const override { return false; }
    // As connected(), for an accepted connection whose first read the loop
    // made at the accept: its bytes (n of them) are in the read scratch, or
    // ec tells the client's close or the failure.
    void connected_after_read(const error_code& ec, std::size_t n);

private:
    void do_read() override;
    void do_write() override;
    void do_shutdown() override;
    void close_socket(bool reset) override;
    // (native_handle() only reads, but Asio does not declare it const.)
    int native_socket() const override {
        return socket.is_open() ? const_cast<plain_conn_socket&>(socket).native_handle() : -1;
    }
    bool nothing_unread() override;
    void send_file_piece();
    void read_now();
    // Waits for the socket to be readable without holding a buffer, then
    // reads: without re-arming the registration when the socket is known
    // to be drained (wait_ready), else through Asio's wait.
    void wait_then_read();
    void wait_ready();
    void on_readable(const error_code& ec);
    // A read that also learns from the kernel whether it left anything
    // unread (bytes or the peer's close): emptied is set when it did not.
    std::size_t read_telling_rest(asio::mutable_buffer room, error_code& ec, bool& emptied);
    void ask_for_rest_counts();
    // The first read, into the loop's scratch room; false when nothing was
    // there to read yet.
    bool read_into_scratch();
    void ensure_nodelay();
    bool send_final(std::span<const asio::const_buffer> texts);
    std::uint32_t read_size_ = plain_read_min;
    bool first_read_done_ = false;
    std::uint8_t direct_reads_ = 0;  // reads done in a row without the loop (read_now)
    bool nodelay_;  // TCP_NODELAY is set (outbound connections set it on connect)
    // Set while a handler runs whose read of the socket would have blocked:
    // the reactor has not looked at the socket since, so its edge-triggered
    // registration reports the next bytes to a wait queued now, and the wait
    // needs no epoll_ctl (Asio's own wait re-arms the registration each time).
    bool drained_ = false;
    // Set while a handler runs whose read of a client took every byte and
    // left no close unread (the kernel says so once asked, see
    // ask_for_rest_counts).  Enough for the wait between two requests: the
    // next bytes or the close are reported to it.  A reset that came with
    // the bytes is not counted in, so a client's reset is noticed here only
    // when the reply is written (a wait for the rest of a request keeps to
    // drained_, which a reset cannot slip past).
    bool emptied_ = false;
    // Kernel counts of what is left after each read: asked for (once per
    // connection, at its first wait between two requests), or refused.
    enum class rest_counts : std::uint8_t { not_asked, on, refused };
    rest_counts rest_counts_ = rest_counts::not_asked;
    struct drained_scope {
        bool& flag;
        drained_scope(bool& f, bool on) : flag(f) { flag = on; }
        ~drained_scope() { flag = false; }
        drained_scope(const drained_scope&) = delete;
        drained_scope& operator=(const drained_scope&) = delete;
    };
    // The wait queued straight on the socket's registration, made for each
    // wait (a connection that is not waiting holds none) and freed when it
    // completes.  It holds its connection while queued: a close cancels it,
    // and the reactor completes the cancelled wait later, after the
    // connection may have left the table.
    struct ready_op : asio::detail::reactor_op {
        explicit ready_op(std::shared_ptr<plain_conn> c)
            : reactor_op(error_code(), &ready_op::perform_now, &ready_op::complete_now), held(std::move(c)) {}
        static status perform_now(reactor_op* base);
        static void complete_now(void* owner, asio::detail::operation* base, const error_code&, std::size_t);
        bool starting = true;
        std::shared_ptr<plain_conn> held;
    };
};

}  // namespace net::detail
