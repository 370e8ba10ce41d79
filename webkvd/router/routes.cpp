// The route table and the handlers that connect each route to its module.
#include "webkvd/router/routes.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>

#include "webkvd/api/api.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/proxy/proxy.hpp"
#include "webkvd/router/router.hpp"
#include "webkvd/upload/upload.hpp"

namespace {

constexpr std::string_view prefix_api = "/_api/";
constexpr std::string_view prefix_root = "/_root/";
constexpr std::string_view prefix_temp = "/_temp/";
constexpr std::string_view prefix_resp = "/_resp/";
constexpr std::string_view prefix_result = "/_result/";
// File routes cut their prefix but its final slash: the path stays absolute.
constexpr std::size_t keep_slash = 1;
constexpr const char* api_result_chunk = "{ \"result\": %d }";
constexpr std::size_t max_web_root_path = 255;

// Served here: the connection closes after the reply.  A CGI program
// answers later; its runner closes the connection itself.
void finish_local(route_request& rq) {
    if (!cgi_owns_reply(rq.c)) rq.c.close_after_send();
    rq.cs.client.conn = nullptr;
}

void upload_head(route_request& rq) { upload_event(rq.cs, rq.c, net::EV_HTTP_HEAD, &rq.m); }
void upload_whole(route_request& rq) { upload_event(rq.cs, rq.c, net::EV_HTTP_REQUEST, &rq.m); }

void api_whole(route_request& rq) {
    int code = api_request(rq.cs, rq.m, rq.path);
    if (code == api_done) return;
    rq.c.printf_chunk(api_result_chunk, code);
    rq.c.send_last_chunk();
    finish_local(rq);
}

void web_root_whole(route_request& rq) {
    serve_path(rq.c, rq.m, rq.path, router_settings().www, rq.cs.is_https != 0);
    finish_local(rq);
}

// The file the web_file match opened, kept for the handler of the same
// request so that a served file is looked up once.  One slot: when another
// request is routed first (while a body arrives), it is replaced, and the
// handler looks the file up again.
struct matched_file {
    std::string uri;
    files::open_file file;
};

matched_file& last_match() {
    static matched_file slot;
    return slot;
}

void web_file_whole(route_request& rq) {
    matched_file& slot = last_match();
    if (slot.file.fd() >= 0 && slot.uri == rq.path) {
        files::open_file f = std::move(slot.file);
        serve_open_path(rq.c, rq.m, rq.path, router_settings().www, rq.cs.is_https != 0, f);
    } else {
        serve_path(rq.c, rq.m, rq.path, router_settings().www, rq.cs.is_https != 0);
    }
    finish_local(rq);
}

void upload_dir_whole(route_request& rq) {
    serve_path(rq.c, rq.m, rq.path, router_settings().upload, rq.cs.is_https != 0);
    finish_local(rq);
}

void resp_whole(route_request& rq) { resp_request(rq.cs, rq.m, rq.path); }
void result_whole(route_request& rq) { result_request(rq.cs, rq.path); }
void proxy_head(route_request& rq) { proxy_request(rq.cs, rq.m); }

const std::array<route, 8> table{{
    {"upload", upload_prefix, 0, match_rule::prefix_any_case, true, upload_head, upload_whole, upload_event, {}},
    {"api", prefix_api, prefix_api.size(), match_rule::prefix, false, nullptr, api_whole, nullptr, {}},
    {"root", prefix_root, prefix_root.size() - keep_slash, match_rule::prefix, false, nullptr, web_root_whole,
     nullptr, {}},
    {"temp", prefix_temp, prefix_temp.size() - keep_slash, match_rule::prefix, false, nullptr, upload_dir_whole,
     nullptr, {}},
    {"resp", prefix_resp, prefix_resp.size(), match_rule::prefix, false, nullptr, resp_whole, nullptr, {}},
    {"result", prefix_result, prefix_result.size(), match_rule::prefix, false, nullptr, result_whole, nullptr, {}},
    {"web_file", {}, 0, match_rule::web_root_file, false, nullptr, web_file_whole, nullptr, {}},
    {"proxy", {}, 0, match_rule::any, false, proxy_head, nullptr, proxy_event, {}},
}};

}  // namespace

std::span<const route> route_table() { return table; }

bool route_matches(const route& r, std::string_view path) {
    switch (r.match) {
    case match_rule::prefix: return http::begins_with(path, r.prefix);
    case match_rule::prefix_any_case: return net::istarts_with(path, r.prefix);
    case match_rule::web_root_file: return is_web_root_file(path.data(), static_cast<int>(path.size())) != 0;
    case match_rule::any: return true;
    }
    return false;
}

int route_find(std::string_view path) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!table[i].sticky && route_matches(table[i], path)) return static_cast<int>(i);
    return static_cast<int>(table.size()) - 1;
}

int is_web_root_file(const char* uri, int len) {
    const std::string& root = router_settings().www.document_root;
    // The root without one final "/": the URI brings its own.
    int www_root_len = static_cast<int>(root.size());
    if (!root.empty() && root.back() == '/') --www_root_len;
    if (len <= 0) return 0;
    if (static_cast<std::size_t>(www_root_len) + static_cast<std::size_t>(len) > max_web_root_path) return 0;
    if (!std::memchr(uri, '.', static_cast<std::size_t>(len))) return 0;
    char path[max_web_root_path + 1];
    std::memcpy(path, root.data(), static_cast<std::size_t>(www_root_len));
    std::memcpy(path + www_root_len, uri, static_cast<std::size_t>(len));
    path[www_root_len + len] = '\0';
    // The file is opened here for its handler; a stat decides only what the
    // opening cannot.
    matched_file& slot = last_match();
    switch (files::look_up_file(std::string_view(uri, static_cast<std::size_t>(len)), router_settings().www,
                                slot.file)) {
    case files::lookup::regular_file: slot.uri.assign(uri, static_cast<std::size_t>(len)); return 1;
    case files::lookup::no_file: return 0;
    case files::lookup::unsure: break;
    }
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
