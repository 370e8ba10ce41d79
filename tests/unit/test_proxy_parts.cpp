// The proxy's small readers of headers: the backend's Keep-Alive timeout
// and the parking time it gives, which requests ask for a WebSocket and
// which replies accept one, and which requests may be sent twice.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "webkvd/proxy/keep_alive.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/retry.hpp"
#include "webkvd/proxy/upgrade.hpp"

namespace {

// Builds a message from headers, method and protocol only; every other field keeps its default, so
// each test sets the parsed fields it needs (is_request, resp_code, content_length, chunked)
// itself.
net::http_message message(std::vector<net::http_header> headers, std::string_view method = "GET",
                          std::string_view proto = "HTTP/1.1") {
    net::http_message m;
    m.method = method;
    m.proto = proto;
    m.headers = std::move(headers);
    return m;
}

}  // namespace

// Each case lists the values of separate Keep-Alive headers. Together the cases show that
// parameter names are matched in any case, spaces and quotes around the value are dropped, and
// both ',' and ';' separate parameters. Only a plain non-negative integer counts, a malformed
// timeout entry is skipped in favour of a later valid one, and the last header wins. A number too
// large for int64 is clamped to its maximum rather than refused.
TEST(KeepAliveTimeout, ParsedRobustly) {
    struct {
        std::vector<const char*> values;  // one Keep-Alive header each
        std::optional<std::int64_t> timeout;
    } cases[] = {
        {{}, std::nullopt},
        {{"timeout=5"}, 5},
        {{"timeout=5, max=100"}, 5},
        {{"max=100,timeout=7"}, 7},
        {{"  TimeOut = 9 "}, 9},
        {{"timeout=\"4\""}, 4},
        {{"timeout=5;max=100"}, 5},
        {{"timeout=0"}, 0},
        {{"timeout="}, std::nullopt},
        {{"timeout=-3"}, std::nullopt},
        {{"timeout=5s"}, std::nullopt},
        {{"timeout=1.5"}, std::nullopt},
        {{"timeouts=3"}, std::nullopt},
        {{"timeout"}, std::nullopt},
        {{"max=5"}, std::nullopt},
        {{"garbage, timeout=abc, timeout=6"}, 6},
        {{"timeout=8", "timeout=3"}, 3},
        {{"timeout=99999999999999999999999"}, std::numeric_limits<std::int64_t>::max()},
    };
    // The same table runs as one test, so each iteration rebuilds the headers from scratch.
    for (const auto& c : cases) {
        std::vector<net::http_header> h;
        std::string trace;
        for (const char* v : c.values) {
            h.push_back({"keep-alive", v});
            // Joining the values with '|' lets a failure show which case, and how many headers, it
            // came from.
            trace += std::string(v) + "|";
        }
        SCOPED_TRACE(trace);
        net::http_message m = message(h);
        // keep_alive_timeout reads a backend reply, so the message is marked as one.
        m.is_request = false;
        EXPECT_EQ(keep_alive_timeout(m), c.timeout);
    }
}

// Worked numbers: a timeout of 20 parks the link for 19 seconds, 1 and 0 both give 0 rather than
// going negative, and 31 or the int64 maximum falls back to idle_link_time, the same as when no
// timeout was given.
TEST(KeepAliveTimeout, ParkTimeIsASecondLessAndBounded) {
    using std::chrono::seconds;
    struct {
        std::optional<std::int64_t> timeout;
        seconds parked;
    } cases[] = {
        {std::nullopt, idle_link_time}, {0, seconds(0)}, {1, seconds(0)}, {2, seconds(1)},
        {20, seconds(19)}, {31, idle_link_time}, {std::numeric_limits<std::int64_t>::max(), idle_link_time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout ? std::to_string(*c.timeout) : "none");
        EXPECT_EQ(park_time(c.timeout), c.parked);
    }
}

