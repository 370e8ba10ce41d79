/*
 * Moves the start-up report across a pipe: writes loop until every byte is out, reads stop at the
 * ready byte or the pipe's end, and the launcher exits on what arrived.
 */
#include "webkvd/main/startup_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int exit_served = 0;
constexpr int exit_not_started = 1;
}  // namespace

void report_write(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        // An interrupted write is retried; an error or a zero-byte write ends the report quietly,
        // as when the reader has gone.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void report_start_failure(int fd, const char* call, int err) {
    char text[report_max_bytes];
    int n = std::snprintf(text, sizeof text, start_failed_format, call, std::strerror(err));
    // On truncation snprintf returns the full length, so the count is capped at the buffer's
    // contents without the terminator.
    if (n > 0) report_write(fd, std::string_view(text, std::min(static_cast<std::size_t>(n), sizeof text - 1)));
}

std::string report_read(int fd) {
    std::string got;
    char buf[report_max_bytes];
    while (got.size() < report_max_bytes) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, report_max_bytes - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // Only the first byte is checked: a ready report is that single byte, while a failure text
        // is read until the writer closes.
        if (got[0] == report_ready) break;
    }
    return got;
}

void launcher_finish(int fd) {
    std::string r = report_read(fd);
    ::close(fd);
    if (report_is_ready(r)) std::exit(exit_served);
    if (r.empty()) r = child_ended_text;
    std::fputs(r.c_str(), stderr);
    std::exit(exit_not_started);
}
