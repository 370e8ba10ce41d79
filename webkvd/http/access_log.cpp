/*
 * Formats one access-log line per exchange and writes it to a file descriptor or to syslog.
 * access_log_begin takes a snapshot of the connection's output counters and reply count.
 * access_log_end compares them with the current values to get bytes and status, then writes the
 * line that access_log_line builds. The sink is one file-level record set by access_log_open, and
 * begin and end do nothing while it is off.
 */
#include "webkvd/http/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "webkvd/http/log.hpp"
#include "webkvd/net/clock.hpp"

namespace {

using steady = std::chrono::steady_clock;

enum class sink_kind { off, file, syslog };

// The single sink shared by every exchange; fd and path matter only for the file kind.
struct sink_state {
    sink_kind kind = sink_kind::off;
    int fd = -1;
    std::string path;
    bool failing = false;  // the last write failed (reported once)
};
sink_state sink;

// time client method target status bytes duration (see the header).
constexpr const char* line_format = "%s %s %s %s %s %llu %llu.%03llu\n";
constexpr const char* time_format = "%Y-%m-%dT%H:%M:%S";
constexpr const char* time_ms_format = "%s.%03dZ";
constexpr const char* empty_field = "-";
constexpr std::string_view cut_mark = "\\...";
constexpr std::string_view escaped_prefix = "\\x";
constexpr const char* hex_digits = "0123456789abcdef";
constexpr char first_printable = '!';  // the space is escaped too
constexpr char last_printable = '~';
constexpr mode_t file_mode = 0640;
constexpr int us_per_ms = 1000;
constexpr int ms_per_s = 1000;
constexpr unsigned nibble_bits = 4;
constexpr unsigned nibble_mask = 0xf;
constexpr std::size_t time_text_bytes = 32;
constexpr const char* write_failed_format = "access log %s: %s\n";

// Everything outside ! to ~ is escaped, so the space, control bytes and bytes above 0x7e become
// \xHH whether char is signed or not.
bool needs_escape(char ch) { return ch < first_printable || ch > last_printable || ch == '"' || ch == '\\'; }

std::string time_text(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    std::time_t secs = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // Milliseconds within the second: 1500 ms past the epoch gives secs 1 and ms 500.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % ms_per_s);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char whole[time_text_bytes];
    std::strftime(whole, sizeof whole, time_format, &tm);
    char text[time_text_bytes + 8];
    std::snprintf(text, sizeof text, time_ms_format, whole, ms);
    return text;
}

void write_line(const std::string& line) {
    if (sink.kind == sink_kind::syslog) {
        // Lines from access_log_line always end in a newline, and that last byte is left out of
        // the syslog message.
        syslog(LOG_INFO, "%.*s", static_cast<int>(line.size() - 1), line.c_str());  // without its newline
        return;
    }
    // One write per line: with O_APPEND, lines of the same file never mix.
    ssize_t n;
    do {
        n = ::write(sink.fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
        sink.failing = false;
        return;
    }
    // Only the first failure of a run is logged; one complete write clears failing, so a later
    // failure is reported again.
    if (!sink.failing) log_line(write_failed_format, sink.path.c_str(), n < 0 ? std::strerror(errno) : "short write");
    sink.failing = true;
}

}  // namespace

int access_log_open(const std::string& where) {
    if (where.empty()) return 0;
    if (where == access_log_to_syslog) {
        log_open_syslog();
        sink.kind = sink_kind::syslog;
        return 0;
    }
    int fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode);
    // On failure the previous sink stays in place, and the errno value goes back to the caller.
    if (fd < 0) return errno;
    if (sink.fd >= 0) ::close(sink.fd);
    sink.kind = sink_kind::file;
    sink.fd = fd;
    sink.path = where;
    sink.failing = false;  // a new file's first failure is reported again
    return 0;
}

bool access_log_on() { return sink.kind != sink_kind::off; }

std::string access_log_escape(std::string_view s, bool cut) {
    // An empty value that was cut still gets the cut mark, and "a b" with cut becomes
    // "a\x20b\...".
    if (s.empty() && !cut) return empty_field;
    std::string out;
    out.reserve(s.size() + cut_mark.size());
    for (char ch : s) {
        if (!needs_escape(ch)) {
            out.push_back(ch);
            continue;
        }
        auto byte = static_cast<unsigned char>(ch);
        out.append(escaped_prefix);
        out.push_back(hex_digits[byte >> nibble_bits]);
        out.push_back(hex_digits[byte & nibble_mask]);
    }
    if (cut) out.append(cut_mark);
    return out;
}

std::string access_log_line(const exchange_record& x, const net::output_stats& out, steady::time_point ended) {
    std::uint64_t total = out.written + out.queued;
    // Bytes are the growth of written plus queued output since the exchange began, and they never
    // go below zero.
    unsigned long long bytes = total > x.out_before ? total - x.out_before : 0;
    // A status appears only when a reply head was queued during this exchange.
    std::string status = out.replies != x.replies_before ? std::to_string(out.status) : std::string(empty_field);
    // max keeps the duration at zero when ended is before started, and 412 µs gives ms 0 and
    // fraction 412, printed as "0.412".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(ended, x.started) - x.started).count();
    auto ms = static_cast<unsigned long long>(us / us_per_ms);
    auto ms_fraction = static_cast<unsigned long long>(us % us_per_ms);

    std::string when = time_text(x.arrived);
    std::string method = access_log_escape(x.method, x.method_cut);
    std::string target = access_log_escape(x.target, x.target_cut);
    const char* client = x.client.empty() ? empty_field : x.client.c_str();
    // The first snprintf only measures. The second writes into a buffer one byte longer for the
    // terminator, which resize then drops.
    int n = std::snprintf(nullptr, 0, line_format, when.c_str(), client, method.c_str(), target.c_str(),
                          status.c_str(), bytes, ms, ms_fraction);
    if (n <= 0) return std::string();
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), line_format, when.c_str(), client, method.c_str(), target.c_str(),
                  status.c_str(), bytes, ms, ms_fraction);
    line.resize(static_cast<std::size_t>(n));
    return line;
}

void access_log_begin(exchange_record& x, const net::connection& c, std::string_view method,
                      std::string_view target) {
    if (!access_log_on()) return;
    if (x.open) access_log_end(x, c);
    x.open = true;
    x.arrived = std::chrono::system_clock::now();
    x.started = net::now();
    if (x.client.empty()) x.client = c.peer_address();
    x.method_cut = method.size() > max_logged_method;
    x.method.assign(method.substr(0, max_logged_method));
    x.target_cut = target.size() > max_logged_target;
    x.target.assign(target.substr(0, max_logged_target));
    net::output_stats out = c.output();
    // These snapshots are the baselines that access_log_line subtracts from.
    x.out_before = out.written + out.queued;
    x.replies_before = out.replies;
}

void access_log_end(exchange_record& x, const net::connection& c) {
    if (!x.open) return;
    // Clearing open first makes a second end call for the same exchange do nothing.
    x.open = false;
    if (!access_log_on()) return;
    net::output_stats out = c.output();
    steady::time_point ended = net::now();
    // Once the reply is all written, it was sent when its last byte went
    // out; a kept-alive connection's exchange ends only with the next
    // request head, which may come much later.
    if (out.queued == 0 && out.written + out.queued > x.out_before) ended = out.last_write;
    std::string line = access_log_line(x, out, ended);
    // An empty line means formatting failed, and nothing is written.
    if (!line.empty()) write_line(line);
}
