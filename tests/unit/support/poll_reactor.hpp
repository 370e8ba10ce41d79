// A small poll(2) loop that runs the store's event-loop driver in unit
// tests, on the system's monotonic clock.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/conn.hpp"
#include "store/conn_loop.hpp"
#include "store/reactor.hpp"

namespace store_test {

constexpr int no_result = 1;             // done not called yet
constexpr int test_limit_ms = 20000;     // reaching it is a failure
constexpr int max_poll_ms = 50;

class poll_reactor final : public store_reactor {
public:
    // keeps: the reactor offers kept watches, and checks that the driver
    // keeps to their rules (one record per descriptor, one wait at a time,
    // dropped while the descriptor is still open).
    explicit poll_reactor(bool keeps = false) : keeps_(keeps) {}

    int watch(int fd, bool for_write, std::function<void()> ready) override {
        EXPECT_FALSE(kept_of(fd)) << "a plain watch beside the kept one of fd " << fd;
        watches_.push_back({next_, fd, for_write, std::move(ready), no_kept_watch});
        return next_++;
    }
    void unwatch(int id) override {
        std::erase_if(watches_, [id](const auto& w) { return w.id == id; });
    }
    int keep(int fd) override {
        if (!keeps_) return no_kept_watch;
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "kept watch of a closed descriptor";
        EXPECT_FALSE(kept_of(fd)) << "a second kept watch of fd " << fd;
        EXPECT_TRUE(std::none_of(watches_.begin(), watches_.end(), [fd](const auto& w) { return w.fd == fd; }));
        ++keeps_made;
        kept_.push_back({next_, fd});
        return next_++;
    }
    void arm(int kept, std::function<void()> ready) override {
        auto k = std::find_if(kept_.begin(), kept_.end(), [kept](const auto& x) { return x.id == kept; });
        if (k == kept_.end()) {
            ADD_FAILURE() << "arm of a watch not kept";
            return;
        }
        EXPECT_TRUE(std::none_of(watches_.begin(), watches_.end(), [kept](const auto& w) { return w.kept == kept; }))
            << "two waits at once on one kept watch";
        watches_.push_back({next_++, k->fd, false, std::move(ready), kept});
    }
    void disarm(int kept) override {
        std::erase_if(watches_, [kept](const auto& w) { return w.kept == kept; });
    }
    void drop(int kept) override {
        auto k = std::find_if(kept_.begin(), kept_.end(), [kept](const auto& x) { return x.id == kept; });
        if (k == kept_.end()) {
            ADD_FAILURE() << "drop of a watch not kept";
            return;
        }
        EXPECT_NE(fcntl(k->fd, F_GETFD), -1) << "kept watch dropped after its descriptor was closed";
        disarm(kept);
        kept_.erase(k);
    }
    int timer(unsigned ms, std::function<void()> fire) override {
        ++timers_set;
        timers_.push_back({next_, now_ms() + ms, std::move(fire)});
        return next_++;
    }
    void cancel_timer(int id) override {
        std::erase_if(timers_, [id](const auto& t) { return t.id == id; });
    }
    long long now_ms() override { return store_now_ms(); }

    // Runs the loop until done() holds; false when the limit came first.
    bool run_until(const std::function<bool()>& done, int limit_ms = test_limit_ms) {
        long long until = store_now_ms() + limit_ms;
        while (!done()) {
            if (store_now_ms() > until) return false;
            turn(until);
        }
        return true;
    }
    // Runs the loop for a while, whatever happens.
    void run_for(int ms) {
        long long until = store_now_ms() + ms;
        while (store_now_ms() < until) turn(until);
    }
    bool idle() const { return watches_.empty() && timers_.empty() && kept_.empty(); }
    // Runs the due timers of a turn before its ready descriptors, as a loop
    // may when both came while it was busy.
    bool timers_first = false;
    // Timers set so far: each is a loop turn of its own (or a budget armed).
    int timers_set = 0;
    // Kept watches made so far, and alive now.
    int keeps_made = 0;
    std::size_t kept_alive() const { return kept_.size(); }

private:
    struct watch_rec {
        int id, fd;
        bool for_write;
        std::function<void()> fn;
        int kept;   // the kept watch this is a wait of, or no_kept_watch
    };
    struct kept_rec {
        int id, fd;
    };
    bool kept_of(int fd) const {
        return std::any_of(kept_.begin(), kept_.end(), [fd](const auto& k) { return k.fd == fd; });
    }
    struct timer_rec {
        int id;
        long long due;
        std::function<void()> fn;
    };

    void turn(long long until) {
        long long wait_ms = std::min<long long>(max_poll_ms, until - store_now_ms());
        for (const auto& t : timers_) wait_ms = std::min(wait_ms, t.due - store_now_ms());
        std::vector<pollfd> fds;
        for (const auto& w : watches_) fds.push_back({w.fd, static_cast<short>(w.for_write ? POLLOUT : POLLIN), 0});
        poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait_ms, 0)));
        std::vector<int> ready;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) ready.push_back(watches_[i].id);
        long long now = store_now_ms();
        for (const auto& t : timers_)
            if (t.due <= now) ready.insert(timers_first ? ready.begin() : ready.end(), t.id);
        // A function may cancel others: each is looked up again before it runs.
        for (int id : ready) {
            std::function<void()> fn;
            if (auto w = std::find_if(watches_.begin(), watches_.end(), [id](auto& x) { return x.id == id; });
                w != watches_.end()) {
                fn = std::move(w->fn);
                watches_.erase(w);
            } else if (auto t = std::find_if(timers_.begin(), timers_.end(), [id](auto& x) { return x.id == id; });
                       t != timers_.end()) {
                fn = std::move(t->fn);
                timers_.erase(t);
            }
            if (fn) fn();
        }
    }

    std::vector<watch_rec> watches_;
    std::vector<timer_rec> timers_;
    std::vector<kept_rec> kept_;
    bool keeps_ = false;
    int next_ = 1;
};

// One operation run to its done, with its result and how long it took.
struct outcome {
    int rc = no_result;
    long long ms = 0;
};

inline outcome run_op(poll_reactor& loop, const std::function<int(store_done_fn)>& start) {
    outcome o;
    long long t0 = store_now_ms();
    int started = start([&o, t0](int rc) {
        o.rc = rc;
        o.ms = store_now_ms() - t0;
    });
    EXPECT_EQ(started, store_ok);
    EXPECT_TRUE(loop.run_until([&] { return o.rc != no_result; }));
    return o;
}

inline outcome open_conn(poll_reactor& loop, store_loop_conn& c) {
    return run_op(loop, [&](store_done_fn d) { return c.open(std::move(d)); });
}
inline outcome set_on(poll_reactor& loop, store_loop_conn& c, const std::string& key, const std::string& value,
               const char* word = "set") {
    return run_op(loop, [&](store_done_fn d) {
        return c.set(word, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()),
                     std::move(d));
    });
}

}  // namespace store_test
