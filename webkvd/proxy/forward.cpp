/*
 * Relays one message of a proxied exchange across px.link. forward_message picks the Connection
 * value from the link's flags (and, for a reply, the client side's keep_alive), has head.hpp's
 * builders rewrite the head, and sends it. A reply head goes through http::send_head with the
 * relayed status code. relay_body_piece counts and forwards body bytes and pauses reading on
 * overload; resume_reading lifts that pause.
 */
#include "webkvd/proxy/forward.hpp"

#include <algorithm>
#include <string>

#include "webkvd/http/status.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/head.hpp"
#include "webkvd/proxy/retry.hpp"
#include "webkvd/proxy/settings.hpp"

namespace {
constexpr std::size_t head_reserve_bytes = 512;
}

void forward_message(proxy_exchange& px, const net::http_message& m, peer_side& from, peer_side& to) {
    backend_link& link = *px.link;
    const backend_route& route = *link.route;
    std::string head;
    head.reserve(head_reserve_bytes);
    if (m.is_request) {
        // A request with no usable Content-Length (negative) has no body, so its length is 0. A
        // chunked request stays -1 until it ends.
        from.body_len = m.chunked ? -1 : std::max<std::int64_t>(m.content_length, 0);
        std::string client_address = px.client.conn != nullptr ? px.client.conn->peer_address() : std::string();
        const char* connection = link.upgrade                          ? connection_upgrade
                                 : proxy_settings().backend_keepalive ? connection_keep_alive
                                                                      : connection_close;
        append_request_head(head, m, route, request_origin{client_address, px.ex.is_https}, connection,
                            link.upgrade);
        // Only a repeatable request on a reused link keeps its head. backend_closed_step may then
        // send it again on a new connection if the backend closes that link unanswered.
        if (link.reused && request_repeatable(m)) link.resend = head;
    } else {
        // A reply without a length keeps -1, so closing before a known end counts as incomplete.
        from.body_len = m.chunked ? -1 : m.content_length;
        const char* connection = link.tunnel                          ? connection_upgrade
                                 : px.client.keep_alive ? connection_keep_alive
                                                                  : connection_close;
        append_reply_head(head, m, route, px.ex.is_https, connection, link.tunnel);
    }
    if (m.is_request)
        to.conn->send(std::move(head));
    else
        http::send_head(*to.conn, http::relayed(m.resp_code), std::move(head));
    // The browser has a reply head now: no error reply may follow it.
    if (!m.is_request) px.ex.head_sent = true;
}

void relay_body_piece(peer_side& from, peer_side& to, std::string_view piece, bool chunked) {
    // Counted before the null check, so backend_closed_step can still compare body_sent with
    // body_len after the receiver is gone.
    from.body_sent += static_cast<std::int64_t>(piece.size());
    if (to.conn == nullptr) return;
    if (chunked)
        to.conn->send_chunk(piece);
    else
        to.conn->send(piece);
    // Once the receiver queues more than net::high_mark bytes, reading the sender stops until
    // resume_reading().
    if (from.conn != nullptr && to.conn->queued() > net::high_mark) from.conn->pause_reading(true);
}

void resume_reading(peer_side& side) {
    if (side.conn != nullptr) side.conn->pause_reading(false);
}
