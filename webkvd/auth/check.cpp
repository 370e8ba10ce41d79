#include "webkvd/auth/check.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "webkvd/auth/cache.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/head.hpp"
#include "webkvd/proxy/keep_alive.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/proxy/proxy.hpp"

namespace auth {

namespace {

config settings_;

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
constexpr std::string_view refusal_connection = "close";
// Several Cookie headers count as one list for the cache.
constexpr std::string_view cookie_joint = "; ";
constexpr unsigned ms_per_s = 1000;
constexpr unsigned max_timer_s = std::numeric_limits<unsigned>::max() / ms_per_s;
constexpr int status_class = 100;
constexpr int status_ok_class = 2;
constexpr int status_unauthorized = 401;
constexpr int status_forbidden = 403;

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(name_separator).append(value).append(line_end);
}

// Every Cookie header of m, joined, and the Authorization value.
std::string credentials_key(const net::http_message& m) {
    std::string cookies;
    for (const net::http_header& h : m.headers) {
        if (!net::iequals(h.name, cookie_header)) continue;
        if (!cookies.empty()) cookies.append(cookie_joint);
        cookies.append(h.value);
    }
    const net::http_header* a = m.header(authorization_header);
    return cache_key(cookies, a ? a->value : std::string_view{});
}

}  // namespace

void configure(const config& cfg) { settings_ = cfg; }
const config& settings() { return settings_; }
bool enabled() { return !settings_.url.empty(); }

// One check in progress.  It owns its backend link until the answer has
// been read; then the link goes back to the pool (or is closed).
struct check {
    done_fn done = nullptr;
    void* owner = nullptr;
    backend_link* link = nullptr;
    int timer_id = 0;
    std::string key;            // cache key of the request's credentials
    int status = 0;             // of the answer; 0 before its head
    bool keep_alive = false;    // the answer lets the link be parked
    std::string refusal_head;   // status line and passed headers of a refusal
    std::string refusal_body;
};

namespace {

enum class link_fate : unsigned char { park, close, gone };

void release_link(check& k, link_fate fate) {
    backend_link* link = k.link;
    k.link = nullptr;
    if (link == nullptr) return;
    if (fate == link_fate::gone || link->conn == nullptr) {
        if (link->conn != nullptr) link->conn->user_data = nullptr;
        delete link;
        return;
    }
    bind_to_pool(link);
    if (fate == link_fate::park && !link->conn->closing())
        park_link(link);
    else
        close_link(link);
}

void end_check(check* k, verdict v, link_fate fate) {
    release_link(*k, fate);
    if (k->timer_id != 0) net::loop::cancel_timer(k->timer_id);
    std::string reply;
    if (v == verdict::refused) {
        reply = std::move(k->refusal_head);
        append_header(reply, content_length_header, std::to_string(k->refusal_body.size()));
        append_header(reply, connection_header, refusal_connection);
        reply.append(line_end).append(k->refusal_body);
    }
    if (v == verdict::allowed) cache_remember(k->key, settings_.cache_seconds, cache_clock::now());
    done_fn done = k->done;
    void* owner = k->owner;
    delete k;
    done(owner, v, reply);
}

verdict verdict_of(int status) {
    if (status / status_class == status_ok_class) return verdict::allowed;
    if (status == status_unauthorized || status == status_forbidden) return verdict::refused;
    return verdict::failed;
}

void answer_head(check& k, net::connection& c, const net::http_message& m) {
    c.stream_body();
    k.status = m.resp_code;
    k.keep_alive = proxy_settings().backend_keepalive && message_keeps_alive(m);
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

void check_event_handler(net::connection& c, int ev, void* ev_data) {
    auto* k = static_cast<check*>(c.user_data);
    if (k == nullptr) {
        if (ev != net::EV_POLL && ev != net::EV_CLOSE) c.close_now();
        return;
    }
    switch (ev) {
    case net::EV_CONNECT:
        if (*static_cast<int*>(ev_data) != 0) end_check(k, verdict::failed, link_fate::close);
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
        end_check(k, verdict_of(k->status), k->keep_alive ? link_fate::park : link_fate::close);
        break;
    }
    case net::EV_HTTP_END:
        end_check(k, verdict_of(k->status), k->keep_alive ? link_fate::park : link_fate::close);
        break;
    case net::EV_CLOSE:
        end_check(k, verdict::failed, link_fate::gone);
        break;
    default:
        break;
    }
}

std::string request_text(const net::http_message& m, const backend_route& route) {
    std::string out;
    out.append(request_start).append(settings_.url).append(request_proto);
    const net::http_header* host = m.header(host_header);
    append_header(out, host_header, host ? host->value : std::string_view(route.address));
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, cookie_header) || net::iequals(h.name, authorization_header))
            append_header(out, h.name, h.value);
    append_header(out, original_method_header, m.method);
    append_header(out, original_uri_header, m.target);
    append_header(out, connection_header,
                  proxy_settings().backend_keepalive ? connection_keep_alive : connection_close);
    out.append(line_end);
    return out;
}

backend_route* route_of_check() {
    net::http_message probe;
    std::string_view url = settings_.url;
    probe.uri = url.substr(0, url.find('?'));
    return choose_route(probe);
}

}  // namespace

bool allowed_by_cache(const net::http_message& m) {
    if (settings_.cache_seconds == 0) return false;
    return cache_allows(credentials_key(m), cache_clock::now());
}

check* start(const net::http_message& m, done_fn done, void* owner) {
    backend_route* route = route_of_check();
    if (route == nullptr) return nullptr;
    auto* k = new (std::nothrow) check{};
    if (k == nullptr) return nullptr;
    k->done = done;
    k->owner = owner;
    if (settings_.cache_seconds > 0) k->key = credentials_key(m);
    ++route->use_count;
    backend_link* link = take_idle_link(*route);
    if (link == nullptr) {
        link = new (std::nothrow) backend_link{};
        if (link != nullptr) link->conn = net::loop::connect(route->address, check_event_handler, k);
        if (link == nullptr || link->conn == nullptr) {
            delete link;
            delete k;
            return nullptr;
        }
    }
    link->route = route;
    link->conn->handler = check_event_handler;
    link->conn->user_data = k;
    k->link = link;
    link->conn->send(request_text(m, *route));
    k->timer_id = net::loop::timer(std::min(net::loop::settings().head_timeout_s, max_timer_s) * ms_per_s, [k] {
        k->timer_id = 0;
        end_check(k, verdict::failed, link_fate::close);
    });
    return k;
}

void cancel(check* k) {
    if (k == nullptr) return;
    release_link(*k, link_fate::close);
    if (k->timer_id != 0) net::loop::cancel_timer(k->timer_id);
    delete k;
}

}  // namespace auth
