/*
 * Judges text settings for the registry, each check returning null for a usable value or a failure
 * format; the WEBKVD_AUTH_PROTECT check runs the comma-list parser only for its verdict.
 */
#include "webkvd/main/text_checks.hpp"

#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/setup.hpp"
#include "webkvd/http/text.hpp"

namespace {

constexpr char list_separator = ',';
constexpr unsigned char first_visible = 0x21;  // after the blank
constexpr unsigned char last_visible = 0x7e;   // before DEL

// The value goes into a request line as it is: no blanks or controls.
bool request_line_safe(std::string_view text) {
    for (char ch : text) {
        auto u = static_cast<unsigned char>(ch);
        if (u < first_visible || u > last_visible) return false;
    }
    return true;
}

}  // namespace

bool auth_protect_parse(std::string_view text, bool& programs, std::vector<std::string>& prefixes) {
    programs = false;
    prefixes.clear();
    while (true) {
        // Without a comma, comma is npos and substr takes the rest, so the last item is judged
        // before the loop ends; " /a , cgi" yields prefix "/a" and sets programs.
        std::size_t comma = text.find(list_separator);
        std::string_view item = http::trim(text.substr(0, comma));
        if (item == auth_protect_programs)
            programs = true;
        else if (!item.empty() && item.front() == '/')
            prefixes.emplace_back(item);
        else if (!item.empty())
            return false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A set that protects nothing would leave the server open unnoticed.
    return programs || !prefixes.empty();
}

const char* check_auth_url(std::string_view value) {
    // front() relies on the value being non-empty, as these checks receive it.
    return value.front() == '/' && request_line_safe(value) ? nullptr : auth_bad_url_format;
}

const char* check_auth_protect(std::string_view value) {
    bool programs = false;
    std::vector<std::string> prefixes;
    return auth_protect_parse(value, programs, prefixes) ? nullptr : auth_bad_protect_format;
}

const char* check_status(std::string_view value) {
    return value == status_on_value || value == status_off_value ? nullptr : status_bad_format;
}

const char* check_frame_ancestors(std::string_view value) {
    std::string fields;
    // The built fields are discarded; only whether frame_fields_build accepts the value matters
    // here.
    return files::frame_fields_build(std::string(value).c_str(), fields) ? nullptr : files::frame_ancestors_bad_format;
}
