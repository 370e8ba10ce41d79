// The judges of the text settings that have a form of their own: each takes
// a set, non-empty value and returns null when it is usable, else the
// failure line (one %s: the value) that names the variable and says why.
// The registry runs them as it reads the environment, so a bad text stops
// the start like a bad number and no module finds it later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Set-up failure lines (one %s: the offending value).
inline constexpr const char* auth_bad_url_format =
    "WEBKVD_AUTH_URL must be a path beginning with '/', without blanks: %s\n";
inline constexpr const char* auth_bad_protect_format =
    "WEBKVD_AUTH_PROTECT takes path prefixes beginning with '/' and the word cgi, separated by commas: '%s'\n";
inline constexpr const char* status_bad_format = "WEBKVD_STATUS must be on or off: '%s'\n";

// The entry of WEBKVD_AUTH_PROTECT that stands for every CGI program.
inline constexpr std::string_view auth_protect_programs = "cgi";
// The values WEBKVD_STATUS takes; unset or empty is on.
inline constexpr std::string_view status_on_value = "on";
inline constexpr std::string_view status_off_value = "off";

// WEBKVD_AUTH_URL: a path that goes into a request line as it is.
const char* check_auth_url(std::string_view value);
// WEBKVD_AUTH_PROTECT: prefixes beginning with '/' and the word cgi, at least one.
const char* check_auth_protect(std::string_view value);
// WEBKVD_STATUS: on or off.
const char* check_status(std::string_view value);
// WEBKVD_FRAME_ANCESTORS: origins the frame policy can name.
const char* check_frame_ancestors(std::string_view value);

// The items of WEBKVD_AUTH_PROTECT: the prefixes, and whether the word cgi
// is among them.  False when an item is neither, or when nothing is named.
bool auth_protect_parse(std::string_view value, bool& programs, std::vector<std::string>& prefixes);
