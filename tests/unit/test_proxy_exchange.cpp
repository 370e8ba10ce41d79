// One proxied exchange driven event by event: a browser and a parked backend
// link on recording fake connections, so the exact bytes, the flow control
// and the hand-over of the link can be checked.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "webkvd/proxy/attach.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/proxy/head.hpp"
#include "webkvd/proxy/proxy.hpp"

namespace {

// The exact reply every failed exchange is expected to leave on the browser connection: a 500 with
// an empty body that also closes the connection. The tests compare browser.out with it byte for
// byte.
constexpr const char* error_reply = "HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A fake whose output queue length the test sets.
struct queue_fake : fake_connection {
    // This is what queued() reports. Tests set it just at or just over net::high_mark to check
    // when the proxy pauses the side that is reading.
    std::size_t backlog = 0;
    bool unread = false;         // bytes came after the last message
    bool bodyless_reply = false;  // expect_bodyless_reply() called
    bool peer_ended = false;      // the backend closed or reset the connection
    // These overrides replace the fake's own answers with the public fields, so a test decides
    // what the proxy sees as the output backlog, a close by the peer and stray input.
    std::size_t queued() const override { return backlog; }
    bool ended_by_peer() const override { return peer_ended; }
    bool has_unread_input() const override { return unread; }
    void expect_bodyless_reply() override { bodyless_reply = true; }
};

// Builds a request shaped like one the HTTP layer hands over. content_length and chunked are
// filled in from the headers, so the proxy's framing checks see matching values. With no
// Content-Length header the field keeps its default. has_query is true only for a non-empty query.
net::http_message request(std::string_view method, std::string_view uri, std::vector<net::http_header> headers,
                          std::string_view query = {}) {
    net::http_message m;
    m.method = method;
    m.uri = uri;
    m.query = query;
    m.has_query = !query.empty();
    m.proto = "HTTP/1.1";
    m.headers = std::move(headers);
    // std::stoll reads only the leading number. A header of "3, 4" gives content_length 3, and the
    // header list still carries the whole value for the proxy to judge.
    if (const net::http_header* h = m.header("Content-Length")) m.content_length = std::stoll(std::string(h->value));
    // chunked is set only when the whole value is "chunked" in any letter case. So "gzip" or
    // "gzip, chunked" leaves it false.
    if (const net::http_header* h = m.header("Transfer-Encoding")) m.chunked = net::iequals(h->value, "chunked");
    return m;
}

// Reuses request(), so the length and chunked rules are the same. It then marks the message as a
// response; method and uri stay empty.
net::http_message reply(int code, std::string_view reason, std::vector<net::http_header> headers) {
    net::http_message m = request({}, {}, std::move(headers));
    m.is_request = false;
    m.resp_code = code;
    m.resp_status_msg = reason;
    return m;
}

// Each test gets one route, "/app/" to "/v2/" on backend.test:8080, and one link already parked on
// it over the backend fake. The log is sent to a temporary file so messages can be read back.
class Exchange : public ::testing::Test {
protected:
    queue_fake browser;
    queue_fake backend;
    exchange_part ex;  // after the connections: its proxy context may still use them
    backend_route* route = nullptr;
    backend_link* parked = nullptr;
    std::FILE* log = nullptr;
    std::FILE* saved_log = nullptr;

    // Routes are cleared before the add, so the only route sits at index 0. The link is parked
    // before any request, so proxy_request leases it instead of dialling a new connection.
    void SetUp() override {
        backend_clear_routes();
        backend_add_route("/app/", "/v2/", "backend.test:8080");
        route = &backend_route_at(0);
        park_backend();
        ex.conn = &browser;
        // log_stream is swapped for a temporary file here. TearDown restores the saved stream only
        // after the backend is closed, so anything logged while closing still goes to this file.
        log = std::tmpfile();
        saved_log = log_stream;
        log_stream = log;
    }

    void TearDown() override {
        close_backend();
        log_stream = saved_log;
        std::fclose(log);
        backend_clear_routes();
    }

    // The link is created with new and handed to the pool. The idle handler's close event frees it
    // (see the EV_CLOSE delivery in the closing test). After bind_to_pool and park_link it is the
    // route's idle head, which parked_again checks.
    void park_backend() {
        parked = new backend_link{};
        parked->route = route;
        parked->conn = &backend;
        bind_to_pool(parked);
        park_link(parked);
    }

    // The proxy's context of the exchange, while there is one.
    proxy_exchange* px() { return context_as<proxy_exchange>(ex.context); }

    // The browser's exchange closes, then the backend connection gets the
    // close event the event loop would deliver (a link still parked
    // included).
    void close_backend() {
        // Resetting the context runs the proxy's close step first. The EV_CLOSE is sent only while
        // the idle handler still owns the connection with a link attached; a null user_data means
        // the link was already freed, so it is never delivered twice.
        ex.context.reset();
        if (backend.handler == idle_link_handler && backend.user_data) backend.handler(backend, net::EV_CLOSE, nullptr);
    }

