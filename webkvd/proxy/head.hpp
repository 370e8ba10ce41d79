// The text of a relayed message head: the rewritten start line, the headers
// in the order received with the proxy's rules, and the proxy's own
// Connection header.
#pragma once

#include <string>
#include <string_view>

#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/net/connection.hpp"

inline constexpr const char* connection_keep_alive = "keep-alive";
inline constexpr const char* connection_close = "close";
// A WebSocket request forwarded as such, and the 101 that accepts it.
inline constexpr const char* connection_upgrade = "upgrade";

// Who sent a request, for the X-Forwarded-* headers the backend gets.
struct request_origin {
    std::string_view client_address;  // the browser's address, e.g. "192.0.2.7"
    bool is_https = false;
};

// Appends the head of request m as the backend gets it: the route's
// path_prefix replaced by its path_replacement (query kept), every header
// but the hop-by-hop ones (hop_headers.hpp) and the client's own
// X-Forwarded-Proto, Forwarded and X-Real-IP, one Content-Length with the length the body is read
// by, then X-Forwarded-For (the client's list, if any, with origin's
// address appended), X-Forwarded-Proto and "Connection: <connection>".  A
// chunked body stays chunked, so "Transfer-Encoding: chunked" passes.
// upgrading: the request's Upgrade header passes too (a WebSocket request).
void append_request_head(std::string& out, const net::http_message& m, const backend_route& r,
                         const request_origin& origin, const char* connection, bool upgrading = false);

// Appends the head of reply m as the browser gets it, with the same
// hop-by-hop and Content-Length rules.  A chunked reply is relayed without
// its chunked coding, so that coding leaves Transfer-Encoding.
// upgrading: the reply's Upgrade header passes too (the 101 of a tunnel).
void append_reply_head(std::string& out, const net::http_message& m, const backend_route& r,
                       bool is_https, const char* connection, bool upgrading = false);

// For a browser on HTTPS: a Location naming the backend over plain HTTP
// ("http://" host, optionally ":" the route's port, then the rest) becomes
// just the rest, the path.  Returns false when the value names anything
// else, and when the rest would read as a URL of another host ("//host",
// "/\\host").
bool rewrite_location(std::string_view value, const backend_route& r, std::string_view& path);
