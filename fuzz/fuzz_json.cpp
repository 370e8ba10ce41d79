// JSON token scanner: any bytes, with a token array that is large, tight or
// tiny.  Besides the sanitizers' checks, every token a successful scan writes
// must lie inside the scanned text and its descendant count inside the array.
//
// JSON string bodies: the same bytes as a text to be written into a JSON
// string.  The body must always read as one whole string to the scanner and
// to json_string_body_valid, must be the text itself when the text already is
// a body, and must decode back to the text when the text is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/json/json.hpp"
#include "webkvd/json/json_string.hpp"

namespace {

constexpr int token_caps[] = {1, 4, 64, 20480};
// Paths the data API looks up, and a few that walk arrays and nesting.
constexpr const char* lookup_paths[] = {"method", "id", "params", "fields", "a.b", "items[2]",
                                        "list[0].name", "[0]", "a[", "a..b", "x[99999999999]"};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_tokens(const char* text, int scanned, const json_token* tokens, int cap) {
    int count = 0;
    while (count < cap && tokens[count].type != TOKEN_END) ++count;
    check(count < cap);  // the end mark is always written
    for (int i = 0; i < count; ++i) {
        const json_token& t = tokens[i];
        check(t.len >= 0 && t.text >= text && t.text + t.len <= text + scanned);
        if (t.type == TOKEN_OBJECT || t.type == TOKEN_ARRAY) check(t.descendants >= 0 && i + t.descendants < count);
    }
    for (const char* path : lookup_paths) {
        const json_token* found = json_lookup(&tokens[0], path);
        check(found == nullptr || (found >= tokens && found < tokens + count));
        // A lookup may start from any container, not only the top.
        if (found != nullptr && (found->type == TOKEN_OBJECT || found->type == TOKEN_ARRAY))
            (void)json_lookup(found, "a[1].b");
    }
}

// Decodes a string body the way a JSON parser does, as UTF-8.  Only the
// escapes json_string_body writes when it escapes are expected: any other
// fails the check.
std::string decode_written_escapes(std::string_view body) {
    constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";
    constexpr std::size_t unicode_escape_len = 6;
    constexpr int hex_base = 16;
    constexpr unsigned long replacement_char = 0xFFFD;
    constexpr unsigned long first_non_ascii = 0x80;
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            out += body[i++];
            continue;
        }
        check(i + 1 < body.size());
        const char kind = body[i + 1];
        if (kind == '"' || kind == '\\') {
            out += kind;
            i += 2;
            continue;
        }
        check(kind == 'u' && i + unicode_escape_len <= body.size());
        const std::string hex(body.substr(i + 2, unicode_escape_len - 2));
        const unsigned long cp = std::strtoul(hex.c_str(), nullptr, hex_base);
        check(cp < first_non_ascii || cp == replacement_char);
        if (cp == replacement_char)
            out += replacement_utf8;
        else
            out += static_cast<char>(cp);
        i += unicode_escape_len;
    }
    return out;
}

// UTF-8 by decoding each code point: no overlong form, no surrogate,
// nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    constexpr unsigned long max_code_point = 0x10FFFF;
    constexpr unsigned long first_surrogate = 0xD800, last_surrogate = 0xDFFF;
    constexpr unsigned long least_of_length[] = {0, 0x80, 0x800, 0x10000};  // by followers
    constexpr unsigned continuation_bits = 6;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        int followers = 0;
        unsigned long cp = lead;
        if (lead >= 0xF0 && lead < 0xF8) followers = 3, cp = lead & 0x07u;
        else if (lead >= 0xE0 && lead < 0xF0) followers = 2, cp = lead & 0x0Fu;
        else if (lead >= 0xC0 && lead < 0xE0) followers = 1, cp = lead & 0x1Fu;
        else if (lead >= 0x80) return false;
        for (int k = 0; k < followers; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u) return false;
            cp = (cp << continuation_bits) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
        }
        if (cp < least_of_length[followers] || cp > max_code_point ||
            (cp >= first_surrogate && cp <= last_surrogate))
            return false;
    }
    return true;
}

void check_string_body(std::string_view text) {
    const std::string body = json_string_body(text);
    check(json_string_body_valid(body));
    check(body.find('\0') == std::string::npos);
    if (json_string_body_valid(text)) {
        check(body == text);
    } else if (is_utf8(text)) {
        check(decode_written_escapes(body) == text);
    }
    // The scanner, written separately, sees one string of exactly the body.
    const std::string doc = "[\"" + body + "\"]";
    std::vector<char> exact(doc.begin(), doc.end());
    constexpr int doc_tokens = 3;  // array, string, end
    json_token tokens[doc_tokens];
    check(json_scan(exact.data(), static_cast<int>(exact.size()), tokens, doc_tokens) ==
          static_cast<int>(exact.size()));
    check(tokens[1].type == TOKEN_STRING && tokens[1].text == exact.data() + 2 &&
          tokens[1].len == static_cast<int>(body.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX)) return 0;
    // An exact-size copy, so that reading one byte past the end is caught.
    std::vector<char> text(data, data + size);
    // Allocated once, each exactly cap tokens long, so that a write past the
    // array is caught.
    static std::vector<json_token> arrays[std::size(token_caps)];
    for (std::size_t k = 0; k < std::size(token_caps); ++k) {
        int cap = token_caps[k];
        std::vector<json_token>& tokens = arrays[k];
        if (tokens.empty()) tokens.resize(static_cast<std::size_t>(cap));
        int r = json_scan(text.data(), static_cast<int>(size), tokens.data(), cap);
        check(r == SCAN_INVALID || r == SCAN_INCOMPLETE || r == SCAN_FULL || (r > 0 && r <= static_cast<int>(size)));
        if (r > 0) check_tokens(text.data(), r, tokens.data(), cap);
    }
    check_string_body(std::string_view(text.data(), size));
    return 0;
}
