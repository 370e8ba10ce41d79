#include "webkvd/router/auth_gate.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "webkvd/auth/check.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/router/settings.hpp"
#include "webkvd/router/web_root_file.hpp"

namespace {

// A request of one client connection while it waits for the check: the
// exchange's context until the answer comes (or the connection closes,
// which gives the check up).
struct auth_wait final : exchange_context {
    auth_wait(exchange& x_, net::connection& c) : x(x_), conn(&c) {}
    ~auth_wait() override { auth::cancel(check); }

    exchange& x;
    net::connection* conn;
    auth::check* check = nullptr;
    bool complete = false;  // the whole request has arrived
    bool program = false;   // what waits is the program `script`
    int route = no_route;
    bool is_https = false;
    route_dispatch::resume_fn resume = nullptr;  // where an allowed request goes on
    std::string arena;  // the texts of `held`
    net::http_message held;
    cgi::script script;
};

}  // namespace

namespace {

// Methods are case-sensitive: only this one asks for a head without its body.
constexpr std::string_view head_method = "HEAD";
constexpr std::string_view head_end = "\r\n\r\n";
// The route that serves the web root under another name, and the one that
// serves the upload directory; their names in the route table.
constexpr std::string_view root_route_name = "root";
constexpr std::string_view web_file_route_name = "web_file";
constexpr std::string_view upload_dir_route_name = "temp";
constexpr std::string_view root_alias = "/_root";
constexpr std::string_view upload_dir_route_path = "/_temp";
constexpr std::string_view unavailable_head =
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
constexpr std::string_view content_length_line = "Content-Length: ";

// Copies every text of src into arena and points dst at the copies.
void hold_copy(const net::http_message& src, std::string& arena, net::http_message& dst) {
    std::size_t total = src.method.size() + src.target.size() + src.uri.size() + src.query.size() +
                        src.proto.size() + src.body.size();
    for (const auto& h : src.headers) total += h.name.size() + h.value.size();
    arena.clear();
    arena.reserve(total);  // no reallocation below: the views stay valid
    auto keep = [&arena](std::string_view s) {
        std::size_t at = arena.size();
        arena.append(s);
        return std::string_view(arena).substr(at, s.size());
    };
    dst = net::http_message{};
    dst.is_request = src.is_request;
    dst.method = keep(src.method);
    dst.target = keep(src.target);
    dst.uri = keep(src.uri);
    dst.query = keep(src.query);
    dst.has_query = src.has_query;
    dst.proto = keep(src.proto);
    dst.headers.reserve(src.headers.size());
    for (const auto& h : src.headers) dst.headers.push_back({keep(h.name), keep(h.value)});
    dst.body = keep(src.body);
    dst.content_length = src.content_length;
    dst.chunked = src.chunked;
}

// The client's request ends here, unanswered but for reply.
void answer_and_close(exchange& x, net::connection& c, const http::status& s, std::string_view reply) {
    if (!x.head_sent) {
        http::send_head(c, s, reply);
        x.head_sent = true;
    }
    c.close_after_send();
}

void fail_request(exchange& x, net::connection& c) {
    answer_and_close(x, c, http::status_500_failed, http::empty_close_reply(http::status_500_failed));
}

// No usable answer from the login: say so, as text a person can read.
void answer_unavailable(exchange& x, net::connection& c, bool head_only) {
    std::string reply(http::status_503.line);
    reply.append(unavailable_head);
    reply.append(content_length_line).append(std::to_string(auth::unavailable_text.size())).append(head_end);
    if (!head_only) reply.append(auth::unavailable_text);
    answer_and_close(x, c, http::status_503, reply);
}

const route* route_named(std::span<const route> table, std::string_view name) {
    for (const route& r : table)
        if (r.name == name) return &r;
    return nullptr;
}

// Where the upload directory lies in the web root ("/uploads/"), or empty
// when it does not: its files are then reached through the web root too.
const std::string& upload_dir_in_web_root() {
    router_module& r = router_state();
    if (r.upload_in_web_root) return *r.upload_in_web_root;
    std::string& in_root = r.upload_in_web_root.emplace();
    std::string www = files::resolve_root(r.config.www.document_root);
    std::string upload = files::resolve_root(r.config.upload.document_root);
    if (!www.empty() && !upload.empty() && upload != www && files::is_within(www, upload))
        in_root = (www == "/" ? upload : upload.substr(www.size())) + "/";
    return in_root;
}

// Every name under which the file server may reach what raw names: raw
// itself, its normalized form (decoded as the file server decodes it, dot
// segments and repeated slashes resolved), that form without the "/_root"
// alias of the web root, and, when the upload directory lies in the web
// root, its files under the upload route's name.  `web`: the route serves
// the web root (then raw without "/_root" names a web-root path too).
std::vector<std::string> reached_paths(std::string_view raw, bool web) {
    std::vector<std::string> out{std::string(raw)};
    std::string normal;
    if (files::normalize_path(raw, normal) != files::path_status::ok) return out;
    out.push_back(normal);
    std::string in_root = normal;
    if (http::begins_with(normal, root_alias) && normal.size() > root_alias.size() &&
        normal[root_alias.size()] == '/') {
        in_root = normal.substr(root_alias.size());
        out.push_back(in_root);
        web = true;
    }
    const std::string& upload = upload_dir_in_web_root();
    if (web && !upload.empty() && (http::begins_with(in_root, upload) || in_root + "/" == upload)) {
        std::string_view rest = in_root.size() >= upload.size() ? std::string_view(in_root).substr(upload.size() - 1)
                                                                 : std::string_view("/");
        out.push_back(std::string(upload_dir_route_path).append(rest));
    }
    return out;
}

bool names_upload_route(std::string_view p) {
    return http::begins_with(p, upload_dir_route_path) && p.size() > upload_dir_route_path.size() &&
           p[upload_dir_route_path.size()] == '/';
}

// A path that goes to the backend only because the file server does not
// resolve its spelling ("/./x", "/a/../x") while its normal form names a
// web-root file: protected as that file would be.
bool names_web_root_file(std::string_view raw) {
    std::string normal;
    if (files::normalize_path(raw, normal) != files::path_status::ok || normal == raw) return false;
    return is_web_root_file(normal.data(), static_cast<int>(normal.size())) != 0;
}

bool head_protected(std::span<const route> t, int route_index, std::string_view raw) {
    if (route_index < 0 || static_cast<std::size_t>(route_index) >= t.size()) return false;
    const route& r = t[static_cast<std::size_t>(route_index)];
    // The last route hands the request to the backend, which checks its own
    // pages; but not another spelling of a web-root file.
    const bool to_backend = static_cast<std::size_t>(route_index) + 1 == t.size();
    if (to_backend && !names_web_root_file(raw)) return false;
    const bool web = to_backend || r.name == root_route_name || r.name == web_file_route_name;
    const auth::config& s = auth::settings();
    if (s.by_route_policy) {
        if (!to_backend && r.policy.is_protected) return true;
        if (!web) return false;
        // A file of the upload directory reached through the web root is
        // protected as the upload route protects it.
        const route* upload_route = route_named(t, upload_dir_route_name);
        if (upload_route == nullptr || !upload_route->policy.is_protected) return false;
        for (const std::string& p : reached_paths(raw, web))
            if (names_upload_route(p)) return true;
        return false;
    }
    for (const std::string& path : reached_paths(raw, web))
        for (const std::string& p : s.prefixes)
            if (net::istarts_with(path, p)) return true;
    return false;
}

// A new wait for the request of x, as the exchange's context (the
// serving module's context of an earlier request is let go: the
// connection is between exchanges).  Null without memory.
auth_wait* new_wait(exchange& x, net::connection& c) {
    std::unique_ptr<auth_wait> w(new (std::nothrow) auth_wait(x, c));
    auth_wait* raw = w.get();
    if (raw != nullptr) x.context = std::move(w);
    return raw;
}

void on_answer(void* owner, auth::verdict v, int status, std::string_view reply) {
    auth_wait& w = *static_cast<auth_wait*>(owner);
    w.check = nullptr;
    exchange& x = w.x;
    net::connection& c = *w.conn;
    // Out of the slot, alive until the request has gone on: the route it
    // goes to (or the program's runner) puts its own context there.
    context_slot wait = std::move(x.context);
    if (c.closing()) return;
    switch (v) {
    case auth::verdict::refused:
        // The answer to HEAD announces its body but does not carry it.
        if (w.held.method == head_method && reply.find(head_end) != std::string_view::npos)
            reply = reply.substr(0, reply.find(head_end) + head_end.size());
        answer_and_close(x, c, http::relayed(status), reply);
        break;
    case auth::verdict::failed:
        fail_request(x, c);
        break;
    case auth::verdict::unavailable:
        answer_unavailable(x, c, w.held.method == head_method);
        break;
    case auth::verdict::allowed:
        x.check_passed = true;
        if (!c.admit()) break;  // its body may be budgeted and asked for now; 503 when it does not fit
        c.hold(false);
        c.pause_reading(false);
        if (w.program)
            cgi::run(x.context, c, w.held, w.script, w.is_https);
        else
            w.resume(x, c, w.held, w.route, w.complete);
        break;
    }
}

// Starts the check of w.held; false when it could not start (answered).
bool start_check(exchange& x, net::connection& c, auth_wait& w) {
    c.pause_reading(true);
    c.hold(true);
    std::string address = c.peer_address();
    w.check = auth::start(w.held, request_origin{address, x.is_https}, on_answer, &w);
    if (w.check != nullptr) return true;
    x.context.reset();  // the wait
    fail_request(x, c);
    return false;
}

}  // namespace

