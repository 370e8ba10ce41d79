// The HTTP rules of a connection, driven through its session with no socket:
// bytes in, events and own replies out, the close mode it asks for, and the
// waits of the head time-out on a frozen clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/session.hpp"

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using net::detail::session;

namespace {

// Distinct own replies, so that a row names the one it expects.
const net::loop::own_replies own{{400, "400\n"}, {413, "413\n"}, {431, "431\n"}, {500, "framing\n"}, {503, "503\n"}};
// The exact interim reply the session writes itself when a request with Expect: 100-continue is
// admitted; rows compare the written output to it.
constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

// The three close outcomes the rows check: none, close once the output is written, or close at
// once.
enum class closed { no, after_send, now };

// The close mode a session is in, as the rows name it.
closed close_of(const session& s) {
    // connecting and open mean no close; connecting_to_close, closing_after_send and shut_down all
    // close after the output; any other state, such as closing_now or resetting, counts as closing
    // now.
    switch (s.life_now()) {
    case net::detail::life::connecting:
    case net::detail::life::open: return closed::no;
    case net::detail::life::connecting_to_close:
    case net::detail::life::closing_after_send:
    case net::detail::life::shut_down: return closed::after_send;
    default: return closed::now;
    }
}

// Everything a handler may read of a request, in one line.
std::string summary(const net::http_message& m) {
    // The query shows "-" when has_query is false, so a missing query and an empty one read
    // differently; content_length is printed raw, which is -1 in the rows when no length was
    // given.
    std::string line = std::string(m.method) + " " + std::string(m.target) + " uri=" + std::string(m.uri) +
                       " query=" + (m.has_query ? std::string(m.query) : "-") + " " + std::string(m.proto) +
                       " length=" + std::to_string(m.content_length) + (m.chunked ? " chunked" : "") + " headers=";
    for (const auto& h : m.headers) line += std::string(h.name) + ":" + std::string(h.value) + ",";
    return line + " body=" + std::string(m.body);
}

// What a handler does on each event, and what the session asked for.
struct recorder final : net::detail::session_host {
    std::vector<std::string> events;
    std::string out;
    std::vector<int> replies;  // statuses the session recorded
    bool woken = false;
    // Tests set this after building the session, because the session takes the host first; every
    // reaction below calls through it.
    session* s = nullptr;

    // The handler's reactions.
    bool stream = false;            // stream_body() at each head
    bool defer = false;             // defer_admission() at each head
    bool hold_on_request = false;   // hold(true) once a request is complete
    bool close_on_head = false;     // close_after_send() at the first head
    bool tunnel_on_reply = false;   // start_tunnel() once a reply is complete
    std::function<void(session&)> on_request;  // the handler's answer to a whole request
    std::vector<std::string> seen;  // each whole request as the handler sees it (see summary())

    closed close() const { return close_of(*s); }

