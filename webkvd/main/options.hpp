// The webkvd command line, read by the registry's table (registry.hpp): the
// parser, the short usage and the --help text are all made from it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "webkvd/main/config.hpp"
#include "webkvd/main/registry.hpp"

enum class options_outcome {
    run,      // go on with what was read
    usage,    // -h with a value: write the usage text and exit with status 1
    help,     // --help or -h alone: write the help text and exit with status 0
    version,  // --version: write the version and exit with status 0
    refused,  // a bad command line: write the refusal, then the usage, exit 1
};

// Reads every option into cfg.  An unknown option, an option without its
// argument, an argument that is no option, a -l outside 0-4 or a value
// longer than its field ends with `refused` and the one line that says which
// (in `refusal`, with its newline); cfg is then not to be used.  -h, --help
// and --version end the parsing at once.  May be called more than once.
options_outcome options_parse(int argc, char* argv[], server_config& cfg, std::string& refusal);

void options_write_usage(std::FILE* to, const char* argv0);
void options_write_help(std::FILE* to, const char* argv0);
void options_write_version(std::FILE* to);

// After the usage text when the options open no listener (argv[0] for %s).
inline constexpr const char* no_listener_format =
    "%s: nothing to serve: give -p, -s or both (--help lists every option)\n";

// The refusals, each with the program name first.
inline constexpr const char* unknown_option_format = "%s: unknown option %s\n";
inline constexpr const char* missing_argument_format = "%s: option %s needs an argument\n";
inline constexpr const char* not_an_option_format = "%s: unexpected argument '%s' (not an option)\n";
inline constexpr const char* bad_log_level_format = "%s: option %s takes a level from %d to %d, not '%s'\n";
inline constexpr const char* too_long_format = "%s: option %s takes at most %zu characters, got %zu\n";
inline constexpr const char* takes_no_argument_format = "%s: option %s takes no argument\n";

// What --help says before the options.
inline constexpr const char* help_intro =
    "HTTP and HTTPS front end of the device's key-value store: static files,\n"
    "the JSON data API, script calls, uploads and a reverse proxy.\n";

inline constexpr const char* help_see_also = "See webkvd(8) for the routes, logging, signals and limits.\n";

// --version, with the version in place of %s.
inline constexpr const char* version_format = "webkvd %s\n";
