// The change feed on "/_events/PREFIXES": a page keeps one response open
// and gets the keys under the prefixes as a snapshot, then each change as it
// happens (Server-Sent Events).  Writes through the data API are sent as
// soon as the store has acknowledged them; writes by anything else are found
// by listing each wanted prefix once per interval, shared by every stream
// that wants it, and only while one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"

inline constexpr unsigned default_events_interval_ms = 1000;
inline constexpr std::size_t default_events_max = 64;
inline constexpr std::size_t default_events_backlog = 256 * 1024;
// A quiet stream gets a comment line after this long, so that proxies and
// time-outs on the way do not end it.
inline constexpr unsigned events_heartbeat_s = 15;
// Keys and values the feed holds, every prefix together; a listing beyond
// it is cut there (the snapshot then holds what fitted).
inline constexpr std::size_t events_state_budget = 1024 * 1024;
// Distinct prefixes listed per interval, all streams together; a stream
// that would add more is refused like one over the stream maximum.
inline constexpr std::size_t events_max_prefixes = 256;

struct events_settings {
    unsigned interval_ms = default_events_interval_ms;  // WEBKVD_EVENTS_INTERVAL
    std::size_t max_streams = default_events_max;        // WEBKVD_EVENTS_MAX
    std::size_t backlog_bytes = default_events_backlog;  // WEBKVD_EVENTS_BACKLOG
    // The id before the first change of this run; ids of an earlier run are
    // below it, so that a reader coming back from one gets a snapshot.
    std::uint64_t first_id = 0;
};

// Ids a run may give out per second of its life before a later run's first
// id: the first id is the start's Unix time times this.
inline constexpr std::uint64_t events_ids_per_second = 1000000;
inline std::uint64_t events_first_id(std::uint64_t unix_seconds) { return unix_seconds * events_ids_per_second; }

// Set at start-up; also makes the data API tell the feed of its writes.
void events_configure(const events_settings& s);
const events_settings& events_config();

// What the feed is doing, for the status page.
struct events_counters {
    std::size_t streams_open = 0;
    std::size_t prefixes_polled = 0;          // distinct prefixes listed each interval
    std::uint64_t events_sent = 0;            // snapshots, changes and removals queued to readers
    std::uint64_t streams_closed_backlog = 0; // readers closed for falling too far behind
};
const events_counters& events_counters_now();

// The route's handlers: a whole request (path: the URI after "/_events/"),
// the client's output drained, the loop's tick.
void events_request(exchange_part& x, net::connection& c, const net::http_message& m, std::string_view path);
void events_drained(exchange_part& x);
void events_tick(exchange_part& x);

// A write the store acknowledged (an empty value removed the key).
void events_publish(std::string_view key, std::string_view value);
