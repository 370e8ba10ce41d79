// The headers of a relayed message that belong to one connection only and
// so are not passed on: the fixed hop-by-hop set and every header that a
// Connection header names.
#pragma once

#include <string_view>
#include <vector>

#include "webkvd/net/connection.hpp"

class hop_headers {
public:
    // Reads every Connection header of m (comma lists, any letter case).
    // upgrading: m opens a tunnel (a WebSocket request forwarded as such,
    // or the backend's 101), so its Upgrade header passes.
    explicit hop_headers(const net::http_message& m, bool upgrading = false);

    // True when the header called name stays on this hop.
    bool stays_on_hop(std::string_view name) const;

private:
    std::vector<std::string_view> listed_;  // named in Connection, sorted ignoring case
    bool upgrading_ = false;
};
