// Request bodies buffered by the connection layer against their shared
// budget, over real sockets on the event loop: every way a body can end
// (handled, refused by length or by budget, framing error, peer gone, time-out)
// gives its whole share back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/connection.hpp"

namespace {

constexpr std::size_t budget = 1024 * 1024;
// 655360 bytes: one body fits in the 1048576-byte budget, but two need 1310720 and go over it.
constexpr std::size_t within = budget / 2 + budget / 8;  // one fits, two do not
constexpr unsigned head_timeout_s = 1;
constexpr int trickle_every_ms = 300;
constexpr int trickle_tries = 20;  // six seconds: well past the time-out and its tick

// Connection: close, together with close_after_send, makes the server end the connection, so
// read_to_close returns and the connection count can fall to zero.
constexpr std::string_view ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Each refusal gets its own short status line through set_own_replies, so a case recognises which
// refusal it got from the first line alone.
constexpr std::string_view reply_400 = "HTTP/1.1 400 x\r\n\r\n";
constexpr std::string_view reply_413 = "HTTP/1.1 413 x\r\n\r\n";
constexpr std::string_view reply_431 = "HTTP/1.1 431 x\r\n\r\n";
constexpr std::string_view reply_framing = "HTTP/1.1 500 x\r\n\r\n";
constexpr std::string_view reply_503 = "HTTP/1.1 503 x\r\n\r\n";
constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
// Not a server reply: the trickle case reports this when the connection closed before it read
// anything.
constexpr std::string_view closed_silently = "(closed without a reply)";

// Answers only a complete request, then closes, so no connection outlives its case.
void answer(net::connection& c, int ev, void*) {
    if (ev != net::EV_HTTP_REQUEST) return;
    c.send(ok_reply);
    c.close_after_send();
}

bool run_loop_until(const std::function<bool()>& done) { return test_loop::run_until(done); }

using test_socket::client;
using test_socket::free_port;

// With expect_continue the server must send 100 Continue before the client sends the body.
std::string head(std::size_t length, bool expect_continue = false) {
    std::string h = "POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (expect_continue) h += "Expect: 100-continue\r\n";
    return h + "\r\n";
}

const std::string chunked_head = "POST /r HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Emits chunks of exactly piece bytes until at least total is covered, with no final zero chunk.
// With total 655360 and piece 65536 that is 10 chunks; with budget + piece, 1114112, it is 17.
// Callers append the end marker or a bad line.
std::string chunks(std::size_t total, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t sent = 0; sent < total; sent += piece) {
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        out += size + std::string(piece, 'c') + "\r\n";
    }
    return out;
}

// What one case's client does; returns what it saw, one reply per connection.
using script = std::function<std::vector<std::string>(unsigned short port)>;

// One connection, one whole request, and the single reply read until the server closes.
std::vector<std::string> one(unsigned short port, const std::string& request) {
    client c(port);
    c.send(request);
    return {c.read_to_close()};
}

struct budget_case {
    const char* name;
    script run;
    std::vector<std::string_view> want;  // each reply starts with this
};

TEST(BodyBudget, EveryEndGivesTheShareBack) {
    net::loop::init();
    net::loop::settings().body_budget = budget;
    net::loop::settings().head_timeout_s = head_timeout_s;
    net::loop::set_own_replies({{400, std::string(reply_400)},
                                {413, std::string(reply_413)},
                                {431, std::string(reply_431)},
                                {500, std::string(reply_framing)},
                                {503, std::string(reply_503)}});
    unsigned short port = free_port();
    ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port), answer, false));

    const std::size_t piece = 64 * 1024;
    const budget_case cases[] = {
        {"whole body by length", [](unsigned short p) { return one(p, head(within) + std::string(within, 'b')); },
         {ok_reply}},
        {"whole body in chunks",
         [&](unsigned short p) { return one(p, chunked_head + chunks(within, piece) + "0\r\n\r\n"); }, {ok_reply}},
        {"length over the per-request limit",
         [](unsigned short p) { return one(p, head(net::max_local_body_bytes + 1)); }, {reply_413}},
        {"length over the budget", [](unsigned short p) { return one(p, head(budget + 1)); }, {reply_503}},
        {"chunks over the budget",
         [&](unsigned short p) { return one(p, chunked_head + chunks(budget + piece, piece) + "0\r\n\r\n"); },
         {reply_503}},
        {"bad chunk after part of the body",
         [&](unsigned short p) { return one(p, chunked_head + chunks(within, piece) + "zz\r\n"); }, {reply_400}},
        {"peer gone in the middle of the body",
         [](unsigned short p) {
             // The client is destroyed when the lambda returns, so the peer leaves after half the
             // body and expects no reply.
             client c(p);
             c.send(head(within) + std::string(within / 2, 'b'));
             return std::vector<std::string>{};
         },
         {}},
        {"body sent a byte at a time past the head time-out",
         [](unsigned short p) {
             client c(p);
             c.send(head(within));
             std::string got;
             for (int i = 0; i < trickle_tries; ++i) {
                 // Each round sends one byte and then waits up to 300 ms. The loop ends once a
                 // send fails or read_for returns false, which is taken as the connection having
                 // closed. The head time-out must end the connection although bytes keep arriving.
                 // Lasting all 20 rounds gives "still open", which fails the check.
                 if (!c.send("t") || !c.read_for(trickle_every_ms, got))
                     return std::vector<std::string>{got.empty() ? std::string(closed_silently) : got};
             }
             return std::vector<std::string>{"still open"};
         },
         {closed_silently}},
        {"second body beside one that holds its share",
         [](unsigned short p) {
             client first(p);
             first.send(head(within, true));
             // Getting 100 Continue means the first body was admitted and now holds its
             // 655360-byte share. A second body of the same size must then be refused with 503.
             std::string cont = first.read_until(continue_100);
             std::vector<std::string> got = one(p, head(within));
             got.push_back(cont);
             // The first body is sent only after the refusal. The refused request's share must not
             // block it, so it still ends with 200.
             first.send(std::string(within, 'b'));
             got.push_back(first.read_to_close());
             return got;
         },
         {reply_503, continue_100, ok_reply}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<bool> done{false};
        std::vector<std::string> got;
        // The client runs on its own thread while this thread turns the loop until the client is
        // done and every connection is closed. The thread is joined before the assertion, so it is
        // never left running.
        std::thread t([&] {
            got = tc.run(port);
            done = true;
        });
        bool finished = run_loop_until([&] { return done.load() && net::loop::connection_count() == 0; });
        t.join();
        ASSERT_TRUE(finished);
        ASSERT_EQ(got.size(), tc.want.size());
        // Only prefixes are compared, because each reply may carry more than its status line.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, tc.want[i].size()), tc.want[i]);
        // Whichever way the body ended, its whole share must be back.
        EXPECT_EQ(net::loop::buffered_body_bytes(), 0u);
    }
}

}  // namespace

