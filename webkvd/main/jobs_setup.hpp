// The jobs' settings from the environment, built with the record:
//   WEBKVD_METHODS       the methods file; unset or empty: no jobs
//   WEBKVD_RESULT_DIR    directory of kept results (default /run/webkvd/results)
//   WEBKVD_RESULT_MAX    kept results at most (default 1000)
//   WEBKVD_RESULT_BYTES  bytes of kept results at most (default 16 MiB)
// The registry has judged the variables; the methods file is read here,
// once, and a bad line of it is the set-up failure the server reports.
#pragma once

#include "webkvd/calls/jobs.hpp"
#include "webkvd/main/registry.hpp"
#include "webkvd/main/setup_failure.hpp"

// The failure line of a methods file that cannot be used (%s: the file, with
// ":<line>" when one line is at fault); the cause line gives the reason.
inline constexpr const char* methods_failed_format = "Error in methods file: %s\n";

struct jobs_config {
    bool on = false;          // a methods file was given and read
    jobs::settings settings;  // its methods, the result directory and bounds
    setup_failure refused;    // the methods file's failure (line empty: none)
};

// The jobs' part of the record: the variables the record read, and the
// methods file they name.
jobs_config jobs_config_of(const env_record& env);
