/*
 * Checks the access-check variables in order. With no URL the check stays off. Otherwise the
 * backend, the URL, the cache seconds and the protect list are checked in turn, and the first bad
 * one returns its format with value naming it.
 */
#include "webkvd/main/auth_setup.hpp"

#include <cstdint>

const char* auth_settings_build(const char* url, const char* protect, const char* cache, bool has_backend,
                                auth::config& out, std::string& value) {
    out = auth::config{};
    if (url == nullptr || *url == '\0') return nullptr;
    value = url;
    if (!has_backend) return auth_no_backend_format;
    if (const char* bad = check_auth_url(url)) return bad;
    std::uint64_t seconds = 0;
    if (cache != nullptr && !env_number(cache, 0, max_auth_cache_seconds, seconds)) {
        value = cache;
        return auth_bad_cache_format;
    }
    out.cache_seconds = static_cast<unsigned>(seconds);
    // Any protect value, even one that then fails to parse, turns off the per-route policy.
    if (protect != nullptr) out.by_route_policy = false;
    if (protect != nullptr && !auth_protect_parse(protect, out.programs, out.prefixes)) {
        value = protect;
        return auth_bad_protect_format;
    }
    out.url = url;
    return nullptr;
}
