// How much the uploads may write: a part stops when writing on would leave
// less than the reserve free on the upload directory's file system, or when
// it grows past the largest part allowed.
//
// Free space is read with statvfs only once per space_check_step bytes
// written by every part together: between two readings the parts draw on
// what the last one left above the reserve, at most one step of it.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint64_t space_check_step = 1024 * 1024;

struct upload_limits {
    std::uint64_t reserve = 4 * 1024 * 1024;  // bytes kept free on the file system
    std::uint64_t part_max = 0;               // bytes of one part at most; 0: no limit
};

// The upload module's part of the configuration: the directory (ending in
// '/') and the limits.
struct upload_settings {
    std::string dir;
    upload_limits limits;
};

// The directory whose file system is watched, and the limits: used by
// reference from now on (main's record, which outlives the server).
void upload_space_configure(const upload_settings& s);

// Takes n more bytes for a part that has written `written` so far.  False
// when the part must stop: writing them would leave less than the reserve
// free, the free space cannot be read, or the part would pass its maximum.
bool upload_space_take(std::uint64_t written, std::uint64_t n);

// The free space now (one statvfs of the directory, no waiting on anything
// else) and the reserve, for the status page.  readable: false when the
// free space cannot be read (the directory is missing).
struct upload_space_view {
    bool readable = false;
    std::uint64_t free_bytes = 0;
    std::uint64_t reserve = 0;
};
upload_space_view upload_space_now();
