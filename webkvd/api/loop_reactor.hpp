// The event loop as the store driver's reactor: the data API's store
// connections wait for readiness and budgets on the server's own loop.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <utility>

#include "store/reactor.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"

class loop_reactor final : public store_reactor {
public:
    int watch(int fd, bool for_write, std::function<void()> ready) override {
        return net::loop::watch(fd, for_write, std::move(ready));
    }
    void unwatch(int id) override { net::loop::unwatch(id); }
    // A kept watch registers its socket with the loop once, for as long as
    // the store link lives (pooled links keep theirs): each wait is then
    // one re-arm instead of a registration, a mode change and a removal.
    // The kept watches are the loop's, shared by every loop_reactor: a link
    // keeps its watch whichever of them its next holder runs on.
    int keep(int fd) override;
    void arm(int kept, std::function<void()> ready) override;
    void disarm(int kept) override;
    void drop(int kept) override;
    int timer(unsigned ms, std::function<void()> fire) override { return net::loop::timer(ms, std::move(fire)); }
    void cancel_timer(int id) override { net::loop::cancel_timer(id); }
    long long now_ms() override { return net::now_ms(); }
    long long now_us() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(net::now().time_since_epoch()).count();
    }

    // Kept watches alive right now, all together (tests).
    static std::size_t kept_count();
};
