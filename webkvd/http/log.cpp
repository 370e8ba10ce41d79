#include "webkvd/http/log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

std::FILE* log_stream = stdout;

namespace {
constexpr const char* syslog_ident = "webkvd";
const log_settings defaults{};
// The record's part, set once by main; never a copy of it.
const log_settings* bound = &defaults;
bool syslog_open = false;
}  // namespace

void log_configure(const log_settings& s) { bound = &s; }

void log_open_syslog() {
    if (syslog_open) return;
    openlog(syslog_ident, LOG_PID, LOG_DAEMON);
    syslog_open = true;
}

void notice(int threshold, const char* fmt, ...) {
    if (bound->level > threshold) return;
    std::va_list ap;
    va_start(ap, fmt);
    if (bound->to_syslog) {
        vsyslog(LOG_NOTICE, fmt, ap);
    } else {
        // Flushed at once: under a service manager or a pipe the lines would
        // otherwise sit in the buffer until much later.
        std::vfprintf(stdout, fmt, ap);
        std::fflush(stdout);
    }
    va_end(ap);
}

void log_line(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    if (bound->to_syslog) {
        vsyslog(LOG_WARNING, fmt, ap);
    } else if (log_stream) {
        std::vfprintf(log_stream, fmt, ap);
        std::fflush(log_stream);
    }
    va_end(ap);
}

namespace {

struct path_cause {
    const char* what = nullptr;
    int err = 0;
    long last_s = 0;
};
// Distinct causes remembered; past this the oldest is forgotten (so a
// cause may then be noticed again early, never more often overall).
constexpr std::size_t path_causes_kept = 16;
path_cause path_causes[path_causes_kept];

long monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

}  // namespace

bool path_notice_due(const char* what, int err, long now_s) {
    path_cause* oldest = &path_causes[0];
    for (path_cause& c : path_causes) {
        if (c.what != nullptr && std::strcmp(c.what, what) == 0 && c.err == err) {
            if (now_s - c.last_s < path_notice_interval_s) return false;
            c.last_s = now_s;
            return true;
        }
        if (c.what == nullptr || c.last_s < oldest->last_s) oldest = &c;
        if (c.what == nullptr) break;
    }
    *oldest = {what, err, now_s};
    return true;
}

void notice_path_failure(const char* what, const char* path, int err) {
    if (bound->level > path_notice_level || !path_notice_due(what, err, monotonic_s())) return;
    notice(path_notice_level, path_failure_format, what, path, std::strerror(err));
}

int directory_problem(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int socket_problem(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::strcpy(addr.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

void notice_if_no_directory(const char* what, const char* path) {
    // The check costs a system call: made only when a notice could follow.
    if (bound->level > path_notice_level) return;
    if (const int err = directory_problem(path); err != 0) notice_path_failure(what, path, err);
}

void notice_if_no_socket(const char* what, const char* path) {
    if (bound->level > path_notice_level) return;
    if (const int err = socket_problem(path); err != 0) notice_path_failure(what, path, err);
}
