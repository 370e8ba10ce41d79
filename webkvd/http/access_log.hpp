// The access log: one line per request, to a file or to syslog, off unless
// start-up opens it.
//
// A line is seven fields separated by single spaces, ended by a newline:
//
//   time client method target status bytes duration
//   2026-03-01T12:00:00.125Z 192.168.1.20 GET /_root/index.html 200 1534 0.412
//
//   time      when the request head arrived, UTC, with milliseconds
//   client    the peer's address
//   method    as received
//   target    the raw request target as received, not decoded
//   status    the reply's status code; "-" when no reply was sent
//   bytes     bytes of the reply sent to the client
//   duration  milliseconds from the request head until the reply was sent
//             (or the exchange ended without one), with three decimals
//
// Method and target are the client's bytes: every byte outside printable
// ASCII, a space, a double quote and a backslash is written as \xHH, so no
// field holds a space and no request can add a line or a field.  A target
// longer than max_logged_target bytes is cut there and ends in "\..." (a
// backslash in the target itself is always written \x5c).  An empty field
// is written "-".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/net/connection.hpp"

inline constexpr std::size_t max_logged_method = 32;
inline constexpr std::size_t max_logged_target = 2048;

// The record of the exchange in progress on a client connection.
struct exchange_record {
    bool open = false;
    std::chrono::system_clock::time_point arrived{};
    std::chrono::steady_clock::time_point started{};
    std::string client;   // taken once per connection
    std::string method;   // at most max_logged_method bytes
    bool method_cut = false;
    std::string target;   // at most max_logged_target bytes
    bool target_cut = false;
    std::uint64_t out_before = 0;      // the connection's output (written + queued) at the start
    std::uint32_t replies_before = 0;  // reply heads queued before the start
};

// Where the log goes: an empty or unset value is off, "syslog" is syslog
// (facility daemon, priority info), anything else a file appended to
// (created with mode 0640).  Returns 0, or the errno value of a file that
// cannot be opened.
inline constexpr std::string_view access_log_to_syslog = "syslog";
int access_log_open(const std::string& where);
bool access_log_on();

// An exchange begins with a request head; one still open on the connection
// ends first.  Nothing is done while the log is off.
void access_log_begin(exchange_record& x, const net::connection& c, std::string_view method,
                      std::string_view target);

// The exchange ends: the next request head came, or the connection closed.
// Writes its line.
void access_log_end(exchange_record& x, const net::connection& c);

// The line of an exchange, given what has gone out and when it ended.
std::string access_log_line(const exchange_record& x, const net::output_stats& out,
                            std::chrono::steady_clock::time_point ended);

// s as the log writes it (see above); at most max_bytes of s are used.
std::string access_log_escape(std::string_view s, bool cut);
