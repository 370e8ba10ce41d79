#include "webkvd/auth/check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "webkvd/auth/cache.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/head.hpp"
#include "webkvd/proxy/keep_alive.hpp"
#include "webkvd/proxy/lease.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/proxy.hpp"

namespace auth {

namespace {

const config defaults{};
// The record's part, set once by main; never a copy of it.
const config* bound = &defaults;

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view name_separator = ": ";
constexpr std::string_view request_start = "GET ";
constexpr std::string_view request_proto = " HTTP/1.1\r\n";
constexpr std::string_view reply_proto = "HTTP/1.1 ";
constexpr std::string_view host_header = "Host";
constexpr std::string_view cookie_header = "Cookie";
constexpr std::string_view authorization_header = "Authorization";
constexpr std::string_view connection_header = "Connection";
constexpr std::string_view www_authenticate_header = "WWW-Authenticate";
constexpr std::string_view content_type_header = "Content-Type";
constexpr std::string_view content_length_header = "Content-Length";
constexpr std::string_view forwarded_for_header = "X-Forwarded-For";
constexpr std::string_view forwarded_proto_header = "X-Forwarded-Proto";
constexpr std::string_view nosniff_header = "X-Content-Type-Options";
constexpr std::string_view nosniff_value = "nosniff";
constexpr std::string_view scheme_http = "http";
constexpr std::string_view scheme_https = "https";
constexpr std::string_view unknown_client = "unknown";
// Causes named by the notice of a check without a usable answer.
constexpr const char* cause_no_address = "the backend address cannot be used";
constexpr const char* cause_closed = "the connection closed before a complete answer (or the answer could not be read)";
constexpr const char* cause_stray_bytes = "bytes followed the answer";
constexpr const char* cause_timeout_format = "no answer within %u s";
constexpr std::size_t cause_chars = 64;
constexpr std::string_view refusal_connection = "close";
// Several Cookie headers count as one list for the cache.
constexpr std::string_view cookie_joint = "; ";
constexpr unsigned ms_per_s = 1000;
constexpr unsigned max_timer_s = std::numeric_limits<unsigned>::max() / ms_per_s;

// How long a check waits for its answer: the connection layer's head time-out.
unsigned check_timeout_s() { return std::min(net::loop::settings().head_timeout_s, max_timer_s); }
constexpr int status_class = 100;
constexpr int status_ok_class = 2;
constexpr int status_unauthorized = 401;
constexpr int status_forbidden = 403;

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(name_separator).append(value).append(line_end);
}

// The cache key of m: every Cookie header of m, joined, the Authorization
// value, the method and the path with its query.  A path that is not
// already in its normal form is not remembered at all: the backend judged
// its spelling, and another spelling of the same path must be asked about
// anew.
std::string request_key(const net::http_message& m) {
    std::string normal;
    if (files::normalize_path(m.uri, normal) != files::path_status::ok || normal != m.uri) return {};
    std::string cookies;
    for (const net::http_header& h : m.headers) {
        if (!net::iequals(h.name, cookie_header)) continue;
        if (!cookies.empty()) cookies.append(cookie_joint);
        cookies.append(h.value);
    }
    const net::http_header* a = m.header(authorization_header);
    std::string path = normal;
    if (m.has_query) path.append("?").append(m.query);
    return cache_key({cookies, a ? a->value : std::string_view{}, m.method, path});
}

}  // namespace

void configure(const config& cfg) { bound = &cfg; }
const config& settings() { return *bound; }
bool enabled() { return !bound->url.empty(); }

// One check in progress.  It owns its backend link until the answer has
// been read; then the link goes back to the pool (or is closed).
struct check {
    done_fn done = nullptr;
    void* owner = nullptr;
    backend_link* link = nullptr;
    std::string backend;        // the address asked, for the notice
    int timer_id = 0;
    std::string key;            // cache key of the request's credentials
    int status = 0;             // of the answer; 0 before its head
    bool keep_alive = false;    // the answer lets the link be parked
    std::string refusal_head;   // status line and passed headers of a refusal
    std::string refusal_body;
};

