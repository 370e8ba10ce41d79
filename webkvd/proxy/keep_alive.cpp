/*
 * Reads a relayed message's head to decide whether its connection may stay open and how long a
 * backend keeps an idle link. Both functions only read the message's headers, and neither keeps
 * state between calls.
 */
#include "webkvd/proxy/keep_alive.hpp"

#include <limits>
#include <string_view>

#include "webkvd/http/text.hpp"

namespace {
constexpr std::string_view connection_name = "Connection";
constexpr std::string_view content_length_name = "Content-Length";
constexpr std::string_view keep_alive_value = "keep-alive";
constexpr std::string_view http_1_1 = "HTTP/1.1";
constexpr std::string_view keep_alive_name = "Keep-Alive";
constexpr std::string_view timeout_param = "timeout";
constexpr std::string_view element_separators = ",;";
constexpr char value_separator = '=';
constexpr char quote = '"';
constexpr std::int64_t decimal_base = 10;
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// The value of a timeout element: digits only, optionally in quotes.
std::optional<std::int64_t> seconds_of(std::string_view v) {
    if (v.size() >= 2 && v.front() == quote && v.back() == quote) v = v.substr(1, v.size() - 2);
    if (v.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::int64_t digit = ch - '0';
        // Saturates instead of overflowing. For example, with n = 922337203685477580 and digit 8,
        // the limit (largest - 8) / 10 is 922337203685477579, so n becomes largest. Digit 7 gives
        // a limit equal to n, so n * 10 + 7 equals largest exactly.
        n = n > (largest - digit) / decimal_base ? largest : n * decimal_base + digit;
    }
    return n;
}

}  // namespace

bool message_keeps_alive(const net::http_message& m) {
    const net::http_header* conn = m.header(connection_name);
    // The whole Connection value is compared, so a list such as "keep-alive, foo" does not count
    // as keep-alive. HTTP/1.0 without a Connection header gives false.
    bool wants = conn ? net::iequals(conn->value, keep_alive_value) : net::iequals(m.proto, http_1_1);
    return wants && m.header(content_length_name) != nullptr;
}

std::optional<std::int64_t> keep_alive_timeout(const net::http_message& m) {
    std::optional<std::int64_t> shortest;
    for (const net::http_header& h : m.headers) {
        if (!net::iequals(h.name, keep_alive_name)) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            std::size_t end = rest.find_first_of(element_separators);
            std::string_view element = rest.substr(0, end);
            // The rest is advanced before the element is examined, so every continue below still
            // makes progress.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            std::size_t eq = element.find(value_separator);
            if (eq == std::string_view::npos || !net::iequals(http::trim(element.substr(0, eq)), timeout_param))
                continue;
            std::optional<std::int64_t> n = seconds_of(http::trim(element.substr(eq + 1)));
            // The smallest usable value wins: "timeout=5, timeout=3" gives 3.
            if (n && (!shortest || *n < *shortest)) shortest = n;
        }
    }
    return shortest;
}
