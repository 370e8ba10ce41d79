// The data API's idle store links: a link handed back after clean work is
// taken by the next request instead of a new connection; links that are
// out of step, closed by the daemon, past their time or beyond the bound are
// closed; a link the daemon closes just after it was taken costs the request
// nothing but a new connection.  Run on webkvd's loop against the scripted
// fake daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/conn_loop.hpp"
#include "support/fake_store_daemon.hpp"
#include "support/run_loop.hpp"
#include "webkvd/api/loop_reactor.hpp"
#include "webkvd/api/store_pool.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"

namespace {

using fake_store::frame;
using fake_store::hang_up;
using fake_store::send;
using fake_store::step;
using fake_store::wait;

constexpr int no_result = 1;
const std::string ack = frame("ok\n");

// Keys that script the daemon's answer to a set.
constexpr const char* plain_key = "k";
constexpr const char* bye_key = "bye";      // answered, then the daemon closes
constexpr const char* late_bye_key = "later";  // answered; closed a moment later, unread
constexpr const char* bad_key = "bad";      // a frame that is no frame
constexpr const char* stray_key = "stray";  // answered, and a moment later answered again
constexpr int stray_after_ms = 50;
constexpr int late_close_ms = 300;

std::vector<step> respond(const std::string& payload) {
    if (payload.find(std::string(" ") + bye_key + " ") != std::string::npos) return {send(ack), hang_up()};
    if (payload.find(std::string(" ") + late_bye_key + " ") != std::string::npos)
        return {send(ack), wait(late_close_ms), hang_up()};
    if (payload.find(std::string(" ") + bad_key + " ") != std::string::npos) return {send("magicv2 0000003 abc")};
    if (payload.find(std::string(" ") + stray_key + " ") != std::string::npos)
        return {send(ack), wait(stray_after_ms), send(ack)};
    return {send(ack)};
}

class StorePool : public ::testing::Test {
protected:
    void SetUp() override {
        net::loop::init();
        store_pool_clear();
    }
    void TearDown() override {
        store_pool_clear();
        net::release_clock();
        // Every link's watch went with it: none is left on a closed descriptor.
        EXPECT_EQ(loop_reactor::kept_count(), 0U);
    }

    // Opens c from the pool or anew, as a job does; the result of the open.
    int take(store_loop_conn& c) {
        if (store_pool_lend(c)) return store_ok;
        int rc = no_result;
        EXPECT_EQ(c.open([&](int r) { rc = r; }), store_ok);
        EXPECT_TRUE(test_loop::run_until([&] { return rc != no_result; }));
        return rc;
    }
    int set(store_loop_conn& c, const std::string& key) {
        int rc = no_result;
        EXPECT_EQ(c.set("set", key.data(), static_cast<int>(key.size()), "v", 1, [&](int r) { rc = r; }), store_ok);
        EXPECT_TRUE(test_loop::run_until([&] { return rc != no_result; }));
        return rc;
    }
    // One request's store work: take a link, set key, hand the link back.
    int request(const std::string& key) {
        store_loop_conn c(reactor);
        int rc = take(c);
        if (rc == store_ok) rc = set(c, key);
        store_pool_return(c);
        return rc;
    }

    loop_reactor reactor;
};

TEST_F(StorePool, CleanWorkIsReused) {
    fake_store::daemon d(respond);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(plain_key), store_ok);
    EXPECT_EQ(d.accepted(), 1);
    EXPECT_EQ(d.frames().size(), 3U);
    EXPECT_EQ(store_pool_idle(), 1U);
    EXPECT_EQ(loop_reactor::kept_count(), 1U);   // parked with the link, not made per wait
}

// A link that saw an error, or was never opened, is closed, never parked.
TEST_F(StorePool, FailuresAreClosed) {
    fake_store::daemon d(respond);
    EXPECT_EQ(request(bad_key), store_err_magic);
    EXPECT_EQ(store_pool_idle(), 0U);
    EXPECT_TRUE(test_loop::run_until([&] { return d.ended() == 1; }));
    {
        store_loop_conn never_opened(reactor);
        store_pool_return(never_opened);
    }
    EXPECT_EQ(store_pool_idle(), 0U);
    EXPECT_EQ(request(plain_key), store_ok);
    EXPECT_EQ(d.accepted(), 2);

    // Bytes that came while the link was idle answer nothing asked: the
    // next request would take them for its answer.  Closed on take.
    const long long before = d.bytes_sent();
    EXPECT_EQ(request(stray_key), store_ok);
    ASSERT_TRUE(test_loop::run_until([&] { return d.bytes_sent() == before + static_cast<long long>(2 * ack.size()); }));
    EXPECT_EQ(request(plain_key), store_ok);
    EXPECT_EQ(d.accepted(), 3);
    EXPECT_EQ(store_pool_idle(), 1U);
}

// Closed by the daemon while idle: seen on take, closed, and a new
// connection serves the request.  Closed just after the take, before the
// request was read: the request goes out again on a new connection.
TEST_F(StorePool, StaleLinksCostNoRequest) {
    fake_store::daemon d(respond);
    EXPECT_EQ(request(bye_key), store_ok);
    ASSERT_TRUE(test_loop::run_until([&] { return d.ended() == 1; }));
    EXPECT_EQ(store_pool_idle(), 1U);
    EXPECT_EQ(request(plain_key), store_ok);
    EXPECT_EQ(d.accepted(), 2);

    EXPECT_EQ(request(late_bye_key), store_ok);
    // Taken while the daemon still holds it; the daemon closes it unread.
    EXPECT_EQ(request(plain_key), store_ok);
    EXPECT_EQ(d.accepted(), 3);
    // The daemon read each request once: the copy on the closed link went unread.
    EXPECT_EQ(d.frames().size(), 4U);
}

TEST_F(StorePool, Bounded) {
    fake_store::daemon d(respond);
    constexpr std::size_t extra = 2;
    std::vector<std::unique_ptr<store_loop_conn>> links;
    for (std::size_t i = 0; i < max_idle_store_links + extra; ++i) {
        links.push_back(std::make_unique<store_loop_conn>(reactor));
        ASSERT_EQ(take(*links.back()), store_ok);
        ASSERT_EQ(set(*links.back(), plain_key), store_ok);
    }
    for (auto& c : links) store_pool_return(*c);
    EXPECT_EQ(store_pool_idle(), max_idle_store_links);
    EXPECT_TRUE(test_loop::run_until([&] { return d.ended() == static_cast<int>(extra); }));
}

TEST_F(StorePool, IdleLinksExpire) {
    fake_store::daemon d(respond);
    net::freeze_clock();
    EXPECT_EQ(request(plain_key), store_ok);
    net::advance_clock(idle_store_link_time);
    EXPECT_EQ(request(plain_key), store_ok);   // just in time: reused
    EXPECT_EQ(d.accepted(), 1);
    net::advance_clock(idle_store_link_time + std::chrono::seconds{1});
    store_loop_conn c(reactor);
    EXPECT_FALSE(store_pool_lend(c));
    EXPECT_EQ(store_pool_idle(), 0U);
    EXPECT_TRUE(test_loop::run_until([&] { return d.ended() == 1; }));
}

}  // namespace
