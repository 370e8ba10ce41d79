#include "webkvd/proxy/proxy.hpp"

#include <array>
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

void set_flag(peer_side& side, unsigned flag, bool on) {
    if (on)
        side.flags |= flag;
    else
        side.flags &= ~flag;
}

// The whole request body has gone to the backend.
bool request_complete(const client_state& cs) {
    return cs.client.body_len >= 0 && cs.client.body_sent >= cs.client.body_len;
}

// A 101 that is not the acceptance of a WebSocket the request asked for
// leaves a link that speaks something else than HTTP: the exchange fails.
void switch_protocols(client_state& cs, const net::http_message& m) {
    backend_link& link = *cs.link;
    if (link.upgrade && accepts_websocket(m) && cs.client.conn != nullptr) {
        link.tunnel = true;
        forward_message(cs, m, cs.backend, cs.client);
        return;
    }
    link.reusable = false;
    cs.backend.flags &= ~KEEP_ALIVE;
    ++pool_tally().failed;
    send_error_reply(cs, http::status_500_failed);
}

void reply_head(client_state& cs, const net::http_message& m) {
    // The first reply byte has come: the request is never sent again.
    std::string().swap(cs.link->resend);
    if (m.resp_code == switching_protocols) {
        switch_protocols(cs, m);
        return;
    }
    if (cs.link->upgrade) cs.link->reusable = false;  // the backend may have begun to switch
    bool backend_keeps = note_reply_head(*cs.link, m);
    if (m.resp_code >= first_error_status && cs.client.body_len != 0) cs.link->reusable = false;
    set_flag(cs.backend, KEEP_ALIVE, backend_keeps);
    if (!backend_keeps) cs.client.flags &= ~KEEP_ALIVE;
    if (cs.client.conn != nullptr)
        forward_message(cs, m, cs.backend, cs.client);
    else
        cs.backend.body_len = m.chunked ? -1 : m.content_length;
}

// Both connections become one byte tunnel; the link stays with the
// exchange until either side closes.
void begin_tunnel(client_state& cs) {
    cs.backend.conn->start_tunnel();
    cs.client.conn->start_tunnel();
    cs.backend.conn->pause_reading(false);
    cs.client.conn->pause_reading(false);
}

void reply_end(client_state& cs) {
    if (cs.link->tunnel && cs.client.conn != nullptr) return begin_tunnel(cs);
    // A backend that answered before it got the whole request body is out
    // of step with it, and so is the browser: neither connection is reused.
    if (!request_complete(cs)) {
        cs.backend.flags &= ~KEEP_ALIVE;
        cs.client.flags &= ~KEEP_ALIVE;
    }
    detach_backend(cs);
    net::connection* client = cs.client.conn;
    if (client == nullptr) return;
    if (cs.client.flags & KEEP_ALIVE) {
        client->pause_reading(false);
        client->hold(false);  // the next request may start now
    } else {
        client->close_after_send();
    }
}

void backend_event(client_state& cs, int ev, void* ev_data) {
    switch (ev) {
    case net::EV_CONNECT:
        backend_connect_result(cs, *static_cast<int*>(ev_data));
        break;
    case net::EV_HTTP_HEAD:
        cs.backend.conn->stream_body();
        reply_head(cs, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_BODY:
        relay_body_piece(cs.backend, cs.client, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_HTTP_END:
        reply_end(cs);
        break;
    case net::EV_HTTP_REPLY: {
        // A reply that arrived whole: head, body and end at once.
        const auto& m = *static_cast<net::http_message*>(ev_data);
        reply_head(cs, m);
        relay_body_piece(cs.backend, cs.client, m.body, false);
        if (cs.link != nullptr) reply_end(cs);
        break;
    }
    case net::EV_TUNNEL_DATA:
        relay_body_piece(cs.backend, cs.client, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_DRAIN:
        resume_reading(cs.client);
        break;
    default:
        break;
    }
}

void client_event(client_state& cs, int ev, void* ev_data) {
    if (cs.link == nullptr || cs.backend.conn == nullptr) return;  // the exchange is over
    bool chunked = cs.client.body_len < 0;
    switch (ev) {
    case net::EV_HTTP_BODY:
        relay_body_piece(cs.client, cs.backend, *static_cast<std::string_view*>(ev_data), chunked);
        break;
    case net::EV_HTTP_END:
        if (chunked) {
            cs.backend.conn->send_last_chunk();
            cs.client.body_len = cs.client.body_sent;
        }
        break;
    case net::EV_TUNNEL_DATA:
        relay_body_piece(cs.client, cs.backend, *static_cast<std::string_view*>(ev_data), false);
        break;
    case net::EV_DRAIN:
        resume_reading(cs.backend);
        break;
    default:
        break;
    }
}

}  // namespace

void proxy_request(client_state& cs, const net::http_message& head) {
    net::connection* client = cs.client.conn;
    if (client == nullptr) return;
    client->stream_body();
    client->hold(true);
    if (cs.link != nullptr || cs.backend.conn != nullptr) {
        // Only one exchange at a time; hold() keeps the next request back,
        // so this is a broken sequence of events.
        client->close_now();
        return;
    }
    // A new exchange: its failure must get its own error head.
    cs.client.body_sent = 0;
    cs.client.body_len = -1;
    cs.client.flags &= ~HEAD_SENT;
    set_flag(cs.client, KEEP_ALIVE, message_keeps_alive(head));

    switch (check_request(head)) {
    case request_verdict::forward:
        break;
    case request_verdict::bad_request:
        send_error_reply(cs, http::status_400);
        return;
    case request_verdict::framing_failed:
        send_error_reply(cs, http::status_500_failed);
        return;
    }
    attach_backend(cs, head);
    if (cs.backend.conn == nullptr) return;  // answered by attach_backend
    backend_link& link = *cs.link;
    if (has_body(head) && !body_always_read(head.method)) link.reusable = false;
    link.upgrade = tunnel_request(head);
    link.head_request = head.method == head_method;
    forward_message(cs, head, cs.client, cs.backend);
    // A reply to HEAD announces a length but carries no body.
    if (link.head_request) cs.backend.conn->expect_bodyless_reply();
}

void proxy_client_closed(client_state& cs) {
    net::connection* backend = cs.backend.conn;
    if (backend == nullptr) return;
    // A tunnel delivers what the browser sent before it closed.
    if (cs.link != nullptr && cs.link->tunnel)
        backend->close_after_send();
    else
        backend->close_now();
}

void backend_event_handler(net::connection& c, int ev, void* ev_data) {
    auto* cs = static_cast<client_state*>(c.user_data);
    if (cs == nullptr) {
        if (ev != net::EV_POLL && ev != net::EV_CLOSE) c.close_now();
        return;
    }
    if (ev == net::EV_CLOSE) {
        proxy_backend_closed(*cs, c);
        client_state_release(cs);
        return;
    }
    proxy_event(*cs, c, ev, ev_data);
}

void proxy_backend_closed(client_state& cs, net::connection& c) {
    if (cs.backend.conn == &c) backend_closed_step(cs);
    c.user_data = nullptr;
}

void proxy_event(client_state& cs, net::connection& c, int ev, void* ev_data) {
    if (cs.backend.conn == &c && cs.link != nullptr)
        backend_event(cs, ev, ev_data);
    else if (cs.client.conn == &c)
        client_event(cs, ev, ev_data);
}
