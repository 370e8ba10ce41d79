// The HTTP rules of a connection, driven through its session with no socket:
// bytes in, events and own replies out, the close mode it asks for, and the
// waits of the head time-out on a frozen clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/session.hpp"

using namespace std::chrono_literals;
using net::detail::session;

namespace {

// Distinct own replies, so that a row names the one it expects.
const net::loop::own_replies own{"400\n", "413\n", "431\n", "framing\n", "503\n"};
constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

enum class closed { no, after_send, now };

// What a handler does on each event, and what the session asked for.
struct recorder final : net::detail::session_host {
    std::vector<std::string> events;
    std::string out;
    closed close = closed::no;
    bool woken = false;
    session* s = nullptr;

    // The handler's reactions.
    bool stream = false;            // stream_body() at each head
    bool defer = false;             // defer_admission() at each head
    bool hold_on_request = false;   // hold(true) once a request is complete
    bool close_on_head = false;     // close_after_send() at the first head
    bool tunnel_on_reply = false;   // start_tunnel() once a reply is complete

    void session_event(int ev, void* data) override {
        static net::http_message none;
        const bool bytes = ev == net::EV_HTTP_BODY || ev == net::EV_TUNNEL_DATA;
        const auto& m = bytes ? none : *static_cast<net::http_message*>(data);
        switch (ev) {
        case net::EV_HTTP_HEAD:
            events.push_back(m.is_request ? "head " + std::string(m.target) : "head " + std::to_string(m.resp_code));
            if (stream) s->stream_body();
            if (defer) s->defer_admission();
            if (close_on_head) close = closed::after_send;
            break;
        case net::EV_HTTP_REQUEST:
            events.push_back("request " + std::string(m.target) + " " + std::string(m.body));
            if (hold_on_request) s->hold(true);
            break;
        case net::EV_HTTP_REPLY:
            events.push_back("reply " + std::to_string(m.resp_code) + " " + std::string(m.body));
            if (tunnel_on_reply) s->start_tunnel();
            break;
        case net::EV_TUNNEL_DATA:
            events.push_back("tunnel " + std::string(*static_cast<std::string_view*>(data)));
            break;
        case net::EV_HTTP_BODY:
            events.push_back("body " + std::string(*static_cast<std::string_view*>(data)));
            break;
        case net::EV_HTTP_END:
            events.push_back("end");
            break;
        default:
            events.push_back("other");
        }
    }
    void session_send(std::string_view bytes) override { out.append(bytes); }
    void session_close_after_send() override {
        if (close == closed::no) close = closed::after_send;
    }
    void session_close_now() override { close = closed::now; }
    bool session_open() const override { return close == closed::no; }
    void session_wake() override { woken = true; }
};

std::string joined(const std::vector<std::string>& v) {
    std::string all;
    for (const auto& e : v) all += (all.empty() ? "" : "|") + e;
    return all;
}

class NetSession : public ::testing::Test {
protected:
    void SetUp() override {
        net::loop::set_own_replies(own);
        saved_ = net::loop::settings();
        net::freeze_clock();
    }
    void TearDown() override {
        net::loop::settings() = saved_;
        net::release_clock();
    }
    net::loop::limits saved_;
};

struct rule_case {
    const char* rule;
    std::string input;
    bool stream;
    bool close_on_head;
    std::string events;
    std::string out;
    closed close;
};

std::string big_head() { return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(net::max_head_bytes, 'a') + "\r\n\r\n"; }

std::string over_limit_chunked() {
    std::string chunk(1024 * 1024, 'b');
    std::string in = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent <= net::max_local_body_bytes; sent += chunk.size()) in += "100000\r\n" + chunk + "\r\n";
    return in + "0\r\n\r\n";
}

}  // namespace

