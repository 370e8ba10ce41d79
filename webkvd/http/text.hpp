// Small text helpers of the HTTP modules.  Case-insensitive comparison
// (net::iequals, net::istarts_with) lives in the connection layer, which
// needs it itself.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Optional white space of HTTP fields: spaces and tabs.
inline constexpr std::string_view ows_chars = " \t";

// s without the characters of `chars` at either end (trim) or at its end only.
std::string_view trim(std::string_view s, std::string_view chars = ows_chars);
std::string_view trim_end(std::string_view s, std::string_view chars = ows_chars);

// True when s begins with prefix, byte for byte.
bool begins_with(std::string_view s, std::string_view prefix);

// True when name ends in suffix, compared ASCII case-insensitively.
bool has_suffix(std::string_view name, std::string_view suffix);

// The directory part of a path: "/a/b" for "/a/b/c", "/" for "/c", "." for a
// bare name (a path relative to the current directory).
std::string directory_of(const std::string& path);

}  // namespace http
