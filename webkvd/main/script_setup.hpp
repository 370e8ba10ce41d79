// The data API's script settings from the environment:
//   WEBKVD_SCRIPT_RATE          scripts one client address may start per second (default 10)
//   WEBKVD_SCRIPTS_PER_ADDRESS  scripts of one client address running at once
//                               (default a quarter of WEBKVD_MAX_SCRIPTS)
#pragma once

#include <string>

inline constexpr const char* script_rate_env = "WEBKVD_SCRIPT_RATE";
inline constexpr const char* scripts_per_address_env = "WEBKVD_SCRIPTS_PER_ADDRESS";
// The highest values taken: far beyond what a device can start or run.
inline constexpr unsigned max_script_rate = 1000000;
inline constexpr unsigned max_scripts_per_address = 1000000;

// Set-up failure lines (%s: the value) and the cause line under them.
inline constexpr const char* script_bad_rate_format =
    "WEBKVD_SCRIPT_RATE must be a whole number of script starts per second, from 1 to 1000000: '%s'\n";
inline constexpr const char* script_bad_share_format =
    "WEBKVD_SCRIPTS_PER_ADDRESS must be a whole number of scripts, from 1 to 1000000: '%s'\n";
inline constexpr const char* script_setup_cause = "the data API's script settings are unusable";

struct script_settings {
    unsigned rate = 0;        // 0: the default
    unsigned per_address = 0; // 0: the default
};

// The settings for the two texts (null or empty: not set, the default).  On
// a bad value returns the failure line's format and sets value to the text
// it names; null when both are usable.
const char* script_settings_build(const char* rate, const char* per_address, script_settings& out, std::string& value);

// The same from the environment, handed to the data API on success.
const char* script_setup_from_environment(std::string& value);
