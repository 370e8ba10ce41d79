#include "webkvd/main/auth_setup.hpp"

#include <cstdint>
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
    std::uint64_t seconds = 0;
    if (cache != nullptr && !env_number(cache, 0, max_auth_cache_seconds, seconds)) {
        value = cache;
        return auth_bad_cache_format;
    }
    out.cache_seconds = static_cast<unsigned>(seconds);
    if (protect != nullptr && !protect_list(protect, out)) {
        value = protect;
        return auth_bad_protect_format;
    }
    out.url = url;
    return nullptr;
}

const char* auth_setup(const env_record& env, bool has_backend, std::string& value) {
    auth::config cfg;
    const char* failure = auth_settings_build(env.text(env_var::auth_url), env.text(env_var::auth_protect),
                                              env.text(env_var::auth_cache), has_backend, cfg, value);
    if (failure == nullptr) auth::configure(cfg);
    return failure;
}
