#include "webkvd/router/router.hpp"

#include "webkvd/api/store_loop.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/cgi/ssi.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/proxy/proxy.hpp"
#include "webkvd/router/access_phase.hpp"
#include "webkvd/router/host_only.hpp"
#include "webkvd/router/request_counts.hpp"
#include "webkvd/router/routes.hpp"

namespace {

router_config settings;

const route* route_at(int i) {
    auto t = route_table();
    return i >= 0 && static_cast<std::size_t>(i) < t.size() ? &t[static_cast<std::size_t>(i)] : nullptr;
}

// A sticky route the connection is on, or whose match the path meets.
int sticky_route_for(const client_state& cs, std::string_view path) {
    if (cs.sticky_route != no_route) return cs.sticky_route;
    auto t = route_table();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].sticky && route_matches(t[i], path)) return static_cast<int>(i);
    return no_route;
}

route_request request_for(client_state& cs, net::connection& c, net::http_message& m, const route& r) {
    std::string_view path = m.uri.size() >= r.cut ? m.uri.substr(r.cut) : std::string_view{};
    return route_request{cs, c, m, path};
}

void on_request_head(client_state& cs, net::connection& c, net::http_message& m) {
    access_log_begin(cs.exchange, c, m.method, m.target);
    const int sticky = sticky_route_for(cs, m.uri);
    if (sticky == no_route) {
        pending_sweep();
        // A new exchange: an error head may be written for it again.
        cs.client.flags &= ~HEAD_SENT;
    }
    const int chosen = sticky != no_route ? sticky : route_find(m.uri);
    const route& r = *route_at(chosen);
    // The reply, a refusal included, counts under the route asked for.
    cs.route = chosen;
    const access_verdict verdict = access_phase_head(cs, c, m, chosen);
    // Refused, the request reaches no handler: its body is never read and
    // the connection closes after the refusal.
    if (verdict == access_verdict::refused) {
        cs.route = no_route;
        return;
    }
    if (sticky != no_route) cs.sticky_route = sticky;
    if (verdict == access_verdict::held) return;
    if (!r.on_head) return;
    route_request rq = request_for(cs, c, m, r);
    r.on_head(rq);
}

// A whole request of a route that waits for it.
void on_request(client_state& cs, net::connection& c, net::http_message& m) {
    const route* r = route_at(cs.route);
    if (!r || !r->on_request) return;
    route_request rq = request_for(cs, c, m, *r);
    r->on_request(rq);
}

// The close step of a client connection: the route it stuck to, its backend
// connection, the calls it waits for and a program answering it let go.
void on_close(client_state* cs, net::connection& c) {
    access_log_end(cs->exchange, c);
    if (const route* r = route_at(cs->sticky_route); r && r->on_close) r->on_close(*cs, c);
    cs->context.reset();  // the serving module's close step
    if (cs->client.conn == &c) {
        cs->client.conn = nullptr;
        proxy_client_closed(*cs);
    }
    // Every call this connection waits for, whatever its id.
    pending_detach_conn(&c);
    access_phase_closed(*cs);
    c.user_data = nullptr;
    client_state_release(cs);
}

}  // namespace

void router_resume(client_state& cs, net::connection& c, net::http_message& m, int route_index, bool complete) {
    const route* r = route_at(route_index);
    if (r == nullptr) return;
    route_request rq = request_for(cs, c, m, *r);
    if (r->on_head) {
        r->on_head(rq);
        if (complete && r->on_body && !c.closing()) r->on_body(cs, c, net::EV_HTTP_END, &m);
    } else if (complete && r->on_request) {
        r->on_request(rq);
    }
    // Otherwise the body arrives now, and the route gets it as usual.
}

void router_configure(const router_config& cfg) {
    settings = cfg;
    access_configure(cfg.access);
    request_counts_start();
}
const router_config& router_settings() { return settings; }

void http_event_handler(net::connection& c, int ev, void* ev_data, int is_https) {
    auto* cs = static_cast<client_state*>(c.user_data);
    if (!cs) {
        if (ev == net::EV_ACCEPT) {
            cs = client_state_new(c, is_https);
            // The host's own requests (its scripts' results) have a part of
            // the body budget that no client on the network can take.
            if (route_access::peer_is_host(c)) c.mark_host_peer();
            if (cs)
                c.user_data = cs;
            else
                http::send_empty_close(c, http::status_500_failed);
        } else if (ev != net::EV_POLL && ev != net::EV_CLOSE) {
            c.close_now();
        }
        return;
    }
    cs->is_https = is_https;
    if (ev != net::EV_CLOSE && access_phase_event(*cs, c, ev, ev_data)) return;
    switch (ev) {
    case net::EV_HTTP_HEAD:
        on_request_head(*cs, c, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_REQUEST:
        on_request(*cs, c, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_BODY:
    case net::EV_HTTP_END:
    case net::EV_TUNNEL_DATA:
        if (const route* r = route_at(cs->route); r && r->on_head && r->on_body) r->on_body(*cs, c, ev, ev_data);
        break;
    case net::EV_DRAIN:
        if (const route* r = route_at(cs->route); r && r->on_drain) r->on_drain(*cs, c);
        break;
    case net::EV_POLL:
        if (const route* r = route_at(cs->route); r && r->on_tick) r->on_tick(*cs, c);
        break;
    case net::EV_CLOSE:
        on_close(cs, c);
        break;
    default:
        break;
    }
}

void plain_event_handler(net::connection& c, int ev, void* ev_data) { http_event_handler(c, ev, ev_data, 0); }
void tls_event_handler(net::connection& c, int ev, void* ev_data) { http_event_handler(c, ev, ev_data, 1); }

namespace {

// Runs what the file server left to a runner: a program or an include page.
void finish_serving(context_slot& slot, net::connection& c, const net::http_message& m, files::found& f,
                    bool is_https) {
    switch (f.kind) {
    case files::found_kind::answered:
        break;
    case files::found_kind::program: {
        cgi::script s{f.file.real_path(), std::move(f.script_name), std::move(f.path_info), std::move(f.real_root)};
        if (access_phase_program(c, m, s, is_https)) break;
        cgi::run(slot, c, m, s, is_https);
        break;
    }
    case files::found_kind::include_page:
        cgi::serve_include_page(c, m, f.file, f.real_root);
        break;
    case files::found_kind::streaming:
        slot = std::move(f.stream);  // the reply goes on as the client reads
        break;
    }
}

}  // namespace

void serve_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                const files::serve_opts& opts, bool is_https) {
    files::found f = files::serve_file(c, m, path, opts);
    finish_serving(slot, c, m, f, is_https);
}

void serve_open_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                     const files::serve_opts& opts, bool is_https, files::open_file& file) {
    files::found f = files::serve_open_file(c, m, path, opts, file);
    finish_serving(slot, c, m, f, is_https);
}
