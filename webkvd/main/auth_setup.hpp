// The access check's settings from the environment (webkvd/auth/check.hpp):
//   WEBKVD_AUTH_URL      path on the -r backend that answers whether a request may be served
//   WEBKVD_AUTH_PROTECT  comma-separated path prefixes (and "cgi") that replace the protected set
//   WEBKVD_AUTH_CACHE    seconds an allowing answer is remembered (default 0: never)
#pragma once

#include <string>

#include "webkvd/auth/check.hpp"
#include "webkvd/main/registry.hpp"
#include "webkvd/main/text_checks.hpp"

// Set-up failure lines (one %s: the offending value).
inline constexpr const char* auth_no_backend_format =
    "WEBKVD_AUTH_URL=%s needs a backend to ask: give -r host:port, or unset WEBKVD_AUTH_URL\n";


// Builds the settings from the three values (null: not set).  On a bad value
// returns the failure line's format and sets `value` to what it names; null
// when the settings are usable.
const char* auth_settings_build(const char* url, const char* protect, const char* cache, bool has_backend,
                                auth::config& out, std::string& value);
