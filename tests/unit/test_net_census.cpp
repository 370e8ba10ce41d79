// The connection census the status page reads: counts by state kept as
// connections move, over real sockets on the event loop.  Clients reach each
// state and vanish there (an orderly close or a reset); at every handler call
// and between loop turns the counts equal what each connection's state is,
// and once the clients are gone every count is back at zero.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/conn.hpp"
#include "webkvd/net/stats.hpp"

namespace {

using net::stats::conn_state;

constexpr std::size_t budget = 1024 * 1024;
constexpr unsigned head_timeout_s = 600;  // nothing times out during a case
constexpr std::size_t clients_per_case = 3;
// More than the kernel buffers of a loopback pair hold, so the reply stays queued.
constexpr std::size_t unread_reply_bytes = 16 * 1024 * 1024;
constexpr std::size_t announced_body = 1000;

constexpr int ok_status = 200;
constexpr std::string_view ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view reply_400 = "HTTP/1.1 400 x\r\n\r\n";
constexpr std::string_view reply_413 = "HTTP/1.1 413 x\r\n\r\n";
constexpr std::string_view reply_431 = "HTTP/1.1 431 x\r\n\r\n";
constexpr std::string_view reply_framing = "HTTP/1.1 500 x\r\n\r\n";
constexpr std::string_view reply_503 = "HTTP/1.1 503 x\r\n\r\n";

constexpr std::string_view ok_path = "/ok";        // answered at once: the connection is kept alive
constexpr std::string_view big_path = "/big";      // answered with more than the client reads
constexpr std::string_view wait_path = "/wait";    // never answered
constexpr std::string_view held_path = "/held";    // answered, then held by its exchange

std::size_t idx(conn_state s) { return static_cast<std::size_t>(s); }

// The census as a walk over the table finds it.  Accepted clients that have
// sent nothing yet are records of the loop's quiet set, not connections:
// each of them is reading its head.
net::stats::census walked() {
    net::stats::census c;
    c.by_state[idx(conn_state::reading_head)] = net::detail::quiet_connections();
    for (const auto& conn : net::detail::connections()) {
        if (conn->is_outbound())
            ++c.outbound;
        else
            ++c.by_state[idx(conn->census_state())];
    }
    return c;
}

std::string census_text(const net::stats::census& c) {
    std::string s;
    for (std::size_t i = 0; i < c.by_state.size(); ++i)
        s += std::string(net::stats::conn_state_names[i]) + "=" + std::to_string(c.by_state[i]) + " ";
    return s + "outbound=" + std::to_string(c.outbound);
}

// Counts that differ from the walk, noted wherever the check ran.
std::vector<std::string> mismatches;

void check_census(const char* where) {
    const net::stats::census kept = net::stats::connection_census();
    const net::stats::census walk = walked();
    if (kept.by_state != walk.by_state || kept.outbound != walk.outbound)
        mismatches.push_back(std::string(where) + ": kept " + census_text(kept) + " / walked " + census_text(walk));
}

void handler(net::connection& c, int ev, void* data) {
    // A connection handed EV_CLOSE is closed already: counted nowhere, while
    // the walk still finds it in the table.
    if (ev != net::EV_CLOSE) check_census("handler");
    if (ev != net::EV_HTTP_REQUEST) return;
    const auto& m = *static_cast<net::http_message*>(data);
    if (m.uri == ok_path) {
        c.send_head(ok_status, ok_reply);
    } else if (m.uri == big_path) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(unread_reply_bytes) + "\r\n\r\n";
        c.send_head(ok_status, head + std::string(unread_reply_bytes, 'b'));
    } else if (m.uri == held_path) {
        c.send_head(ok_status, ok_reply);
        c.hold(true);
    }
}

using test_socket::client;
using test_socket::free_port;

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// How a case's client brings its connection into the state.
using reach_fn = std::function<void(client&)>;

struct census_case {
    const char* name;
    conn_state state;
    reach_fn reach;
};

TEST(NetCensus, EveryStateCountedAndGivenBackHoweverTheClientGoes) {
    net::loop::init();
    net::loop::settings().body_budget = budget;
    net::loop::settings().head_timeout_s = head_timeout_s;
    net::loop::set_own_replies({{400, std::string(reply_400)},
                                {413, std::string(reply_413)},
                                {431, std::string(reply_431)},
                                {500, std::string(reply_framing)},
                                {503, std::string(reply_503)}});
    const unsigned short port = free_port();
    ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port), handler, false));

    const std::string post_head =
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced_body) + "\r\n\r\n";
    const census_case cases[] = {
        {"connected, nothing sent", conn_state::reading_head, [](client&) {}},
        {"part of a head", conn_state::reading_head, [](client& c) { c.send("GET /ok HT"); }},
        {"part of a body", conn_state::reading_body, [&](client& c) { c.send(post_head + "0123456789"); }},
        {"request not answered", conn_state::waiting, [](client& c) { c.send(get(wait_path)); }},
        {"answered, held by its exchange", conn_state::waiting,
         [](client& c) {
             c.send(get(held_path));
             c.read_exactly(ok_reply.size());
         }},
        {"reply not read", conn_state::writing, [](client& c) { c.send(get(big_path)); }},
        {"kept alive after a reply", conn_state::idle,
         [](client& c) {
             c.send(get(ok_path));
             c.read_exactly(ok_reply.size());
         }},
        {"kept alive after two replies", conn_state::idle,
         [](client& c) {
             c.send(get(ok_path) + get(ok_path));
             c.read_exactly(2 * ok_reply.size());
         }},
    };
    const net::stats::census zero{};
    for (const bool reset : {false, true}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (reset ? ", then a reset" : ", then a close"));
            mismatches.clear();
            std::atomic<bool> reached{false}, go{false}, gone{false};
            std::thread clients([&] {
                std::vector<std::unique_ptr<client>> held;
                for (std::size_t i = 0; i < clients_per_case; ++i) {
                    held.push_back(std::make_unique<client>(port));
                    tc.reach(*held.back());
                }
                reached = true;
                while (!go) std::this_thread::yield();
                for (auto& c : held)
                    if (reset) c->reset();
                held.clear();
                gone = true;
            });
            const bool counted = test_loop::run_until([&] {
                check_census("between turns");
                return reached.load() &&
                       net::stats::connection_census().by_state[idx(tc.state)] == clients_per_case &&
                       net::loop::connection_count() == clients_per_case;
            });
            EXPECT_TRUE(counted) << census_text(net::stats::connection_census());
            go = true;
            const bool back = test_loop::run_until([&] {
                check_census("between turns");
                return gone.load() && net::loop::connection_count() == 0;
            });
            clients.join();
            EXPECT_TRUE(back) << "connections left: " << net::loop::connection_count();
            const net::stats::census after = net::stats::connection_census();
            EXPECT_EQ(after.by_state, zero.by_state) << census_text(after);
            EXPECT_EQ(after.outbound, 0u);
            EXPECT_TRUE(mismatches.empty()) << mismatches.front();
        }
    }
}

}  // namespace
