// The access decisions as tables of the spellings an attacker could try:
// which Fetch Metadata / Origin / Host combinations count as another site,
// which Host names pass an allowed-host list, which peers are the host
// itself; and the router refusing at the head, before any handler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/router/allowed_hosts.hpp"
#include "webkvd/router/cross_site.hpp"
#include "webkvd/router/host_only.hpp"
#include "webkvd/router/router.hpp"

namespace {

using fields = std::vector<net::http_header>;

// Every table row shares this POST message and varies only its header fields. The router test sets
// method, uri and proto on it afterwards.
net::http_message message(const fields& f) {
    net::http_message m;
    m.method = "POST";
    m.headers = f;
    return m;
}

TEST(CrossSite, SpellingsOfTheRequestsOwnOriginAndOfOthers) {
    // The vector can stay const because it is built by an immediately invoked lambda. A parse
    // failure is reported there, but the vector is still returned.
    const std::vector<route_access::origin> trusted = [] {
        route_access::origin o;
        EXPECT_TRUE(route_access::parse_origin("https://admin.lan:8443", o));
        return std::vector<route_access::origin>{o};
    }();
    const struct {
        const char* what;
        fields f;
        bool https;
        // The expected verdict: true means the request is treated as coming from another site.
        bool other;
    } cases[] = {
        {"no page involved", {{"Host", "d"}}, false, false},
        {"Sec-Fetch-Site same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false, false},
        {"Sec-Fetch-Site none", {{"Sec-Fetch-Site", "none"}}, false, false},
        {"Sec-Fetch-Site in capitals", {{"Sec-Fetch-Site", "Same-Origin"}}, false, false},
        {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
        {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, false, true},
        {"Sec-Fetch-Site unknown", {{"Sec-Fetch-Site", "bogus"}}, false, true},
        {"Sec-Fetch-Site twice, one cross", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
         false, true},
        {"same origin", {{"Host", "d:8000"}, {"Origin", "http://d:8000"}}, false, false},
        {"letter case", {{"Host", "D.Lan:8000"}, {"Origin", "HTTP://d.LAN:8000"}}, false, false},
        {"default port implied by Host", {{"Host", "d"}, {"Origin", "http://d:80"}}, false, false},
        {"default port implied by Origin", {{"Host", "d:443"}, {"Origin", "https://d"}}, true, false},
        {"IPv6 spelled two ways", {{"Host", "[::1]:8000"}, {"Origin", "http://[0:0::1]:8000"}}, false, false},
        {"other host", {{"Host", "d:8000"}, {"Origin", "http://e:8000"}}, false, true},
        {"other port", {{"Host", "d:8000"}, {"Origin", "http://d:8001"}}, false, true},
        {"port implied 80, Host says 8000", {{"Host", "d:8000"}, {"Origin", "http://d"}}, false, true},
        {"other scheme", {{"Host", "d:8000"}, {"Origin", "https://d:8000"}}, false, true},
        {"http page to the HTTPS listener", {{"Host", "d"}, {"Origin", "http://d"}}, true, true},
        {"trailing dot", {{"Host", "d:8000"}, {"Origin", "http://d.:8000"}}, false, true},
        {"opaque origin", {{"Host", "d"}, {"Origin", "null"}}, false, true},
        {"Origin with a path", {{"Host", "d"}, {"Origin", "http://d/x"}}, false, true},
        {"Origin with user info", {{"Host", "d"}, {"Origin", "http://e@d"}}, false, true},
        {"Origin of another scheme", {{"Host", "d"}, {"Origin", "file://d"}}, false, true},
        {"two Origin fields", {{"Host", "d"}, {"Origin", "http://d"}, {"Origin", "http://d"}}, false, true},
        {"two Host fields", {{"Host", "d"}, {"Host", "d"}, {"Origin", "http://d"}}, false, true},
        {"no Host field", {{"Origin", "http://d"}}, false, true},
        {"IPv6 zone id", {{"Host", "[fe80::1%25eth0]"}, {"Origin", "http://[fe80::1%25eth0]"}}, false, true},
        {"port out of range", {{"Host", "d:65616"}, {"Origin", "http://d:80"}}, false, true},
        {"trusted origin", {{"Host", "d"}, {"Origin", "https://admin.lan:8443"}}, false, false},
        {"trusted origin, cross-site by Fetch Metadata",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://ADMIN.lan:8443"}}, false, false},
        {"trusted host, other port", {{"Host", "d"}, {"Origin", "https://admin.lan"}}, false, true},
        {"cross-site without an Origin to trust", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
    };
    // The row's description labels any failing expectation.
    for (const auto& k : cases)
        EXPECT_EQ(route_access::from_other_site(message(k.f), k.https, trusted), k.other) << k.what;
}

TEST(AllowedHosts, NamesIpLiteralsAndLocalhostPass) {
    std::vector<std::string> bad;
    const route_access::allowed_hosts list = route_access::parse_allowed_hosts(" Device.Lan. ,,x:80,1.2.3.4,dev2", bad);
    EXPECT_EQ(list.names, (std::vector<std::string>{"device.lan", "dev2"}));
    EXPECT_EQ(bad, (std::vector<std::string>{"x:80", "1.2.3.4"}));
    // IP literals and localhost pass without being listed, and a request with no Host passes.
    // Suffixes built on an allowed name, a doubled trailing dot, an empty Host and a second Host
    // field do not.
    const struct {
        fields f;
        bool allowed;
    } cases[] = {
        {{{"Host", "device.lan"}}, true},
        {{{"Host", "DEVICE.LAN.:8000"}}, true},
        {{{"Host", "dev2"}}, true},
        {{{"Host", "192.168.1.50:8000"}}, true},
        {{{"Host", "[fe80::1]"}}, true},
        {{{"Host", "localhost:8000"}}, true},
        {{}, true},  // HTTP/1.0 without Host
        {{{"Host", "evil.example"}}, false},
        {{{"Host", "device.lan.evil.example"}}, false},
        {{{"Host", "192.168.1.50.nip.example"}}, false},
        {{{"Host", "192.168.1"}}, false},
        {{{"Host", "localhost.evil.example"}}, false},
        {{{"Host", "device.lan.."}}, false},
        {{{"Host", ""}}, false},
        {{{"Host", "device.lan"}, {"Host", "evil.example"}}, false},
    };
    for (const auto& k : cases) {
        // Failures are labelled with the last Host value, or "(none)" for the row with no fields.
        const std::string shown = k.f.empty() ? "(none)" : std::string(k.f.back().value);
        EXPECT_EQ(route_access::host_allowed(message(k.f), list), k.allowed) << shown;
    }
    // An empty allowed_hosts lets every Host through: with no list configured, no Host check is
    // made.
    EXPECT_TRUE(route_access::host_allowed(message({{"Host", "evil.example"}}), route_access::allowed_hosts{}));
}

TEST(HostOnly, ThePeerMustBeTheHostItself) {
    const struct {
        const char* peer;
        const char* local;
        bool host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.1", "192.168.1.50", true},
        {"::ffff:127.0.0.1", "192.168.1.50", true},
        {"::1", "", true},
        {"192.168.1.50", "192.168.1.50", true},
        {"::ffff:192.168.1.50", "192.168.1.50", true},
        {"fe80::1%eth0", "fe80::1%eth0", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"192.168.1.9", "192.168.1.50", false},
        {"::ffff:192.168.1.9", "::ffff:192.168.1.50", false},
        {"0.0.0.0", "127.0.0.1", false},
        {"", "", false},
    };
    for (const auto& k : cases) EXPECT_EQ(route_access::peer_is_host(k.peer, k.local), k.host) << k.peer << " " << k.local;
}

// The router refuses at the head: the refusal is the whole reply and the
// route's handler never runs (the data API would have written its head).
TEST(RouterAccess, RefusalsComeBeforeAnyHandler) {
    pending_init();
    router_config cfg;
    // The router's configuration is global: this test allows only device.lan as a Host, and the
    // last line of the test puts the defaults back so later tests do not inherit it.
    cfg.access.allowed_hosts = "device.lan";
    router_configure(cfg);
    const struct {
        const char* what;
        const char* method;
        const char* uri;
        fields f;
        const char* peer;
        // Each refusal is one of the shared status objects, compared below through
        // empty_close_reply.
        const http::status* refusal;  // null: the route's handler answers
    } cases[] = {
        {"cross-site write", "POST", "/_api/", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", &http::status_403},
        {"cross-site upload", "POST", "/_upload", {{"Origin", "null"}}, "127.0.0.1", &http::status_403},
        {"result from another machine", "POST", "/_resp/1", {}, "10.0.0.9", &http::status_403},
        {"rebound name", "GET", "/_api/a", {{"Host", "evil.example"}}, "127.0.0.1", &http::status_421},
        {"lower-case method counts as a write", "post", "/_api/", {{"Origin", "http://evil.example"}}, "127.0.0.1",
         &http::status_403},
        {"same origin", "POST", "/_resp/1", {{"Host", "device.lan"}, {"Origin", "http://device.lan"}}, "127.0.0.1",
         nullptr},
        {"cross-site WebSocket to the backend, even a GET", "GET", "/console",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Origin", "http://evil.example"}}, "127.0.0.1",
         &http::status_403},
        {"cross-site WebSocket, upgrade in lists", "GET", "/console",
         {{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "h2c, WebSocket"}, {"Sec-Fetch-Site", "same-site"}},
         "127.0.0.1", &http::status_403},
    };
    // Each row gets a fresh connection whose peer is set before the accept event, since the
    // "another machine" row is refused by peer alone. The rows also show that the Host check
    // refuses reads with 421. A WebSocket upgrade is judged as a write even on GET, with its
    // tokens found inside lists and in any letter case.
    for (const auto& k : cases) {
        fake_connection c;
        c.peer = k.peer;
        http_event_handler(c, net::EV_ACCEPT, nullptr, 0);
        net::http_message m = message(k.f);
        m.method = k.method;
        m.uri = k.uri;
        m.proto = "HTTP/1.1";
        http_event_handler(c, net::EV_HTTP_HEAD, &m, 0);
        // A refused head produces exactly the empty close reply: close_after_send is set, and no
        // body streaming started, so no handler ran.
        if (k.refusal != nullptr) {
            EXPECT_EQ(c.out, http::empty_close_reply(*k.refusal)) << k.what;
            EXPECT_TRUE(c.after_send) << k.what;
            EXPECT_FALSE(c.streamed) << k.what;
        } else {
            // An accepted head writes nothing. The 200 OK appears only after the request event
            // reaches the route's handler.
            EXPECT_EQ(c.out, "") << k.what;
            http_event_handler(c, net::EV_HTTP_REQUEST, &m, 0);
            EXPECT_NE(c.out.find("200 OK"), std::string::npos) << k.what;
        }
        // Each case ends with the close event, as a real connection would, before the fake goes
        // out of scope.
        http_event_handler(c, net::EV_CLOSE, nullptr, 0);
    }
    router_configure(router_config{});
}

}  // namespace
