#include "webkvd/proxy/head.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/proxy/hop_headers.hpp"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view name_separator = ": ";
constexpr std::string_view connection_name = "Connection";
constexpr std::string_view location_name = "Location";
constexpr std::string_view transfer_encoding_name = "Transfer-Encoding";
constexpr std::string_view content_length_name = "Content-Length";
constexpr std::string_view chunked_coding = "chunked";
constexpr std::string_view plain_scheme = "http://";
constexpr std::string_view root_path = "/";
constexpr std::string_view forwarded_for_name = "X-Forwarded-For";
constexpr std::string_view forwarded_proto_name = "X-Forwarded-Proto";
// Client-supplied claims about who the client is, which a backend might
// believe: the proxy's own X-Forwarded-For says it instead.
constexpr std::string_view forwarded_name = "Forwarded";
constexpr std::string_view real_ip_name = "X-Real-IP";
constexpr std::string_view list_separator = ", ";
constexpr std::string_view scheme_http = "http";
constexpr std::string_view scheme_https = "https";
// X-Forwarded-For entry when the client's address cannot be read.
constexpr std::string_view unknown_client = "unknown";
// Characters a browser removes from anywhere in a URL before reading it.
constexpr std::string_view url_ignored_chars = "\t\r\n";
constexpr std::size_t status_code_chars = 12;  // any int
constexpr std::size_t length_chars = 21;       // any int64

// The codings of a Transfer-Encoding value without a final "chunked".
std::string_view without_final_chunked(std::string_view value) {
    std::string_view v = http::trim(value);
    if (v.size() < chunked_coding.size()) return v;
    std::string_view tail = v.substr(v.size() - chunked_coding.size());
    if (!net::iequals(tail, chunked_coding)) return v;
    v.remove_suffix(chunked_coding.size());
    v = http::trim(v);
    if (v.empty()) return v;
    if (v.back() != ',') return value;  // "xchunked": some other coding
    v.remove_suffix(1);
    return http::trim(v);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(name_separator).append(value).append(line_end);
}

void append_length(std::string& out, std::int64_t length) {
    char digits[length_chars];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    if (ec == std::errc{}) append_header(out, content_length_name, std::string_view(digits, end));
}

enum class direction { to_backend, to_browser };

// The headers of m in the order received, with the proxy's rules.  For a
// request, the client's X-Forwarded-For values are gathered into forwarded_for
// and its X-Forwarded-Proto is left out: the caller writes both afresh.
void append_headers(std::string& out, const net::http_message& m, const backend_route& r, bool is_https,
                    direction dir, std::string* forwarded_for, bool upgrading) {
    hop_headers hops(m, upgrading);
    bool length_written = false;
    for (const net::http_header& h : m.headers) {
        std::string_view path;
        if (net::iequals(h.name, connection_name)) {
            continue;  // replaced by the proxy's own
        } else if (net::iequals(h.name, content_length_name)) {
            // One header with the length the body is read by, however the
            // sender spelled it ("5, 5", or the header twice).
            if (!length_written && m.content_length >= 0) append_length(out, m.content_length);
            length_written = true;
        } else if (dir == direction::to_browser && m.chunked && net::iequals(h.name, transfer_encoding_name)) {
            std::string_view rest = without_final_chunked(h.value);
            if (!rest.empty()) append_header(out, h.name, rest);
        } else if (hops.stays_on_hop(h.name)) {
            continue;
        } else if (dir == direction::to_backend && net::iequals(h.name, forwarded_for_name)) {
            if (!forwarded_for->empty()) forwarded_for->append(list_separator);
            forwarded_for->append(h.value);
        } else if (dir == direction::to_backend &&
                   (net::iequals(h.name, forwarded_proto_name) || net::iequals(h.name, forwarded_name) ||
                    net::iequals(h.name, real_ip_name))) {
            continue;  // the proxy says which scheme the browser used, and from where
        } else if (is_https && net::iequals(h.name, location_name) && rewrite_location(h.value, r, path)) {
            append_header(out, location_name, path);
        } else {
            append_header(out, h.name, h.value);
        }
    }
}

void append_end(std::string& out, const char* connection) {
    append_header(out, connection_name, connection);
    out.append(line_end);
}

// A browser reads "//host/x", and "/\\host/x" too, as a URL of another
// host; it drops tabs and line breaks from a URL first, so "/<tab>/host"
// counts as well.
bool reads_as_other_host(std::string_view rest) {
    if (rest.empty() || rest.front() != '/') return false;
    std::size_t next = rest.find_first_not_of(url_ignored_chars, 1);
    return next != std::string_view::npos && (rest[next] == '/' || rest[next] == '\\');
}

bool is_path_or_nothing(std::string_view rest) {
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

void append_request_head(std::string& out, const net::http_message& m, const backend_route& r,
                         const request_origin& origin, const char* connection, bool upgrading) {
    out.append(m.method).append(" ").append(r.path_replacement);
    std::string_view rest_of_path = m.uri.substr(std::min(m.uri.size(), r.path_prefix.size()));
    out.append(rest_of_path);
    if (m.has_query) out.append("?").append(m.query);
    out.append(" ").append(m.proto).append(line_end);
    std::string forwarded_for;
    append_headers(out, m, r, origin.is_https, direction::to_backend, &forwarded_for, upgrading);
    if (!forwarded_for.empty()) forwarded_for.append(list_separator);
    forwarded_for.append(origin.client_address.empty() ? unknown_client : origin.client_address);
    append_header(out, forwarded_for_name, forwarded_for);
    append_header(out, forwarded_proto_name, origin.is_https ? scheme_https : scheme_http);
    append_end(out, connection);
}

void append_reply_head(std::string& out, const net::http_message& m, const backend_route& r,
                       bool is_https, const char* connection, bool upgrading) {
    char code[status_code_chars];
    auto [end, ec] = std::to_chars(code, code + sizeof code, m.resp_code);
    out.append(m.proto).append(" ").append(code, ec == std::errc{} ? static_cast<std::size_t>(end - code) : 0);
    out.append(" ").append(m.resp_status_msg).append(line_end);
    append_headers(out, m, r, is_https, direction::to_browser, nullptr, upgrading);
    append_end(out, connection);
}

bool rewrite_location(std::string_view value, const backend_route& r, std::string_view& path) {
    if (!net::istarts_with(value, plain_scheme)) return false;
    std::string_view rest = value.substr(plain_scheme.size());
    std::string_view host = route_host(r);
    if (host.empty() || !net::istarts_with(rest, host)) return false;
    rest.remove_prefix(host.size());
    if (!rest.empty() && rest.front() == ':') {
        // Only the route's own port names the backend; another port is
        // another server on that host.
        std::string_view port = route_port(r);
        rest.remove_prefix(1);
        if (port.empty() || rest.substr(0, port.size()) != port) return false;
        rest.remove_prefix(port.size());
    }
    if (!is_path_or_nothing(rest)) return false;  // a longer host name
    if (reads_as_other_host(rest)) return false;
    path = rest.empty() ? root_path : rest;
    return true;
}
