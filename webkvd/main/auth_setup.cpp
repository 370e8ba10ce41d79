#include "webkvd/main/auth_setup.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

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

// A whole decimal number up to max; false otherwise.
bool seconds_value(const char* text, unsigned max, unsigned& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

bool protect_list(std::string_view text, auth::config& out) {
    out.by_route_policy = false;
    out.programs = false;
    out.prefixes.clear();
    while (true) {
        std::size_t comma = text.find(list_separator);
        std::string_view item = http::trim(text.substr(0, comma));
        if (item == auth_protect_programs)
            out.programs = true;
        else if (!item.empty() && item.front() == '/')
            out.prefixes.emplace_back(item);
        else if (!item.empty())
            return false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A set that protects nothing would leave the server open unnoticed.
    return out.programs || !out.prefixes.empty();
}

}  // namespace

const char* auth_settings_build(const char* url, const char* protect, const char* cache, bool has_backend,
                                auth::config& out, std::string& value) {
    out = auth::config{};
    if (url == nullptr || *url == '\0') return nullptr;
    value = url;
    if (!has_backend) return auth_no_backend_format;
    if (*url != '/' || !request_line_safe(url)) return auth_bad_url_format;
    if (cache != nullptr && !seconds_value(cache, max_auth_cache_seconds, out.cache_seconds)) {
        value = cache;
        return auth_bad_cache_format;
    }
    if (protect != nullptr && !protect_list(protect, out)) {
        value = protect;
        return auth_bad_protect_format;
    }
    out.url = url;
    return nullptr;
}

const char* auth_setup_from_environment(bool has_backend, std::string& value) {
    auth::config cfg;
    const char* failure = auth_settings_build(std::getenv(auth_url_env), std::getenv(auth_protect_env),
                                              std::getenv(auth_cache_env), has_backend, cfg, value);
    if (failure == nullptr) auth::configure(cfg);
    return failure;
}
