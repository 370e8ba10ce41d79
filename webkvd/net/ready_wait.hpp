// A descriptor of the loop's own watched for readability by Asio's reactor,
// with a wait that costs no system call to start.  Asio's async_wait changes
// the descriptor's epoll registration each time it starts (so that one
// readable already reports at once): one epoll_ctl per wait.  A caller that
// has just read its descriptor until it would block knows it is not
// readable, and the reactor's edge-triggered registration reports the next
// readiness, so the wait only needs to be queued.  Hence the rule: start()
// only from the handler that saw the descriptor run dry, before it returns
// (the reactor cannot look in between, so no readiness is missed).
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>

namespace net::detail {

class ready_wait {
public:
    using ready_fn = void (*)(void* arg);

    // Registers fd (owned by the caller, open as long as this is) with io's
    // reactor; ready(arg) is called once per start() when fd has become
    // readable.  False when the reactor cannot take fd.
    bool watch(boost::asio::io_context& io, int fd, ready_fn ready, void* arg) {
        reactor_ = &boost::asio::use_service<boost::asio::detail::reactor>(io);
        if (reactor_->register_descriptor(fd, data_) != 0) return false;
        fd_ = fd;
        op_.ready = ready;
        op_.arg = arg;
        return true;
    }
    void start() {
        op_.ec_ = {};
        op_.starting = true;
        reactor_->start_op(boost::asio::detail::reactor::read_op, fd_, data_, &op_, false, true);
        op_.starting = false;
    }

private:
    struct op : boost::asio::detail::reactor_op {
        op() : reactor_op(boost::system::error_code(), &op::perform_now, &op::complete_now) {}
        static status perform_now(reactor_op* base) {
            // Asked as the wait starts: not ready (see above).  Asked when
            // the reactor reports the descriptor: ready.
            return static_cast<op*>(base)->starting ? not_done : done;
        }
        static void complete_now(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                                 std::size_t) {
            auto* self = static_cast<op*>(base);
            // No owner: the loop is being torn down; a cancelled wait is not a readiness.
            if (owner != nullptr && !self->ec_) self->ready(self->arg);
        }
        bool starting = false;
        ready_fn ready = nullptr;
        void* arg = nullptr;
    };
    boost::asio::detail::reactor* reactor_ = nullptr;
    boost::asio::detail::reactor::per_descriptor_data data_ = nullptr;
    int fd_ = -1;
    op op_;  // one wait at a time, never freed by the reactor: it is not allocated
};

}  // namespace net::detail
