// Which requests and replies switch a proxied connection to a WebSocket
// tunnel.  Only WebSocket is tunnelled: any other upgrade (h2c, TLS) is
// forwarded as a plain request, without its upgrade headers, as the
// hop-by-hop rules have it.
#pragma once

#include <string_view>

#include "webkvd/net/connection.hpp"

// True when m names token in the comma lists of every field called name
// (any letter case, blanks around elements ignored).
bool lists_token(const net::http_message& m, std::string_view name, std::string_view token);

// An HTTP/1.1 request whose Connection lists "upgrade" and whose Upgrade
// lists "websocket".  (An HTTP/1.0 request's Upgrade means nothing.)  Such a
// request is checked like a state-changing one, whatever its method.
bool asks_websocket(const net::http_message& m);

// A request that asks for a WebSocket and carries no body: it is forwarded
// with its upgrade headers.  One with a body is forwarded without them, as
// the tunnel's first bytes would otherwise follow a body of unknown end.
bool tunnel_request(const net::http_message& m);

// The backend's "101 Switching Protocols" to WebSocket: status 101 and an
// Upgrade that lists "websocket".
bool accepts_websocket(const net::http_message& reply);
