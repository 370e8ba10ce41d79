// Reply heads and the short error replies of the file server.  Every reply
// carries Content-Length (except 304) and "Connection: close": the
// connection is closed once a locally served reply is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/http/status.hpp"
#include "webkvd/net/connection.hpp"

namespace files {

// The file server writes statuses from the one table of the HTTP layer.
using http::status;
using http::status_200;
using http::status_206;
using http::status_301;
using http::status_304;
using http::status_400;
using http::status_403;
using http::status_404;
using http::status_405;
using http::status_416;
using http::status_500;
using http::status_503;
using http::send_head;

inline constexpr std::string_view allow_static = "Allow: GET, HEAD\r\n";
inline constexpr std::string_view error_content_type = "text/plain; charset=utf-8";

// Every reply of the file server tells the browser to take its
// Content-Type as given, so that no file is guessed into a script or a page.
inline constexpr std::string_view no_sniffing = "X-Content-Type-Options: nosniff\r\n";

// Builds a head: status line, Content-Type (when given), Content-Length
// (when length >= 0), no_sniffing, the extra header lines (each ending in
// CRLF), "Connection: close" and the blank line.
std::string make_head(const status& s, std::string_view content_type, std::int64_t length,
                      std::string_view extra = {});

// Writes an error reply with its short text body (head only for HEAD).
void send_error(net::connection& c, const status& s, bool head_only, std::string_view extra = {});

bool is_head_request(const net::http_message& m);
bool is_get_or_head(const net::http_message& m);

}  // namespace files
