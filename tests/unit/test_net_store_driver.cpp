// The store driver on webkvd's own event loop, through a reactor that hands
// each call to net::loop as the data API's adapter does: a listing paced by
// its consumer with pauses longer than the receive budget, and a silent
// daemon ending with the budget's code while the loop's timers keep firing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/conn_loop.hpp"
#include "webkvd/api/loop_reactor.hpp"
#include "support/fake_store_daemon.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/connection.hpp"

namespace {

using fake_store::frame;
using fake_store::send;

constexpr int no_result = 1;


bool run_loop_until(const std::function<bool()>& done) { return test_loop::run_until(done); }

struct paced {
    store_loop_conn* conn = nullptr;
    std::vector<std::string> keys;
    int pause_every = 0;
    int pauses = 0;
};

// Pauses like a client whose output queue is full, and resumes once the
// loop has "drained" it, well after the receive budget would have run out.
int take(store_conn*, void* ctx, const char*, const char* key, const char*) {
    auto* p = static_cast<paced*>(ctx);
    p->keys.emplace_back(key);
    if (p->keys.size() % static_cast<std::size_t>(p->pause_every) != 0) return store_entry_more;
    ++p->pauses;
    net::loop::timer(store_recv_budget_ms + 200, [p] { p->conn->resume(); });
    return store_entry_pause;
}

TEST(StoreDriverOnLoop, ListingPacedByItsConsumer) {
    net::loop::init();
    constexpr int count = 2000;
    std::string stream;
    for (int i = 0; i < count; ++i) stream += frame("list k" + std::to_string(i) + " " + std::string(500, 'v') + "\n");
    stream += frame("list __end__\n");
    fake_store::daemon d([&](const std::string&) { return std::vector<fake_store::step>{send(stream)}; });
    ASSERT_TRUE(d.ok());
    loop_reactor reactor;
    store_loop_conn c(reactor);
    paced p;
    p.conn = &c;
    p.pause_every = count / 2;
    int rc = no_result;
    ASSERT_EQ(c.open([&](int opened) {
        if (opened != store_ok) {
            rc = opened;
            return;
        }
        c.list("k", &p, take, [&](int listed) { rc = listed; });
    }), store_ok);
    ASSERT_TRUE(run_loop_until([&] { return rc != no_result; }));
    EXPECT_EQ(rc, store_ok);
    EXPECT_EQ(p.pauses, 2);
    ASSERT_EQ(p.keys.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(p.keys.front(), "k0");
    EXPECT_EQ(p.keys.back(), "k" + std::to_string(count - 1));
}

TEST(StoreDriverOnLoop, SilentDaemonWhileTheLoopTicks) {
    net::loop::init();
    fake_store::daemon d([](const std::string&) { return std::vector<fake_store::step>{}; });
    loop_reactor reactor;
    store_loop_conn c(reactor);
    constexpr unsigned tick_ms = 50;
    int ticks = 0;
    int tick_id = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        tick_id = net::loop::timer(tick_ms, tick);
    };
    tick_id = net::loop::timer(tick_ms, tick);
    paced p;
    p.conn = &c;
    p.pause_every = 1;
    int rc = no_result;
    long long t0 = store_now_ms();
    ASSERT_EQ(c.open([&](int opened) {
        if (opened == store_ok) c.list("k", &p, take, [&](int listed) { rc = listed; });
    }), store_ok);
    ASSERT_TRUE(run_loop_until([&] { return rc != no_result; }));
    long long took = store_now_ms() - t0;
    net::loop::cancel_timer(tick_id);
    EXPECT_EQ(rc, store_err_timeout);
    EXPECT_GE(took, store_recv_budget_ms);
    // Nothing blocked the loop: its timer fired all along the wait.
    EXPECT_GE(ticks, static_cast<int>(store_recv_budget_ms / tick_ms / 2));
}

}  // namespace
