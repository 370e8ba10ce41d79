// Accepted connections that sit idle, over real sockets on the event loop: a
// client that sends nothing never reaches the handler (not even when it
// leaves or times out), and one that wakes up, after its accept or between
// two requests, has its whole head read, however large and however cut.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/connection.hpp"

namespace {

constexpr unsigned head_timeout_s = 1;
constexpr int idle_ms = 150;  // several loop turns with nothing arriving
// A header larger than any first read takes, so the head comes in pieces.
constexpr std::size_t large_header_bytes = 10 * 1024;
constexpr std::string_view ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr int ok_status = 200;
constexpr int closed_wait_ms = 1000;

// What the handler saw, one line per event.
std::vector<std::string> seen;
std::vector<std::string> drops;
net::connection* last_served = nullptr;  // the connection of the last request, until its close

void handler(net::connection& c, int ev, void* data) {
    switch (ev) {
    case net::EV_ACCEPT:
        seen.push_back("accept");
        break;
    case net::EV_HTTP_REQUEST: {
        const auto& m = *static_cast<net::http_message*>(data);
        std::string line = "request " + std::string(m.target) + " body=" + std::string(m.body) + " headers=";
        for (const auto& h : m.headers) line += std::string(h.name) + ":" + std::to_string(h.value.size()) + ",";
        seen.push_back(line);
        last_served = &c;
        c.send_head(ok_status, ok_reply);
        break;
    }
    case net::EV_CLOSE:
        if (last_served == &c) last_served = nullptr;
        seen.push_back("close");
        break;
    default:
        break;
    }
}

void note_drop(net::loop::drop what, const std::string& peer, std::string_view) {
    drops.push_back(std::to_string(static_cast<int>(what)) + " " + peer);
}

using test_socket::client;

// Runs the loop for ms with nothing to wait for.
void idle_for(int ms) {
    bool over = false;
    int t = net::loop::timer(static_cast<unsigned>(ms), [&] { over = true; });
    ASSERT_TRUE(test_loop::run_until([&] { return over; }));
    net::loop::cancel_timer(t);
}

class NetIdleConns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net::loop::init();
        net::loop::settings().head_timeout_s = head_timeout_s;
        net::loop::set_drop_log(note_drop);
        port_ = test_socket::free_port();
        ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port_), handler, false));
    }
    void SetUp() override {
        seen.clear();
        drops.clear();
    }
    // Every connection of the case is gone from the table.
    static bool all_gone() { return net::loop::connection_count() == 0; }
    static unsigned short port_;
};
unsigned short NetIdleConns::port_ = 0;

std::string get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

}  // namespace

TEST_F(NetIdleConns, SilentClientNeverReachesTheHandler) {
    {
        client c(port_);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == 1; }));
        idle_for(idle_ms);
        EXPECT_TRUE(seen.empty());
    }
    // The client leaves without a byte: the table lets it go, the handler hears nothing.
    ASSERT_TRUE(test_loop::run_until(all_gone));
    EXPECT_TRUE(seen.empty());

    // One that stays silent past the head time-out is closed, with its drop noted.
    client late(port_);
    ASSERT_GE(late.fd, 0);
    ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == 1; }));
    ASSERT_TRUE(test_loop::run_until(all_gone));
    std::string got;
    EXPECT_FALSE(late.read_for(closed_wait_ms, got));  // closed, without a byte
    EXPECT_EQ(got, "");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(drops, std::vector<std::string>{std::to_string(static_cast<int>(net::loop::drop::idle_timeout)) +
                                              " 127.0.0.1"});
}

// How a client that waited sends its head: whole, in two pieces, or one
// larger than a first read.
struct wake_case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
};

