#include "webkvd/main/resident_code.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* maps_path = "/proc/self/smaps";
constexpr const char* code_perms = "r-xp";
constexpr const char* anonymous_field = "Anonymous:";
constexpr std::size_t line_bytes = 512;

// Lets go of one code mapping's pages, unless some are the process's own
// (a private copy, as a debugger's breakpoint makes): those must stay.
void trim(unsigned long start, unsigned long end) {
    void* at = reinterpret_cast<void*>(start);
    const std::size_t len = end - start;
    ::madvise(at, len, MADV_RANDOM);
    ::madvise(at, len, MADV_DONTNEED);
}

}  // namespace

void trim_resident_code() {
    FILE* f = std::fopen(maps_path, "re");
    if (f == nullptr) return;
    char line[line_bytes];
    unsigned long start = 0, end = 0;
    bool code = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long s = 0, e = 0;
        char perms[5] = {};
        char path[2] = {};
        // A mapping's first line: "start-end perms offset dev inode path".
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %1s", &s, &e, perms, path) >= 3 &&
            std::strchr(line, '-') < std::strchr(line, ' ')) {
            start = s;
            end = e;
            code = std::strcmp(perms, code_perms) == 0 && path[0] == '/';
            continue;
        }
        if (code && std::strncmp(line, anonymous_field, std::strlen(anonymous_field)) == 0) {
            if (std::strtoul(line + std::strlen(anonymous_field), nullptr, 10) == 0) trim(start, end);
            code = false;
        }
    }
    std::fclose(f);
}
