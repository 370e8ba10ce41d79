#include "webkvd/proxy/attach.hpp"

#include <cstring>
#include <string>

#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/proxy/backend_handler.hpp"
#include "webkvd/proxy/lease.hpp"
#include "webkvd/proxy/retry.hpp"

namespace {

void reset_backend_side(proxy_exchange& px) { px.backend = peer_side{}; }

// The leased link serves px's exchange from now on.
void hand_link(proxy_exchange& px, backend_link* link) {
    px.link = link;
    reset_backend_side(px);
    px.backend.conn = link->conn;
}

// The link no longer serves px; the caller releases it.
backend_link* take_link(proxy_exchange& px) {
    backend_link* link = px.link;
    px.link = nullptr;
    reset_backend_side(px);
    return link;
}

// Ends the lease of a link whose connection is gone with its close event.
void drop_link(backend_link* link) {
    if (link == nullptr) return;
    link->conn = nullptr;
    release(link, false);
}

// A link of route for px's exchange, or null (logged when the address
// cannot be used) when there is none.
backend_link* lease_for(proxy_exchange& px, backend_route& route, bool fresh) {
    backend_link* link = fresh ? lease_new(route, backend_event_handler, &px) : lease(route, backend_event_handler, &px);
    if (link == nullptr || link->conn != nullptr) return link;
    log_line(log_connection_failed, route.address.c_str());
    release(link, false);
    return nullptr;
}

void fail_exchange(proxy_exchange& px) {
    ++pool_tally().failed;
    send_error_reply(px.ex, http::status_500_failed);
}

// Sends the request of a link whose backend closed it unanswered once more,
// on a new connection.  False when no connection could be made.
bool resend(proxy_exchange& px, backend_link& failed) {
    backend_link* link = lease_for(px, *failed.route, true);
    if (link == nullptr) return false;
    link->reusable = failed.reusable;
    link->upgrade = failed.upgrade;
    link->head_request = failed.head_request;
    hand_link(px, link);
    ++pool_tally().retried;
    notice(retry_notice_level, log_request_resent, failed.route->address.c_str());
    link->conn->send(std::move(failed.resend));
    if (link->head_request) link->conn->expect_bodyless_reply();
    return true;
}

}  // namespace

void attach_backend(proxy_exchange& px, const net::http_message& m) {
    backend_route* route = choose_route(m);
    if (route == nullptr) {
        send_error_reply(px.ex, http::status_500_failed);
        return;
    }
    ++route->use_count;
    backend_link* link = lease_for(px, *route, false);
    if (link == nullptr) {
        fail_exchange(px);
        return;
    }
    hand_link(px, link);
}

void detach_backend(proxy_exchange& px) {
    bool keep = px.backend.keep_alive;
    release(take_link(px), keep);
}

void backend_connect_result(proxy_exchange& px, int err) {
    if (err == 0 || px.link == nullptr) return;
    log_line(log_connect_error, px.link->route->address.c_str(), err, std::strerror(err));
    fail_exchange(px);
    // The failed connection is handed to the pool's handler as a closing
    // link, so that its close event never reaches this context, which
    // may be gone by then.
    px.backend.keep_alive = false;
    detach_backend(px);
}

void backend_closed_step(proxy_exchange& px) {
    bool incomplete = px.backend.body_len < 0 || px.backend.body_len > px.backend.body_sent;
    backend_link* link = take_link(px);
    net::connection* client = px.client.conn;
    if (link != nullptr && link->conn != nullptr && link->conn->ended_by_peer()) ++pool_tally().closed_by_backend;
    if (link != nullptr && link->tunnel) {
        // Either side may end a tunnel; the other closes once its output is written.
        if (client != nullptr) client->close_after_send();
        drop_link(link);
        return;
    }
    // Only a request kept for it (until its reply head came), whose link the
    // backend closed with no reply byte, goes out again; and only once, as
    // the new link is not a reused one.
    if (link != nullptr && !link->resend.empty() && client != nullptr && !client->closing() &&
        link->conn != nullptr && ended_unanswered(*link->conn) && resend(px, *link)) {
        drop_link(link);
        return;
    }
    if (client != nullptr) {
        if (incomplete) {
            if (link != nullptr) log_line(log_backend_disconnected, link->route->address.c_str());
            fail_exchange(px);
        } else {
            // The exchange cannot end normally any more; the client must not
            // wait for it.
            client->close_after_send();
        }
    }
    drop_link(link);
}