    // A new browser connection, and a parked link again if the last one closed.
    void next_exchange() {
        // The context is reset before the connections are replaced because it may still use them.
        // backend.now set means the last link's connection was closed, so a fresh fake and link
        // are parked. Otherwise the same link, fake and fake flags carry over to the next case.
        ex.context.reset();
        if (backend.now) {
            close_backend();
            backend = queue_fake{};
            park_backend();
        }
        browser = queue_fake{};
        ex = exchange_part{};
        ex.conn = &browser;
    }

    // Rewinds because the writes left the file position at the end. Up to 4096 bytes are read and
    // the string is cut to the count that fread returned.
    std::string logged() {
        std::string out(4096, '\0');
        std::rewind(log);
        out.resize(std::fread(out.data(), 1, out.size(), log));
        return out;
    }

    // Events as the loop delivers them: to the handler each connection has now.
    void from_backend(int ev, void* data) { backend.handler(backend, ev, data); }
    void from_browser(int ev, void* data) { proxy_client_event(ex, ev, data); }
    // Body pieces travel as a pointer to a string_view, the same form the loop uses for
    // EV_HTTP_BODY.
    void backend_piece(std::string_view piece) { from_backend(net::EV_HTTP_BODY, &piece); }
    void browser_piece(std::string_view piece) { from_browser(net::EV_HTTP_BODY, &piece); }

    // Host is put in front so the request passes the Host check. The default Content-Length of 0
    // makes a GET without a body. Head and end are both delivered, so the backend holds the whole
    // request before any reply.
    void get(std::string_view uri = "/app/x", std::vector<net::http_header> headers = {{"Content-Length", "0"}}) {
        headers.insert(headers.begin(), {"Host", "h"});
        net::http_message m = request("GET", uri, std::move(headers));
        proxy_request(ex, m);
        from_browser(net::EV_HTTP_END, &m);
    }

    // Delivers head, an optional single body piece and end, in the order the backend's parser
    // would. An empty body sends no piece at all.
    void answer(std::vector<net::http_header> headers, std::string_view body) {
        net::http_message m = reply(200, "OK", std::move(headers));
        from_backend(net::EV_HTTP_HEAD, &m);
        if (!body.empty()) backend_piece(body);
        from_backend(net::EV_HTTP_END, &m);
    }

