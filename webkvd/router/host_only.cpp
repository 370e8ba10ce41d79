#include "webkvd/router/host_only.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace route_access {

namespace {

using address = std::array<unsigned char, sizeof(in6_addr)>;

// IPv4-mapped prefix ::ffff:0:0/96: an IPv4 address is kept in this form so
// that "127.0.0.1" and "::ffff:127.0.0.1" are one address.
constexpr std::size_t mapped_prefix_zeros = 10;
constexpr unsigned char mapped_marker = 0xff;
constexpr std::string_view ipv4_loopback = "127.0.0.1";
constexpr std::string_view ipv6_loopback = "::1";

std::optional<address> parse_address(std::string_view text) {
    // A zone id ("fe80::1%eth0") names an interface, not a different host.
    text = text.substr(0, text.find('%'));
    const std::string s(text);
    address a{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a[mapped_prefix_zeros] = mapped_marker;
        a[mapped_prefix_zeros + 1] = mapped_marker;
        std::memcpy(a.data() + mapped_prefix_zeros + 2, &v4, sizeof v4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(a.data(), &v6, sizeof v6);
        return a;
    }
    return std::nullopt;
}

// The peer's address is read once; the local one (local() gives it) only
// when the peer is neither loopback address.  The usual texts are
// recognised without parsing: a short request asks this once per connection.
template <class Local>
bool host_check(std::string_view peer, const Local& local) {
    if (peer == ipv4_loopback || peer == ipv6_loopback) return true;
    const std::optional<address> p = parse_address(peer);
    if (!p) return false;
    static const address v4 = *parse_address(ipv4_loopback);
    static const address v6 = *parse_address(ipv6_loopback);
    if (*p == v4 || *p == v6) return true;
    const std::optional<address> own = parse_address(local());
    return own && *own == *p;
}

}  // namespace

bool peer_is_host(std::string_view peer, std::string_view local) {
    return host_check(peer, [local] { return local; });
}

// The local address is asked of the kernel only when it is needed.
bool peer_is_host(const net::connection& c) {
    return host_check(c.peer_address(), [&c] { return c.local_address(); });
}

}  // namespace route_access
