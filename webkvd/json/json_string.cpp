#include "webkvd/json/json_string.hpp"

#include <array>
#include <cstddef>

namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char last_ascii = 0x7F;
constexpr unsigned char continuation_low = 0x80;
constexpr unsigned char continuation_high = 0xBF;
constexpr std::size_t unicode_hex_digits = 4;
constexpr std::size_t simple_escape_len = 2;                          // \n
constexpr std::size_t unicode_escape_len = 2 + unicode_hex_digits;  // \u0041

// What may follow a backslash in a JSON string besides 'u'.
constexpr std::string_view simple_escapes = "\"\\/bfnrt";

// Escapes written for text that is not a string body already.
constexpr std::string_view escaped_quote = "\\\"";
constexpr std::string_view escaped_backslash = "\\\\";
constexpr std::string_view control_escape_start = "\\u00";  // then two hex digits
constexpr std::string_view replacement_escape = "\\ufffd";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr unsigned nibble_bits = 4;
constexpr unsigned nibble_mask = 0xF;

// Bytes a string body holds as they are, with no escape or UTF-8 look:
// printable ASCII other than the quote and the backslash.
constexpr std::size_t byte_values = 256;
constexpr auto plain_ascii = [] {
    std::array<bool, byte_values> t{};
    for (unsigned b = first_printable; b < last_ascii; ++b) t[b] = b != '"' && b != '\\';
    return t;
}();

bool is_hex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The well-formed UTF-8 sequences (Unicode table 3-7): the bytes that may
// follow each lead byte, the second byte's range narrowed so that overlong
// forms, surrogates and code points past U+10FFFF are excluded.
struct utf8_lead {
    unsigned char lead_low, lead_high;  // lead bytes this row covers
    int followers;                      // continuation bytes after the lead
    unsigned char second_low, second_high;
};

constexpr utf8_lead utf8_leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF},
    {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// Length of the non-ASCII sequence at text[i]: the whole sequence when it is
// well-formed (valid true), else its maximal well-formed start, at least one
// byte (valid false), which a decoder replaces by one U+FFFD.
std::size_t utf8_sequence(std::string_view text, std::size_t i, bool& valid) {
    valid = false;
    const auto lead = static_cast<unsigned char>(text[i]);
    for (const utf8_lead& row : utf8_leads) {
        if (lead < row.lead_low || lead > row.lead_high) continue;
        std::size_t n = 1;
        for (int k = 0; k < row.followers; ++k, ++n) {
            if (i + n >= text.size()) return n;
            const auto b = static_cast<unsigned char>(text[i + n]);
            const unsigned char low = k == 0 ? row.second_low : continuation_low;
            const unsigned char high = k == 0 ? row.second_high : continuation_high;
            if (b < low || b > high) return n;
        }
        valid = true;
        return n;
    }
    return 1;  // a continuation byte, or a byte that never leads
}

// Length of the escape at text[i] (a backslash), or 0 when it is none.
std::size_t escape_length(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return 0;
    const char kind = text[i + 1];
    if (simple_escapes.find(kind) != std::string_view::npos) return simple_escape_len;
    if (kind != 'u' || i + unicode_escape_len > text.size()) return 0;
    for (std::size_t k = simple_escape_len; k < unicode_escape_len; ++k)
        if (!is_hex(text[i + k])) return 0;
    return unicode_escape_len;
}

}  // namespace

bool json_string_body_valid(std::string_view text) {
    const auto* const at = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        // Runs of printable ASCII other than the quote and the backslash,
        // nearly all of a store's keys and values, need no closer look.
        while (i < size && plain_ascii[at[i]]) ++i;
        if (i == size) break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < first_printable || b == '"') return false;
        if (b == '\\') {
            const std::size_t n = escape_length(text, i);
            if (n == 0) return false;
            i += n;
        } else if (b <= last_ascii) {
            ++i;
        } else {
            bool valid = false;
            i += utf8_sequence(text, i, valid);
            if (!valid) return false;
        }
    }
    return true;
}

std::string json_string_body(std::string_view text) {
    std::string out;
    json_string_body_append(text, out);
    return out;
}

void json_string_body_append(std::string_view text, std::string& out) {
    if (json_string_body_valid(text)) {
        out.append(text);
        return;
    }
    json_string_escape_append(text, out);
}

void json_string_escape_append(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());  // escaping never shortens
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"') {
            out += escaped_quote;
            ++i;
        } else if (b == '\\') {
            out += escaped_backslash;
            ++i;
        } else if (b < first_printable) {
            out += control_escape_start;
            out += hex_digits[b >> nibble_bits];
            out += hex_digits[b & nibble_mask];
            ++i;
        } else if (b <= last_ascii) {
            out += static_cast<char>(b);
            ++i;
        } else {
            bool valid = false;
            const std::size_t n = utf8_sequence(text, i, valid);
            if (valid)
                out.append(text.substr(i, n));
            else
                out += replacement_escape;
            i += n;
        }
    }
}
