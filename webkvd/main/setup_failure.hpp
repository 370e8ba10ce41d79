// Set-up failures of the server: each is one line of its own exact text and
// one line giving its cause, written as notice lines and, for the first
// server child of a daemon, reported to the launching process as well.
#pragma once

#include <string>

// The failure lines.
inline constexpr const char* bind_failed_format = "mg_bind(%s) failed\n";
inline constexpr const char* cert_failed_format = "Error loading SSL cert: %s\n";
inline constexpr const char* access_log_failed_format = "Error opening access log: %s\n";
inline constexpr const char* pid_file_failed_format = "Error writing pid file: %s\n";
// The line after each: the system's reason for a listener or the access
// log; "<file>: <the TLS library's reason>" for a certificate or key.
inline constexpr const char* cause_format = "cause: %s\n";
inline constexpr const char* cert_cause_format = "%s: %s";

// Threshold of the start-up lines and the set-up failures.
inline constexpr int startup_notice_level = 3;

struct setup_failure {
    std::string line;   // the failure line, with its newline
    std::string cause;  // the cause line, with its newline
    std::string text() const { return line + cause; }
};

// The failure line fmt with value, and the cause line with cause.
setup_failure make_setup_failure(const char* fmt, const char* value, const std::string& cause);
setup_failure bind_failure(const char* address, const std::string& reason);
setup_failure cert_failure(const char* file, const std::string& error, const std::string& reason);

// Both lines as notice lines (threshold startup_notice_level).
void setup_failure_notice(const setup_failure& f);