namespace {

enum class link_fate : unsigned char { park, close };

// The check's own pool: a route that is not in the proxy's table, so that
// its parked links are never handed to a client's exchange, nor a client's
// link to a check.
backend_route& check_pool() {
    static backend_route pool = [] {
        backend_route r;
        r.use = pool_use::access_check;
        return r;
    }();
    return pool;
}

void release_link(check& k, link_fate fate) {
    backend_link* link = k.link;
    k.link = nullptr;
    release(link, fate == link_fate::park);
}

void end_check(check* k, verdict v, link_fate fate) {
    release_link(*k, fate);
    if (k->timer_id != 0) net::loop::cancel_timer(k->timer_id);
    std::string reply;
    if (v == verdict::refused) {
        reply = std::move(k->refusal_head);
        // The body is the backend's; a browser must not read it as anything
        // else than its Content-Type says.
        append_header(reply, nosniff_header, nosniff_value);
        append_header(reply, content_length_header, std::to_string(k->refusal_body.size()));
        append_header(reply, connection_header, refusal_connection);
        reply.append(line_end).append(k->refusal_body);
    }
    if (v == verdict::allowed) cache_remember(k->key, bound->cache_seconds, net::now());
    done_fn done = k->done;
    void* owner = k->owner;
    const int status = k->status;
    delete k;
    done(owner, v, status, reply);
}

// The check has no usable answer: the notice, then the end.
void end_unavailable(check* k, const char* cause) {
    notice(unavailable_notice_level, unavailable_format, bound->url.c_str(), k->backend.c_str(), cause);
    end_check(k, verdict::unavailable, link_fate::close);
}

verdict verdict_of(int status) {
    if (status / status_class == status_ok_class) return verdict::allowed;
    if (status == status_unauthorized || status == status_forbidden) return verdict::refused;
    return verdict::failed;
}

void answer_head(check& k, net::connection& c, const net::http_message& m) {
    c.stream_body();
    k.status = m.resp_code;
    k.keep_alive = note_reply_head(*k.link, m);
    if (verdict_of(k.status) != verdict::refused) return;
    k.refusal_head.assign(reply_proto).append(std::to_string(m.resp_code)).append(" ");
    k.refusal_head.append(m.resp_status_msg).append(line_end);
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, www_authenticate_header) || net::iequals(h.name, content_type_header))
            append_header(k.refusal_head, h.name, h.value);
}

// A piece of the answer's body; false when the answer is too long to pass on.
bool answer_body(check& k, std::string_view piece) {
    if (verdict_of(k.status) != verdict::refused) return true;  // read and dropped
    if (k.refusal_body.size() + piece.size() > max_refusal_body) return false;
    k.refusal_body.append(piece);
    return true;
}

// The answer is complete.  It counts only when nothing follows it: one
// answer per check request, on a link that carried nothing else.
void answer_end(check* k, net::connection& c) {
    if (c.has_unread_input()) return end_unavailable(k, cause_stray_bytes);
    end_check(k, verdict_of(k->status), k->keep_alive ? link_fate::park : link_fate::close);
}

void check_event_handler(net::connection& c, int ev, void* ev_data) {
    auto* k = static_cast<check*>(c.user_data);
    if (k == nullptr) {
        if (ev != net::EV_POLL && ev != net::EV_CLOSE) c.close_now();
        return;
    }
    switch (ev) {
    case net::EV_CONNECT:
        if (int err = *static_cast<int*>(ev_data); err != 0) end_unavailable(k, std::strerror(err));
        break;
    case net::EV_HTTP_HEAD:
        answer_head(*k, c, *static_cast<net::http_message*>(ev_data));
        break;
    case net::EV_HTTP_BODY:
        if (!answer_body(*k, *static_cast<std::string_view*>(ev_data)))
            end_check(k, verdict::failed, link_fate::close);
        break;
    case net::EV_HTTP_REPLY: {  // a whole answer at once
        const auto& m = *static_cast<net::http_message*>(ev_data);
        answer_head(*k, c, m);
        if (!answer_body(*k, m.body)) {
            end_check(k, verdict::failed, link_fate::close);
            break;
        }
        answer_end(k, c);
        break;
    }
    case net::EV_HTTP_END:
        answer_end(k, c);
        break;
    case net::EV_CLOSE: {  // the connection is gone with this event
        c.user_data = nullptr;
        k->link->conn = nullptr;
        // Not ended by the backend: the connection layer's own head time-out,
        // the same length as the check's, came first.
        if (c.ended_by_peer()) {
            end_unavailable(k, cause_closed);
            break;
        }
        char cause[cause_chars];
        std::snprintf(cause, sizeof cause, cause_timeout_format, check_timeout_s());
        end_unavailable(k, cause);
        break;
    }
    default:
        break;
    }
}

