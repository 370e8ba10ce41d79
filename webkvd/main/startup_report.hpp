// Daemon start that tells the truth: the first server child reports through
// a pipe to the supervisor, and the supervisor to the launching process,
// either one byte (it listens and serves) or the text of why its set-up
// failed.  The launching process exits 0 only for the former.
#pragma once

#include <string>
#include <string_view>

// The report of a server child that has set up and serves.
inline constexpr char report_ready = '\x06';
// A report longer than this is cut (set-up failure texts are two short lines).
inline constexpr std::size_t report_max_bytes = 4096;

// What the supervisor reports when its first child ended without a word.
inline constexpr const char* child_ended_text = "webkvd: the server ended during start-up\n";
// A failure of the daemon start itself (a system call and its reason).
inline constexpr const char* start_failed_format = "webkvd: %s failed: %s\n";

// Writes all of text to fd; a reader that is gone is ignored.
void report_write(int fd, std::string_view text);
// Writes start_failed_format with the call's name and errno's reason.
void report_start_failure(int fd, const char* call, int err);

// Reads a report from fd: the ready byte as soon as it comes, otherwise
// everything up to the end of the pipe (at most report_max_bytes).  Empty
// when the writer ended without a word.
std::string report_read(int fd);

inline bool report_is_ready(const std::string& r) { return !r.empty() && r[0] == report_ready; }

// The launching process: waits for the report on fd, writes a failure text
// to standard error, exits 0 when the server serves and 1 otherwise.
[[noreturn]] void launcher_finish(int fd);
