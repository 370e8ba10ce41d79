// Route choice and the pool of parked backend links, with recording fake
// connections standing in for the backend connections.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

#include "support/fake_connection.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/backend_routes.hpp"

namespace {

// Tests route choice and the pool of parked backend links against fake connections. The route
// tests fill the global route table with backend_add_route, clear it before and after, and check
// choose_route's pick for each URI, the table's cap and the host and port split of an address. The
// Pool fixture adds one route, freezes the clock and parks links by calling bind_to_pool and then
// park_link. Its tests drive each link's handler with poll, close and HTTP events and then inspect
// the idle queue, which runs from idle_head through next_idle to idle_tail. TearDown sends a close
// event to every connection still bound and expects an empty queue, so a test must leave no parked
// link that a close event cannot reach.
net::http_message request_for(std::string_view uri) {
    net::http_message m;
    m.method = "GET";
    m.uri = uri;
    m.target = uri;
    m.proto = "HTTP/1.1";
    return m;
}

// The cases fix the order of choice. /api/v2/x takes the longer /api/v2/ prefix over /api/ and /.
// The two /api/ routes tie, so the first one added (b:1) wins while their use counts are equal.
// Matching is case-sensitive, so /API/x falls back to /. A URI with no leading slash, or an empty
// one, matches nothing.
TEST(ChooseRoute, LongestPrefixThenFewestUsesThenFirst) {
    backend_clear_routes();
    backend_add_route("/", "/", "a:1");
    backend_add_route("/api/", "/", "b:1");
    backend_add_route("/api/", "/", "c:1");
    backend_add_route("/api/v2/", "/", "d:1");
    struct {
        const char* uri;
        const char* address;  // null: no route
    } cases[] = {
        {"/index", "a:1"}, {"/api/x", "b:1"}, {"/api/v2/x", "d:1"}, {"/API/x", "a:1"}, {"api/x", nullptr},
        {"", nullptr},
    };
    auto chosen = [](const char* uri) {
        backend_route* r = choose_route(request_for(uri));
        return r ? r->address : std::string("none");
    };
    for (const auto& c : cases) EXPECT_EQ(chosen(c.uri), c.address ? c.address : "none") << c.uri;
    // Index 1 is b:1, so giving it 3 uses leaves c:1 with the fewest. Raising c:1 to 3 as well
    // restores the tie, and the first-added route wins again.
    backend_route_at(1).use_count = 3;
    EXPECT_EQ(chosen("/api/x"), "c:1");
    backend_route_at(2).use_count = 3;
    EXPECT_EQ(chosen("/api/x"), "b:1");
    backend_clear_routes();
}

TEST(ChooseRoute, TableHoldsAHundredRoutes) {
    backend_clear_routes();
    // The five adds past max_backend_routes are dropped; the table does not grow beyond the cap.
    for (std::size_t i = 0; i < max_backend_routes + 5; ++i) backend_add_route("/", "/", "a:1");
    EXPECT_EQ(backend_route_count(), max_backend_routes);
    backend_clear_routes();
}

TEST(RouteAddress, HostAndPort) {
    backend_clear_routes();
    // Expected splits: a bracketed IPv6 host keeps its brackets, and an address with no port part
    // gives an empty port.
    backend_add_route("/", "/", "backend.local:8080");
    backend_add_route("/", "/", "[::1]:81");
    backend_add_route("/", "/", "bare");
    EXPECT_EQ(route_host(backend_route_at(0)), "backend.local");
    EXPECT_EQ(route_port(backend_route_at(0)), "8080");
    EXPECT_EQ(route_host(backend_route_at(1)), "[::1]");
    EXPECT_EQ(route_port(backend_route_at(1)), "81");
    EXPECT_EQ(route_host(backend_route_at(2)), "bare");
    EXPECT_EQ(route_port(backend_route_at(2)), "");
    backend_clear_routes();
}

// A route with parked links on fake connections; the layer's close events
// are delivered by hand, as the event loop would after close_now().
class Pool : public ::testing::Test {
protected:
    // A deque, because emplace_back never moves earlier elements, and each link holds its
    // connection's address in conn.
    std::deque<fake_connection> conns;
    backend_route* route = nullptr;

    void SetUp() override {
        backend_clear_routes();
        backend_add_route("/", "/", "backend:80");
        route = &backend_route_at(0);
        // Frozen, the clock moves only by advance_clock, so idle_until comparisons are exact.
        // TearDown releases it.
        net::freeze_clock();
    }

    void TearDown() override {
        // A parked link goes away only through its close event, so the events are delivered before
        // the queue is checked.
        for (auto& c : conns) close_event(c);
        EXPECT_EQ(route->idle_count, 0);
        EXPECT_EQ(route->idle_head, nullptr);
        EXPECT_EQ(route->idle_tail, nullptr);
        backend_clear_routes();
        net::release_clock();
    }

    backend_link* park_new() {
        conns.emplace_back();
        // The link is allocated on the heap and is not deleted here; its close event frees it, as
        // the pool tests expect.
        auto* link = new backend_link{};
        link->route = route;
        link->conn = &conns.back();
        // Binding comes before parking, both here and when a taken link is handed back.
        bind_to_pool(link);
        park_link(link);
        return link;
    }

    // The close event a connection gets once, if it is still bound to a link.
    void close_event(fake_connection& c) {
        // Once the link has left the connection, the handler or user_data check fails, so TearDown
        // can call this after a test already did without a second close.
        if (c.handler == idle_link_handler && c.user_data != nullptr) c.handler(c, net::EV_CLOSE, nullptr);
    }