// One row per rule: what arrives in one piece, and what the session makes of it.
TEST_F(NetSession, FramingLimitsAndCloseModes) {
    const std::string over_length = std::to_string(net::max_local_body_bytes + 1);
    const std::vector<rule_case> cases = {
        {"pipelined requests are delivered one after the other",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\nHost: x\r\n\r\n",
         false, false, "head /a|request /a |head /b|request /b xyz|head /c|request /c ", "", closed::no},
        {"a chunked body is buffered de-chunked",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", false, false,
         "head /a|request /a abc", "", closed::no},
        {"a streamed body goes out in pieces with an end",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz", true, false, "head /a|body wxyz|end", "",
         closed::no},
        {"a head over its limit: 431 and a close after it", big_head(), false, false, "", "431\n", closed::after_send},
        {"a buffered body announced over its limit: 413 before it is read",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + over_length + "\r\n\r\nabc", false, false, "head /a",
         "413\n", closed::after_send},
        {"a streamed body has no size limit",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + over_length + "\r\n\r\nabc", true, false,
         "head /a|body abc", "", closed::no},
        {"a chunked body that grows over its limit: 413, never delivered", over_limit_chunked(), false, false,
         "head /u", "413\n", closed::after_send},
        {"a malformed request: 400", "GARBAGE\r\n\r\n", false, false, "", "400\n", closed::after_send},
        {"Content-Length with Transfer-Encoding: the framing reply",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, "",
         "framing\n", closed::after_send},
        {"two different Content-Lengths: the framing reply",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, false, "",
         "framing\n", closed::after_send},
        {"a repeated Transfer-Encoding: 400",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         false, "", "400\n", closed::after_send},
        {"a handler's close at the head ends the events; the next request waits unread",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n", false, true, "head /a", "",
         closed::after_send},
        {"100-continue is answered when the request is admitted",
         "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false, false, "head /a",
         std::string(continue_100), closed::no},
        {"100-continue without a body is not answered",
         "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, false,
         "head /a|request /a ", "", closed::no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        recorder host;
        session s(host, false);
        host.s = &s;
        host.stream = c.stream;
        host.close_on_head = c.close_on_head;
        s.feed(c.input);
        EXPECT_EQ(joined(host.events), c.events);
        EXPECT_EQ(host.out, c.out);
        EXPECT_EQ(host.close, c.close);
    }
}

// Each cut of a pipelined input gives the same events as the whole.
TEST_F(NetSession, InputCutAnywhereGivesTheSameEvents) {
    const std::string input =
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        SCOPED_TRACE(cut);
        recorder host;
        session s(host, false);
        host.s = &s;
        s.feed(input.substr(0, cut));
        s.feed(input.substr(cut));
        EXPECT_EQ(joined(host.events), "head /a|request /a abc|head /b|request /b ");
    }
}

TEST_F(NetSession, HeldSessionStartsNoNewMessageUntilReleased) {
    recorder host;
    session s(host, false);
    host.s = &s;
    host.hold_on_request = true;
    s.feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(joined(host.events), "head /a|request /a ");
    EXPECT_TRUE(s.has_unread_input());
    host.hold_on_request = false;
    host.woken = false;
    s.hold(false);
    EXPECT_TRUE(host.woken);
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a |head /b|request /b ");
    EXPECT_FALSE(s.has_unread_input());
}

TEST_F(NetSession, PausedSessionParsesNothingUntilResumed) {
    recorder host;
    session s(host, false);
    host.s = &s;
    s.pause_reading(true);
    s.feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(host.events.empty());
    EXPECT_FALSE(s.wants_read());
    s.pause_reading(false);
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a ");
}

