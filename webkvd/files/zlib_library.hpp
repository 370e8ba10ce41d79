// zlib is mapped into the process only when a precompressed file is first
// unpacked for a client without gzip: a server that never does so does not
// map or relocate it (about 84 KiB of its idle resident memory).  The
// unpacking code calls it through the entries below, which open it once.
#pragma once

#include <zlib.h>

namespace files::zlib {

// Each returns what zlib's function of the same name returns, or
// Z_VERSION_ERROR when the library could not be opened (noticed once):
// callers treat that as any other failure to unpack.
int inflate_init2(z_stream* z, int window_bits);
int inflate(z_stream* z, int flush);
int inflate_reset(z_stream* z);
// A stream whose init failed needs no end; one whose init succeeded has
// the library open.
int inflate_end(z_stream* z);

}  // namespace files::zlib
