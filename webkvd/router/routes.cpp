// The route table and the handlers that connect each route to its module.
#include "webkvd/router/routes.hpp"

#include <array>
#include <string>
#include <utility>

#include "webkvd/api/api.hpp"
#include "webkvd/api/store_loop.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/files/gunzip.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/proxy/proxy.hpp"
#include "webkvd/router/access_phase.hpp"
#include "webkvd/router/serve.hpp"
#include "webkvd/router/settings.hpp"
#include "webkvd/router/web_root_file.hpp"
#include "webkvd/status/serve.hpp"
#include "webkvd/upload/upload.hpp"

namespace {

constexpr std::string_view prefix_api = "/_api/";
constexpr std::string_view prefix_events = "/_events/";
constexpr std::string_view prefix_root = "/_root/";
constexpr std::string_view prefix_temp = "/_temp/";
constexpr std::string_view prefix_resp = "/_resp/";
constexpr std::string_view prefix_result = "/_result/";
// File routes cut their prefix but its final slash: the path stays absolute.
constexpr std::size_t keep_slash = 1;

// Served here: the connection closes after the reply.  A CGI program
// answers later; its runner closes the connection itself, and so does the
// access check that a program waits for, and a file unpacked as the client
// reads it.
void finish_local(route_request& rq) {
    if (!cgi_owns_reply(rq.x.context) && !files::unpacking_reply(rq.x.context) && !access_phase_waiting(rq.x))
        rq.c.close_after_send();
    rq.x.conn = nullptr;
}

void upload_head(route_request& rq) { upload_event(rq.x.context, rq.c, net::EV_HTTP_HEAD, &rq.m); }
void upload_whole(route_request& rq) { upload_event(rq.x.context, rq.c, net::EV_HTTP_REQUEST, &rq.m); }
void upload_body(exchange& x, net::connection& c, int ev, void* ev_data) {
    upload_event(x.context, c, ev, ev_data);
}
void proxy_body(exchange& x, net::connection&, int ev, void* ev_data) { proxy_client_event(x, ev, ev_data); }
void proxy_drain(exchange& x, net::connection&) { proxy_client_event(x, net::EV_DRAIN, nullptr); }

void api_whole(route_request& rq) {
    int code = api_request(rq.x, rq.m, rq.path);
    if (code != api_done) api_reply_code(rq.x, rq.c, code);
}

// A listing waits for its client to read; the drained queue lets it go on.
void api_drain(exchange& x, net::connection&) { api_connection_drained(x.context); }

// A program answering a slow client reads on once the client has caught up;
// so does a file unpacked for it.
void program_drain(exchange& x, net::connection&) {
    cgi_drained(x.context);
    files::unpacked_reply_drained(x.context);
}

void events_whole(route_request& rq) { events_request(rq.x, rq.c, rq.m, rq.path); }
// A stream writes on as its reader catches up, and beats while quiet.
void events_drain(exchange& x, net::connection&) { events_drained(x); }
void events_beat(exchange& x, net::connection&) { events_tick(x); }

void web_root_whole(route_request& rq) {
    serve_path(rq.x.context, rq.c, rq.m, rq.path, router_settings().www, rq.x.is_https);
    finish_local(rq);
}

void web_file_whole(route_request& rq) {
    // The file as the match opened it, or (empty) found in the open-file
    // cache by that look-up.
    if (files::open_file f; take_matched_file(rq.path, f)) {
        serve_open_path(rq.x.context, rq.c, rq.m, rq.path, router_settings().www, rq.x.is_https, f);
    } else {
        serve_path(rq.x.context, rq.c, rq.m, rq.path, router_settings().www, rq.x.is_https);
    }
    finish_local(rq);
}

void upload_dir_whole(route_request& rq) {
    serve_path(rq.x.context, rq.c, rq.m, rq.path, router_settings().upload, rq.x.is_https);
    finish_local(rq);
}

void resp_whole(route_request& rq) { resp_request(rq.x, rq.m, rq.path); }
void status_whole(route_request& rq) {
    status::serve(rq.c, rq.m);
    finish_local(rq);
}
void result_whole(route_request& rq) { result_request(rq.x, rq.path, rq.m.query); }
void proxy_head(route_request& rq) { proxy_request(rq.x, rq.m); }

// Posts a script's result: only the host's own programs, and never on behalf
// of a page (an <img> GET would do), whatever the method.
constexpr route_policy host_results{every_method, true, false};
// Reads only; programs found under the web root get program_policy.
constexpr route_policy reads_only{};
// The same, behind the device's login when the access check is on.
constexpr route_policy protected_writes{writing_methods, false, true};
constexpr route_policy protected_reads{0, false, true};
// The backend decides for itself about its pages; only its WebSocket
// tunnels are refused to pages of other sites.
constexpr route_policy backend_pages{0, false, false, true};
// The server's own state: for the host only, unless the access check
// protects it (then for whoever the check allows).
constexpr route_policy host_unless_checked{0, true, true, false};

// Columns: name, prefix, cut, match, sticky, then the handlers on_head,
// on_request, on_body, on_drain, on_tick, on_close, then the policy.
const std::array<route, 10> table{{
    {"upload", upload_prefix, 0, match_rule::prefix_any_case, true, upload_head, upload_whole, upload_body, nullptr,
     nullptr, nullptr, protected_writes},
    {"api", prefix_api, prefix_api.size(), match_rule::prefix, false, nullptr, api_whole, nullptr, api_drain, nullptr,
     nullptr, protected_writes},
    // The change feed only reads: GET and HEAD, other methods get 405.
    {"events", prefix_events, prefix_events.size(), match_rule::prefix, false, nullptr, events_whole, nullptr,
     events_drain, events_beat, nullptr, protected_reads},
    {"root", prefix_root, prefix_root.size() - keep_slash, match_rule::prefix, false, nullptr, web_root_whole,
     nullptr, program_drain, nullptr, nullptr, reads_only},
    {"temp", prefix_temp, prefix_temp.size() - keep_slash, match_rule::prefix, false, nullptr, upload_dir_whole,
     nullptr, nullptr, nullptr, nullptr, protected_reads},
    {"resp", prefix_resp, prefix_resp.size(), match_rule::prefix, false, nullptr, resp_whole, nullptr, nullptr,
     nullptr, nullptr, host_results},
    {"result", prefix_result, prefix_result.size(), match_rule::prefix, false, nullptr, result_whole, nullptr,
     nullptr, nullptr, nullptr, protected_reads},
    {"status", status::route_path, 0, match_rule::exact_switched, false, nullptr, status_whole, nullptr, nullptr,
     nullptr, nullptr, host_unless_checked},
    {"web_file", {}, 0, match_rule::web_root_file, false, nullptr, web_file_whole, nullptr, program_drain, nullptr,
     nullptr, reads_only},
    // The backend decides for itself; the host-name check applies, and the
    // cross-site check to WebSocket requests.
    {"proxy", {}, 0, match_rule::any, false, proxy_head, nullptr, proxy_body, proxy_drain, nullptr, nullptr,
     backend_pages},
}};

}  // namespace

