#include "webkvd/http/log.hpp"

#include <syslog.h>

#include <cstdarg>

std::FILE* log_stream = stdout;

namespace {
constexpr const char* syslog_ident = "webkvd";
log_settings settings;
bool syslog_open = false;
}  // namespace

void log_configure(const log_settings& s) { settings = s; }

void log_open_syslog() {
    if (syslog_open) return;
    openlog(syslog_ident, LOG_PID, LOG_DAEMON);
    syslog_open = true;
}

void notice(int threshold, const char* fmt, ...) {
    if (settings.level > threshold) return;
    std::va_list ap;
    va_start(ap, fmt);
    if (settings.to_syslog) {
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
    if (settings.to_syslog) {
        vsyslog(LOG_WARNING, fmt, ap);
    } else if (log_stream) {
        std::vfprintf(log_stream, fmt, ap);
        std::fflush(log_stream);
    }
    va_end(ap);
}