    // True only when the route has exactly one idle link and it is the fixture's link. A new or
    // second parked link fails the check.
    bool parked_again() const { return route->idle_count == 1 && route->idle_head == parked; }
};

TEST_F(Exchange, KeptAliveExchangeRelaysBothHeadsAndParksTheLink) {
    net::http_message m = request("POST", "/app/items", {{"Host", "h"}, {"Connection", "keep-alive"},
                                                         {"Content-Length", "3"}}, "a=1");
    // Leasing the parked link makes this exchange the backend connection's user_data. The request
    // head is written right away, before any body.
    proxy_request(ex, m);
    EXPECT_TRUE(browser.streamed);
    EXPECT_TRUE(browser.held);
    EXPECT_EQ(backend.handler, backend_event_handler);
    EXPECT_EQ(backend.user_data, px());
    // The /app/ prefix becomes /v2/ and the query follows "?". The browser's Connection header is
    // dropped. X-Forwarded-For and X-Forwarded-Proto come next, and the proxy's own Connection
    // comes last.
    EXPECT_EQ(backend.out, "POST /v2/items?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                           "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nConnection: keep-alive\r\n\r\n");
    browser_piece("abc");
    from_browser(net::EV_HTTP_END, &m);
    // With Content-Length framing the body bytes follow the head unchanged, with no chunk framing.
    EXPECT_TRUE(backend.out.ends_with("\r\n\r\nabc"));

    answer({{"Content-Length", "2"}, {"Server", "s"}}, "ok");
    // keep-alive is written because both the request and the reply allow it. The reply's own
    // headers keep their order ahead of it.
    EXPECT_EQ(browser.out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nServer: s\r\nConnection: keep-alive\r\n\r\nok");
    EXPECT_FALSE(browser.held);
    EXPECT_FALSE(browser.after_send);
    EXPECT_TRUE(parked_again());
    EXPECT_EQ(backend.handler, idle_link_handler);
    // The context outlives the lease. After the link goes back to the pool, the backend side is
    // emptied and body_len returns to -1.
    EXPECT_EQ(px()->link, nullptr);
    EXPECT_EQ(px()->backend.conn, nullptr);
    EXPECT_EQ(px()->backend.body_len, -1);
}

// The backend side has one handler whatever the browser's transport; the
// scheme stays in the exchange.
TEST_F(Exchange, BrowserOnHttpsGetsTheSameBackendHandler) {
    // Set before the request, so the backend handler is chosen with HTTPS already known.
    ex.is_https = true;
    get();
    EXPECT_EQ(backend.handler, backend_event_handler);
    EXPECT_TRUE(ex.is_https);
}

TEST_F(Exchange, KeepAliveOfEachSide) {
    struct {
        const char* name;
        std::vector<net::http_header> request_headers;
        std::vector<net::http_header> reply_headers;
        bool browser_kept;
        bool link_parked;
    } cases[] = {
        {"both keep alive", {{"Content-Length", "0"}}, {{"Content-Length", "2"}}, true, true},
        {"request without length", {}, {{"Content-Length", "2"}}, false, true},
        {"request asks to close", {{"Connection", "close"}, {"Content-Length", "0"}}, {{"Content-Length", "2"}},
         false, true},
        {"reply asks to close", {{"Content-Length", "0"}}, {{"Content-Length", "2"}, {"Connection", "close"}},
         false, false},
        {"reply without length", {{"Content-Length", "0"}}, {}, false, false},
    };
    // Each case gets a fresh browser connection. The link parked by the last case is reused, or
    // replaced when it was closed.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        get("/app/x", c.request_headers);
        answer(c.reply_headers, "ok");
        // A request without a length still lets the link park. Only the browser connection closes,
        // since message_keeps_alive needs a length (see KeepAliveTest).
        std::string connection = c.browser_kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        EXPECT_NE(browser.out.find(connection), std::string::npos);
        // after_send means the browser connection closes once the reply is written, so it is the
        // reverse of keeping it alive.
        EXPECT_EQ(browser.after_send, !c.browser_kept);
        if (c.browser_kept) {
            EXPECT_FALSE(browser.held);  // the next request may come
        }
        EXPECT_EQ(parked_again(), c.link_parked);
        // backend.now marks an immediate close. Each link is either parked again or closed, never
        // both.
        EXPECT_EQ(backend.now, !c.link_parked);
    }
}

// A body the backend may leave unread would be read by it as the start of
// the next request on the link, which could be another client's exchange
// (or, before, the access check): such a link is closed after its reply.
// So is one with any byte after the reply.
TEST_F(Exchange, LinksThatMayBeOutOfStepAreNotParked) {
    struct {
        const char* name;
        std::string_view method;
        std::vector<net::http_header> headers;  // besides Host
        int status;
        bool bytes_after_reply;
        bool parked;
    } cases[] = {
        {"GET without a body", "GET", {{"Content-Length", "0"}}, 200, false, true},
        {"GET with a body", "GET", {{"Content-Length", "3"}}, 200, false, false},
        {"GET with a chunked body", "GET", {{"Transfer-Encoding", "chunked"}}, 200, false, false},
        {"HEAD with a body", "HEAD", {{"Content-Length", "3"}}, 200, false, false},
        {"DELETE with a body", "DELETE", {{"Content-Length", "3"}}, 204, false, false},
        {"OPTIONS with a body", "OPTIONS", {{"Content-Length", "3"}}, 200, false, false},
        {"TRACE with a body", "TRACE", {{"Content-Length", "3"}}, 200, false, false},
        {"lower-case get with a body", "get", {{"Content-Length", "3"}}, 200, false, false},
        {"unknown method with a body", "PROPFIND", {{"Content-Length", "3"}}, 207, false, false},
        {"POST with a body", "POST", {{"Content-Length", "3"}}, 200, false, true},
        {"PUT with a body", "PUT", {{"Content-Length", "3"}}, 201, false, true},
        {"PATCH with a chunked body", "PATCH", {{"Transfer-Encoding", "chunked"}}, 200, false, true},
        {"POST refused, its body perhaps unread", "POST", {{"Content-Length", "3"}}, 413, false, false},
        {"POST without a body refused", "POST", {{"Content-Length", "0"}}, 404, false, true},
        {"bytes after the reply", "GET", {{"Content-Length", "0"}}, 200, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        std::vector<net::http_header> headers = c.headers;
        headers.insert(headers.begin(), {"Host", "h"});
        net::http_message m = request(c.method, "/app/x", std::move(headers));
        proxy_request(ex, m);
        ASSERT_EQ(px()->backend.conn, &backend);
        // A piece is sent only when the request carries a body, so body-less cases end straight
        // after the head.
        if (m.chunked || m.content_length > 0) browser_piece("abc");
        from_browser(net::EV_HTTP_END, &m);
        // Set after the whole request is written and before the reply. This stands for bytes
        // arriving behind the reply.
        backend.unread = c.bytes_after_reply;
        net::http_message r = reply(c.status, "X", {{"Content-Length", "2"}});
        from_backend(net::EV_HTTP_HEAD, &r);
        backend_piece("ok");
        from_backend(net::EV_HTTP_END, &r);
        // By the table, a body keeps the link parkable only with POST, PUT or PATCH and a reply
        // other than 413. Lower-case "get" counts as an unknown method.
        EXPECT_EQ(parked_again(), c.parked);
        EXPECT_EQ(backend.now, !c.parked);
        // The browser's reply is whole either way.
        EXPECT_TRUE(browser.out.ends_with("\r\n\r\nok"));
    }
}

// A parked link with bytes the backend sent after its reply is not handed out.
TEST_F(Exchange, ParkedLinkWithStrayBytesIsNotReused) {
    // The parked link's connection reports stray input. take_idle_link then hands out nothing and
    // closes that connection at once.
    backend.unread = true;
    EXPECT_EQ(take_idle_link(*route), nullptr);
    EXPECT_TRUE(backend.now);
}

// Methods are case-sensitive: only HEAD announces a reply without a body.
TEST_F(Exchange, OnlyExactHeadExpectsABodylessReply) {
    for (std::string_view method : {"HEAD", "head", "Head", "GET"}) {
        SCOPED_TRACE(method);
        next_exchange();
        // next_exchange keeps the same fake while the link was parked again, so the flag from the
        // last case must be cleared.
        backend.bodyless_reply = false;
        net::http_message m = request(method, "/app/x", {{"Host", "h"}, {"Content-Length", "0"}});
        proxy_request(ex, m);
        EXPECT_TRUE(backend.out.starts_with(std::string(method) + " /v2/x HTTP/1.1\r\n"));
        EXPECT_EQ(backend.bodyless_reply, method == "HEAD");
        from_browser(net::EV_HTTP_END, &m);
        answer({{"Content-Length", "2"}}, "ok");
        // Cleared for the same reason: the reused fake would otherwise still hold the last
        // request, and starts_with would test the wrong bytes.
        backend.out.clear();
    }
}

TEST_F(Exchange, ChunkedRequestBodyStaysChunked) {
    net::http_message m = request("POST", "/app/up", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}});
    proxy_request(ex, m);
    browser_piece("hello");
    browser_piece("world!");
    from_browser(net::EV_HTTP_END, &m);
    // Each browser piece becomes one chunk with its length in hex: 5 for "hello", 6 for "world!".
    // The end adds the zero chunk and the blank line.
    EXPECT_EQ(backend.out, "POST /v2/up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                           "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nConnection: keep-alive\r\n\r\n"
                           "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n");
}

TEST_F(Exchange, ReadingPausesWhileTheOtherSideIsBacklogged) {
    net::http_message m = request("POST", "/app/up", {{"Host", "h"}, {"Content-Length", "100"}});
    proxy_request(ex, m);
    // A backlog equal to the mark does not pause; only a backlog above it does.
    backend.backlog = net::high_mark;
    browser_piece("under the mark");
    EXPECT_FALSE(browser.paused);
    backend.backlog = net::high_mark + 1;
    browser_piece("over the mark");
    EXPECT_TRUE(browser.paused);
    // A drain on the backend lets the browser read again. The pause is per direction, and the
    // reply below checks the other one.
    from_backend(net::EV_DRAIN, nullptr);
    EXPECT_FALSE(browser.paused);

    net::http_message r = reply(200, "OK", {});
    from_backend(net::EV_HTTP_HEAD, &r);
    browser.backlog = net::high_mark + 1;
    backend_piece("reply piece");
    EXPECT_TRUE(backend.paused);
    from_browser(net::EV_DRAIN, nullptr);
    EXPECT_FALSE(backend.paused);
}

// Only 5 of the 10 announced bytes have come when the reply ends. Neither connection can be
// reused: the backend closes now and the browser after the reply.
TEST_F(Exchange, ReplyBeforeTheWholeRequestBodyReusesNeitherConnection) {
    net::http_message m = request("POST", "/app/up", {{"Host", "h"}, {"Content-Length", "10"}});
    proxy_request(ex, m);
    browser_piece("12345");
    answer({{"Content-Length", "0"}}, "");
    EXPECT_TRUE(backend.now);
    EXPECT_EQ(route->idle_count, 0);
    EXPECT_TRUE(browser.after_send);
}

TEST_F(Exchange, BackendClosingBeforeTheReply) {
    // The flag is left over from an earlier exchange on this browser connection. The full error
    // reply is still expected, so it must not hold back this exchange's head.
    ex.head_sent = true;  // an earlier exchange's reply head
    get();
    // Called directly, as the backend handler would on a close, to check the step itself.
    backend_closed_step(*px());
    EXPECT_EQ(browser.out, error_reply);
    EXPECT_TRUE(browser.after_send);
    EXPECT_EQ(logged(), "Backend backend.test:8080 disconnected.\n");
    EXPECT_EQ(px()->link, nullptr);
}

// A reused link closed by its backend before any reply byte: a repeatable
// request goes out again on a new connection, anything else fails.
TEST_F(Exchange, StaleLinkRetryOnlyWhenNothingCanHappenTwice) {
    struct {
        const char* name;
        std::string_view method;
        bool peer_ended;   // the backend closed it, not a time-out of ours
        bool unread;       // part of a reply had come
        bool reply_head;   // the reply head had been relayed
        bool retried;
    } cases[] = {
        {"GET closed unanswered", "GET", true, false, false, true},
        {"OPTIONS closed unanswered", "OPTIONS", true, false, false, true},
        {"POST closed unanswered", "POST", true, false, false, false},
        {"lower-case get", "get", true, false, false, false},
        {"closed by our own time-out", "GET", false, false, false, false},
        {"part of a reply head had come", "GET", true, true, false, false},
        {"the reply had begun", "GET", true, false, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        net::http_message m = request(c.method, "/app/x", {{"Host", "h"}, {"Content-Length", "0"}});
        proxy_request(ex, m);
        from_browser(net::EV_HTTP_END, &m);
        // The request bytes as first sent, used to check that the retry sends the same bytes.
        std::string sent = backend.out;
        if (c.reply_head) {
            net::http_message r = reply(200, "OK", {{"Content-Length", "10"}});
            from_backend(net::EV_HTTP_HEAD, &r);
        }
        backend.peer_ended = c.peer_ended;
        backend.unread = c.unread;
        // pool_stats counters are global to the pool, so the test compares the change, not the
        // absolute value.
        std::uint64_t retried_before = pool_stats().retried;
        backend_closed_step(*px());
        EXPECT_EQ(pool_stats().retried - retried_before, c.retried ? 1u : 0u);
        if (c.retried) {
            ASSERT_NE(px()->backend.conn, nullptr);
            EXPECT_NE(px()->backend.conn, &backend);
            // The new connection has not connected, so the whole request is still queued. Its size
            // equals the first send.
            EXPECT_EQ(px()->backend.conn->queued(), sent.size());  // the same request, queued on the new connection
            EXPECT_EQ(browser.out, "");
            EXPECT_FALSE(px()->link->reused);  // so it is never sent a third time
            EXPECT_TRUE(px()->link->resend.empty());
            // The new connection never connects here; let it go.
            px()->backend.conn->user_data = nullptr;
            px()->backend.conn->close_now();
            delete px()->link;
            px()->link = nullptr;
            px()->backend = peer_side{};
        } else {
            EXPECT_EQ(px()->link, nullptr);
            EXPECT_TRUE(browser.after_send);
            if (!c.reply_head) {
                EXPECT_EQ(browser.out, error_reply);
            }
        }
        // Makes next_exchange replace the fake and park a fresh link for the next case.
        backend.now = true;  // the fixture's backend connection is gone either way
    }
}

TEST_F(Exchange, BackendClosingMidReplyWritesNoSecondHead) {
    get();
    net::http_message r = reply(200, "OK", {{"Content-Length", "10"}});
    from_backend(net::EV_HTTP_HEAD, &r);
    backend_piece("12345");
    backend_closed_step(*px());
    // The 5 bytes relayed so far stay as they were. No error reply follows a head that was already
    // sent; the browser connection just closes after sending.
    EXPECT_EQ(browser.out, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n12345");
    EXPECT_TRUE(browser.after_send);
    EXPECT_EQ(logged(), "Backend backend.test:8080 disconnected.\n");
}

// A WebSocket request goes with its upgrade headers; the 101 goes back with
// the backend's Upgrade and Sec-WebSocket-* and the connections become a
// tunnel that ends when either side does, with no error reply.
TEST_F(Exchange, WebSocketBecomesATunnel) {
    get("/app/ws", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Key", "k"}, {"Sec-WebSocket-Version", "13"}});
    // The request had no Content-Length, since get's headers replace the default. The browser's
    // "keep-alive, Upgrade" becomes the proxy's own "Connection: upgrade".
    EXPECT_EQ(backend.out, "GET /v2/ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"
                           "Sec-WebSocket-Version: 13\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
                           "Connection: upgrade\r\n\r\n");
    net::http_message r = reply(101, "Switching Protocols",
                                {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "a"}});
    from_backend(net::EV_HTTP_HEAD, &r);
    from_backend(net::EV_HTTP_END, &r);
    // Upgrade and Sec-WebSocket-Accept come from the backend, while its Connection header is
    // replaced by the proxy's.
    EXPECT_EQ(browser.out, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: a\r\n"
                           "Connection: upgrade\r\n\r\n");
    EXPECT_TRUE(browser.tunneled);
    EXPECT_TRUE(backend.tunneled);
    EXPECT_EQ(px()->backend.conn, &backend);  // the link stays with the exchange
    EXPECT_EQ(route->idle_count, 0);

    // Tunnel data passes in both directions unchanged. The test compares raw bytes only.
    std::string_view up = "\x81\x02hi";
    from_browser(net::EV_TUNNEL_DATA, &up);
    EXPECT_TRUE(backend.out.ends_with(up));
    // The browser side is over the mark before the downstream data, so forwarding it pauses the
    // backend.
    browser.backlog = net::high_mark + 1;
    std::string_view down = "\x81\x02ho";
    from_backend(net::EV_TUNNEL_DATA, &down);
    EXPECT_TRUE(browser.out.ends_with(down));
    EXPECT_TRUE(backend.paused);  // the browser's side is full
    from_browser(net::EV_DRAIN, nullptr);
    EXPECT_FALSE(backend.paused);

    std::string before = browser.out;
    // The end of a tunnel adds no bytes, writes no log line and only closes the browser connection
    // after sending.
    backend_closed_step(*px());
    EXPECT_EQ(browser.out, before);
    EXPECT_TRUE(browser.after_send);
    EXPECT_EQ(logged(), "");
}

// The browser's exchange closing is the proxy's close step: the backend
// connection closes (a tunnel's once what the browser sent is written), the
// lease ends, and the connection's close event goes to the pool's handler,
// never to the exchange that has gone.
TEST_F(Exchange, ClosingTheExchangeLetsTheBackendConnectionGo) {
    struct {
        const char* name;
        bool tunnel;
    } cases[] = {{"in the middle of a reply", false}, {"tunnel", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        if (c.tunnel) {
            get("/app/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                            {"Sec-WebSocket-Version", "13"}});
            net::http_message r = reply(101, "Switching Protocols", {{"Upgrade", "websocket"},
                                                                     {"Connection", "Upgrade"},
                                                                     {"Sec-WebSocket-Accept", "a"}});
            from_backend(net::EV_HTTP_HEAD, &r);
            from_backend(net::EV_HTTP_END, &r);
            ASSERT_TRUE(backend.tunneled);
        } else {
            get();
            net::http_message r = reply(200, "OK", {{"Content-Length", "10"}});
            from_backend(net::EV_HTTP_HEAD, &r);
            backend_piece("12345");
        }
        // busy counts the leased links. The close step must end this lease and lower it by one.
        const std::uint64_t busy = pool_stats().busy;
        // Destroying the context is the proxy's close step. No event handler is called here.
        ex.context.reset();
        EXPECT_EQ(pool_stats().busy, busy - 1);
        EXPECT_EQ(backend.handler, idle_link_handler);
        // A tunnel's backend connection closes once the browser's queued bytes are written. A
        // half-read reply closes at once.
        EXPECT_EQ(backend.after_send, c.tunnel);
        EXPECT_EQ(backend.now, !c.tunnel);
        EXPECT_EQ(route->idle_count, 0);
        // Delivered as the loop would; the pool's handler frees the link and clears user_data.
        backend.handler(backend, net::EV_CLOSE, nullptr);  // frees the link
        EXPECT_EQ(backend.user_data, nullptr);
        // Makes next_exchange replace the fake, as the link was just freed.
        backend.now = true;  // the next case gets a new parked link
    }
}

TEST_F(Exchange, RepliesToAnUpgradeThatDoNotOpenATunnel) {
    struct {
        const char* name;
        bool websocket_request;
        int status;
        std::vector<net::http_header> headers;
        bool failed;  // answered with the error reply instead
    } cases[] = {
        {"refused upgrade", true, 403, {{"Content-Length", "2"}}, false},
        {"switch to another protocol", true, 101, {{"Upgrade", "h2c"}}, true},
        {"switch nobody asked for", false, 101, {{"Upgrade", "websocket"}}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        std::vector<net::http_header> h = {{"Content-Length", "0"}};
        // A WebSocket request with no Content-Length, as in the tunnel test.
        if (c.websocket_request) h = {{"Connection", "upgrade"}, {"Upgrade", "websocket"}};
        get("/app/ws", h);
        net::http_message r = reply(c.status, "X", c.headers);
        from_backend(net::EV_HTTP_HEAD, &r);
        // A 101 has no body, so only the other statuses send a piece.
        if (c.status != 101) backend_piece("no");
        from_backend(net::EV_HTTP_END, &r);
        EXPECT_FALSE(browser.tunneled);
        EXPECT_FALSE(backend.tunneled);
        // An upgrade request makes the link unfit for reuse whatever the reply, because every case
        // here ends with an immediate close.
        EXPECT_TRUE(backend.now);  // never parked
        EXPECT_EQ(browser.out == error_reply, c.failed);
    }
}

TEST_F(Exchange, KeepAliveTimeoutBoundsTheParking) {
    struct {
        const char* keep_alive;  // null: no header
        bool parked;
        std::chrono::seconds parked_for;
    } cases[] = {
        {nullptr, true, idle_link_time}, {"timeout=5, max=100", true, std::chrono::seconds(4)},
        {"timeout=2", true, std::chrono::seconds(1)}, {"timeout=1", false, {}}, {"timeout=0", false, {}},
        {"timeout=600", true, idle_link_time},
    };
    // By the table, a Keep-Alive timeout of t parks the link for t-1 seconds, capped at
    // idle_link_time. Example: timeout=5 gives 4 s, timeout=1 gives 0, so it is not parked, and
    // timeout=600 is capped.
    for (auto& c : cases) {
        SCOPED_TRACE(c.keep_alive ? c.keep_alive : "none");
        next_exchange();
        // Freezing the clock makes now() in the check equal the time the proxy used, so the
        // difference is exact.
        net::freeze_clock();
        get();
        std::vector<net::http_header> h = {{"Content-Length", "2"}};
        if (c.keep_alive) h.push_back({"Keep-Alive", c.keep_alive});
        answer(h, "ok");
        EXPECT_EQ(parked_again(), c.parked);
        if (c.parked) {
            EXPECT_EQ(parked->idle_until - net::now(), c.parked_for);
        }
        // Keep-Alive is not passed to the browser, even when it set the parking time.
        EXPECT_EQ(browser.out.find("Keep-Alive"), std::string::npos);  // hop-by-hop
        net::release_clock();
    }
}

TEST_F(Exchange, FailedConnectIsLoggedAnsweredAndLeavesTheConnectionToThePool) {
    get();
    // EV_CONNECT carries a pointer to an errno value. The log line has the address, the number and
    // its text.
    int err = ECONNREFUSED;
    from_backend(net::EV_CONNECT, &err);
    EXPECT_EQ(logged(), "Error connecting to backend.test:8080: 111 (Connection refused)\n");
    EXPECT_EQ(browser.out, error_reply);
    // The failed connection is returned to the pool's handler and closed at once. The exchange
    // keeps no link or side.
    EXPECT_EQ(backend.handler, idle_link_handler);
    EXPECT_TRUE(backend.now);
    EXPECT_EQ(px()->link, nullptr);
    EXPECT_EQ(px()->backend.conn, nullptr);
}

TEST_F(Exchange, RefusedBeforeForwarding) {
    // A malformed request gets a 400, while a request the proxy cannot forward safely, or has no
    // route for, gets error_reply.
    constexpr const char* bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct {
        const char* name;
        std::string_view uri;
        std::vector<net::http_header> headers;
        std::string_view proto;
        const char* reply;
    } cases[] = {
        {"no route", "/other", {{"Host", "h"}}, "HTTP/1.1", error_reply},
        {"length and chunked", "/app/x", {{"Host", "h"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
         "HTTP/1.1", error_reply},
        {"differing lengths", "/app/x", {{"Host", "h"}, {"Content-Length", "3"}, {"Content-Length", "4"}}, "HTTP/1.1",
         error_reply},
        {"differing lengths in a list", "/app/x", {{"Host", "h"}, {"Content-Length", "3, 4"}}, "HTTP/1.1", error_reply},
        {"unknown coding", "/app/x", {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}, "HTTP/1.1", bad_request},
        {"chunked twice", "/app/x", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         "HTTP/1.1", bad_request},
        {"chunked on HTTP/1.0", "/app/x", {{"Transfer-Encoding", "chunked"}}, "HTTP/1.0", bad_request},
        {"no Host on HTTP/1.1", "/app/x", {{"Content-Length", "0"}}, "HTTP/1.1", bad_request},
        {"two Host headers", "/app/x", {{"Host", "a"}, {"host", "a"}}, "HTTP/1.0", bad_request},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_exchange();
        net::http_message m = request("POST", c.uri, c.headers);
        // Set after request() because the helper always writes HTTP/1.1.
        m.proto = c.proto;
        proxy_request(ex, m);
        EXPECT_EQ(browser.out, c.reply);
        EXPECT_TRUE(browser.after_send);
        // Refusal happens before anything reaches the backend, so the parked link stays untouched
        // and still parked.
        EXPECT_EQ(backend.out, "");
        EXPECT_TRUE(parked_again());
    }
}

TEST(ProxyHead, RequestHeadersForTheBackend) {
    // A "/" to "/" route leaves the URI as is, so only header handling is tested.
    backend_route r;
    r.path_prefix = "/";
    r.path_replacement = "/";
    r.address = "b:1";
    struct {
        const char* name;
        std::vector<net::http_header> headers;
        request_origin origin;
        // By the table, agreeing lengths collapse into one header. Hop-by-hop and
        // Connection-listed names go in any letter case, but Content-Length stays. The client's
        // X-Forwarded-For values are joined with the origin address, or "unknown" when empty.
        // Forwarded and X-Real-IP are dropped.
        std::string_view lines;  // headers the backend gets, before the proxy's Connection
    } cases[] = {
        {"one length for an agreeing list", {{"Content-Length", "5, 5"}, {"Content-Length", "5"}}, {"192.0.2.1", false},
         "Content-Length: 5\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Proto: http\r\n"},
        {"hop-by-hop names in any case",
         {{"keep-alive", "1"}, {"PROXY-CONNECTION", "x"}, {"Te", "trailers"}, {"Trailer", "A"}, {"Upgrade", "b"},
          {"X-Stays", "1"}},
         {"192.0.2.1", true}, "X-Stays: 1\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Proto: https\r\n"},
        {"names listed in Connection, but never the framing",
         {{"Connection", "x-a,  X-B"}, {"connection", "Content-Length"}, {"X-A", "1"}, {"x-b", "2"},
          {"Content-Length", "0"}, {"X-C", "3"}},
         {"192.0.2.1", false}, "Content-Length: 0\r\nX-C: 3\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Proto: http\r\n"},
        {"the client's list is kept and extended",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "10.0.0.1"}},
         {"2001:db8::1", false},
         "X-Forwarded-For: 198.51.100.1, 10.0.0.1, 2001:db8::1\r\nX-Forwarded-Proto: http\r\n"},
        {"no address", {}, {"", false}, "X-Forwarded-For: unknown\r\nX-Forwarded-Proto: http\r\n"},
        {"the client's claims of its own address are dropped",
         {{"Forwarded", "for=10.0.0.1"}, {"X-REAL-IP", "10.0.0.1"}, {"x-real-ip", "10.0.0.2"},
          {"forwarded", "for=\"[::1]\""}, {"X-Stays", "1"}},
         {"192.0.2.1", false}, "X-Stays: 1\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Proto: http\r\n"},
    };
    for (auto& c : cases) {
        net::http_message m = request("GET", "/x", c.headers);
        std::string out;
        // connection_keep_alive makes the head end with "Connection: keep-alive", the fixed tail
        // in the expected strings.
        append_request_head(out, m, r, c.origin, connection_keep_alive);
        EXPECT_EQ(out, "GET /x HTTP/1.1\r\n" + std::string(c.lines) + "Connection: keep-alive\r\n\r\n") << c.name;
    }
}

TEST(ProxyHead, LocationRewriteNeverNamesAnotherHost) {
    backend_route r;
    r.address = "b:1";
    struct {
        std::string_view value;
        std::string_view path;  // empty: not rewritten
    } cases[] = {
        {"http://b/x", "/x"},      {"http://b:1/x?y", "/x?y"}, {"http://b", "/"},          {"http://b/a//b", "/a//b"},
        {"http://b//evil/x", ""},  {"http://b/\\evil", ""},   {"http://b:1//evil", ""},   {"http://b/\t/evil", ""},
        {"http://b/\t\\evil", ""}, {"http://bb/x", ""},        {"http://b:2/x", ""},
    };
    for (auto& c : cases) {
        std::string_view path;
        bool rewritten = rewrite_location(c.value, r, path);
        // The table refuses other hosts and ports, and paths starting with "//", a backslash, or a
        // tab and then either.
        EXPECT_EQ(rewritten, !c.path.empty()) << c.value;
        if (rewritten) {
            EXPECT_EQ(path, c.path) << c.value;
        }
    }
}

TEST(ProxyHead, KeepAliveTest) {
    struct {
        std::string_view proto;
        std::vector<net::http_header> headers;
        // By the table, HTTP/1.1 keeps alive only with a length and no close or Upgrade token.
        // HTTP/1.0 needs an explicit keep-alive. Names and protocol match in any letter case.
        bool keeps;
    } cases[] = {
        {"HTTP/1.1", {{"Content-Length", "0"}}, true},
        {"HTTP/1.1", {}, false},
        {"HTTP/1.1", {{"Connection", "Keep-Alive"}, {"Content-Length", "5"}}, true},
        {"HTTP/1.1", {{"Connection", "close"}, {"Content-Length", "5"}}, false},
        {"HTTP/1.1", {{"Connection", "keep-alive, Upgrade"}, {"Content-Length", "5"}}, false},
        {"HTTP/1.0", {{"Content-Length", "5"}}, false},
        {"http/1.0", {{"connection", "keep-alive"}, {"content-length", "5"}}, true},
    };
    for (auto& c : cases) {
        net::http_message m = request("GET", "/", c.headers);
        m.proto = c.proto;
        // The protocol and the header count are enough to tell the cases apart in a failure
        // message.
        EXPECT_EQ(message_keeps_alive(m), c.keeps) << c.proto << " " << c.headers.size();
    }
}

TEST(ProxyHead, ReplyTransferCodingLosesOnlyChunked) {
    backend_route r;
    r.address = "b:1";
    struct {
        std::string_view value;
        std::string_view relayed;  // empty: header dropped
    } cases[] = {{"chunked", ""}, {"Chunked", ""}, {"gzip, chunked", "gzip"}, {"gzip ,chunked", "gzip"}};
    for (auto& c : cases) {
        net::http_message m = reply(200, "OK", {{"Transfer-Encoding", c.value}});
        // Set by hand because request() sets chunked only when the whole value is "chunked". For
        // "gzip, chunked" it would stay false.
        m.chunked = true;
        std::string out;
        // With connection_close the head ends with "Connection: close". Only chunked is removed
        // from the coding list, and the header goes when nothing is left.
        append_reply_head(out, m, r, false, connection_close);
        std::string want = c.relayed.empty() ? "" : "Transfer-Encoding: " + std::string(c.relayed) + "\r\n";
        EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + want + "Connection: close\r\n\r\n") << c.value;
    }
}

}  // namespace