TEST_F(NetIdleConns, ClientThatWakesUpHasItsWholeHeadRead) {
    const std::string large(large_header_bytes, 'v');
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    const wake_case cases[] = {
        {"whole head", {get("/a")}, "request /a body= headers=Host:1,"},
        {"head and body", {post}, "request /p body=abc headers=Host:1,Content-Length:1,"},
        {"head cut in two", {"GET /b HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, "request /b body= headers=Host:1,"},
        {"head larger than a first read",
         {get("/c", "X-Large: " + large + "\r\n")},
         "request /c body= headers=Host:1,X-Large:" + std::to_string(large_header_bytes) + ","},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        seen.clear();
        client c(port_);
        ASSERT_GE(c.fd, 0);
        // Idle after the accept, then the first request.
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == 1; }));
        idle_for(idle_ms);
        for (const auto& piece : tc.pieces) {
            ASSERT_TRUE(c.send(piece));
            idle_for(idle_ms / 3);
        }
        ASSERT_TRUE(test_loop::run_until([] { return seen.size() >= 2; }));
        // Idle between two requests, then the same again on the kept-alive connection.
        idle_for(idle_ms);
        for (const auto& piece : tc.pieces) {
            ASSERT_TRUE(c.send(piece));
            idle_for(idle_ms / 3);
        }
        ASSERT_TRUE(test_loop::run_until([] { return seen.size() >= 3; }));
        EXPECT_EQ(seen, (std::vector<std::string>{"accept", tc.expected, tc.expected}));
        idle_for(idle_ms);  // the second reply goes out
        std::string replies;
        for (int tries = 0; tries < 2 && replies.size() < 2 * ok_reply.size(); ++tries)
            c.read_for(test_socket::read_wait_ms, replies);
        EXPECT_EQ(replies, std::string(ok_reply) + std::string(ok_reply));
        c.reset();
        ASSERT_TRUE(test_loop::run_until(all_gone));
        EXPECT_EQ(seen.back(), "close");
    }
}

// The wait between two requests sits in the reactor's queue for the socket;
// a connection that ends while it does, from either side, leaves the table
// and is freed with nothing touching it afterwards (the sanitizer build
// checks that part).
TEST_F(NetIdleConns, KeptAliveConnectionThatEndsWhileWaitingLeavesCleanly) {
    enum class end { closed_here, client_closes, client_resets };
    const struct {
        const char* name;
        end how;
    } cases[] = {{"closed here", end::closed_here},
                 {"client closes", end::client_closes},
                 {"client resets", end::client_resets}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        seen.clear();
        auto c = std::make_unique<client>(port_);
        ASSERT_GE(c->fd, 0);
        ASSERT_TRUE(c->send(get("/a")));
        ASSERT_TRUE(test_loop::run_until([] { return seen.size() >= 2; }));
        idle_for(idle_ms);  // the reply goes out; then it waits for the next request
        std::string reply;
        c->read_for(test_socket::read_wait_ms, reply);
        EXPECT_EQ(reply, ok_reply);
        ASSERT_NE(last_served, nullptr);
        switch (tc.how) {
        case end::closed_here:
            last_served->close_now();
            break;
        case end::client_closes:
            c.reset();
            break;
        case end::client_resets:
            c->reset();
            break;
        }
        ASSERT_TRUE(test_loop::run_until(all_gone));
        idle_for(idle_ms);  // the cancelled wait's completion comes after the close
        EXPECT_EQ(seen.back(), "close");
        EXPECT_EQ(last_served, nullptr);
    }
}

// A kept-alive client whose last request and close come together: the
// close is not lost behind the bytes (it is reported once, with them), so
// the request is answered and the connection let go at once, not at a
// time-out.  Several requests first, so that the waits between them are the
// ones that cost no system call.
TEST_F(NetIdleConns, KeptAliveClientThatClosesWithItsLastRequestIsAnsweredAndLetGo) {
    constexpr int requests_before = 3;
    client c(port_);
    ASSERT_GE(c.fd, 0);
    std::string replies;
    for (int i = 0; i < requests_before; ++i) {
        ASSERT_TRUE(c.send(get("/a")));
        ASSERT_TRUE(test_loop::run_until([&] { return seen.size() >= static_cast<std::size_t>(i) + 2; }));
        idle_for(idle_ms);
        c.read_for(test_socket::read_wait_ms, replies);
    }
    ASSERT_TRUE(c.send(get("/last")));
    ASSERT_EQ(::shutdown(c.fd, SHUT_WR), 0);
    idle_for(idle_ms);  // well within the head time-out
    ASSERT_TRUE(all_gone());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "close");
    replies += c.read_to_close();
    std::string expected;
    for (int i = 0; i <= requests_before; ++i) expected += ok_reply;
    EXPECT_EQ(replies, expected);
}
