// Accepted plain clients that have sent nothing yet wait as small records
// rather than connections: over real sockets on the event loop, they keep
// every rule of a connection: the table and the status page count them, the
// caps hold them, the head time-out closes each on its own time, one that
// leaves (or half-closes) is let go with its descriptor, and one that wakes
// up, however it begins, has its request read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/stats.hpp"

namespace {

using test_socket::client;
using clients = std::vector<std::unique_ptr<client>>;

constexpr unsigned head_timeout_s = 1;
constexpr int idle_ms = 150;  // several loop turns with nothing arriving
// Longer than a tick: two groups accepted this far apart time out on
// different ticks.
constexpr int group_gap_ms = 1200;
constexpr std::size_t group_size = 5;
constexpr std::size_t many = 20;  // (a multiple of four: halves and quarters of it leave in turn)
constexpr std::string_view ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr int ok_status = 200;
constexpr int closed_wait_ms = 1000;
constexpr const char* fd_dir = "/proc/self/fd";

std::vector<std::string> seen;
std::vector<net::loop::drop> drops;

void handler(net::connection& c, int ev, void* data) {
    switch (ev) {
    case net::EV_ACCEPT: seen.push_back("accept"); break;
    case net::EV_HTTP_REQUEST:
        seen.push_back("request " + std::string(static_cast<net::http_message*>(data)->target));
        c.send_head(ok_status, ok_reply);
        break;
    case net::EV_CLOSE: seen.push_back("close"); break;
    default: break;
    }
}

void note_drop(net::loop::drop what, const std::string&, std::string_view) { drops.push_back(what); }

void idle_for(int ms) {
    bool over = false;
    int t = net::loop::timer(static_cast<unsigned>(ms), [&] { over = true; });
    ASSERT_TRUE(test_loop::run_until([&] { return over; }));
    net::loop::cancel_timer(t);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir(fd_dir);
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;  // (one of them is the directory being read)
}

std::size_t reading_head() {
    return net::stats::connection_census().by_state[static_cast<std::size_t>(net::stats::conn_state::reading_head)];
}

// True when the server has closed c (a read ends at once, with nothing).
bool closed_by_server(const client& c) {
    std::string got;
    return !c.read_for(closed_wait_ms, got) && got.empty();
}

bool held_by_server(const client& c) {
    char byte;
    return ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
}

class NetQuietConns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net::loop::init();
        net::loop::set_drop_log(note_drop);
        port_ = test_socket::free_port();
        ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port_), handler, false));
    }
    void SetUp() override {
        saved_ = net::loop::settings();
        net::loop::settings().head_timeout_s = head_timeout_s;
        seen.clear();
        drops.clear();
    }
    void TearDown() override { net::loop::settings() = saved_; }
    static bool all_gone() { return net::loop::connection_count() == 0; }
    static clients connect(std::size_t n) {
        clients out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<client>(port_));
        return out;
    }
    static unsigned short port_;
    net::loop::limits saved_;
};
unsigned short NetQuietConns::port_ = 0;

}  // namespace

TEST_F(NetQuietConns, SilentClientsAreCountedAndLeaveWithTheirDescriptors) {
    const std::size_t before = open_descriptors();
    {
        clients silent = connect(many);
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == many; }));
        EXPECT_EQ(reading_head(), many);
        // Half of them half-close without a byte: the server closes them too.
        for (std::size_t i = 0; i < many / 2; ++i) ::shutdown(silent[i]->fd, SHUT_WR);
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == many / 2; }));
        for (std::size_t i = 0; i < many / 2; ++i) EXPECT_TRUE(closed_by_server(*silent[i])) << i;
        // Of the rest, some reset, the others leave with a close.
        for (std::size_t i = many / 2; i < many; i += 2) silent[i]->reset();
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == many / 4; }));
    }
    ASSERT_TRUE(test_loop::run_until(all_gone));
    EXPECT_EQ(reading_head(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(drops.empty());
}

TEST_F(NetQuietConns, EachSilentClientTimesOutOnItsOwnTime) {
    using std::chrono::steady_clock;
    const auto first_at = steady_clock::now();
    clients first = connect(group_size);
    ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == group_size; }));
    idle_for(group_gap_ms);
    const auto second_at = steady_clock::now();
    clients second = connect(group_size);
    ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == 2 * group_size; }));
    // The first group goes on one tick, with the second one all still held.
    ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == group_size; }));
    EXPECT_GE(steady_clock::now() - first_at, std::chrono::seconds(head_timeout_s));
    for (const auto& c : first) EXPECT_TRUE(closed_by_server(*c));
    for (const auto& c : second) EXPECT_TRUE(held_by_server(*c));
    ASSERT_TRUE(test_loop::run_until(all_gone));
    EXPECT_GE(steady_clock::now() - second_at, std::chrono::seconds(head_timeout_s));
    for (const auto& c : second) EXPECT_TRUE(closed_by_server(*c));
    EXPECT_EQ(drops, std::vector<net::loop::drop>(2 * group_size, net::loop::drop::idle_timeout));
    EXPECT_TRUE(seen.empty());
}