bool auth_gate_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                    int route_index) {
    if (!auth::enabled()) return false;
    x.check_passed = false;  // a new request
    if (!head_protected(d.table, route_index, m.uri)) return false;
    if (auth::allowed_by_cache(m)) {
        x.check_passed = true;
        return false;
    }
    auth_wait* w = new_wait(x, c);
    if (w == nullptr) {
        fail_request(x, c);
        return true;
    }
    hold_copy(m, w->arena, w->held);
    w->route = route_index;
    w->resume = d.resume;
    // A streamed route's body is not limited like a buffered one; it stays
    // unread until the answer anyway.
    if (d.table[static_cast<std::size_t>(route_index)].on_head) c.stream_body();
    start_check(x, c, *w);
    return true;
}

bool auth_gate_event(exchange& x, net::connection& c, int ev, void* ev_data) {
    auth_wait* w = context_as<auth_wait>(x.context);
    if (w == nullptr || w->check == nullptr) return false;
    switch (ev) {
    case net::EV_HTTP_REQUEST: {  // a request without a body, whole at its head
        const auto& m = *static_cast<net::http_message*>(ev_data);
        if (!m.body.empty()) {
            // Reading is paused at the head, so a body cannot have come.
            x.context.reset();  // the wait, and its check
            fail_request(x, c);
            break;
        }
        w->complete = true;
        break;
    }
    case net::EV_HTTP_END:
        w->complete = true;
        break;
    case net::EV_HTTP_BODY:
        x.context.reset();
        fail_request(x, c);
        break;
    default:
        break;
    }
    return true;
}

bool auth_gate_program(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https) {
    if (!auth::enabled() || !auth::settings().programs) return false;
    exchange* x = exchange_of(c);
    if (x == nullptr) return false;
    if (x->check_passed) return false;
    if (auth::allowed_by_cache(m)) return false;
    auth_wait* w = new_wait(*x, c);
    if (w == nullptr) {
        fail_request(*x, c);
        return true;
    }
    hold_copy(m, w->arena, w->held);
    w->script = std::move(s);
    w->is_https = is_https;
    w->program = true;
    w->complete = true;
    start_check(*x, c, *w);
    return true;
}

bool auth_gate_protects(std::span<const route> table, int route_index, std::string_view raw) {
    return auth::enabled() && head_protected(table, route_index, raw);
}

bool auth_gate_waiting(const exchange& x) {
    const auth_wait* w = context_as<auth_wait>(x.context);
    return w != nullptr && w->check != nullptr;
}