std::string request_text(const net::http_message& m, const request_origin& from, const backend_route& route) {
    std::string out;
    out.append(request_start).append(bound->url).append(request_proto);
    const net::http_header* host = m.header(host_header);
    append_header(out, host_header, host ? host->value : std::string_view(route.address));
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, cookie_header) || net::iequals(h.name, authorization_header))
            append_header(out, h.name, h.value);
    append_header(out, original_method_header, m.method);
    append_header(out, original_uri_header, m.target);
    // Only the address webkvd saw: what the client claims about itself is not
    // passed to a backend that decides on access.
    append_header(out, forwarded_for_header, from.client_address.empty() ? unknown_client : from.client_address);
    append_header(out, forwarded_proto_header, from.is_https ? scheme_https : scheme_http);
    append_header(out, connection_header,
                  proxy_settings().backend_keepalive ? connection_keep_alive : connection_close);
    out.append(line_end);
    return out;
}

backend_route* route_of_check() {
    net::http_message probe;
    std::string_view url = bound->url;
    probe.uri = url.substr(0, url.find('?'));
    return choose_route(probe);
}

}  // namespace

cache_counters& cache_counts() {
    static cache_counters counts;
    return counts;
}

bool allowed_by_cache(const net::http_message& m) {
    if (bound->cache_seconds == 0) return false;
    const bool hit = cache_allows(request_key(m), net::now());
    ++(hit ? cache_counts().hits : cache_counts().misses);
    return hit;
}

check* start(const net::http_message& m, const request_origin& from, done_fn done, void* owner) {
    backend_route* route = route_of_check();
    if (route == nullptr) return nullptr;
    auto* k = new (std::nothrow) check{};
    if (k == nullptr) return nullptr;
    k->done = done;
    k->owner = owner;
    k->backend = route->address;
    if (bound->cache_seconds > 0) k->key = request_key(m);
    ++route->use_count;
    backend_route& pool = check_pool();
    if (pool.address != route->address) {
        close_idle_links();
        pool.address = route->address;
    }
    backend_link* link = lease(pool, check_event_handler, k);
    if (link == nullptr) {
        delete k;
        return nullptr;
    }
    k->link = link;
    if (link->conn == nullptr) {
        // Ended from the loop, as done must never be called from start.
        k->timer_id = net::loop::timer(0, [k] {
            k->timer_id = 0;
            end_unavailable(k, cause_no_address);
        });
        return k;
    }
    link->conn->send(request_text(m, from, pool));
    unsigned timeout_s = check_timeout_s();
    k->timer_id = net::loop::timer(timeout_s * ms_per_s, [k, timeout_s] {
        k->timer_id = 0;
        char cause[cause_chars];
        std::snprintf(cause, sizeof cause, cause_timeout_format, timeout_s);
        end_unavailable(k, cause);
    });
    return k;
}

void cancel(check* k) {
    if (k == nullptr) return;
    release_link(*k, link_fate::close);
    if (k->timer_id != 0) net::loop::cancel_timer(k->timer_id);
    delete k;
}

void close_idle_links() {
    while (backend_link* link = take_idle_link(check_pool())) close_link(link);
}

}  // namespace auth
