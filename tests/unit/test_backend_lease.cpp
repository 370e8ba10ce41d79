// Leasing backend links and giving them back: which links are parked, for
// how long and in which pool, for the proxy's routes and for the access
// check's own route.  Recording fake connections stand in for the backend.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

#include "support/fake_connection.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/lease.hpp"
#include "webkvd/proxy/pool.hpp"

namespace {

using std::chrono::seconds;

struct backend_connection : fake_connection {
    bool unread = false;  // bytes the backend sent after its reply
    bool has_unread_input() const override { return unread; }
};

void owner_handler(net::connection&, int, void*) {}

class Lease : public ::testing::Test {
protected:
    std::deque<backend_connection> conns;
    backend_route* clients = nullptr;
    backend_route check_route;  // like the access check's: in no table
    int owner = 0;

    void SetUp() override {
        backend_clear_routes();
        backend_add_route("/", "/", "backend:80");
        clients = &backend_route_at(0);
        check_route.address = "backend:80";
        check_route.use = pool_use::access_check;
        net::freeze_clock();
    }

    void TearDown() override {
        for (auto& c : conns)
            if (c.handler == idle_link_handler && c.user_data != nullptr) c.handler(c, net::EV_CLOSE, nullptr);
        EXPECT_EQ(clients->idle_count, 0);
        EXPECT_EQ(check_route.idle_count, 0);
        backend_clear_routes();
        net::release_clock();
    }

    backend_route& pool(pool_use u) { return u == pool_use::clients ? *clients : check_route; }

    // A link parked on r by an earlier exchange, so that lease() takes it
    // instead of connecting.
    backend_link* park_on(backend_route& r) {
        conns.emplace_back();
        auto* link = new backend_link{};
        link->route = &r;
        link->conn = &conns.back();
        bind_to_pool(link);
        park_link(link);
        return link;
    }
};

net::http_message reply_with(const char* keep_alive) {
    net::http_message m;
    m.is_request = false;
    m.proto = "HTTP/1.1";
    m.resp_code = 200;
    m.headers.push_back({"Content-Length", "0"});
    if (keep_alive != nullptr) m.headers.push_back({"Keep-Alive", keep_alive});
    m.content_length = 0;
    return m;
}

TEST_F(Lease, ReleaseParksOnlyLinksInStepForTheBackendsTime) {
    struct {
        const char* name;
        pool_use use;
        bool release_reusable;      // what the user says at release
        bool link_reusable = true;  // the exchange left the link in step
        const char* keep_alive = nullptr;
        bool unread = false;        // bytes after the reply
        bool closing = false;       // the connection is closing already
        std::optional<seconds> parked;  // none: closed
    } rows[] = {
        {"kept alive, no timeout given", pool_use::clients, true, true, nullptr, false, false, idle_link_time},
        {"check: kept alive, no timeout given", pool_use::access_check, true, true, nullptr, false, false, idle_link_time},
        {"timeout=5: a second less", pool_use::clients, true, true, "timeout=5", false, false, seconds(4)},
        {"check: timeout=5: a second less", pool_use::access_check, true, true, "timeout=5", false, false, seconds(4)},
        {"timeout=1: not parked", pool_use::clients, true, true, "timeout=1", false, false, std::nullopt},
        {"check: timeout=1: not parked", pool_use::access_check, true, true, "timeout=1", false, false, std::nullopt},
        {"check: timeout=100: bounded", pool_use::access_check, true, true, "timeout=100", false, false, idle_link_time},
        {"user does not keep it", pool_use::clients, false, true, nullptr, false, false, std::nullopt},
        {"check: user does not keep it", pool_use::access_check, false, true, nullptr, false, false, std::nullopt},
        {"exchange left it out of step", pool_use::clients, true, false, nullptr, false, false, std::nullopt},
        {"bytes after the reply", pool_use::clients, true, true, nullptr, true, false, std::nullopt},
        {"check: bytes after the answer", pool_use::access_check, true, true, nullptr, true, false, std::nullopt},
        {"already closing", pool_use::clients, true, true, nullptr, false, true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend_route& r = pool(row.use);
        backend_route& other = pool(row.use == pool_use::clients ? pool_use::access_check : pool_use::clients);
        backend_link* parked = park_on(r);
        auto& conn = conns.back();
        const pool_counters before = pool_tally();

        backend_link* link = lease(r, owner_handler, &owner);
        ASSERT_EQ(link, parked);
        EXPECT_EQ(conn.handler, owner_handler);
        EXPECT_EQ(conn.user_data, &owner);
        EXPECT_TRUE(note_reply_head(*link, reply_with(row.keep_alive)));
        link->reusable = row.link_reusable;
        conn.unread = row.unread;
        conn.after_send = row.closing;
        release(link, row.release_reusable);

        EXPECT_EQ(conn.handler, idle_link_handler);
        EXPECT_EQ(other.idle_count, 0);  // never lent to the other use
        if (row.parked) {
            EXPECT_EQ(r.idle_count, 1);
            EXPECT_FALSE(conn.now);
            EXPECT_EQ(link->idle_until, net::now() + *row.parked);
        } else {
            EXPECT_EQ(r.idle_count, 0);
            EXPECT_TRUE(conn.now);
        }
        // The proxy's counters count client traffic only, and the lease ends
        // where it began.
        const bool counted = row.use == pool_use::clients;
        EXPECT_EQ(pool_tally().reused, before.reused + (counted ? 1 : 0));
        EXPECT_EQ(pool_tally().busy, before.busy);
        EXPECT_EQ(pool_stats().idle, counted && row.parked ? 1u : 0u);
        // Closed, as the loop would close it, before the next row.
        if (r.idle_count > 0) close_link(take_idle_link(r));
        conn.handler(conn, net::EV_CLOSE, nullptr);
    }
}

TEST_F(Lease, BusyWhileLeasedOnClientRoutesOnly) {
    park_on(*clients);
    park_on(check_route);
    const std::uint64_t busy = pool_tally().busy;
    backend_link* a = lease(*clients, owner_handler, &owner);
    backend_link* b = lease(check_route, owner_handler, &owner);
    EXPECT_EQ(pool_tally().busy, busy + 1);
    // A link whose connection went with its close event is freed.
    conns[0].user_data = nullptr;
    a->conn = nullptr;
    release(a, true);
    release(b, false);
    EXPECT_EQ(pool_tally().busy, busy);
    EXPECT_EQ(clients->idle_count, 0);
}

TEST_F(Lease, ReplyThatEndsTheConnectionIsNotKept) {
    backend_link* link = park_on(*clients);
    ASSERT_EQ(lease(*clients, owner_handler, &owner), link);
    net::http_message m = reply_with(nullptr);
    m.headers.push_back({"Connection", "close"});
    EXPECT_FALSE(note_reply_head(*link, m));
    release(link, false);
    EXPECT_TRUE(conns[0].now);
}

}  // namespace
