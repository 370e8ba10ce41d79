// The data API's script settings from the environment:
//   WEBKVD_SCRIPT_RATE          scripts one client address may start per second (default 10)
//   WEBKVD_SCRIPTS_PER_ADDRESS  scripts of one client address running at once
//                               (default a quarter of WEBKVD_MAX_SCRIPTS)
// The registry has judged both; these only take what it read.
#pragma once

#include "webkvd/main/registry.hpp"

struct script_settings {
    unsigned rate = 0;        // 0: the default
    unsigned per_address = 0; // 0: the default
};

// The settings the record read (unset or empty: 0, the default).
script_settings script_settings_of(const env_record& env);

// Hands them to the data API.
void script_setup(const script_settings& s);
