/*
 * Writes --json output on standard output. Each piece is built in a std::string, its key and value
 * strings quoted around json_string_escape_append, and written in one call with its exact byte
 * count.
 */
#include "rook/json_print.hpp"

#include <cstdio>
#include <string>

#include "webkvd/json/json_string.hpp"

namespace {

constexpr char json_null[] = "null\n";
constexpr char change_key[] = "{\"key\":";
constexpr char change_value[] = ",\"value\":";
constexpr char change_end[] = "}\n";

void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void append_string(std::string_view text, std::string& out) {
    out += '"';
    json_string_escape_append(text, out);
    out += '"';
}

}  // namespace

void rook_json_print_value(std::string_view value) {
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    std::string out;
    append_string(value, out);
    out += '\n';
    put(out);
}

void rook_json_print_null() { std::fputs(json_null, stdout); }

rook_json_object::rook_json_object() { std::fputc('{', stdout); }

// The closing brace is printed when the object goes out of scope, so every member must be written
// during its lifetime.
rook_json_object::~rook_json_object() { std::fputs("}\n", stdout); }

void rook_json_object::member(std::string_view key, std::string_view value) {
    std::string out;
    // A comma goes before every member except the first.
    if (!first_) out += ',';
    first_ = false;
    append_string(key, out);
    out += ':';
    append_string(value, out);
    put(out);
}

void rook_json_print_change(std::string_view key, std::string_view value, bool present) {
    std::string out(change_key);
    append_string(key, out);
    // A key that has gone gets no value member at all.
    if (present) {
        if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
        out += change_value;
        append_string(value, out);
    }
    out += change_end;
    put(out);
}
