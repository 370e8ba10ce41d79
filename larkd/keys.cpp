/*
 * Turns one request payload into its effect on the in-memory key map and appends the framed reply
 * to an output string. split breaks the payload into word, key and value, and larkd_handle_request
 * dispatches on the word. Each branch that alters the map first records the key's prior state into
 * the caller's larkd_change, so larkd_undo can restore it and larkd_append_not_saved can refuse in
 * place of the reply. Every reply passes through larkd_append_frame, which replaces an oversized
 * payload.
 */
#include "larkd/keys.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "store/frame.hpp"

namespace {

constexpr std::string_view ack_reply = "ok\n";
constexpr std::string_view value_field = "val";       // value reply: "val KEY VALUE\n"
constexpr std::string_view error_field = "err";       // failed inc/desc: "err KEY none\n"
constexpr std::string_view entry_field = "list";      // list entry: "list KEY VALUE\n" (four characters)
constexpr std::string_view end_reply = "list __end__\n";
constexpr std::string_view version_reply = "larkd 1.0.0\n";
constexpr std::string_view unknown_reply = "err unknown request\n";
constexpr std::string_view none_value = "none";
constexpr std::string_view too_large_reply = "err reply too large\n";
constexpr std::string_view not_saved_reply = "err not saved\n";

struct request {
    std::string_view word;
    std::string_view key;     // first field after the word
    std::string_view value;   // everything after the key and its space
};

// Drops one trailing newline, then cuts at the first two spaces: "set a b c\n" gives word set, key
// a and value "b c", while "version" gives only a word.
request split(std::string_view payload) {
    if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    request r;
    auto space = payload.find(' ');
    r.word = payload.substr(0, space);
    if (space == std::string_view::npos) return r;
    std::string_view rest = payload.substr(space + 1);
    space = rest.find(' ');
    r.key = rest.substr(0, space);
    if (space != std::string_view::npos) r.value = rest.substr(space + 1);
    return r;
}

// The three extra reserved bytes are the two spaces and the newline, so field val, key k and value
// 8 give the eight bytes "val k 8\n".
void append_fields(std::string& out, std::string_view field, std::string_view key, std::string_view value) {
    std::string payload;
    payload.reserve(field.size() + key.size() + value.size() + 3);
    payload.append(field).append(1, ' ').append(key).append(1, ' ').append(value).append(1, '\n');
    larkd_append_frame(out, payload);
}

// Whole-text signed decimal; false for anything else, overflow included.
bool parse_integer(std::string_view text, std::int64_t* out) {
    if (text.empty()) return false;
    std::string copy(text);
    // strtoll itself skips leading whitespace, so a leading space, tab or newline is rejected here
    // to keep the match whole-text.
    if (copy[0] == ' ' || copy[0] == '\t' || copy[0] == '\n') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(copy.c_str(), &end, 10);
    if (errno == ERANGE || end != copy.c_str() + copy.size()) return false;
    *out = v;
    return true;
}

// inc and desc: the stored integer (0 when absent) plus or minus the amount.
// Records the key's present state in *change before it is changed.
void note_change(const larkd_keys& keys, std::string_view key, larkd_change* change) {
    // Must run before the map is modified, because old_value is read from the key's current entry.
    change->changed = true;
    change->key = std::string(key);
    auto it = keys.find(key);
    change->had_value = it != keys.end();
    change->old_value = change->had_value ? it->second : std::string();
}

void add(larkd_keys& keys, const request& r, bool subtract, std::string& out, larkd_change* change) {
    std::int64_t amount = 0;
    std::int64_t current = 0;
    auto it = keys.find(r.key);
    // Fails when the amount is not an integer or a stored value is not one; an absent key counts
    // as 0, so desc k 3 on a missing k yields -3.
    bool ok = parse_integer(r.value, &amount) && (it == keys.end() || parse_integer(it->second, &current));
    std::int64_t result = 0;
    // The builtins report overflow instead of wrapping, so going past the int64 range gives the
    // err reply and leaves the map unchanged.
    if (ok) ok = !(subtract ? __builtin_sub_overflow(current, amount, &result) : __builtin_add_overflow(current, amount, &result));
    if (!ok) {
        append_fields(out, error_field, r.key, none_value);
        return;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%" PRId64, result);
    // Only a successful inc or desc records a change; value_reply makes a later refusal take the
    // err KEY none form.
    note_change(keys, r.key, change);
    change->value_reply = true;
    keys.insert_or_assign(std::string(r.key), std::string(digits));
    append_fields(out, value_field, r.key, digits);
}

void list(const larkd_keys& keys, std::string_view arg, std::string& out) {
    // Without the list-all argument, iteration starts at the first key not below the prefix; the
    // map is sorted, so all matching keys follow in one run and the first mismatch ends it. An
    // empty prefix lists every key.
    bool all = arg == store_list_all_arg;
    for (auto it = all ? keys.begin() : keys.lower_bound(arg); it != keys.end(); ++it) {
        if (!all && !it->first.starts_with(arg)) break;
        append_fields(out, entry_field, it->first, it->second);
    }
    larkd_append_frame(out, end_reply);
}

}  // namespace

void larkd_append_frame(std::string& out, std::string_view payload) {
    // An entry is one byte longer than the set that stored it, so the
    // largest values cannot be listed.
    if (payload.size() > static_cast<std::size_t>(store_max_payload)) payload = too_large_reply;
    char header[store_header_size + 1];
    // The length goes in as seven zero-padded digits, so a 3-byte ok reply carries 0000003; the
    // extra buffer byte takes snprintf's null, which is not appended.
    std::snprintf(header, sizeof header, "%s%07d ", store_magic, static_cast<int>(payload.size()));
    out.append(header, store_header_size);
    out.append(payload);
}

void larkd_undo(larkd_keys& keys, const larkd_change& change) {
    if (!change.changed) return;
    if (change.had_value) {
        keys.insert_or_assign(change.key, change.old_value);
    } else {
        keys.erase(change.key);
    }
}

void larkd_append_not_saved(std::string& out, const larkd_change& change) {
    if (change.value_reply) {
        append_fields(out, error_field, change.key, none_value);
    } else {
        larkd_append_frame(out, not_saved_reply);
    }
}

void larkd_handle_request(larkd_keys& keys, std::string_view payload, std::string& out, larkd_change* change) {
    request r = split(payload);
    if (r.word == store_word_set) {
        note_change(keys, r.key, change);
        keys.insert_or_assign(std::string(r.key), std::string(r.value));
        larkd_append_frame(out, ack_reply);
    } else if (r.word == store_word_remove) {
        // Removing an absent key records no change, so no save follows its acknowledgement.
        if (auto it = keys.find(r.key); it != keys.end()) {
            note_change(keys, r.key, change);
            keys.erase(it);
        }
        larkd_append_frame(out, ack_reply);
    } else if (r.word == store_word_get) {
        auto it = keys.find(r.key);
        append_fields(out, value_field, r.key, it != keys.end() ? std::string_view(it->second) : none_value);
    } else if (r.word == store_word_inc || r.word == store_word_desc) {
        add(keys, r, r.word == store_word_desc, out, change);
    } else if (r.word == store_word_list) {
        list(keys, r.key, out);
    } else if (r.word == store_word_version) {
        larkd_append_frame(out, version_reply);
    } else {
        larkd_append_frame(out, unknown_reply);
    }
}
