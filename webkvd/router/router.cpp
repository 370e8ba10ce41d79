#include "webkvd/router/router.hpp"

#include "webkvd/calls/pending.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/router/access_phase.hpp"
#include "webkvd/router/host_only.hpp"
#include "webkvd/router/request_counts.hpp"
#include "webkvd/router/routes.hpp"

namespace {

const route* route_at(int i) {
    auto t = route_table();
    return i >= 0 && static_cast<std::size_t>(i) < t.size() ? &t[static_cast<std::size_t>(i)] : nullptr;
}

// A sticky route the connection is on, or whose match the path meets.
int sticky_route_for(const exchange& x, std::string_view path) {
    if (x.sticky_route != no_route) return x.sticky_route;
    auto t = route_table();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].sticky && route_matches(t[i], path)) return static_cast<int>(i);
    return no_route;
}

route_request request_for(exchange& x, net::connection& c, net::http_message& m, const route& r) {
    std::string_view path = m.uri.size() >= r.cut ? m.uri.substr(r.cut) : std::string_view{};
    return route_request{x, c, m, path};
}

void on_request_head(exchange& x, net::connection& c, net::http_message& m) {
    access_log_begin(x.record, c, m.method, m.target);
    const int sticky = sticky_route_for(x, m.uri);
    if (sticky == no_route) {
        pending_sweep();
        // A new exchange: an error head may be written for it again.
        x.head_sent = false;
    }
    const int chosen = sticky != no_route ? sticky : route_find(m.uri);
    const route& r = *route_at(chosen);
    // The reply, a refusal included, counts under the route asked for.
    x.route = chosen;
    const access_verdict verdict = access_phase_head(x, c, m, route_dispatch{route_table(), router_resume}, chosen);
    // Refused, the request reaches no handler: its body is never read and
    // the connection closes after the refusal.
    if (verdict == access_verdict::refused) {
        x.route = no_route;
        return;
    }
    if (sticky != no_route) x.sticky_route = sticky;
    if (verdict == access_verdict::held) return;
    if (!r.on_head) return;
    route_request rq = request_for(x, c, m, r);
    r.on_head(rq);
}

// A whole request of a route that waits for it.
void on_request(exchange& x, net::connection& c, net::http_message& m) {
    const route* r = route_at(x.route);
    if (!r || !r->on_request) return;
    route_request rq = request_for(x, c, m, *r);
    r->on_request(rq);
}

// The close step of a client connection: the route it stuck to is told,
// then the record goes, and with it the exchange's context (every module's
// close step for what it keeps there: a backend link, the calls it waits
// for, a program answering it, a check in progress).
void on_close(net::connection& c) {
    std::unique_ptr<exchange> x(exchange_of(c));
    access_log_end(x->record, c);
    if (const route* r = route_at(x->sticky_route); r && r->on_close) r->on_close(*x, c);
    x->context.reset();
    c.user_data = nullptr;
}

}  // namespace

void router_resume(exchange& x, net::connection& c, net::http_message& m, int route_index, bool complete) {
    const route* r = route_at(route_index);
    if (r == nullptr) return;
    route_request rq = request_for(x, c, m, *r);
    if (r->on_head) {
        r->on_head(rq);
        if (complete && r->on_body && !c.closing()) r->on_body(x, c, net::EV_HTTP_END, &m);
    } else if (complete && r->on_request) {
        r->on_request(rq);
    }
    // Otherwise the body arrives now, and the route gets it as usual.
}

void router_configure(const router_config& cfg) {
    router_keep_settings(cfg);
    request_counts_start();
}

void http_event_handler(net::connection& c, int ev, void* ev_data, int is_https) {
    exchange* x = exchange_of(c);
    if (!x) {
        if (ev == net::EV_ACCEPT) {
            std::unique_ptr<exchange> made = exchange_new(c, is_https != 0);
            // The host's own requests (its scripts' results) have a part of
            // the body budget that no client on the network can take.
            if (route_access::peer_is_host(c)) c.mark_host_peer();
            if (made)
                c.user_data = made.release();  // the connection's until its EV_CLOSE (on_close)
            else
                http::send_empty_close(c, http::status_500_failed);
        } else if (ev != net::EV_POLL && ev != net::EV_CLOSE) {
            c.close_now();
        }
        return;
    }
    x->is_https = is_https != 0;
    if (ev != net::EV_CLOSE && access_phase_event(*x, c, ev, ev_data)) return;
    switch (ev) {
    case net::EV_HTTP_HEAD:
        on_request_head(*x, c, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_REQUEST:
        on_request(*x, c, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_BODY:
    case net::EV_HTTP_END:
    case net::EV_TUNNEL_DATA:
        if (const route* r = route_at(x->route); r && r->on_head && r->on_body) r->on_body(*x, c, ev, ev_data);
        break;
    case net::EV_DRAIN:
        if (const route* r = route_at(x->route); r && r->on_drain) r->on_drain(*x, c);
        break;
    case net::EV_POLL:
        if (const route* r = route_at(x->route); r && r->on_tick) r->on_tick(*x, c);
        break;
    case net::EV_CLOSE:
        on_close(c);
        break;
    default:
        break;
    }
}

void plain_event_handler(net::connection& c, int ev, void* ev_data) { http_event_handler(c, ev, ev_data, 0); }
void tls_event_handler(net::connection& c, int ev, void* ev_data) { http_event_handler(c, ev, ev_data, 1); }