    // Only the head, request and reply events carry a message; the byte events carry a
    // string_view.
    void session_event(int ev, void* data) override {
        // For body and tunnel events m is bound to this empty message, so the reference is always
        // valid and only data is read.
        static net::http_message none;
        const bool bytes = ev == net::EV_HTTP_BODY || ev == net::EV_TUNNEL_DATA;
        const auto& m = bytes ? none : *static_cast<net::http_message*>(data);
        switch (ev) {
        case net::EV_HTTP_HEAD:
            // On an inbound session a head names its target; on an outbound one it names the reply
            // status.
            events.push_back(m.is_request ? "head " + std::string(m.target) : "head " + std::to_string(m.resp_code));
            // The reactions run inside the head event, before the session reads any body, which is
            // what lets stream, defer and close take effect for this same message.
            if (stream) s->stream_body();
            if (defer) s->defer_admission();
            if (close_on_head) s->close_after_send();
            break;
        case net::EV_HTTP_REQUEST:
            events.push_back("request " + std::string(m.target) + " " + std::string(m.body));
            seen.push_back(summary(m));
            // hold comes before on_request, so the handler's answer runs while no new message can
            // start.
            if (hold_on_request) s->hold(true);
            if (on_request) on_request(*s);
            break;
        case net::EV_HTTP_REPLY:
            events.push_back("reply " + std::to_string(m.resp_code) + " " + std::string(m.body));
            // Called during the reply event, so bytes that arrived after the reply head go out as
            // tunnel data in the same feed.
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
    // Every byte the session writes, own replies included, lands here in order.
    void session_write(std::string_view bytes) override { out.append(bytes); }
    // Statuses the session records as replies; rows compare this list with the statuses they
    // expect.
    void session_reply(int status) override { replies.push_back(status); }
    // Set when the session asks to be run again; tests clear it before hold(false) or start_tunnel
    // and then check it.
    void session_wake() override { woken = true; }
};

// Events are joined with "|" and no leading separator; an empty vector gives an empty string,
// which rows use for "no events".
std::string joined(const std::vector<std::string>& v) {
    std::string all;
    for (const auto& e : v) all += (all.empty() ? "" : "|") + e;
    return all;
}

// SetUp installs the distinct own replies, saves the global limits and freezes the clock; TearDown
// restores both, so a test that changes body_budget or hsts_max_age does not leak that into later
// tests.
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

// The X-Pad value alone is max_head_bytes long, so the head is over its limit whatever the rest
// adds.
std::string big_head() { return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(net::max_head_bytes, 'a') + "\r\n\r\n"; }

// Each chunk holds 1 MiB (hex 100000 = 1048576 bytes). Chunks are appended while sent is at most
// the limit, so the data always ends up past max_local_body_bytes; a 2 MiB limit, for example,
// would get chunks at 0, 1 and 2 MiB, 3 MiB in all.
std::string over_limit_chunked() {
    std::string chunk(1024 * 1024, 'b');
    std::string in = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent <= net::max_local_body_bytes; sent += chunk.size()) in += "100000\r\n" + chunk + "\r\n";
    return in + "0\r\n\r\n";
}

}  // namespace

// One row per rule: what arrives in one piece, and what the session makes of it.
TEST_F(NetSession, FramingLimitsAndCloseModes) {
    // One byte past the limit for a buffered body.
    const std::string over_length = std::to_string(net::max_local_body_bytes + 1);
    // Each row arrives in a single feed. The stream and close_on_head flags set the handler's
    // reaction at each head; events, written output and close mode are then compared.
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
        // false makes the session read requests; the outbound tests pass true to read replies
        // instead.
        session s(host, false);
        // Each test calls connected before the first feed.
        s.connected();
        host.s = &s;
        host.stream = c.stream;
        host.close_on_head = c.close_on_head;
        s.feed(c.input);
        EXPECT_EQ(joined(host.events), c.events);
        EXPECT_EQ(host.out, c.out);
        EXPECT_EQ(host.close(), c.close);
    }
}

// Each cut of a pipelined input gives the same events as the whole.
TEST_F(NetSession, InputCutAnywhereGivesTheSameEvents) {
    const std::string input =
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    // Every cut from 1 to size-1, so the split falls in turn inside the request line, a header, a
    // chunk size, the chunk data and the gap between the two requests.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        SCOPED_TRACE(cut);
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        s.feed(input.substr(0, cut));
        s.feed(input.substr(cut));
        EXPECT_EQ(joined(host.events), "head /a|request /a abc|head /b|request /b ");
    }
}

// Each message is read from scratch: a request after a richer one (or after
// the connection sat idle between them) carries none of its headers, query,
// framing or body.
TEST_F(NetSession, EachMessageStartsWithNothingOfTheOneBefore) {
    // The first request has a path, a query, a cookie and a chunked body; the second has none of
    // them, so anything carried over shows up in its summary.
    const std::string first =
        "POST /a/b?x=1 HTTP/1.1\r\nHost: one\r\nCookie: secret\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n";
    const std::string second = "GET /c HTTP/1.0\r\nHost: two\r\n\r\n";
    // The second summary must show length=-1, no chunked flag, query "-" and only its own Host
    // header.
    const std::vector<std::string> expected = {
        "POST /a/b?x=1 uri=/a/b query=x=1 HTTP/1.1 length=-1 chunked headers=Host:one,Cookie:secret,"
        "Transfer-Encoding:chunked, body=abc",
        "GET /c uri=/c query=- HTTP/1.0 length=-1 headers=Host:two, body=",
    };
    for (bool idle_between : {false, true}) {
        SCOPED_TRACE(idle_between ? "idle between the two" : "pipelined");
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        if (idle_between) {
            s.feed(first);
            // With the whole first request read, the session reports that it is between messages
            // before the clock moves on.
            EXPECT_TRUE(s.idle_between_messages());
            net::advance_clock(std::chrono::seconds(1));
            s.feed(second);
        } else {
            s.feed(first + second);
        }
        EXPECT_EQ(host.seen, expected);
    }
}