// A deferred request is neither read, budgeted nor told to continue until
// admitted; admitted, it is.
TEST_F(NetSession, DeferredAdmissionHoldsTheBodyAndTheContinue) {
    recorder host;
    session s(host, false);
    host.s = &s;
    host.defer = true;
    s.feed("POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(joined(host.events), "head /a");
    EXPECT_EQ(host.out, "");
    host.defer = false;
    s.admit();
    EXPECT_EQ(host.out, continue_100);
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a xyz");
}

TEST_F(NetSession, BodyOverTheBudgetIsRefusedWhenAdmitted) {
    net::loop::settings().body_budget = 16;
    recorder host;
    session s(host, false);
    host.s = &s;
    s.feed("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n");
    EXPECT_EQ(joined(host.events), "head /a");
    EXPECT_EQ(host.out, "503\n");
    EXPECT_EQ(host.close, closed::after_send);
}

TEST_F(NetSession, ReplyFramingOnOutboundSessions) {
    struct reply_case {
        const char* rule;
        std::string input;
        bool bodyless;
        bool eof;
        std::string events;
        closed close;
    };
    const std::vector<reply_case> cases = {
        {"an interim reply is not the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, false, "head 200|reply 200 ok", closed::no},
        {"a reply without length ends with the close", "HTTP/1.1 200 OK\r\n\r\nto the end", false, true,
         "head 200|reply 200 to the end", closed::no},
        {"the reply to HEAD has no body whatever its head says",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true, false,
         "head 200|reply 200 |head 204|reply 204 ", closed::no},
        {"a malformed reply closes at once", "NOT HTTP\r\n\r\n", false, false, "", closed::now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        recorder host;
        session s(host, true);
        host.s = &s;
        if (c.bodyless) s.expect_bodyless_reply();
        s.feed(c.input);
        if (c.eof) s.peer_eof();
        EXPECT_EQ(joined(host.events), c.events);
        EXPECT_EQ(host.out, "");
        EXPECT_EQ(host.close, c.close);
    }
}

// The waits of the head time-out, on the frozen clock.
// After start_tunnel the input is bytes, whatever they look like: those read
// past the last message first, then the rest as it comes; pause_reading
// still holds them, and no HTTP wait or keep-alive idleness applies.
TEST_F(NetSession, TunnelHandsOnRawBytes) {
    recorder backend;
    session out(backend, true);
    backend.s = &out;
    backend.tunnel_on_reply = true;
    out.request_sent();
    out.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi");
    EXPECT_EQ(joined(backend.events), "head 101|reply 101 |tunnel \x81\x02hi");
    out.request_sent();  // bytes sent into a tunnel await no reply
    out.feed("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(backend.events.back(), "tunnel HTTP/1.1 200 OK\r\n\r\n");
    net::advance_clock(std::chrono::hours(1));
    EXPECT_EQ(out.overdue(net::now(), 1s, 0), std::nullopt);

    recorder browser;
    session in(browser, false);
    browser.s = &in;
    browser.hold_on_request = true;
    in.feed("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nearly");
    EXPECT_EQ(joined(browser.events), "head /ws|request /ws ");
    browser.woken = false;
    in.start_tunnel();
    EXPECT_TRUE(browser.woken);
    EXPECT_TRUE(in.wants_read());
    in.run();
    EXPECT_EQ(browser.events.back(), "tunnel early");
    in.pause_reading(true);
    in.feed("later");
    EXPECT_EQ(browser.events.back(), "tunnel early");
    EXPECT_FALSE(in.wants_read());
    in.pause_reading(false);
    in.run();
    EXPECT_EQ(browser.events.back(), "tunnel later");
    EXPECT_FALSE(in.idle_between_messages());  // never closed to make room
    EXPECT_TRUE(in.quiet());
}

TEST_F(NetSession, HeadTimeOutWaits) {
    constexpr auto limit = 30s;
    constexpr std::size_t rate = 1024;
    const auto late = [&](session& s) { return s.overdue(net::now(), limit, rate); };
    {
        SCOPED_TRACE("an idle connection");
        recorder host;
        session s(host, false);
        host.s = &s;
        net::advance_clock(limit);
        EXPECT_EQ(late(s), std::nullopt);
        net::advance_clock(1s);
        EXPECT_EQ(late(s), net::loop::drop::idle_timeout);
    }
    {
        SCOPED_TRACE("a head that stalls");
        recorder host;
        session s(host, false);
        host.s = &s;
        s.feed("GET / HTTP/1.1\r\n");
        net::advance_clock(limit + 1s);
        EXPECT_EQ(late(s), net::loop::drop::request_timeout);
    }
    {
        SCOPED_TRACE("a held exchange does not time out");
        recorder host;
        session s(host, false);
        host.s = &s;
        host.hold_on_request = true;
        s.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        net::advance_clock(limit * 10);
        EXPECT_EQ(late(s), std::nullopt);
    }
    {
        SCOPED_TRACE("a buffered body trickling in times out from its admission");
        recorder host;
        session s(host, false);
        host.s = &s;
        s.feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 31; ++i) {
            net::advance_clock(1s);
            s.feed("x");
        }
        EXPECT_EQ(late(s), net::loop::drop::request_timeout);
    }
    {
        SCOPED_TRACE("a streamed body below the rate");
        recorder host;
        session s(host, false);
        host.s = &s;
        host.stream = true;
        s.feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; i < 29; ++i) {
            net::advance_clock(1s);
            s.feed("x");
            EXPECT_EQ(late(s), std::nullopt);
        }
        net::advance_clock(1s);
        s.feed("x");
        EXPECT_EQ(late(s), net::loop::drop::body_too_slow);
    }
    {
        SCOPED_TRACE("a paused streamed body is not measured");
        recorder host;
        session s(host, false);
        host.s = &s;
        host.stream = true;
        s.feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
        s.pause_reading(true);
        net::advance_clock(limit * 10);
        EXPECT_EQ(late(s), std::nullopt);
    }
    {
        SCOPED_TRACE("outbound: only while a reply is awaited");
        recorder host;
        session s(host, true);
        host.s = &s;
        net::advance_clock(limit * 2);
        EXPECT_EQ(late(s), std::nullopt);
        s.request_sent();
        net::advance_clock(limit + 1s);
        EXPECT_TRUE(late(s).has_value());
    }
}
