/*
 * Builds quoted strong entity tags from a file's stat data and checks If-None-Match,
 * If-Modified-Since and If-Range against a tag and a modification time. If-None-Match lists are
 * compared weakly, with any W/ prefix stripped from both sides, while If-Range compares a tag
 * strongly against the exact tag string.
 */
#include "webkvd/files/validators.hpp"

#include <charconv>

#include "webkvd/files/http_date.hpp"
#include "webkvd/http/text.hpp"

namespace files {

namespace {

constexpr std::size_t etag_bytes = 80;
constexpr std::string_view weak_prefix = "W/";
constexpr int hex_base = 16;
constexpr std::size_t max_hex_digits = 16;  // of a 64-bit number

void append_hex(std::string& out, unsigned long long v) {
    // Sixteen hex digits hold any 64-bit value, so to_chars always has room here.
    char digits[max_hex_digits];
    auto r = std::to_chars(digits, digits + sizeof digits, v, hex_base);
    out.append(digits, r.ptr);
}

// Strips a leading W/ so that the weak and strong forms of one tag compare equal.
std::string_view opaque(std::string_view tag) {
    if (tag.substr(0, weak_prefix.size()) == weak_prefix) tag.remove_prefix(weak_prefix.size());
    return tag;
}

// Weak comparison against each member of a comma-separated list, or "*".
bool list_matches(std::string_view list, std::string_view etag) {
    // Only a list that is a lone * matches everything; empty items, as in "a,,b", are skipped.
    if (http::trim(list) == "*") return true;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = http::trim(list.substr(0, comma));
        if (!item.empty() && opaque(item) == opaque(etag)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// The fields are st_ino, st_size and the modification time in seconds and nanoseconds, so inode
// 0x1a and size 1534 begin the tag as "1a-5fe-.
std::string make_etag(const struct stat& st, std::string_view suffix) {
    // "<inode>-<size>-<seconds>.<nanoseconds><suffix>" in lower-case hex, quoted.
    std::string tag;
    tag.reserve(etag_bytes);
    tag += '"';
    append_hex(tag, static_cast<unsigned long long>(st.st_ino));
    tag += '-';
    append_hex(tag, static_cast<unsigned long long>(st.st_size));
    tag += '-';
    append_hex(tag, static_cast<unsigned long long>(st.st_mtim.tv_sec));
    tag += '.';
    append_hex(tag, static_cast<unsigned long>(st.st_mtim.tv_nsec));
    tag += suffix;
    tag += '"';
    return tag;
}

bool is_not_modified(const net::http_message& m, std::string_view etag, std::time_t mtime) {
    // A present If-None-Match decides alone; If-Modified-Since counts only without it, and an
    // unparseable date counts as modified.
    if (const auto* inm = m.header(if_none_match_field)) return list_matches(inm->value, etag);
    if (const auto* ims = m.header(if_modified_since_field)) {
        auto since = parse_http_date(http::trim(ims->value));
        return since && mtime <= *since;
    }
    return false;
}

bool if_range_allows(const net::http_message& m, std::string_view etag, std::time_t mtime) {
    const auto* ir = m.header(if_range_field);
    if (!ir) return true;
    std::string_view v = http::trim(ir->value);
    // The tag from make_etag starts with a quote, so a value starting with W/ can never equal it.
    if (!v.empty() && (v.front() == '"' || v.substr(0, weak_prefix.size()) == weak_prefix))
        return v == etag;  // strong comparison; a weak tag never matches
    auto date = parse_http_date(v);
    // A date must equal the modification time exactly; an unparseable one refuses the range.
    return date && *date == mtime;
}

}  // namespace files
