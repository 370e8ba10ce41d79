// A gzip file sent unpacked, for a client that takes no gzip: zlib unpacks
// it a piece at a time, as fast as the client reads (the connection's drain
// after its high mark), so the memory a reply holds stays bounded whatever
// the file unpacks to.  The length is unknown up front: the body goes out
// chunked, and the connection layer frames it by the close for HTTP/1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/files/path.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

namespace files {

// Replies being unpacked at one time (each holds zlib's window, an input
// buffer and up to a high mark of output); one more is refused with 503.
inline constexpr std::size_t max_unpacking_replies = 32;

// Notice (threshold corrupt_gzip_level, at most once a minute) when a gzip
// file turns out not to be one, or to be cut short; its path for the %s.
// Before any of its body was sent the client gets a 500; later the
// connection closes after the part that was unpacked.
inline constexpr const char* corrupt_gzip_format = "%s is not a whole gzip file: its unpacked reply failed\n";
inline constexpr int corrupt_gzip_level = 3;

enum class unpack_result : std::uint8_t {
    done,       // the whole reply is queued
    streaming,  // head and a first part are queued; out holds the rest's state
    corrupt,    // nothing sent: the file does not begin as gzip data (noticed)
    busy,       // nothing sent: max_unpacking_replies are under way
};

// Queues head (a whole reply head with chunked framing) and then the body
// unpacked from gz.  For streaming, the caller keeps out as the exchange's
// context and calls unpacked_reply_drained() when the connection drains; the
// connection is closed after the reply either way.
unpack_result send_unpacked(net::connection& c, open_file& gz, std::string head, context_slot& out);

// The whole of the gzip data gz unpacked into out, as send_unpacked would
// unpack it: false when it is not whole gzip data or unpacks to more than
// max_bytes (out is left empty then).
bool unpack_whole(std::string_view gz, std::size_t max_bytes, std::string& out);

// Appends data to out as the body of an unpacked reply, framed in chunks
// exactly as send_unpacked sends them, the last chunk included.
void append_chunked(std::string_view data, std::string& out);

// True while slot holds a reply still being unpacked.
bool unpacking_reply(const context_slot& slot);

// The client's output queue drained: the reply in slot (if any) goes on.
void unpacked_reply_drained(const context_slot& slot);

}  // namespace files
