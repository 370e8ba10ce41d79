// Parsing is strict: what a browser writes is accepted, and anything else
// fails, which the callers treat as "not the same origin" or "not an allowed
// name".  A strict parser can only refuse too much, never let a foreign page
// pass as the device's own.
#include "webkvd/router/origin.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "webkvd/net/connection.hpp"

namespace route_access {

namespace {

constexpr std::string_view scheme_separator = "://";
constexpr std::string_view scheme_http = "http";
constexpr std::string_view scheme_https = "https";
constexpr std::size_t max_port_digits = 5;
constexpr unsigned max_port = 65535;
constexpr unsigned decimal_base = 10;
// Longest host a Host field or an Origin may name (a DNS name's limit).
constexpr std::size_t max_host_chars = 253;

char lower(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

// Letters, digits and "-._~": what a DNS name or an IPv4 literal is made of.
bool is_name_char(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

bool parse_port(std::string_view digits, unsigned& port) {
    if (digits.empty() || digits.size() > max_port_digits) return false;
    unsigned v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return false;
        v = v * decimal_base + static_cast<unsigned>(ch - '0');
    }
    if (v > max_port) return false;
    port = v;
    return true;
}

// "[v6]" into its canonical bracketed spelling.  Zone ids are not accepted.
bool canonical_ipv6(std::string_view literal, std::string& out) {
    if (literal.size() < 2 || literal.front() != '[' || literal.back() != ']') return false;
    std::string inner(literal.substr(1, literal.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, &a, text.data(), text.size()) == nullptr) return false;
    // Built in one piece: GCC 12 warns falsely about overlap for the
    // assignment of a short literal followed by appends.
    out = std::string("[") + text.data() + "]";
    return true;
}

// "host[:port]" of an authority; port stays as given when there is none.
bool parse_authority(std::string_view a, std::string& host, unsigned& port) {
    std::string_view host_part = a;
    std::string_view port_part;
    bool has_port = false;
    if (!a.empty() && a.front() == '[') {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        host_part = a.substr(0, close + 1);
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_part = rest.substr(1);
            has_port = true;
        }
        if (!canonical_ipv6(host_part, host)) return false;
    } else {
        const std::size_t colon = a.find(':');
        if (colon != std::string_view::npos) {
            host_part = a.substr(0, colon);
            port_part = a.substr(colon + 1);
            has_port = true;
        }
        if (host_part.empty() || host_part.size() > max_host_chars) return false;
        host.clear();
        for (char ch : host_part) {
            if (!is_name_char(ch)) return false;
            host.push_back(lower(ch));
        }
    }
    return !has_port || parse_port(port_part, port);
}

}  // namespace

bool parse_origin(std::string_view text, origin& out) {
    const std::size_t sep = text.find(scheme_separator);
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = text.substr(0, sep);
    if (net::iequals(scheme, scheme_http)) {
        out.scheme = scheme_http;
        out.port = http_default_port;
    } else if (net::iequals(scheme, scheme_https)) {
        out.scheme = scheme_https;
        out.port = https_default_port;
    } else {
        return false;
    }
    return parse_authority(text.substr(sep + scheme_separator.size()), out.host, out.port);
}

bool parse_host(std::string_view text, unsigned default_port, std::string& host, unsigned& port) {
    port = default_port;
    return parse_authority(text, host, port);
}

bool is_ip_literal(std::string_view host) {
    if (!host.empty() && host.front() == '[') return true;  // parse_host accepted it as IPv6
    std::string text(host);
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace route_access