// Two verdicts per case. "asks" needs HTTP/1.1, an "upgrade" token in some Connection header and
// "websocket" in Upgrade, both as whole tokens in any case. "tunnel" additionally needs no body: a
// Content-Length or chunked body keeps the request a WebSocket ask but stops it being forwarded as
// a tunnel.
TEST(Upgrade, WebSocketRequestsRecognised) {
    struct {
        const char* name;
        std::vector<net::http_header> headers;
        std::string_view method;
        std::string_view proto;
        bool asks;    // checked as a WebSocket request (cross-site)
        bool tunnel;  // forwarded with its upgrade headers
    } cases[] = {
        {"plain", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "GET", "HTTP/1.1", true, true},
        {"any case", {{"connection", "UPGRADE"}, {"upgrade", "WebSocket"}}, "GET", "HTTP/1.1", true, true},
        {"token in lists", {{"Connection", "keep-alive , Upgrade"}, {"Upgrade", "h2c, websocket"}}, "GET",
         "HTTP/1.1", true, true},
        {"token in a second header", {{"Connection", "keep-alive"}, {"Connection", "upgrade"},
                                      {"Upgrade", "websocket"}}, "GET", "HTTP/1.1", true, true},
        {"other method, no body", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}, "POST", "HTTP/1.1", true,
         true},
        {"with a body", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Content-Length", "3"}}, "POST",
         "HTTP/1.1", true, false},
        {"with a chunked body", {{"Connection", "upgrade"}, {"Upgrade", "websocket"},
                                 {"Transfer-Encoding", "chunked"}}, "GET", "HTTP/1.1", true, false},
        {"HTTP/1.0", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}, "GET", "HTTP/1.0", false, false},
        {"no Connection token", {{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, "GET", "HTTP/1.1", false,
         false},
        {"token only as a prefix", {{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, "GET", "HTTP/1.1",
         false, false},
        {"other protocol", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, "GET", "HTTP/1.1", false, false},
        {"versioned protocol", {{"Connection", "upgrade"}, {"Upgrade", "websocket/2"}}, "GET", "HTTP/1.1", false,
         false},
        {"no Upgrade", {{"Connection", "upgrade"}}, "GET", "HTTP/1.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::http_message m = message(c.headers, c.method, c.proto);
        // message() sets only headers, so the parsed length is filled in here from the header;
        // every Content-Length in the table is a valid number, so stoll does not throw.
        if (const net::http_header* h = m.header("Content-Length")) m.content_length = std::stoll(std::string(h->value));
        // Any Transfer-Encoding header marks the body chunked here, whatever its value.
        m.chunked = m.header("Transfer-Encoding") != nullptr;
        EXPECT_EQ(asks_websocket(m), c.asks);
        EXPECT_EQ(tunnel_request(m), c.tunnel);
    }
}

// Acceptance needs both status 101 and a "websocket" token in Upgrade, in any case; a 200 carrying
// the same header, or a 101 without it, does not accept.
TEST(Upgrade, OnlyA101ToWebSocketAccepts) {
    struct {
        int status;
        std::vector<net::http_header> headers;
        bool accepts;
    } cases[] = {
        {101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
        {101, {{"upgrade", "WebSocket"}}, true},
        {101, {{"Upgrade", "h2c"}}, false},
        {101, {}, false},
        {200, {{"Upgrade", "websocket"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A reply has no method, hence the empty method string.
        net::http_message m = message(c.headers, {});
        m.is_request = false;
        m.resp_code = c.status;
        EXPECT_EQ(accepts_websocket(m), c.accepts);
    }
}

// Only GET, HEAD and OPTIONS, spelled exactly in upper case, are repeatable, and only with
// content_length -1 or 0 and no chunked body. Any body (a length of 2 or 5, or chunked) makes even
// GET or HEAD unrepeatable, as does a method in lower or mixed case.
TEST(Retry, OnlyRequestsWithoutEffectOrBodyAreRepeatable) {
    struct {
        std::string_view method;
        std::int64_t content_length;
        bool chunked;
        bool repeatable;
    } cases[] = {
        {"GET", -1, false, true},     {"GET", 0, false, true},     {"HEAD", -1, false, true},
        {"OPTIONS", 0, false, true},  {"GET", 2, false, false},    {"GET", -1, true, false},
        {"HEAD", 5, false, false},    {"POST", 0, false, false},   {"PUT", -1, false, false},
        {"DELETE", -1, false, false}, {"PATCH", 0, false, false},  {"get", -1, false, false},
        {"Head", -1, false, false},   {"TRACE", -1, false, false}, {"PROPFIND", -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.content_length) + (c.chunked ? " chunked" : ""));
        net::http_message m = message({}, c.method);
        m.content_length = c.content_length;
        m.chunked = c.chunked;
        EXPECT_EQ(request_repeatable(m), c.repeatable);
    }
}
