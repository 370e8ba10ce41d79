#include "webkvd/proxy/proxy.hpp"

#include <array>
#include <memory>
#include <new>
#include <string_view>

#include "webkvd/http/status.hpp"
#include "webkvd/proxy/forward.hpp"
#include "webkvd/proxy/head.hpp"
#include "webkvd/proxy/lease.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/request_check.hpp"
#include "webkvd/proxy/upgrade.hpp"

namespace {

// Methods are case-sensitive: only this exact one asks for a reply whose
// body is not sent.  "head" is an unknown method, and its reply is read by
// its own framing.
constexpr std::string_view head_method = "HEAD";
// Methods whose request bodies every server reads.  A body on any other
// method (GET, HEAD, DELETE, OPTIONS, TRACE, an unknown one) may be left
// unread by the backend and then read as the start of the next request on
// the link, so such a link is never parked.
constexpr std::array<std::string_view, 3> body_methods = {"POST", "PUT", "PATCH"};
// A reply from this status on to a request with a body may come before the
// backend read that body (a refused upload, say): the link is not parked.
constexpr int first_error_status = 400;
constexpr int switching_protocols = 101;

bool has_body(const net::http_message& m) { return m.chunked || m.content_length > 0; }

bool body_always_read(std::string_view method) {
    for (std::string_view known : body_methods)
        if (method == known) return true;
    return false;
}

// The whole request body has gone to the backend.
bool request_complete(const proxy_exchange& px) {
    return px.client.body_len >= 0 && px.client.body_sent >= px.client.body_len;
}

// A 101 that is not the acceptance of a WebSocket the request asked for
// leaves a link that speaks something else than HTTP: the exchange fails.
void switch_protocols(proxy_exchange& px, const net::http_message& m) {
    backend_link& link = *px.link;
    if (link.upgrade && accepts_websocket(m) && px.client.conn != nullptr) {
        link.tunnel = true;
        forward_message(px, m, px.backend, px.client);
        return;
    }
    link.reusable = false;
    px.backend.keep_alive = false;
    ++pool_tally().failed;
    send_error_reply(px.ex, http::status_500_failed);
}

void reply_head(proxy_exchange& px, const net::http_message& m) {
    // The first reply byte has come: the request is never sent again.
    std::string().swap(px.link->resend);
    if (m.resp_code == switching_protocols) {
        switch_protocols(px, m);
        return;
    }
    if (px.link->upgrade) px.link->reusable = false;  // the backend may have begun to switch
    bool backend_keeps = note_reply_head(*px.link, m);
    if (m.resp_code >= first_error_status && px.client.body_len != 0) px.link->reusable = false;
    px.backend.keep_alive = backend_keeps;
    if (!backend_keeps) px.client.keep_alive = false;
    if (px.client.conn != nullptr)
        forward_message(px, m, px.backend, px.client);
    else
        px.backend.body_len = m.chunked ? -1 : m.content_length;
}

// Both connections become one byte tunnel; the link stays with the
// exchange until either side closes.
void begin_tunnel(proxy_exchange& px) {
    px.backend.conn->start_tunnel();
    px.client.conn->start_tunnel();
    px.backend.conn->pause_reading(false);
    px.client.conn->pause_reading(false);
}

void reply_end(proxy_exchange& px) {
    if (px.link->tunnel && px.client.conn != nullptr) return begin_tunnel(px);
    // A backend that answered before it got the whole request body is out
    // of step with it, and so is the browser: neither connection is reused.
    if (!request_complete(px)) {
        px.backend.keep_alive = false;
        px.client.keep_alive = false;
    }
    detach_backend(px);
    net::connection* client = px.client.conn;
    if (client == nullptr) return;
    if (px.client.keep_alive) {
        client->pause_reading(false);
        client->hold(false);  // the next request may start now
    } else {
        client->close_after_send();
    }
}

void backend_event(proxy_exchange& px, int ev, void* ev_data) {
    switch (ev) {
    case net::EV_CONNECT:
        backend_connect_result(px, *static_cast<int*>(ev_data));
        break;
    case net::EV_HTTP_HEAD:
        px.backend.conn->stream_body();
        reply_head(px, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_BODY:
        relay_body_piece(px.backend, px.client, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_HTTP_END:
        reply_end(px);
        break;
    case net::EV_HTTP_REPLY: {
        // A reply that arrived whole: head, body and end at once.
        const auto& m = *static_cast<net::http_message*>(ev_data);
        reply_head(px, m);
        relay_body_piece(px.backend, px.client, m.body, false);
        if (px.link != nullptr) reply_end(px);
        break;
    }
    case net::EV_TUNNEL_DATA:
        relay_body_piece(px.backend, px.client, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_DRAIN:
        resume_reading(px.client);
        break;
    default:
        break;
    }
}

void client_event(proxy_exchange& px, int ev, void* ev_data) {
    if (px.link == nullptr || px.backend.conn == nullptr) return;  // the exchange is over
    bool chunked = px.client.body_len < 0;
    switch (ev) {
    case net::EV_HTTP_BODY:
        relay_body_piece(px.client, px.backend, *static_cast<std::string_view*>(ev_data), chunked);
        break;
    case net::EV_HTTP_END:
        if (chunked) {
            px.backend.conn->send_last_chunk();
            px.client.body_len = px.client.body_sent;
        }
        break;
    case net::EV_TUNNEL_DATA:
        relay_body_piece(px.client, px.backend, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_DRAIN:
        resume_reading(px.backend);
        break;
    default:
        break;
    }
}

}  // namespace

proxy_exchange::~proxy_exchange() {
    // The client has gone (or a later request's module takes the slot):
    // the backend connection closes, a tunnel's once what the browser sent
    // is written.  Its close event then goes to the pool's handler, never
    // to this context.
    backend_link* l = link;
    if (l == nullptr) return;
    link = nullptr;
    backend = peer_side{};
    if (l->tunnel)
        release_after_send(l);
    else
        release(l, false);
}

proxy_exchange* proxy_exchange_of(exchange_part& x) {
    if (auto* px = context_as<proxy_exchange>(x.context)) return px;
    std::unique_ptr<proxy_exchange> made(new (std::nothrow) proxy_exchange(x));
    proxy_exchange* px = made.get();
    if (px != nullptr) x.context = std::move(made);
    return px;
}

void proxy_request(exchange_part& x, const net::http_message& head) {
    net::connection* client = x.conn;
    if (client == nullptr) return;
    client->stream_body();
    client->hold(true);
    proxy_exchange* found = proxy_exchange_of(x);
    if (found == nullptr) {
        send_error_reply(x, http::status_500_failed);
        return;
    }
    proxy_exchange& px = *found;
    if (px.link != nullptr || px.backend.conn != nullptr) {
        // Only one exchange at a time; hold() keeps the next request back,
        // so this is a broken sequence of events.
        client->close_now();
        return;
    }
    // A new exchange: its failure must get its own error head.
    px.client.conn = client;
    px.client.body_sent = 0;
    px.client.body_len = -1;
    x.head_sent = false;
    px.client.keep_alive = message_keeps_alive(head);

    switch (check_request(head)) {
    case request_verdict::forward:
        break;
    case request_verdict::bad_request:
        send_error_reply(x, http::status_400);
        return;
    case request_verdict::framing_failed:
        send_error_reply(x, http::status_500_failed);
        return;
    }
    attach_backend(px, head);
    if (px.backend.conn == nullptr) return;  // answered by attach_backend
    backend_link& link = *px.link;
    if (has_body(head) && !body_always_read(head.method)) link.reusable = false;
    link.upgrade = tunnel_request(head);
    link.head_request = head.method == head_method;
    forward_message(px, head, px.client, px.backend);
    // A reply to HEAD announces a length but carries no body.
    if (link.head_request) px.backend.conn->expect_bodyless_reply();
}

void backend_event_handler(net::connection& c, int ev, void* ev_data) {
    auto* px = static_cast<proxy_exchange*>(c.user_data);
    if (px == nullptr) {
        if (ev != net::EV_POLL && ev != net::EV_CLOSE) c.close_now();
        return;
    }
    if (ev == net::EV_CLOSE) {
        c.user_data = nullptr;
        if (px->backend.conn == &c) backend_closed_step(*px);
        return;
    }
    if (px->backend.conn == &c && px->link != nullptr) backend_event(*px, ev, ev_data);
}

void proxy_client_event(exchange_part& x, int ev, void* ev_data) {
    if (auto* px = context_as<proxy_exchange>(x.context)) client_event(*px, ev, ev_data);
}
