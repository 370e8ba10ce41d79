/*
 * Decides whether a parsed request may be written to a backend. It counts Host and
 * Transfer-Encoding fields and checks every Content-Length value against the parsed length, then
 * weighs these against the protocol version and the parsed chunked flag.
 */
#include "webkvd/proxy/request_check.hpp"

#include <charconv>
#include <cstdint>

#include "webkvd/http/text.hpp"

namespace {

constexpr std::string_view host_name = "Host";
constexpr std::string_view content_length_name = "Content-Length";
constexpr std::string_view transfer_encoding_name = "Transfer-Encoding";
constexpr std::string_view chunked_coding = "chunked";
constexpr std::string_view http_1_1 = "HTTP/1.1";
constexpr char list_separator = ',';

// Every element of a Content-Length value (one number, or a list of them)
// equals length.
bool length_agrees(std::string_view value, std::int64_t length) {
    // Walks the value one element at a time. With length 5, "5, 5" passes both tokens, "5,,5"
    // stops at the empty token, and "5, 6" fails at the second.
    for (;;) {
        std::size_t comma = value.find(list_separator);
        std::string_view token = http::trim(value.substr(0, comma));
        std::int64_t n = -1;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        if (token.empty() || ec != std::errc{} || end != token.data() + token.size() || n != length) return false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

request_verdict check_request(const net::http_message& m) {
    int hosts = 0;
    int codings = 0;
    bool lengths = false;
    for (const net::http_header& h : m.headers) {
        if (net::iequals(h.name, host_name)) {
            ++hosts;
        } else if (net::iequals(h.name, transfer_encoding_name)) {
            // A second Transfer-Encoding field is refused at once, and so is a value that is not
            // exactly "chunked", such as "gzip, chunked".
            if (++codings > 1 || !net::iequals(h.value, chunked_coding)) return request_verdict::bad_request;
        } else if (net::iequals(h.name, content_length_name)) {
            lengths = true;
            // Returns at the first field that disagrees, so header order decides which verdict a
            // request with several faults gets.
            if (!length_agrees(h.value, m.content_length)) return request_verdict::framing_failed;
        }
    }
    bool is_1_1 = net::iequals(m.proto, http_1_1);
    if (hosts > 1 || (hosts == 0 && is_1_1)) return request_verdict::bad_request;
    if (codings > 0 && (!is_1_1 || !m.chunked)) return request_verdict::bad_request;
    if (lengths && codings > 0) return request_verdict::framing_failed;
    return request_verdict::forward;
}
