#include "webkvd/http/log.hpp"

#include <syslog.h>

#include <cstdarg>

std::FILE* log_stream = stdout;

namespace {
log_settings settings;
}

void log_configure(const log_settings& s) { settings = s; }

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
    if (!log_stream) return;
    std::va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log_stream, fmt, ap);
    va_end(ap);
    std::fflush(log_stream);
}
