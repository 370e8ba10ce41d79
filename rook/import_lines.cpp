/*
 * Trims import lines in place and checks them. rook_line_problem tests in a fixed order and
 * returns the first fault, so a line with no "=" is never checked for length.
 */
#include "rook/import_lines.hpp"

#include <cstring>

#include "rook/exchange.hpp"

namespace {

constexpr char comment_mark = '#';
constexpr char problem_zero_byte[] = "line holds a zero byte";
constexpr char problem_no_equals[] = "not key=value";
constexpr char problem_empty_key[] = "empty key";
constexpr char problem_blank_in_key[] = "key holds a blank";
constexpr char problem_too_long[] = "value too long for one store request";

}  // namespace

char* rook_trim_line(char* line) {
    char* start = line;
    while (*start == ' ' || *start == '\n') ++start;
    std::size_t n = std::strlen(start);
    while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\r' || start[n - 1] == '\n')) --n;
    start[n] = '\0';
    return start;
}

bool rook_line_is_blank(const char* line) { return line[0] == '\0' || line[0] == comment_mark; }

bool rook_line_usable(const char* line) { return !rook_line_is_blank(line) && std::strchr(line, '=') != nullptr; }

const char* rook_line_problem(const char* line, bool holds_zero) {
    if (holds_zero) return problem_zero_byte;
    std::size_t text_len = std::strlen(line);
    // Blank and comment lines pass before any form check.
    if (rook_line_is_blank(line)) return nullptr;
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) return problem_no_equals;
    std::string_view key(line, static_cast<std::size_t>(eq - line));
    if (key.empty()) return problem_empty_key;
    if (key.find(' ') != std::string_view::npos) return problem_blank_in_key;
    // The value is what follows the key and "=": "ab=xyz" gives 6 - 2 - 1 = 3.
    if (static_cast<long>(text_len - key.size() - 1) > rook_value_limit(key)) return problem_too_long;
    return nullptr;
}
