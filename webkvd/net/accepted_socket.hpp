// A socket handed over by accept4(SOCK_NONBLOCK | SOCK_CLOEXEC).  Asio does
// not know how such a descriptor was made, so by default it would ask the
// kernel to make it non-blocking again (an ioctl before its first operation)
// and, taking it for a possible duplicate, remove it from the reactor before
// closing it (an epoll_ctl the close does by itself).  This tells Asio what
// is known instead.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace net::detail {

template <class Executor>
class accepted_socket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> {
    using base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

public:
    using base::base;
    using typename base::protocol_type;
    using typename base::native_handle_type;

    // Takes fd, fresh from accept4 with SOCK_NONBLOCK: registered with the
    // reactor once; no other descriptor shares its open file (the process
    // starts its children with posix_spawn, which lets the parent run again
    // only once the child has its own program), so closing it is enough to
    // leave the reactor.
    void assign_accepted(const protocol_type& protocol, native_handle_type fd, boost::system::error_code& ec) {
        this->assign(protocol, fd, ec);
        if (ec) return;
        namespace ops = boost::asio::detail::socket_ops;
        auto& state = this->impl_.get_implementation().state_;
        // As after non_blocking(true): a would-block read returns at once.
        state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
    }
};

}  // namespace net::detail
