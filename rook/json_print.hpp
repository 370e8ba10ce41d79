// --json output on standard output: a value as one JSON string, a listing
// as one JSON object, each followed by a line feed. Every byte is escaped
// so that a JSON parser yields the stored bytes (bytes outside UTF-8 become
// U+FFFD).
#pragma once

#include <string_view>

// Prints the value as a JSON string; the final "\n" that ends a value reply
// is not part of the value and is dropped.
void rook_json_print_value(std::string_view value);

// Prints null (a key with no value).
void rook_json_print_null();

// A JSON object printed member by member while a list stream is read.
class rook_json_object {
public:
    rook_json_object();   // prints "{"
    ~rook_json_object();  // prints "}" and a line feed
    rook_json_object(const rook_json_object&) = delete;
    rook_json_object& operator=(const rook_json_object&) = delete;
    void member(std::string_view key, std::string_view value);

private:
    bool first_ = true;
};

// Prints one change of a watched key as one JSON object on a line:
// {"key":K,"value":V}, or {"key":K} for a key that has gone. The final "\n"
// of a listed value is not part of it and is dropped.
void rook_json_print_change(std::string_view key, std::string_view value, bool present);
