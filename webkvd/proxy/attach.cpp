#include "webkvd/proxy/attach.hpp"

#include <cstring>
#include <string>

#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/proxy/backend_handler.hpp"
#include "webkvd/proxy/lease.hpp"
#include "webkvd/proxy/retry.hpp"

namespace {

void reset_backend_side(client_state& cs) { cs.backend = peer_side{}; }

// The leased link serves cs's exchange from now on.
void hand_link(client_state& cs, backend_link* link) {
    cs.link = link;
    reset_backend_side(cs);
    cs.backend.conn = link->conn;
}

// The link no longer serves cs; the caller releases it.
backend_link* take_link(client_state& cs) {
    backend_link* link = cs.link;
    cs.link = nullptr;
    reset_backend_side(cs);
    return link;
}

// Ends the lease of a link whose connection is gone with its close event.
void drop_link(backend_link* link) {
    if (link == nullptr) return;
    link->conn = nullptr;
    release(link, false);
}

// A link of route for cs's exchange, or null (logged when the address
// cannot be used) when there is none.
backend_link* lease_for(client_state& cs, backend_route& route, bool fresh) {
    backend_link* link = fresh ? lease_new(route, backend_event_handler, &cs) : lease(route, backend_event_handler, &cs);
    if (link == nullptr || link->conn != nullptr) return link;
    log_line(log_connection_failed, route.address.c_str());
    release(link, false);
    return nullptr;
}

void fail_exchange(client_state& cs) {
    ++pool_tally().failed;
    send_error_reply(cs, http::status_500_failed);
}

// Sends the request of a link whose backend closed it unanswered once more,
// on a new connection.  False when no connection could be made.
bool resend(client_state& cs, backend_link& failed) {
    backend_link* link = lease_for(cs, *failed.route, true);
    if (link == nullptr) return false;
    link->reusable = failed.reusable;
    link->upgrade = failed.upgrade;
    link->head_request = failed.head_request;
    hand_link(cs, link);
    ++pool_tally().retried;
    notice(retry_notice_level, log_request_resent, failed.route->address.c_str());
    cs.backend.flags |= HEAD_SENT;
    link->conn->send(std::move(failed.resend));
    if (link->head_request) link->conn->expect_bodyless_reply();
    return true;
}

}  // namespace

void attach_backend(client_state& cs, const net::http_message& m) {
    backend_route* route = choose_route(m);
    if (route == nullptr) {
        send_error_reply(cs, http::status_500_failed);
        return;
    }
    ++route->use_count;
    backend_link* link = lease_for(cs, *route, false);
    if (link == nullptr) {
        fail_exchange(cs);
        return;
    }
    hand_link(cs, link);
}

void detach_backend(client_state& cs) {
    bool keep = (cs.backend.flags & KEEP_ALIVE) != 0;
    release(take_link(cs), keep);
}

void backend_connect_result(client_state& cs, int err) {
    if (err == 0 || cs.link == nullptr) return;
    log_line(log_connect_error, cs.link->route->address.c_str(), err, std::strerror(err));
    fail_exchange(cs);
    // The failed connection is handed to the pool's handler as a closing
    // link, so that its close event never reaches this client_state, which
    // may be gone by then.
    cs.backend.flags &= ~KEEP_ALIVE;
    detach_backend(cs);
}

void backend_closed_step(client_state& cs) {
    bool incomplete = cs.backend.body_len < 0 || cs.backend.body_len > cs.backend.body_sent;
    backend_link* link = take_link(cs);
    net::connection* client = cs.client.conn;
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
        link->conn != nullptr && ended_unanswered(*link->conn) && resend(cs, *link)) {
        drop_link(link);
        return;
    }
    if (client != nullptr) {
        if (incomplete) {
            if (link != nullptr) log_line(log_backend_disconnected, link->route->address.c_str());
            fail_exchange(cs);
        } else {
            // The exchange cannot end normally any more; the client must not
            // wait for it.
            client->close_after_send();
        }
    }
    drop_link(link);
}
