#include "webkvd/proxy/hop_headers.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "webkvd/http/text.hpp"

namespace {

constexpr std::string_view connection_name = "Connection";
constexpr std::string_view upgrade_name = "Upgrade";
constexpr char list_separator = ',';

// Hop-by-hop whatever Connection says.  Connection itself is replaced by the
// proxy's own, and Transfer-Encoding by the proxy's framing rules.
constexpr std::array<std::string_view, 5> always_hop = {"Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                                                          "Upgrade"};

// Headers that a Connection list cannot take away: the body's framing, which
// the proxy writes from its own reading of the message, and Host, which
// every forwarded HTTP/1.1 request carries.
constexpr std::array<std::string_view, 3> never_hop = {"Content-Length", "Transfer-Encoding", "Host"};

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool iless(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

bool in(std::span<const std::string_view> names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return net::iequals(n, name); });
}

}  // namespace

hop_headers::hop_headers(const net::http_message& m, bool upgrading) : upgrading_(upgrading) {
    for (const net::http_header& h : m.headers) {
        if (!net::iequals(h.name, connection_name)) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            std::size_t comma = rest.find(list_separator);
            std::string_view token = http::trim(rest.substr(0, comma));
            if (!token.empty()) listed_.push_back(token);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    std::sort(listed_.begin(), listed_.end(), iless);
}

bool hop_headers::stays_on_hop(std::string_view name) const {
    if (in(never_hop, name)) return false;
    if (upgrading_ && net::iequals(name, upgrade_name)) return false;
    if (in(always_hop, name)) return true;
    return std::binary_search(listed_.begin(), listed_.end(), name, iless);
}