    std::vector<backend_link*> queue() const {
        std::vector<backend_link*> out;
        // The walk also cross-checks idle_count and idle_tail, so every comparison with queue()
        // tests the list's bookkeeping as well.
        for (backend_link* l = route->idle_head; l; l = l->next_idle) out.push_back(l);
        EXPECT_EQ(static_cast<int>(out.size()), route->idle_count);
        EXPECT_EQ(out.empty() ? nullptr : out.back(), route->idle_tail);
        return out;
    }
};

TEST_F(Pool, KeepsFiveLeastRecentlyParkedGoFirst) {
    std::vector<backend_link*> links;
    // Seven links parked where five are kept: parking the sixth and seventh sets now on the two
    // oldest, and links 2 to 6 stay in parking order.
    for (int i = 0; i < 7; ++i) links.push_back(park_new());
    EXPECT_TRUE(conns[0].now);
    EXPECT_TRUE(conns[1].now);
    EXPECT_FALSE(conns[2].now);
    EXPECT_EQ(queue(), (std::vector<backend_link*>{links[2], links[3], links[4], links[5], links[6]}));
    EXPECT_EQ(links[0]->idle_until, net::time_point{});  // closing, freed by its close event

    // take_idle_link hands out from the head, which holds the least recently parked link.
    backend_link* taken = take_idle_link(*route);
    EXPECT_EQ(taken, links[2]);
    EXPECT_EQ(queue().size(), 4u);
    // Taken links belong to their user; hand it back as the proxy would.
    bind_to_pool(taken);
    park_link(taken);
    EXPECT_EQ(queue().back(), links[2]);
}

TEST_F(Pool, ExpiredLinkLeavesTheQueueAtTheTick) {
    backend_link* a = park_new();
    backend_link* b = park_new();
    backend_link* c = park_new();
    // A second in the past makes b due. Its poll closes it and unlinks it from the middle, while
    // a's poll finds it not yet due.
    b->idle_until = net::now() - std::chrono::seconds(1);
    conns[1].handler(conns[1], net::EV_POLL, nullptr);
    EXPECT_TRUE(conns[1].now);
    EXPECT_EQ(queue(), (std::vector<backend_link*>{a, c}));
    conns[0].handler(conns[0], net::EV_POLL, nullptr);  // not yet due
    EXPECT_FALSE(conns[0].now);
}

TEST_F(Pool, ParkedLinkLivesItsTimeOnTheLoopClock) {
    park_new();  // on conns[0]
    // The first link was parked at 0 and reaches exactly idle_link_time here. The second, parked
    // at half of that, has half its time left.
    net::advance_clock(idle_link_time / 2);
    backend_link* b = park_new();
    net::advance_clock(idle_link_time / 2);
    // The first link's time is up to the instant: not yet past it.
    conns[0].handler(conns[0], net::EV_POLL, nullptr);
    EXPECT_FALSE(conns[0].now);
    // One more second puts the first link past its time, while the second still has time left.
    net::advance_clock(std::chrono::seconds(1));
    conns[0].handler(conns[0], net::EV_POLL, nullptr);
    conns[1].handler(conns[1], net::EV_POLL, nullptr);
    EXPECT_TRUE(conns[0].now);
    EXPECT_FALSE(conns[1].now);
    EXPECT_EQ(queue(), (std::vector<backend_link*>{b}));
    // Past its time, a link is not handed out even before a tick closed it.
    net::advance_clock(idle_link_time / 2);
    // The only parked link is past its time, so take_idle_link closes it itself and returns null.
    EXPECT_EQ(take_idle_link(*route), nullptr);
    EXPECT_TRUE(conns[1].now);
    EXPECT_TRUE(queue().empty());
}

TEST_F(Pool, CloseEventOfAnyParkedLinkKeepsTheQueueWhole) {
    backend_link* a = park_new();
    backend_link* b = park_new();
    park_new();
    close_event(conns[2]);  // the tail: the backend closed it
    EXPECT_EQ(queue(), (std::vector<backend_link*>{a, b}));
    // A link parked after a close goes to the tail, behind the remaining links.
    backend_link* d = park_new();
    EXPECT_EQ(queue(), (std::vector<backend_link*>{a, b, d}));
    close_event(conns[1]);  // the middle
    close_event(conns[0]);  // the head
    EXPECT_EQ(queue(), (std::vector<backend_link*>{d}));
}

TEST_F(Pool, BytesOnAParkedLinkCloseIt) {
    park_new();
    backend_link* b = park_new();
    net::http_message reply;
    reply.is_request = false;
    // A head or a reply that arrives on a parked link closes that link and drops it from the
    // queue, whichever link it is.
    conns[0].handler(conns[0], net::EV_HTTP_HEAD, &reply);
    EXPECT_TRUE(conns[0].now);
    EXPECT_EQ(queue(), (std::vector<backend_link*>{b}));
    conns[1].handler(conns[1], net::EV_HTTP_REPLY, &reply);
    EXPECT_TRUE(conns[1].now);
    EXPECT_TRUE(queue().empty());
}

TEST_F(Pool, TakeSkipsLinksThatAreClosingOrDue) {
    park_new();
    park_new();
    backend_link* fresh = park_new();
    conns[0].now = true;                                // close already under way
    route->idle_head->next_idle->idle_until = net::now() - std::chrono::seconds(1);  // due
    // The head is already closing and the middle link is due; both are passed over, the due one is
    // closed on the way, and the fresh tail is returned.
    EXPECT_EQ(take_idle_link(*route), fresh);
    EXPECT_TRUE(conns[1].now);
    EXPECT_TRUE(queue().empty());
    // The taken link now belongs to the test, so the test binds it back and closes it, leaving
    // nothing outstanding.
    bind_to_pool(fresh);
    close_link(fresh);
}

}  // namespace
