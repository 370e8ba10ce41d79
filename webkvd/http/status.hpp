// The status lines of every reply the server writes, the short error
// replies built from them, and the one writer of reply heads, which records
// each head's status as it queues it.  Each status text exists here once.
#pragma once

#include <string>
#include <string_view>

#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"

namespace http {

struct status {
    int code = 0;           // the code its line carries
    std::string_view line;  // status line with its CRLF; empty: relayed, the line comes with the head
    std::string_view body;  // text body of the file server's error reply; empty for the others
};

inline constexpr status status_200{200, "HTTP/1.1 200 OK\r\n", ""};
inline constexpr status status_206{206, "HTTP/1.1 206 Partial Content\r\n", ""};
inline constexpr status status_301{301, "HTTP/1.1 301 Moved Permanently\r\n", ""};
inline constexpr status status_304{304, "HTTP/1.1 304 Not Modified\r\n", ""};
inline constexpr status status_400{400, "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n"};
inline constexpr status status_403{403, "HTTP/1.1 403 Forbidden\r\n", "Forbidden\n"};
inline constexpr status status_404{404, "HTTP/1.1 404 Not Found\r\n", "Not Found\n"};
inline constexpr status status_405{405, "HTTP/1.1 405 Method Not Allowed\r\n", "Method Not Allowed\n"};
inline constexpr status status_413{413, "HTTP/1.1 413 Payload Too Large\r\n", ""};
inline constexpr status status_416{416, "HTTP/1.1 416 Range Not Satisfiable\r\n", "Range Not Satisfiable\n"};
// A request for a host name this server does not answer to.
inline constexpr status status_421{421, "HTTP/1.1 421 Misdirected Request\r\n", ""};
inline constexpr status status_431{431, "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""};
inline constexpr status status_500{500, "HTTP/1.1 500 Internal Server Error\r\n", "Internal Server Error\n"};
// The proxy's and the router's failure: no body, the connection closes.
inline constexpr status status_500_failed{500, "HTTP/1.1 500 Failed\r\n", ""};
// The upload endpoint's failures to keep what it received.
inline constexpr status status_500_open_failed{500, "HTTP/1.1 500 Failed to open a file\r\n", ""};
inline constexpr status status_500_write_failed{500, "HTTP/1.1 500 Failed to write to a file\r\n", ""};
inline constexpr status status_503{503, "HTTP/1.1 503 Service Unavailable\r\n", "Service Unavailable\n"};

// A head that carries someone else's status line as it came (a backend's
// reply, a CGI program's): recorded with that code, its bytes unchanged.
constexpr status relayed(int code) { return status{code, {}, {}}; }

// The one writer of reply heads.  bytes: a head that begins with s.line (a
// relayed head: with its own line), built from the same s by reply_head(),
// empty_close_reply() or a module's head builder, and whatever follows the
// head in the same piece.  The connection records s.code as the exchange's
// status as it queues the head, and shapes the head for the client.
void send_head(net::connection& c, const status& s, std::string&& bytes);
void send_head(net::connection& c, const status& s, std::string_view bytes);

// "<status line>Content-Length: 0\r\nConnection: close\r\n\r\n".
std::string empty_close_reply(const status& s);
// That reply, written.
void send_empty_close(net::connection& c, const status& s);

// The replies the connection layer sends on its own, from this table; handed
// to net::loop::set_own_replies() at set-up.
net::loop::own_replies own_replies();

}  // namespace http

// The empty close reply of s once per exchange, then close after sending.
// Nothing when x.conn is none.
void send_error_reply(exchange_part& x, const http::status& s);
