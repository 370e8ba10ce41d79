#include "webkvd/upload/space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace {

// What the uploads have drawn: runtime state of the process, not configuration.
struct space_state {
    std::uint64_t allowance = 0;  // bytes the parts may write before free space is read again
};

space_state& state() {
    static space_state s;
    return s;
}

const upload_settings unconfigured{};
// The record's part, set once by main; never a copy of it.
const upload_settings* bound = &unconfigured;

// Bytes that may be written while the reserve stays free, at most one step
// (or the piece at hand, when larger); 0 when the free space cannot be read.
std::uint64_t read_allowance(std::uint64_t piece) {
    struct statvfs fs {};
    if (::statvfs(bound->dir.c_str(), &fs) != 0) return 0;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t reserve = bound->limits.reserve;
    return free_bytes > reserve ? std::min(free_bytes - reserve, std::max(space_check_step, piece)) : 0;
}

}  // namespace

void upload_space_configure(const upload_settings& s) {
    bound = &s;
    state() = space_state{};
}

upload_space_view upload_space_now() {
    upload_space_view v;
    v.reserve = bound->limits.reserve;
    struct statvfs fs {};
    if (::statvfs(bound->dir.c_str(), &fs) != 0) return v;
    v.readable = true;
    v.free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return v;
}

bool upload_space_take(std::uint64_t written, std::uint64_t n) {
    auto& s = state();
    const upload_limits& limits = bound->limits;
    if (limits.part_max != 0 && (written > limits.part_max || n > limits.part_max - written)) return false;
    if (n > s.allowance) s.allowance = read_allowance(n);
    if (n > s.allowance) return false;
    s.allowance -= n;
    return true;
}
