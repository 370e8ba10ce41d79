// The log sink: notice lines (start-up, set-up failures, and at low levels
// what the connection layer refuses or drops) and the proxy's diagnostics.
#pragma once

#include <cstdio>

struct log_settings {
    int level = 3;            // notice lines are written when level <= their threshold
    bool to_syslog = false;   // daemon mode: notice lines and diagnostics go to syslog
};

// Set at start-up, before the first notice line: the sink reads s from now
// on, by reference (main's record, which outlives the server; a test's own
// settings must outlive its lines).  The defaults before.
void log_configure(const log_settings& s);
void log_configure(const log_settings&&) = delete;  // a temporary would dangle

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

// Failures that a missing path or an absent store daemon cause.  At start-up
// each is a notice of its own; while serving, the requests that fail because
// of one say so at most once per cause (what failed and the system's
// reason) per minute, so that a missing directory cannot flood the log.
inline constexpr int path_notice_level = 3;
inline constexpr long path_notice_interval_s = 60;
// "<what> <path>: <the system's reason>"
inline constexpr const char* path_failure_format = "%s %s: %s\n";
// At start-up, with the same fields; the server starts all the same.
inline constexpr const char* path_missing_at_start_format = "warning: %s %s: %s\n";

// Whether a failure of what with err may be noticed at now_s (seconds of a
// monotonic clock); records it when so.  The causes remembered are bounded.
bool path_notice_due(const char* what, int err, long now_s);

// The rate-limited notice of a request failure: what failed, the path and
// errno's reason.
void notice_path_failure(const char* what, const char* path, int err);
// The same when path is not a directory that can be reached; nothing when
// it is (the request failed for another reason).
void notice_if_no_directory(const char* what, const char* path);
// The same when nothing accepts connections on the Unix socket path.
void notice_if_no_socket(const char* what, const char* path);

// Checks done at start-up: 0 when path is a reachable directory (a socket
// that accepts a connection), else the errno that says why not.
int directory_problem(const char* path);
int socket_problem(const char* path);
