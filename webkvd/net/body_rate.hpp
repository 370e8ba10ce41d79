// The pace of a streamed request body (an upload, a body relayed to the
// backend).  Such a body holds a connection, descriptors and perhaps a file
// for as long as it lasts, so a client must send it at a minimum average rate:
// each window of time during which webkvd reads it must bring at least
// rate * window bytes.  Time in which webkvd does not read (flow control, a
// held exchange) is not counted against the client: the owner restarts the
// window then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "webkvd/net/clock.hpp"

namespace net::detail {

class body_rate {
public:
    using clock = mono_clock;

    void restart(clock::time_point now) {
        since_ = now;
        bytes_ = 0;
    }
    void add(std::size_t n) { bytes_ += n; }

    // Asked at least once a second.  True when a window that began at the
    // last restart is over and brought fewer than rate bytes per second; a
    // window that brought enough begins the next one.  A rate of 0 is never
    // too slow.
    bool too_slow(clock::time_point now, std::size_t rate, std::chrono::seconds window) {
        if (rate == 0 || now - since_ < window) return false;
        const auto seconds = static_cast<std::uint64_t>(window.count());
        if (bytes_ < static_cast<std::uint64_t>(rate) * seconds) return true;
        restart(now);
        return false;
    }

private:
    clock::time_point since_ = net::now();
    std::uint64_t bytes_ = 0;
};

}  // namespace net::detail
