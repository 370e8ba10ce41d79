// The log sink: notice lines (start-up, set-up failures, and at low levels
// what the connection layer refuses or drops) and the proxy's diagnostics.
#pragma once

#include <cstdio>

struct log_settings {
    int level = 3;            // notice lines are written when level <= their threshold
    bool to_syslog = false;   // daemon mode: notice lines and diagnostics go to syslog
};

// Set at start-up, before the first notice line.
void log_configure(const log_settings& s);

// Opens syslog with the server's identity (ident, pid, daemon facility);
// idempotent.
void log_open_syslog();

// Where log_line writes outside daemon mode; null writes nothing.  Standard
// output unless a test moves it.
extern std::FILE* log_stream;

// Notice line: written when the level is <= threshold; to syslog at
// LOG_NOTICE in daemon mode, else to standard output (flushed).
void notice(int threshold, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Diagnostic line, whatever the level: to syslog at LOG_WARNING in daemon
// mode (whose standard output is /dev/null), else to log_stream, flushed.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
