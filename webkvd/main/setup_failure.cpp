/*
 * Builds set-up failures as two printf-formatted lines, a failure line and a cause line, and
 * writes both as notice lines.
 */
#include "webkvd/main/setup_failure.hpp"

#include <cstdarg>
#include <cstdio>

#include "webkvd/http/log.hpp"

namespace {

std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::va_list copy;
    va_copy(copy, ap);
    // A first pass with a null buffer measures the length; it uses a copy because a va_list
    // consumed once cannot be used again for the second pass.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s;
    // A formatting error (negative n) or empty output leaves the string empty.
    if (n > 0) {
        // One byte more for the terminator vsnprintf writes, which the resize then drops.
        s.assign(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(s.data(), s.size(), fmt, ap);
        s.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return s;
}

}  // namespace

setup_failure make_setup_failure(const char* fmt, const char* value, const std::string& cause) {
    return {formatted(fmt, value), formatted(cause_format, cause.c_str())};
}

setup_failure bind_failure(const char* address, const std::string& reason) {
    return make_setup_failure(bind_failed_format, address, reason);
}

setup_failure cert_failure(const char* file, const std::string& error, const std::string& reason) {
    return make_setup_failure(cert_failed_format, error.c_str(), formatted(cert_cause_format, file, reason.c_str()));
}

void setup_failure_notice(const setup_failure& f) {
    notice(startup_notice_level, "%s", f.line.c_str());
    notice(startup_notice_level, "%s", f.cause.c_str());
}
