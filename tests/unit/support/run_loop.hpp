// Runs the real event loop in short turns until a condition holds, for tests
// that drive webkvd's connection layer over real sockets.
#pragma once

#include <functional>

#include "webkvd/net/connection.hpp"

namespace test_loop {

inline constexpr unsigned guard_ms = 20000;  // a test that hangs fails instead of blocking the suite
inline constexpr unsigned turn_ms = 20;

// True when done() held before the guard ran out.
inline bool run_until(const std::function<bool()>& done) {
    bool expired = false;
    int guard = net::loop::timer(guard_ms, [&] {
        expired = true;
        net::loop::stop();
    });
    while (!done() && !expired) {
        int poll = net::loop::timer(turn_ms, [] { net::loop::stop(); });
        net::loop::run_for_test();
        net::loop::cancel_timer(poll);
    }
    net::loop::cancel_timer(guard);
    return !expired;
}

}  // namespace test_loop