// hold(true), set while /a is delivered, stops /b from being parsed although its bytes are already
// buffered.
TEST_F(NetSession, HeldSessionStartsNoNewMessageUntilReleased) {
    recorder host;
    session s(host, false);
    s.connected();
    host.s = &s;
    host.hold_on_request = true;
    s.feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(joined(host.events), "head /a|request /a ");
    EXPECT_TRUE(s.has_unread_input());
    host.hold_on_request = false;
    host.woken = false;
    // Releasing the hold asks the host to wake the session but parses nothing by itself.
    s.hold(false);
    EXPECT_TRUE(host.woken);
    // run parses what was buffered, so /b arrives and no input is left.
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a |head /b|request /b ");
    EXPECT_FALSE(s.has_unread_input());
}

TEST_F(NetSession, PausedSessionParsesNothingUntilResumed) {
    recorder host;
    session s(host, false);
    s.connected();
    host.s = &s;
    // Paused before any bytes arrive: feed buffers the request but raises no events, and the
    // session stops asking for reads.
    s.pause_reading(true);
    s.feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(host.events.empty());
    EXPECT_FALSE(s.wants_read());
    s.pause_reading(false);
    // Resuming only clears the pause; run then parses the buffered request.
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a ");
}

// A deferred request is neither read, budgeted nor told to continue until
// admitted; admitted, it is.
TEST_F(NetSession, DeferredAdmissionHoldsTheBodyAndTheContinue) {
    recorder host;
    session s(host, false);
    s.connected();
    host.s = &s;
    host.defer = true;
    // The body bytes xyz arrive with the head, yet with admission deferred they are neither
    // delivered nor answered with 100 Continue.
    s.feed("POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(joined(host.events), "head /a");
    EXPECT_EQ(host.out, "");
    host.defer = false;
    // admit writes the interim reply at once; the body is read only on the next run.
    s.admit();
    EXPECT_EQ(host.out, continue_100);
    s.run();
    EXPECT_EQ(joined(host.events), "head /a|request /a xyz");
}

TEST_F(NetSession, BodyOverTheBudgetIsRefusedWhenAdmitted) {
    // Content-Length 64 is over this 16-byte budget. With no deferral the request is admitted at
    // its head, so the own 503 goes out there and the connection closes after it. TearDown
    // restores the budget.
    net::loop::settings().body_budget = 16;
    recorder host;
    session s(host, false);
    s.connected();
    host.s = &s;
    s.feed("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n");
    EXPECT_EQ(joined(host.events), "head /a");
    EXPECT_EQ(host.out, "503\n");
    EXPECT_EQ(host.close(), closed::after_send);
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
        // true makes this an outbound session that reads replies.
        session s(host, true);
        s.connected();
        host.s = &s;
        // Marks the awaited reply as one to HEAD: its Content-Length of 10 is ignored and the next
        // bytes are read as the 204.
        if (c.bodyless) s.expect_bodyless_reply();
        s.feed(c.input);
        // A reply with no length is complete only when the peer ends, so its reply event fires
        // here, and the row still expects no close mode.
        if (c.eof) s.peer_eof();
        EXPECT_EQ(joined(host.events), c.events);
        // An outbound session writes nothing of its own, even for a malformed reply that closes it
        // at once.
        EXPECT_EQ(host.out, "");
        EXPECT_EQ(host.close(), c.close);
    }
}

