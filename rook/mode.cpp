#include "rook/mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char strict_option[] = "-e";
constexpr char quiet_option[] = "-q";
constexpr char json_option[] = "--json";
constexpr char strict_off[] = "0";
constexpr char null_device[] = "/dev/null";

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

int rook_parse_mode(int nargs, char** args, rook_mode* mode) {
    const char* env = std::getenv(rook_strict_env);
    if (env != nullptr && env[0] != '\0' && !same(env, strict_off)) mode->strict = true;
    int used = 0;
    // Options stand only in front of the command word: after it every word is
    // the command's own, as it always was ("rook get -q" reads the key -q).
    for (; used < nargs; ++used) {
        const char* word = args[used];
        if (same(word, strict_option))
            mode->strict = true;
        else if (same(word, quiet_option))
            mode->quiet = true;
        else if (same(word, json_option))
            mode->json = true;
        else
            break;
    }
    return used;
}

void rook_silence_stderr() {
    int fd = open(null_device, O_WRONLY | O_CLOEXEC);
    // Without /dev/null the messages still go out: better than closing
    // descriptor 2, which the next open (the store socket) would take.
    if (fd < 0) return;
    if (fd != STDERR_FILENO) {
        (void)dup2(fd, STDERR_FILENO);
        close(fd);
    }
}
