// The webkvd command line: one table of options, from which the parser, the
// short usage and the --help text are all made.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

#include "webkvd/main/config.hpp"

// What an option does once read.
enum class option_key {
    http_port,
    https_port,
    cert,
    reverse,
    www,
    log,
    daemon,
    usage,    // -h with a value: the short usage
    help,     // --help, or -h alone
    version,  // --version
};

// One option of the command line.
struct option_entry {
    option_key key;
    char short_name;         // '\0': long form only
    const char* long_name;   // nullptr: short form only
    const char* argument;    // the argument's name in usage and help; nullptr: takes none
    std::size_t limit;       // longest value in characters (text fields); 0: none
    const char* example;     // value in the usage's example line; nullptr: not shown
    const char* help;        // help text; continuation lines start with '\n'
};

// Every option, in the order usage and help list them.
std::span<const option_entry> option_table();

// The lowest and highest notice level -l accepts.
inline constexpr int min_log_level = 0;
inline constexpr int max_log_level = 4;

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
