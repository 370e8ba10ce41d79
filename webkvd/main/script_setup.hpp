// The data API's script settings from the environment:
//   WEBKVD_SCRIPT_RATE          scripts one client address may start per second (default 10)
//   WEBKVD_SCRIPTS_PER_ADDRESS  scripts of one client address running at once
//                               (default a quarter of WEBKVD_MAX_SCRIPTS)
#pragma once

#include <string>

#include "webkvd/main/registry.hpp"

struct script_settings {
    unsigned rate = 0;        // 0: the default
    unsigned per_address = 0; // 0: the default
};

// The settings for the two texts (null or empty: not set, the default).  On
// a bad value returns the failure line's format and sets value to the text
// it names; null when both are usable.
const char* script_settings_build(const char* rate, const char* per_address, script_settings& out, std::string& value);

// The same from the record, handed to the data API on success.
const char* script_setup(const env_record& env, std::string& value);
