// The notice lines for what the connection layer refuses or drops on its own
// (malformed requests, failed TLS handshakes, the connection and time
// limits), one per event, for operators chasing a client that "cannot
// connect".
#pragma once

#include <string>
#include <string_view>

#include "webkvd/net/connection.hpp"

// Threshold of these lines: shown at -l 1 and below.
inline constexpr int drop_notice_level = 1;

// "client <address>: <what>" with " (<detail>)" when the layer gave one.
inline constexpr const char* drop_format = "client %s: %s\n";
inline constexpr const char* drop_detail_format = "client %s: %s (%.*s)\n";

// The text of each kind of drop.
const char* drop_text(net::loop::drop what);

// Writes the notice line; handed to net::loop::set_drop_log at set-up.
void log_drop(net::loop::drop what, const std::string& peer, std::string_view detail);

// Hands log_drop down to the connection layer when the level shows its
// lines, and nothing otherwise, so that a quiet server spends nothing on them.
void drop_log_configure(int level);
