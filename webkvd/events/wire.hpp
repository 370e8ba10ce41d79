// The texts of the change feed on the wire, and the reading of what a
// request brings (its prefix list, its Last-Event-ID).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/events/change_log.hpp"

// The head of a stream: the body runs until the connection closes.
inline constexpr std::string_view stream_headers =
    "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n";
// A comment line: keeps a quiet stream from looking dead to proxies.
inline constexpr std::string_view heartbeat_text = ":\n\n";
inline constexpr std::string_view last_event_id_header = "Last-Event-ID";

// Prefixes one stream may ask for.
inline constexpr std::size_t max_stream_prefixes = 32;

// Why a prefix list cannot be used; none when it can.
enum class prefix_list_error { none, empty_or_too_long, too_many };

// The prefix list after "/_events/", read as GET /_api/ reads it: 1 to 4090
// bytes, split at commas, empty pieces skipped; then each prefix once, in
// order of first appearance.  A list made only of commas has no prefix: its
// stream has an empty snapshot and no change.
prefix_list_error parse_prefix_list(std::string_view text, std::vector<std::string>& out);

// A Last-Event-ID value: decimal digits that fit 64 bits, else none (a
// reader sending anything else gets a snapshot).
std::optional<std::uint64_t> parse_event_id(std::string_view text);

// "event: snapshot", "id: <id>", "data: {<key>:<value>,...}": begin_snapshot,
// then add_snapshot_entry per key, then end_snapshot.
void begin_snapshot(std::string& out);
void add_snapshot_entry(std::string& out, std::string_view key, std::string_view value, bool first);
void end_snapshot(std::string& out, std::uint64_t id);
// A change ("change" with key and value) or a removal ("remove" with key).
std::string change_event(const logged_change& c);
