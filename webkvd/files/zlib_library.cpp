/*
 * Loads the shared zlib library on the first inflate_init2 and forwards four inflate entry points
 * through pointers kept in one file-level record. A failed load is remembered and noticed once.
 * After that, init returns Z_VERSION_ERROR, and each other entry returns Z_STREAM_ERROR while its
 * pointer is null.
 */
#include "webkvd/files/zlib_library.hpp"

#include <dlfcn.h>

#include "webkvd/http/log.hpp"

namespace files::zlib {
namespace {

constexpr const char* zlib_library_name = "libz.so.1";
constexpr const char* open_failed_format = "cannot open %s (%s): precompressed files are not unpacked\n";
constexpr int open_failed_level = 1;

using init2_fn = int (*)(z_stream*, int, const char*, int);
using step_fn = int (*)(z_stream*, int);
using stream_fn = int (*)(z_stream*);

struct library {
    bool tried = false;
    init2_fn init2 = nullptr;
    step_fn step = nullptr;
    stream_fn reset = nullptr;
    stream_fn end = nullptr;
};

library lib;

// Opens the library on first use; true when every entry is there.  A
// failure is noticed once and stays: the server goes on without unpacking.
bool open() {
    // Later calls reuse the first outcome, and end is set only when all four symbols resolved.
    if (lib.tried) return lib.end != nullptr;
    lib.tried = true;
    void* handle = ::dlopen(zlib_library_name, RTLD_NOW | RTLD_LOCAL);
    const char* why = nullptr;
    if (handle != nullptr) {
        // A function pointer from dlsym: POSIX guarantees the conversion.
        auto init2 = reinterpret_cast<init2_fn>(::dlsym(handle, "inflateInit2_"));
        auto step = reinterpret_cast<step_fn>(::dlsym(handle, "inflate"));
        auto reset = reinterpret_cast<stream_fn>(::dlsym(handle, "inflateReset"));
        auto end = reinterpret_cast<stream_fn>(::dlsym(handle, "inflateEnd"));
        if (init2 != nullptr && step != nullptr && reset != nullptr && end != nullptr) {
            // The handle stays open, because the stored pointers refer into the loaded library.
            lib = library{true, init2, step, reset, end};
            return true;
        }
        why = ::dlerror();
        ::dlclose(handle);
    } else {
        why = ::dlerror();
    }
    notice(open_failed_level, open_failed_format, zlib_library_name, why != nullptr ? why : "?");
    return false;
}

}  // namespace

int inflate_init2(z_stream* z, int window_bits) {
    if (!open()) return Z_VERSION_ERROR;
    // Passes the header's version and struct size, as zlib's inflateInit2 macro does, so that the
    // library can refuse a mismatched layout.
    return lib.init2(z, window_bits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

int inflate(z_stream* z, int flush) { return lib.step != nullptr ? lib.step(z, flush) : Z_STREAM_ERROR; }

int inflate_reset(z_stream* z) { return lib.reset != nullptr ? lib.reset(z) : Z_STREAM_ERROR; }

int inflate_end(z_stream* z) { return lib.end != nullptr ? lib.end(z) : Z_STREAM_ERROR; }

}  // namespace files::zlib