namespace {

// A handler that holds every request for admission, as the access check does.
net::connection* waiting_admission = nullptr;

// EV_HTTP_HEAD holds the request and records its connection so the test can admit it. EV_CLOSE
// clears the pointer so it never names a closed connection.
void deferring(net::connection& c, int ev, void*) {
    switch (ev) {
    case net::EV_HTTP_HEAD:
        c.defer_admission();
        waiting_admission = &c;
        break;
    case net::EV_HTTP_REQUEST:
        c.send(ok_reply);
        c.close_after_send();
        break;
    case net::EV_CLOSE:
        if (waiting_admission == &c) waiting_admission = nullptr;
        break;
    default:
        break;
    }
}

TEST(BodyBudget, NothingIsTakenOrAskedForBeforeAdmission) {
    net::loop::init();
    net::loop::settings().head_timeout_s = head_timeout_s;
    net::loop::set_own_replies({{400, std::string(reply_400)},
                                {413, std::string(reply_413)},
                                {431, std::string(reply_431)},
                                {500, std::string(reply_framing)},
                                {503, std::string(reply_503)}});
    unsigned short port = free_port();
    ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port), deferring, false));
    struct admission_case {
        const char* name;
        // The budget set just before admit is called, to test that admission checks the budget as
        // it is then.
        std::size_t budget_at_admission;
        bool admitted;
        std::string_view first;  // what the client gets first after the admission
        std::string_view last;
    };
    const admission_case cases[] = {
        {"admitted: 100 Continue, then the body is read", budget, true, continue_100, ok_reply},
        {"the budget shrank meanwhile: refused at admission", within - 1, false, reply_503, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case starts with the full budget, so only the change before admit decides the
        // outcome.
        net::loop::settings().body_budget = budget;
        std::atomic<bool> looked{false}, done{false};
        std::string early, first, last;
        std::thread t([&] {
            client c(port);
            c.send(head(within, true));
            // The 300 ms wait must see no 100 Continue while admission is pending.
            c.read_for(trickle_every_ms, early);  // before the admission: nothing
            looked = true;
            first = c.read_until(tc.first);
            if (tc.admitted) {
                c.send(std::string(within, 'b'));
                last = c.read_to_close();
            }
            done = true;
        });
        // The loop turns until the client has looked and the handler has recorded the held
        // connection.
        ASSERT_TRUE(run_loop_until([&] { return looked.load() && waiting_admission != nullptr; }));
        EXPECT_EQ(early, "");
        // No share is taken before admission.
        EXPECT_EQ(net::loop::buffered_body_bytes(), 0u);
        net::loop::settings().body_budget = tc.budget_at_admission;
        // admit reports whether the body's share could be taken under the current budget.
        EXPECT_EQ(waiting_admission->admit(), tc.admitted);
        bool finished = run_loop_until([&] { return done.load() && net::loop::connection_count() == 0; });
        t.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(first.substr(0, tc.first.size()), tc.first);
        EXPECT_EQ(last.substr(0, tc.last.size()), tc.last);
        EXPECT_EQ(net::loop::buffered_body_bytes(), 0u);
    }
    // Restores the default budget so that later tests in the process do not inherit this one.
    net::loop::settings().body_budget = net::loop::limits{}.body_budget;
}

}  // namespace