// The caps count silent clients as connections: one past either is refused.
struct cap_case {
    const char* name;
    std::size_t max_connections;
    std::size_t max_per_address;
    net::loop::drop refusal;
};

TEST_F(NetQuietConns, CapsCountSilentClients) {
    constexpr std::size_t cap = 3;
    const cap_case cases[] = {
        {"per address", 0, cap, net::loop::drop::address_cap},
        {"whole table", cap, cap + 1, net::loop::drop::connection_cap},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        drops.clear();
        if (tc.max_connections > 0) net::loop::settings().max_connections = tc.max_connections;
        net::loop::settings().max_per_address = tc.max_per_address;
        clients held = connect(cap);
        ASSERT_TRUE(test_loop::run_until([&] { return net::loop::connection_count() == cap; }));
        client refused(port_);
        ASSERT_TRUE(test_loop::run_until([] { return !drops.empty(); }));
        EXPECT_TRUE(closed_by_server(refused));
        EXPECT_EQ(drops, std::vector<net::loop::drop>{tc.refusal});
        EXPECT_EQ(net::loop::connection_count(), cap);
        for (const auto& c : held) EXPECT_TRUE(held_by_server(*c));
        // One that leaves makes room for the next.
        held.pop_back();
        ASSERT_TRUE(test_loop::run_until([&] { return net::loop::connection_count() == cap - 1; }));
        client next(port_);
        ASSERT_TRUE(test_loop::run_until([&] { return net::loop::connection_count() == cap; }));
        EXPECT_TRUE(held_by_server(next));
        held.clear();
        next.reset();
        ASSERT_TRUE(test_loop::run_until(all_gone));
        net::loop::settings() = saved_;
        net::loop::settings().head_timeout_s = head_timeout_s;
    }
    EXPECT_TRUE(seen.empty());
}

// A silent client's first byte wakes it: its request is read whole however
// it begins, among other silent clients that stay as they are.
TEST_F(NetQuietConns, WokenClientReadsItsWholeRequest) {
    struct way {
        const char* name;
        std::vector<std::string> pieces;
        std::string target;
    };
    const way ways[] = {
        {"whole head", {"GET /one HTTP/1.1\r\nHost: x\r\n\r\n"}, "/one"},
        {"one byte first", {"G", "ET /byte HTTP/1.1\r\nHost: x\r\n\r\n"}, "/byte"},
    };
    clients others = connect(group_size);
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        seen.clear();
        client c(port_);
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == group_size + 1; }));
        idle_for(idle_ms);
        for (const auto& piece : w.pieces) {
            ASSERT_TRUE(c.send(piece));
            idle_for(idle_ms / 3);
        }
        std::string reply = c.read_until(ok_reply);
        EXPECT_EQ(reply, ok_reply);
        EXPECT_EQ(seen, (std::vector<std::string>{"accept", "request " + w.target}));
        c.reset();
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == group_size; }));
        EXPECT_EQ(seen.back(), "close");
    }
    for (const auto& o : others) EXPECT_TRUE(held_by_server(*o));
    others.clear();
    ASSERT_TRUE(test_loop::run_until(all_gone));
}