std::span<const route> route_table() { return table; }

bool route_matches(const route& r, std::string_view path) {
    switch (r.match) {
    case match_rule::prefix: return http::begins_with(path, r.prefix);
    case match_rule::prefix_any_case: return net::istarts_with(path, r.prefix);
    case match_rule::web_root_file: return is_web_root_file(path.data(), static_cast<int>(path.size())) != 0;
    case match_rule::exact_switched: return router_settings().status_on && path == r.prefix;
    case match_rule::any: return true;
    }
    return false;
}

namespace {

// Routes matched by their prefix (any case, too) or by the whole path.
bool matches_by_prefix(const route& r) {
    return r.match == match_rule::prefix || r.match == match_rule::prefix_any_case ||
           r.match == match_rule::exact_switched;
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// What every prefix of those routes begins with, up to its first letter (so
// that a byte-for-byte comparison is right for the any-case ones too): a
// path that does not begin with it matches none of them, and the table is
// looked through for the others only.
std::string_view shared_lead() {
    std::string_view lead;
    bool first = true;
    for (const route& r : table) {
        if (!matches_by_prefix(r)) continue;
        if (first) {
            lead = r.prefix;
            first = false;
        }
        std::size_t n = 0;
        while (n < lead.size() && n < r.prefix.size() && lead[n] == r.prefix[n] && !is_ascii_letter(lead[n])) ++n;
        lead = lead.substr(0, n);
    }
    return lead;
}

const std::string_view lead_of_prefixes = shared_lead();

}  // namespace

int route_find(std::string_view path) {
    const bool may_have_prefix = path.starts_with(lead_of_prefixes);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].sticky || (!may_have_prefix && matches_by_prefix(table[i]))) continue;
        if (route_matches(table[i], path)) return static_cast<int>(i);
    }
    return static_cast<int>(table.size()) - 1;
}