// The waits of the head time-out, on the frozen clock.
// After start_tunnel the input is bytes, whatever they look like: those read
// past the last message first, then the rest as it comes; pause_reading
// still holds them, and no HTTP wait or keep-alive idleness applies.
TEST_F(NetSession, TunnelHandsOnRawBytes) {
    recorder backend;
    session out(backend, true);
    out.connected();
    backend.s = &out;
    backend.tunnel_on_reply = true;
    // Marks a reply as awaited, which is what makes the 101 head parse as that reply.
    out.request_sent();
    // The 101 head and two bytes after it arrive together; once the reply event starts the tunnel,
    // those bytes come out as tunnel data in the same feed.
    out.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi");
    EXPECT_EQ(joined(backend.events), "head 101|reply 101 |tunnel \x81\x02hi");
    out.request_sent();  // bytes sent into a tunnel await no reply
    // Bytes shaped like an HTTP reply are tunnel data now.
    out.feed("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(backend.events.back(), "tunnel HTTP/1.1 200 OK\r\n\r\n");
    net::advance_clock(std::chrono::hours(1));
    // An hour later, with a one-second limit, overdue still returns nothing: no HTTP wait runs
    // inside a tunnel.
    EXPECT_EQ(out.overdue(net::now(), 1s, 0), std::nullopt);

    recorder browser;
    session in(browser, false);
    in.connected();
    browser.s = &in;
    // The hold keeps "early" from being parsed as the start of a next request while the handler
    // decides to upgrade.
    browser.hold_on_request = true;
    in.feed("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nearly");
    EXPECT_EQ(joined(browser.events), "head /ws|request /ws ");
    browser.woken = false;
    // start_tunnel wakes the host and asks to read; the buffered "early" goes out as tunnel data
    // only on run.
    in.start_tunnel();
    EXPECT_TRUE(browser.woken);
    EXPECT_TRUE(in.wants_read());
    in.run();
    EXPECT_EQ(browser.events.back(), "tunnel early");
    in.pause_reading(true);
    // While paused, "later" is buffered, not delivered, and no read is wanted.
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
    // overdue takes the current time, the 30 s wait and a rate of 1024, and names the reason to
    // drop the connection, or nothing.
    const auto late = [&](session& s) { return s.overdue(net::now(), limit, rate); };
    {
        SCOPED_TRACE("an idle connection");
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        // At exactly the limit an idle connection is not late; one second more gives idle_timeout.
        net::advance_clock(limit);
        EXPECT_EQ(late(s), std::nullopt);
        net::advance_clock(1s);
        EXPECT_EQ(late(s), net::loop::drop::idle_timeout);
    }
    {
        SCOPED_TRACE("a head that stalls");
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        // Only the request line arrives, so the head stalls; at limit plus one second it is
        // request_timeout, not idle_timeout.
        s.feed("GET / HTTP/1.1\r\n");
        net::advance_clock(limit + 1s);
        EXPECT_EQ(late(s), net::loop::drop::request_timeout);
    }
    {
        SCOPED_TRACE("a held exchange does not time out");
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        host.hold_on_request = true;
        s.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // While the handler holds the exchange, ten times the limit brings no drop.
        net::advance_clock(limit * 10);
        EXPECT_EQ(late(s), std::nullopt);
    }
    {
        SCOPED_TRACE("a buffered body trickling in times out from its admission");
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        // The head admits a 100-byte body. 31 one-byte feeds, one a second, leave 69 bytes missing
        // at 31 s, and it is late: steady input does not restart the wait, which counts from
        // admission.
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
        s.connected();
        host.s = &s;
        host.stream = true;
        // A streamed body of 100000 bytes fed at 1 byte a second: up to 29 s nothing is late; at
        // 30 s, with 30 bytes read, far below the rate of 1024, it is body_too_slow.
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
        s.connected();
        host.s = &s;
        host.stream = true;
        s.feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
        // While paused, the streamed body is not measured, so ten times the limit passes with no
        // drop.
        s.pause_reading(true);
        net::advance_clock(limit * 10);
        EXPECT_EQ(late(s), std::nullopt);
    }
    {
        SCOPED_TRACE("outbound: only while a reply is awaited");
        recorder host;
        session s(host, true);
        s.connected();
        host.s = &s;
        // With no reply awaited, twice the limit brings no drop; after request_sent, limit plus
        // one second gives some drop, whose reason this row does not check.
        net::advance_clock(limit * 2);
        EXPECT_EQ(late(s), std::nullopt);
        s.request_sent();
        net::advance_clock(limit + 1s);
        EXPECT_TRUE(late(s).has_value());
    }
}

namespace {

constexpr std::string_view get_1_1 = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
// The HSTS max-age used by the TLS rows; -1 in other rows means no header.
constexpr std::int64_t hsts_age = 60;

struct reply_rule {
    const char* rule;
    std::string input;
    bool tls;
    std::int64_t hsts_max_age;
    // Runs from the recorder's request event, so every send happens while the request is being
    // delivered.
    std::function<void(session&)> answer;  // the handler's, at the whole request
    std::string out;
    std::vector<int> replies;
    closed close;
};

}  // namespace

// One row per rule of the reply side: which head is recorded (once, with the
// status its writer gives), and how a reply is shaped for its client.
TEST_F(NetSession, RepliesAreRecordedOnceAndShapedForTheClient) {
    const std::string over_length = std::to_string(net::max_local_body_bytes + 1);
    // send_head records its status only for the exchange's first final head; 1xx heads other than
    // 101 and raw send calls record nothing. An own 413 is recorded, while the 400 for a malformed
    // request is written but not recorded.
    const std::vector<reply_rule> cases = {
        {"the first final head is the exchange's reply; a second one is not", std::string(get_1_1), false, -1,
         [](session& s) {
             s.send_head(200, ok_head);
             // Written out as given, but not recorded, since the exchange already has its reply.
             s.send_head(404, std::string("HTTP/1.1 404 Not Found\r\n\r\n"));
         },
         std::string(ok_head) + "HTTP/1.1 404 Not Found\r\n\r\n", {200}, closed::no},
        {"an interim head leaves the reply due", std::string(get_1_1), false, -1,
         [](session& s) {
             // An interim head goes out but leaves the reply due, so the 204 after it is the one
             // recorded.
             s.send_head(100, continue_100);
             s.send_head(204, "HTTP/1.1 204 No Content\r\n\r\n"sv);
         },
         std::string(continue_100) + "HTTP/1.1 204 No Content\r\n\r\n", {204}, closed::no},
        {"101 is the reply, not an interim head", std::string(get_1_1), false, -1,
         [](session& s) { s.send_head(101, "HTTP/1.1 101 Switching Protocols\r\n\r\n"sv); },
         "HTTP/1.1 101 Switching Protocols\r\n\r\n", {101}, closed::no},
        {"a relayed status is recorded as given, its bytes untouched", std::string(get_1_1), false, -1,
         [](session& s) { s.send_head(599, "HTTP/1.1 599 Whatever\r\n\r\n"sv); }, "HTTP/1.1 599 Whatever\r\n\r\n", {599},
         closed::no},
        {"bytes sent as bytes are never taken for a head", std::string(get_1_1), false, -1,
         [](session& s) { s.send("HTTP/1.1 200 OK\r\n\r\n"sv); }, "HTTP/1.1 200 OK\r\n\r\n", {}, closed::no},
        {"no head is recorded before a request came", "", false, -1, nullptr, "", {}, closed::no},
        {"the own refusal of a request is its reply",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + over_length + "\r\n\r\n", false, -1, nullptr, "413\n",
         {413}, closed::after_send},
        {"a malformed request is refused without a reply on record", "GARBAGE\r\n\r\n", false, -1, nullptr, "400\n",
         {}, closed::after_send},
        {"HTTP/1.0: a chunked reply goes out unwrapped, framed by the close", "GET / HTTP/1.0\r\n\r\n", false, -1,
         [](session& s) {
             // The chunks are split across the head and two sends; the session strips the coding
             // from the head and unwraps across the calls, so the client gets "abc" then "de" and
             // the close frames the end.
             s.send_head(200, std::string(chunked_head) + "3\r\nabc\r\n");
             s.send("2\r\nde\r\n"sv);
             s.send(std::string("0\r\n\r\n"));
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", {200}, closed::after_send},
        {"HTTP/1.0 with keep-alive: a reply with a length keeps its connection",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, -1, [](session& s) { s.send_head(200, ok_head); },
         std::string(ok_head), {200}, closed::no},
        {"HTTP/1.0 HEAD: a chunked head loses its coding, no body to unwrap", "HEAD / HTTP/1.0\r\n\r\n", false, -1,
         [](session& s) { s.send_head(200, chunked_head); }, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n",
         {200}, closed::no},
        {"HTTP/1.1: a chunked reply goes as it is", std::string(get_1_1), false, -1,
         [](session& s) { s.send_head(200, std::string(chunked_head) + "3\r\nabc\r\n0\r\n\r\n"); },
         std::string(chunked_head) + "3\r\nabc\r\n0\r\n\r\n", {200}, closed::no},
        {"TLS with HSTS: the header follows the status line", std::string(get_1_1), true, hsts_age,
         [](session& s) { s.send_head(200, ok_head); },
         "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=60\r\nContent-Length: 2\r\n\r\nok", {200}, closed::no},
        {"TLS with HSTS: a head that has the header keeps its own", std::string(get_1_1), true, hsts_age,
         [](session& s) { s.send_head(200, "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=1\r\n\r\n"sv); },
         "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=1\r\n\r\n", {200}, closed::no},
        {"TLS with HSTS: an interim head is left alone", std::string(get_1_1), true, hsts_age,
         [](session& s) { s.send_head(100, continue_100); }, std::string(continue_100), {}, closed::no},
        {"plain with HSTS set: no header", std::string(get_1_1), false, hsts_age,
         [](session& s) { s.send_head(200, ok_head); }, std::string(ok_head), {200}, closed::no},
        {"pipelining after a close-mode reply: the next request is never handed on",
         std::string(get_1_1) + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n", false, -1,
         [](session& s) {
             s.send_head(200, ok_head);
             // Close after send: the pipelined /b is buffered but never delivered, and only this
             // reply goes out.
             s.close_after_send();
         },
         std::string(ok_head), {200}, closed::after_send},
        {"close now: nothing more goes out", std::string(get_1_1), false, -1,
         [](session& s) {
             // After close_now, the head below writes nothing and records nothing.
             s.close_now();
             s.send_head(200, ok_head);
         },
         "", {}, closed::now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Set per row before the session is built; TearDown restores the saved value.
        net::loop::settings().hsts_max_age = c.hsts_max_age;
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        // The HSTS header is added only on a session marked as TLS, which the plain-with-HSTS row
        // confirms.
        if (c.tls) s.mark_tls();
        host.on_request = c.answer;
        s.feed(c.input);
        EXPECT_EQ(host.out, c.out);
        EXPECT_EQ(host.replies, c.replies);
        // The session's own count of replies agrees with what the host recorded.
        EXPECT_EQ(s.replies(), c.replies.size());
        EXPECT_EQ(host.close(), c.close);
    }
}

namespace {

struct close_rule {
    const char* rule;
    std::string input;
    std::function<void(session&)> steps;  // after the input, before the queue is written
    bool peer_eof;
    bool nothing_unread;  // what the transport would say, when asked
    net::detail::drained next;
    // The ask callback is checked to see that it is called only in the one case that needs it.
    bool asked;  // the transport was asked whether anything is unread
    net::detail::life life;
};

}  // namespace

// One row per close mode: what the connection does once its output is
// written, and where the session is in its life.
TEST_F(NetSession, CloseModesAndTheLingeringClose) {
    using net::detail::drained;
    using net::detail::life;
    const auto after_send = [](session& s) { s.close_after_send(); };
    // when_drained says what to do once the output is written. The transport is asked about unread
    // input only in close-after-send with the peer not ended: nothing unread gives close, else
    // linger. close_now and reset give stay, and a milder later mode never replaces a stronger
    // one.
    const std::vector<close_rule> cases = {
        {"an open connection goes on", std::string(get_1_1), nullptr, false, false, drained::stay, false, life::open},
        {"the peer's end closes an open connection", std::string(get_1_1), nullptr, true, false, drained::close, false,
         life::open},
        {"close after send, nothing unread: closed at once", std::string(get_1_1), after_send, false, true,
         drained::close, true, life::closing_after_send},
        {"close after send, the peer may still send: the close lingers", std::string(get_1_1), after_send, false,
         false, drained::linger, true, life::closing_after_send},
        {"close after send, the peer has ended: no linger", std::string(get_1_1), after_send, true, false,
         drained::close, false, life::closing_after_send},
        {"close now: closed at the next step, nothing asked", std::string(get_1_1),
         [](session& s) { s.close_now(); }, false, false, drained::stay, false, life::closing_now},
        {"a reset is not weakened by a later close now", std::string(get_1_1),
         [](session& s) {
             s.reset();
             s.close_now();
             s.close_after_send();
         },
         false, false, drained::stay, false, life::resetting},
        {"a close mode is kept when a later one is milder", std::string(get_1_1),
         [](session& s) {
             s.close_now();
             s.close_after_send();
         },
         false, false, drained::stay, false, life::closing_now},
        {"a refusal closes after its reply", "GARBAGE\r\n\r\n", nullptr, false, true, drained::close, true,
         life::closing_after_send},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        s.feed(c.input);
        if (c.steps) c.steps(s);
        bool asked = false;
        // The lambda records whether it was called and returns the row's answer for the transport.
        EXPECT_EQ(s.when_drained(c.peer_eof,
                                 [&] {
                                     asked = true;
                                     return c.nothing_unread;
                                 }),
                  c.next);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(s.life_now(), c.life);
        // Events stay open only in the open state; a close is pending only for closing_now or
        // resetting.
        EXPECT_EQ(s.events_open(), c.life == life::open);
        EXPECT_EQ(s.close_pending(), c.life == life::closing_now || c.life == life::resetting);
    }
}

TEST_F(NetSession, CloseAskedBeforeTheLinkIsUpWaitsForIt) {
    recorder host;
    // An outbound session not yet connected.
    session s(host, true);
    host.s = &s;
    // A close asked this early becomes connecting_to_close: events stop, but queued output still
    // goes out once the link is up.
    s.close_after_send();
    EXPECT_EQ(s.life_now(), net::detail::life::connecting_to_close);
    EXPECT_FALSE(s.events_open());
    EXPECT_TRUE(s.output_open());  // what was queued before still goes out
    // Connecting turns the pending close into an ordinary close after send.
    s.connected();
    EXPECT_EQ(s.life_now(), net::detail::life::closing_after_send);
}

// The lingering close reads and drops what the peer still sends; a transport
// whose own shutdown reads (TLS) is left to it.
TEST_F(NetSession, LingeringCloseDropsInput) {
    recorder host;
    session s(host, false);
    s.connected();
    host.s = &s;
    // The handler closes after its reply, so the second, partial request is left unread.
    host.on_request = [](session& x) { x.close_after_send(); };
    s.feed(std::string(get_1_1) + "GET /b HTTP/1.1\r\n");
    EXPECT_TRUE(s.has_unread_input());
    // linger drops the buffered input and moves the session to shut_down.
    s.linger();
    EXPECT_EQ(s.life_now(), net::detail::life::shut_down);
    EXPECT_EQ(s.input().size(), 0u);
    // With false the session itself still wants to read, to drop what the peer sends; with true it
    // leaves that reading to the transport.
    EXPECT_TRUE(s.wants_socket_read(false));
    EXPECT_FALSE(s.wants_socket_read(true));
    // Input fed after the linger is dropped as well, and no new events appear.
    s.feed("more");
    EXPECT_EQ(s.input().size(), 0u);
    EXPECT_EQ(joined(host.events), "head /a|request /a ");
}

// Whether anything may follow a request on its connection: the kept-alive
// exchange against the one its request closes.
TEST_F(NetSession, KeepAliveOrCloseAfterTheRequest) {
    struct row {
        const char* rule;
        std::string input;
        // Whether the session, after the request, expects nothing more on this connection.
        bool nothing_follows;
    };
    const row rows[] = {
        {"HTTP/1.1 keeps the connection", std::string(get_1_1), false},
        {"HTTP/1.1 with Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.0 closes it", "GET / HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 with keep-alive keeps it", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"bytes after a closing request may still be read", "GET / HTTP/1.0\r\n\r\nGET", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rule);
        recorder host;
        session s(host, false);
        s.connected();
        host.s = &s;
        // The hold stops any following bytes from being parsed, so each row reads the state right
        // after its first request.
        host.hold_on_request = true;
        s.feed(r.input);
        EXPECT_EQ(s.nothing_follows(), r.nothing_follows);
    }
}
