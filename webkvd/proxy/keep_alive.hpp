// Whether a relayed message lets its side's connection stay open, and for
// how long a backend says it keeps an idle connection.
#pragma once

#include <cstdint>
#include <optional>

#include "webkvd/net/connection.hpp"

// True when the message asks for keep-alive ("Connection: keep-alive", or no
// Connection header on HTTP/1.1) and carries a Content-Length header, so that
// its end is known without a close.
bool message_keeps_alive(const net::http_message& m);

// The "timeout" parameter of the reply's Keep-Alive headers, in seconds: the
// smallest one given as a whole number (quoted or not; elements separated by
// ',' or ';', names in any letter case, blanks around '=' allowed).  An
// element that is not such a number is ignored, as is every other
// parameter; a number too large to hold counts as the largest one.  None
// when no usable timeout is given.
std::optional<std::int64_t> keep_alive_timeout(const net::http_message& m);
