/*
 * These helpers return views into the caller's text, so that text must outlive them.
 */
#include "webkvd/http/text.hpp"

#include "webkvd/net/connection.hpp"

namespace http {

std::string_view trim(std::string_view s, std::string_view chars) {
    std::size_t first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return trim_end(s.substr(first), chars);
}

std::string_view trim_end(std::string_view s, std::string_view chars) {
    std::size_t last = s.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

bool begins_with(std::string_view s, std::string_view prefix) {
    // A default-constructed view, with null data, begins with nothing, not even an empty prefix.
    return s.data() != nullptr && s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && net::iequals(name.substr(name.size() - suffix.size()), suffix);
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Keeps the root: "/c" gives "/" rather than an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace http
