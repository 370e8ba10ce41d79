#include "webkvd/upload/space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace {

struct space_state {
    std::string dir;
    upload_limits limits;
    std::uint64_t allowance = 0;  // bytes the parts may write before free space is read again
};

space_state& state() {
    static space_state s;
    return s;
}

// Bytes that may be written while the reserve stays free, at most one step
// (or the piece at hand, when larger); 0 when the free space cannot be read.
std::uint64_t read_allowance(std::uint64_t piece) {
    struct statvfs fs {};
    if (::statvfs(state().dir.c_str(), &fs) != 0) return 0;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t reserve = state().limits.reserve;
    return free_bytes > reserve ? std::min(free_bytes - reserve, std::max(space_check_step, piece)) : 0;
}

}  // namespace

void upload_space_configure(const std::string& dir, const upload_limits& limits) {
    state() = space_state{dir, limits, 0};
}

upload_space_view upload_space_now() {
    upload_space_view v;
    v.reserve = state().limits.reserve;
    struct statvfs fs {};
    if (::statvfs(state().dir.c_str(), &fs) != 0) return v;
    v.readable = true;
    v.free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return v;
}

bool upload_space_take(std::uint64_t written, std::uint64_t n) {
    auto& s = state();
    if (s.limits.part_max != 0 && (written > s.limits.part_max || n > s.limits.part_max - written)) return false;
    if (n > s.allowance) s.allowance = read_allowance(n);
    if (n > s.allowance) return false;
    s.allowance -= n;
    return true;
}
