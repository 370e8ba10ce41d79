// Whether a connection comes from the host itself: the programs of the
// device (its scripts) are trusted, peers on the network are not.
#pragma once

#include <string_view>

#include "webkvd/net/connection.hpp"

namespace route_access {

// True when the peer's address is the connection's own local address, or
// 127.0.0.1 or ::1; IPv4 addresses match in their IPv4-mapped IPv6 form too.
bool peer_is_host(const net::connection& c);

// The same for two address texts (what peer_address() and local_address()
// give); false when the peer's address is none.
bool peer_is_host(std::string_view peer, std::string_view local);

}  // namespace route_access
