/*
 * Checks an origin list from the environment and turns it into the frame-policy header lines that
 * pages carry. frame_fields_build checks each entry with origin_entry, which uses port and
 * host_name. It writes the finished lines to the caller's string only when every entry passes.
 * frame_configure then points the module at that string and bumps a counter, so frame_fields reads
 * the current lines without copying them.
 */
#include "webkvd/files/frame_guard.hpp"

#include "webkvd/net/connection.hpp"

namespace files {

namespace {

constexpr std::string_view list_separators = ", \t";
constexpr std::string_view scheme_end = "://";
constexpr std::string_view allowed_schemes[] = {"http", "https"};
constexpr std::string_view wildcard_label = "*.";
constexpr std::string_view any_port = "*";
constexpr std::size_t max_port_digits = 5;
constexpr unsigned long max_port = 65535;
constexpr unsigned long decimal_base = 10;
constexpr std::string_view crlf = "\r\n";

// Gives configured something to point at before frame_configure is ever called.
const std::string same_origin_fields(frame_same_origin_fields);
// The record's part, set once by main; never a copy of it.
const std::string* configured = &same_origin_fields;
std::uint64_t generation = 0;

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_alnum(char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Labels of letters, digits and '-', joined by single dots.
bool host_name(std::string_view h) {
    if (h.empty()) return false;
    std::size_t label = 0;
    for (char ch : h) {
        if (ch == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_alnum(ch) || ch == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

bool port(std::string_view p) {
    if (p == any_port) return true;
    // At most five digits, so the value cannot overflow; 0 and anything above 65535 are refused.
    if (p.empty() || p.size() > max_port_digits) return false;
    unsigned long v = 0;
    for (char ch : p) {
        if (!is_digit(ch)) return false;
        v = v * decimal_base + static_cast<unsigned long>(ch - '0');
    }
    return v > 0 && v <= max_port;
}

// scheme://host[:port][/]; sets origin to the entry without its final '/'.
bool origin_entry(std::string_view e, std::string_view& origin) {
    const std::size_t end = e.find(scheme_end);
    if (end == std::string_view::npos) return false;
    bool scheme_ok = false;
    for (std::string_view s : allowed_schemes) scheme_ok = scheme_ok || net::iequals(e.substr(0, end), s);
    if (!scheme_ok) return false;
    std::string_view rest = e.substr(end + scheme_end.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    origin = e.substr(0, end + scheme_end.size() + rest.size());
    std::string_view host = rest;
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        if (!port(rest.substr(colon + 1))) return false;
    }
    if (host.substr(0, wildcard_label.size()) == wildcard_label) host.remove_prefix(wildcard_label.size());
    return host_name(host);
}

}  // namespace

bool frame_fields_build(const char* value, std::string& fields) {
    std::string_view text = value != nullptr ? value : "";
    std::string out(frame_policy_start);
    bool any = false;
    while (!text.empty()) {
        // Runs of commas, blanks and tabs count as one separator.
        const std::size_t start = text.find_first_not_of(list_separators);
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(list_separators);
        const std::string_view entry = text.substr(0, end);
        std::string_view origin;
        if (!origin_entry(entry, origin)) return false;
        out += ' ';
        out += origin;
        any = true;
        text.remove_prefix(entry.size());
    }
    // A value made only of separators falls back to the same-origin lines, just as a null value
    // does.
    if (!any) {
        fields = frame_same_origin_fields;
        return true;
    }
    out += crlf;
    fields = std::move(out);
    return true;
}

void frame_configure(const std::string& fields) {
    // Keeps only the address, so fields must outlive every later frame_fields call.
    configured = &fields;
    ++generation;
}

std::uint64_t frame_generation() { return generation; }

std::string_view frame_fields() { return *configured; }

}  // namespace files
