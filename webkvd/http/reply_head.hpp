// Reply heads the server makes itself: the status line comes from the
// status table (status.hpp), the header lines from the caller, so that no
// module spells a status line of its own; they are written by the one head
// writer, http::send_head().
#pragma once

#include <string>
#include <string_view>

#include "webkvd/http/status.hpp"
#include "webkvd/net/connection.hpp"

namespace http {

// "<status line><header lines>\r\n"; each header line ends with its CRLF.
std::string reply_head(const status& s, std::string_view header_lines);

// Writes that head on c, in one piece (the connection shapes whole heads).
void send_reply_head(net::connection& c, const status& s, std::string_view header_lines);

}  // namespace http
