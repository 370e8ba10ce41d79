// set KEY -: the value read from standard input, as given (a final line
// feed included), up to what one store request can carry.
#pragma once

#include <string>

enum class rook_input { read, too_large, failed };

// Reads standard input to its end into *value, taking at most limit bytes:
// too_large as soon as there is more (the rest is not read), failed on a
// read error (errno set).
rook_input rook_read_stdin(long limit, std::string* value);
