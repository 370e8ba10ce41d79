/*
 * Answers the status route with one whole reply: the method is checked first (405), then the query
 * is parsed into render options (400 on refusal), and only then is the page rendered and sent with
 * a JSON or Prometheus content type. reply builds every header block the same way: the content
 * type, the fields common to all replies, any extra field, then Content-Length. The same path
 * serves GET and HEAD, which differ only in whether the body is sent.
 */
#include "webkvd/status/serve.hpp"

#include <string>

#include "webkvd/http/reply_head.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/status/sections.hpp"

namespace status {

namespace {

constexpr std::string_view format_key = "format";
constexpr std::string_view detail_key = "detail";
constexpr std::string_view format_json = "json";
constexpr std::string_view format_prometheus = "prometheus";
constexpr std::string_view detail_on = "1";
constexpr std::string_view detail_off = "0";
constexpr std::string_view get_method = "GET";
constexpr std::string_view head_method = "HEAD";
constexpr std::string_view json_type = "Content-Type: application/json\r\n";
constexpr std::string_view prometheus_type = "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
constexpr std::string_view text_type = "Content-Type: text/plain; charset=utf-8\r\n";
// Counters of this moment: never kept by a cache, never read as another type.
constexpr std::string_view common_fields =
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
constexpr std::string_view allow_field = "Allow: GET, HEAD\r\n";
constexpr std::string_view length_field = "Content-Length: ";
constexpr std::string_view crlf = "\r\n";

// Content-Length is the body's size even for HEAD, so a HEAD reply announces the length a GET
// would receive, and the body is dropped only at the send.
void reply(net::connection& c, const http::status& s, std::string_view type, std::string_view extra,
           std::string&& body, bool head_only) {
    std::string fields(type);
    fields += common_fields;
    fields += extra;
    fields += length_field;
    fields += std::to_string(body.size());
    fields += crlf;
    http::send_reply_head(c, s, fields);
    if (!head_only && !body.empty()) c.send(std::move(body));
}

// Sets seen once for a parameter; false when it was seen already.
bool first_time(bool& seen) {
    // A repeat is refused even when it carries the same value as the first, so "detail=1&detail=1"
    // is a 400.
    if (seen) return false;
    seen = true;
    return true;
}

}  // namespace

bool parse_query(std::string_view query, render_options& out) {
    // Starts from the defaults, so an empty query, or one holding only other parameters, yields
    // JSON without detail.
    out = render_options{};
    bool format_seen = false, detail_seen = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without a further '&' the last pair takes the rest and the loop ends; a trailing '&'
        // leaves an empty pair whose empty key matches nothing and is ignored.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // A key with no '=' gets an empty value, which neither parameter accepts: a bare "detail"
        // or "format" is a 400.
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == format_key) {
            if (!first_time(format_seen)) return false;
            if (value == format_prometheus)
                out.as = form::prometheus;
            else if (value != format_json)
                return false;
        } else if (key == detail_key) {
            if (!first_time(detail_seen)) return false;
            if (value == detail_on)
                out.detail = true;
            else if (value != detail_off)
                return false;
        }
    }
    return true;
}

void serve(net::connection& c, const net::http_message& m) {
    // HEAD is answered by the GET path, so it renders the page too and gets the true length.
    const bool head_only = m.method == head_method;
    if (m.method != get_method && !head_only) {
        // Only this reply adds the Allow field, naming the two methods the route takes.
        reply(c, http::status_405, text_type, allow_field, std::string(http::status_405.body), head_only);
        return;
    }
    render_options opts;
    if (!parse_query(m.query, opts)) {
        reply(c, http::status_400, text_type, {}, std::string(http::status_400.body), head_only);
        return;
    }
    reply(c, http::status_200, opts.as == form::prometheus ? prometheus_type : json_type, {}, render(opts), head_only);
}

}  // namespace status
