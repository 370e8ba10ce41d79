#include "webkvd/router/auth_gate.hpp"

#include <new>
#include <string>
#include <vector>

#include "webkvd/auth/check.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/router/router.hpp"
#include "webkvd/router/routes.hpp"

// The request of one client connection while it waits, and whether the
// request in progress has been allowed already (so that a program it names
// is not checked twice).
struct auth_wait {
    net::connection* conn = nullptr;
    auth::check* check = nullptr;
    bool allowed = false;
    bool complete = false;  // the whole request has arrived
    bool program = false;   // what waits is the program `script`
    int route = no_route;
    bool is_https = false;
    std::string arena;  // the texts of `held`
    net::http_message held;
    cgi::script script;
};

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

void drop_held(auth_wait& w) {
    w.arena.clear();
    w.arena.shrink_to_fit();
    w.held = net::http_message{};
    w.script = cgi::script{};
    w.program = false;
    w.complete = false;
}

// The client's request ends here, unanswered but for reply.
void answer_and_close(client_state& cs, net::connection& c, const http::status& s, std::string_view reply) {
    if (!(cs.client.flags & HEAD_SENT)) {
        http::send_head(c, s, reply);
        cs.client.flags |= HEAD_SENT;
    }
    c.close_after_send();
}

void fail_request(client_state& cs, net::connection& c) {
    answer_and_close(cs, c, http::status_500_failed, http::empty_close_reply(http::status_500_failed));
}

// No usable answer from the login: say so, as text a person can read.
void answer_unavailable(client_state& cs, net::connection& c, bool head_only) {
    std::string reply(http::status_503.line);
    reply.append(unavailable_head);
    reply.append(content_length_line).append(std::to_string(auth::unavailable_text.size())).append(head_end);
    if (!head_only) reply.append(auth::unavailable_text);
    answer_and_close(cs, c, http::status_503, reply);
}

const route* route_named(std::string_view name) {
    for (const route& r : route_table())
        if (r.name == name) return &r;
    return nullptr;
}

// Where the upload directory lies in the web root ("/uploads/"), or empty
// when it does not: its files are then reached through the web root too.
const std::string& upload_dir_in_web_root() {
    static std::string www_seen, upload_seen, in_root;
    const router_config& cfg = router_settings();
    if (cfg.www.document_root == www_seen && cfg.upload.document_root == upload_seen) return in_root;
    www_seen = cfg.www.document_root;
    upload_seen = cfg.upload.document_root;
    in_root.clear();
    std::string www = files::resolve_root(www_seen);
    std::string upload = files::resolve_root(upload_seen);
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

bool head_protected(int route_index, std::string_view raw) {
    auto t = route_table();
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
        const route* upload_route = route_named(upload_dir_route_name);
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

auth_wait* wait_of(client_state& cs, net::connection& c) {
    if (cs.auth == nullptr) cs.auth = new (std::nothrow) auth_wait{};
    if (cs.auth != nullptr) cs.auth->conn = &c;
    return cs.auth;
}

void on_answer(void* owner, auth::verdict v, int status, std::string_view reply) {
    auto& cs = *static_cast<client_state*>(owner);
    auth_wait& w = *cs.auth;
    w.check = nullptr;
    net::connection& c = *w.conn;
    if (c.closing()) {
        drop_held(w);
        return;
    }
    switch (v) {
    case auth::verdict::refused:
        // The answer to HEAD announces its body but does not carry it.
        if (w.held.method == head_method && reply.find(head_end) != std::string_view::npos)
            reply = reply.substr(0, reply.find(head_end) + head_end.size());
        answer_and_close(cs, c, http::relayed(status), reply);
        break;
    case auth::verdict::failed:
        fail_request(cs, c);
        break;
    case auth::verdict::unavailable:
        answer_unavailable(cs, c, w.held.method == head_method);
        break;
    case auth::verdict::allowed:
        w.allowed = true;
        if (!c.admit()) break;  // its body may be budgeted and asked for now; 503 when it does not fit
        c.hold(false);
        c.pause_reading(false);
        if (w.program)
            cgi::run(cs.context, c, w.held, w.script, w.is_https);
        else
            router_resume(cs, c, w.held, w.route, w.complete);
        break;
    }
    drop_held(w);
}

// Starts the check of w.held; false when it could not start (answered).
bool start_check(client_state& cs, net::connection& c, auth_wait& w) {
    c.pause_reading(true);
    c.hold(true);
    std::string address = c.peer_address();
    w.check = auth::start(w.held, request_origin{address, cs.is_https != 0}, on_answer, &cs);
    if (w.check != nullptr) return true;
    drop_held(w);
    fail_request(cs, c);
    return false;
}

}  // namespace

bool auth_gate_head(client_state& cs, net::connection& c, const net::http_message& m, int route_index) {
    if (!auth::enabled()) return false;
    if (cs.auth != nullptr) cs.auth->allowed = false;  // a new request
    if (!head_protected(route_index, m.uri)) return false;
    auth_wait* w = wait_of(cs, c);
    if (w == nullptr) {
        fail_request(cs, c);
        return true;
    }
    if (auth::allowed_by_cache(m)) {
        w->allowed = true;
        return false;
    }
    hold_copy(m, w->arena, w->held);
    w->route = route_index;
    w->complete = false;
    w->program = false;
    // A streamed route's body is not limited like a buffered one; it stays
    // unread until the answer anyway.
    if (route_table()[static_cast<std::size_t>(route_index)].on_head) c.stream_body();
    start_check(cs, c, *w);
    return true;
}

bool auth_gate_event(client_state& cs, net::connection& c, int ev, void* ev_data) {
    auth_wait* w = cs.auth;
    if (w == nullptr || w->check == nullptr) return false;
    switch (ev) {
    case net::EV_HTTP_REQUEST: {  // a request without a body, whole at its head
        const auto& m = *static_cast<net::http_message*>(ev_data);
        if (!m.body.empty()) {
            // Reading is paused at the head, so a body cannot have come.
            auth::cancel(w->check);
            w->check = nullptr;
            drop_held(*w);
            fail_request(cs, c);
            break;
        }
        w->complete = true;
        break;
    }
    case net::EV_HTTP_END:
        w->complete = true;
        break;
    case net::EV_HTTP_BODY:
        auth::cancel(w->check);
        w->check = nullptr;
        drop_held(*w);
        fail_request(cs, c);
        break;
    default:
        break;
    }
    return true;
}

bool auth_gate_program(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https) {
    if (!auth::enabled() || !auth::settings().programs) return false;
    auto* cs = static_cast<client_state*>(c.user_data);
    if (cs == nullptr) return false;
    if (cs->auth != nullptr && cs->auth->allowed) return false;
    if (auth::allowed_by_cache(m)) return false;
    auth_wait* w = wait_of(*cs, c);
    if (w == nullptr) {
        fail_request(*cs, c);
        return true;
    }
    hold_copy(m, w->arena, w->held);
    w->script = std::move(s);
    w->is_https = is_https;
    w->program = true;
    w->complete = true;
    start_check(*cs, c, *w);
    return true;
}

bool auth_gate_protects(int route_index, std::string_view raw) {
    return auth::enabled() && head_protected(route_index, raw);
}

bool auth_gate_waiting(const client_state& cs) { return cs.auth != nullptr && cs.auth->check != nullptr; }

void auth_gate_closed(client_state& cs) {
    if (cs.auth == nullptr) return;
    auth::cancel(cs.auth->check);
    delete cs.auth;
    cs.auth = nullptr;
}
