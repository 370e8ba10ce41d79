// Accepted plain connections that have not sent a byte yet.  Until its first
// bytes such a connection needs no connection object, no buffer and no place
// in the reactor: it is a small record here, its descriptor watched by an
// epoll set of our own (the loop waits on that set's descriptor, once for
// all of them, at no cost per wait: ready_wait.hpp).  When the client's first bytes (or its close) come, the
// record is handed back to the loop, which makes the full connection; one
// that stays silent past the head time-out is closed here, as a connection
// would be.  Each keeps its address slot meanwhile, and counts as a
// connection in the table (reading its head) for the caps and the status page.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "webkvd/net/address_slots.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/ready_wait.hpp"

namespace net::detail {

struct listener_info;  // the listener's part, handed back untouched (loop.cpp)

class quiet_set {
public:
    // Makes the full connection of a client whose first bytes (or close) came.
    using wake_fn = void (*)(int fd, const boost::asio::ip::tcp::endpoint& peer, const listener_info& from,
                             address_slot slot);
    explicit quiet_set(wake_fn wake) : wake_(wake) {}

    // Makes the epoll set, once: done with the first plain listener, so that
    // the descriptor is part of the server's idle count from the start.
    // add() makes it too, if that failed.
    bool open();

    // Takes fd (accepted, non-blocking, nothing read from it yet) to wait
    // here; false when it cannot be watched, and the caller keeps it.
    bool add(int fd, const boost::asio::ip::tcp::endpoint& peer, const listener_info& from, address_slot& slot,
             mono_clock::time_point now);
    std::size_t size() const { return live_; }
    // Closes those that have waited longer than limit for their first byte,
    // each with the idle time-out's log line.
    void expire(mono_clock::time_point now, mono_clock::duration limit);

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    // One waiting client.  Records are reused through a free list, and
    // linked in accept order, so that the oldest is always at the head.
    struct record {
        int fd = -1;  // -1: free
        std::uint32_t prev = none, next = none;
        mono_clock::time_point since{};
        boost::asio::ip::tcp::endpoint peer;
        const listener_info* from = nullptr;
        std::optional<address_slot> slot;
    };
    void on_ready();
    void wake(std::uint32_t at);
    void unlink(std::uint32_t at);  // out of the accept order and onto the free list

    wake_fn wake_;
    int set_fd_ = -1;  // the epoll set, made with the first record
    ready_wait set_wait_;
    std::vector<record> records_;
    std::uint32_t head_ = none, tail_ = none, free_ = none;
    std::size_t live_ = 0;
};

}  // namespace net::detail
