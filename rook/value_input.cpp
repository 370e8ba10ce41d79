/*
 * Fills the string from standard input, one chunk at a time, until input ends, a read fails or the
 * byte limit would be passed.
 */
#include "rook/value_input.hpp"

#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t read_chunk = 65536;

}  // namespace

rook_input rook_read_stdin(long limit, std::string* value) {
    value->clear();
    char chunk[read_chunk];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return rook_input::failed;
        if (got == 0) return rook_input::read;
        // The check comes before appending, so a chunk that crosses the limit is dropped whole,
        // not cut.
        if (static_cast<long>(value->size()) + got > limit) return rook_input::too_large;
        value->append(chunk, static_cast<std::size_t>(got));
    }
}
