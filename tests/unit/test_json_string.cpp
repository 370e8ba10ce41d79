// Text between the quotes of a JSON string: what is kept as it is, what is
// escaped, and how bytes outside UTF-8 are replaced.
#include <gtest/gtest.h>

#include <string>

#include "webkvd/json/json_string.hpp"

namespace {

using namespace std::string_literals;

struct body_case {
    const char* name;
    std::string text;
    std::string body;  // the expected JSON string body
};

TEST(JsonStringBody, Table) {
    const body_case cases[] = {
        // Already a string body: kept byte for byte.
        {"empty", "", ""},
        {"plain", "two words 12.5", "two words 12.5"},
        {"escaped quote", R"(a\"b)", R"(a\"b)"},
        {"escaped backslash", R"(c:\\dir)", R"(c:\\dir)"},
        {"every simple escape", R"(\"\\\/\b\f\n\r\t)", R"(\"\\\/\b\f\n\r\t)"},
        {"unicode escapes", R"(\u00e9\uD83D\uDE00)", R"(\u00e9\uD83D\uDE00)"},
        {"UTF-8 of each length", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Anything else is escaped as a whole, a valid escape's backslash too.
        {"bare quotes", R"(say "x")", R"(say \"x\")"},
        {"JSON text", R"({"raw":1})", R"({\"raw\":1})"},
        {"escape and bare quote", R"(a\"b")", R"(a\\\"b\")"},
        {"trailing backslash", R"(c:\dir\)", R"(c:\\dir\\)"},
        {"unknown escape", R"(\x)", R"(\\x)"},
        {"short unicode escape", R"(\u12)", R"(\\u12)"},
        {"non-hex unicode escape", R"(\u12G4)", R"(\\u12G4)"},
        {"control bytes", "a\x01\n\x1f", R"(a\u0001\u000a\u001f)"},
        {"zero byte", "a\0b"s, R"(a\u0000b)"},
        {"UTF-8 kept beside an escape", "\xc3\xa9\"", "\xc3\xa9\\\""},
        // Bytes outside UTF-8: each maximal broken start is one U+FFFD.
        {"byte that never leads", "a\xff", R"(a\ufffd)"},
        {"lone continuation", "\x80z", R"(\ufffdz)"},
        {"lead at the end", "\xc3", R"(\ufffd)"},
        {"lead before ASCII", "\xc3(", R"(\ufffd()"},
        {"cut three-byte sequence", "\xe2\x82" "a", R"(\ufffda)"},
        {"cut four-byte sequence", "\xf0\x9f\x98", R"(\ufffd)"},
        {"overlong slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
        {"overlong three-byte", "\xe0\x80\x80", R"(\ufffd\ufffd\ufffd)"},
        {"encoded surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    };
    for (const auto& c : cases) {
        const std::string body = json_string_body(c.text);
        EXPECT_EQ(body, c.body) << c.name;
        EXPECT_EQ(json_string_body_valid(c.text), body == c.text) << c.name;
        EXPECT_TRUE(json_string_body_valid(body)) << c.name;
        EXPECT_EQ(body.find('\0'), std::string::npos) << c.name;
    }
}

// Plain bytes (rook's values) are always escaped: a text that already reads
// as a string body keeps its backslashes as bytes; everything else is
// escaped as json_string_body escapes it.
TEST(JsonStringEscape, Table) {
    const body_case cases[] = {
        {"plain", "two words", "two words"},
        {"backslash n", R"(a\nb)", R"(a\\nb)"},
        {"escaped quote", R"(a\"b)", R"(a\\\"b)"},
        {"unicode escape", R"(\u0041)", R"(\\u0041)"},
        {"control and quote", "\"\n", R"(\"\u000a)"},
        {"broken UTF-8", "\xc3(", R"(\ufffd()"},
        {"UTF-8", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        json_string_escape_append(c.text, out);
        EXPECT_EQ(out, "x" + c.body) << c.name;
        EXPECT_TRUE(json_string_body_valid(c.body)) << c.name;
    }
}

}  // namespace
