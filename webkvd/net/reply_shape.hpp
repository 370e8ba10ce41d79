// What the connection layer changes in the replies that the modules above
// write, so that every writer (local routes, programs, the proxy) gets it:
//   - on TLS connections, the Strict-Transport-Security header when the
//     operator asks for it;
//   - for an HTTP/1.0 client, which knows no chunked coding, a chunked reply
//     goes out framed by the close instead: without Transfer-Encoding, with
//     "Connection: close", its chunks unwrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net::detail {

inline constexpr std::string_view head_end = "\r\n\r\n";

struct reply_request {
    std::int64_t hsts_max_age = -1;  // negative: no header
    bool http_1_0 = false;           // the request came as HTTP/1.0
    bool head_method = false;        // the request was HEAD: no body follows the head
};

struct shaped_head {
    bool changed = false;
    bool unchunk = false;  // the body that follows is chunked and goes out unwrapped
    std::string head;      // the head to send, when changed
};

// head: a whole reply head, status line to the blank line.  An interim (1xx)
// head is never changed.
shaped_head shape_reply_head(std::string_view head, const reply_request& rq);

// Unwraps a chunked body given in pieces of any size; trailers are dropped.
class chunk_unwrapper {
public:
    // Appends the data of in to out; true once the last chunk and its
    // trailers have ended (what follows is ignored).
    bool feed(std::string_view in, std::string& out);

private:
    enum class state : std::uint8_t { size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done };
    state state_ = state::size;
    std::uint64_t left_ = 0;
    bool line_empty_ = true;  // trailer: nothing yet on this line
};

}  // namespace net::detail
