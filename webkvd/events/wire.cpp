/*
 * Parses the prefix list and the Last-Event-ID value, and writes the Server-Sent Events text the
 * streams send. A snapshot takes three calls in order: begin_snapshot, add_snapshot_entry for each
 * key, then end_snapshot with an id, giving one JSON object of key to value. change_event writes a
 * change or remove event carrying the change's id. Keys and values go through
 * json_string_body_append, and every event ends with a blank line, which ends it for the reader.
 */
#include "webkvd/events/wire.hpp"

#include <limits>
#include <string>

#include "webkvd/json/json_string.hpp"

namespace {

// The listing URI's room after its route prefix, as the data API has it.
constexpr std::size_t max_list_text = 4090;
constexpr char list_separator = ',';
constexpr std::uint64_t decimal_base = 10;

constexpr std::string_view snapshot_open = "event: snapshot\ndata: {";
constexpr std::string_view snapshot_close = "}\nid: ";
constexpr std::string_view event_end = "\n\n";
constexpr std::string_view change_open = "event: change\ndata: {\"key\":\"";
constexpr std::string_view remove_open = "event: remove\ndata: {\"key\":\"";
constexpr std::string_view value_between = "\",\"value\":\"";
constexpr std::string_view object_close = "\"}\nid: ";
constexpr std::string_view quote = "\"";
constexpr std::string_view entry_between = "\":\"";
constexpr std::string_view entry_comma = ",";

}  // namespace

prefix_list_error parse_prefix_list(std::string_view text, std::vector<std::string>& out) {
    out.clear();
    if (text.empty() || text.size() > max_list_text) return prefix_list_error::empty_or_too_long;
    while (!text.empty()) {
        // With no comma left, find gives npos and min makes the rest the last piece.
        const std::size_t comma = std::min(text.find(list_separator), text.size());
        const std::string_view piece = text.substr(0, comma);
        // Drops the piece and its comma; "a,,b," yields "a", an empty piece that is skipped, and
        // "b".
        text.remove_prefix(std::min(comma + 1, text.size()));
        if (piece.empty()) continue;
        bool seen = false;
        // Repeats are skipped before the cap check, so only distinct prefixes count toward
        // max_stream_prefixes.
        for (const std::string& p : out) seen = seen || p == piece;
        if (seen) continue;
        if (out.size() == max_stream_prefixes) return prefix_list_error::too_many;
        out.emplace_back(piece);
    }
    return prefix_list_error::none;
}

std::optional<std::uint64_t> parse_event_id(std::string_view text) {
    // Anything but plain digits, or empty text, gives no id, so the stream sends a snapshot.
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // n*10+digit fits only when n is at most (max-digit)/10: with n = 1844674407370955161,
        // digit 5 is taken and digit 6 refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / decimal_base) return std::nullopt;
        n = n * decimal_base + digit;
    }
    return n;
}

void begin_snapshot(std::string& out) { out.append(snapshot_open); }

// The caller tracks first, so a comma goes before every entry but the first.
void add_snapshot_entry(std::string& out, std::string_view key, std::string_view value, bool first) {
    if (!first) out.append(entry_comma);
    out.append(quote);
    json_string_body_append(key, out);
    out.append(entry_between);
    json_string_body_append(value, out);
    out.append(quote);
}

// The log's last id, sent back as Last-Event-ID, lets the reader resume from the snapshot.
void end_snapshot(std::string& out, std::uint64_t id) {
    out.append(snapshot_close);
    out.append(std::to_string(id));
    out.append(event_end);
}

std::string change_event(const logged_change& c) {
    // A remove event carries the key only.
    std::string out(c.removed ? remove_open : change_open);
    json_string_body_append(c.key, out);
    if (!c.removed) {
        out.append(value_between);
        json_string_body_append(c.value, out);
    }
    out.append(object_close);
    out.append(std::to_string(c.id));
    out.append(event_end);
    return out;
}
