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

// The environment variables --help lists, one entry each.
inline constexpr const char* help_environment =
    "  LARKD_SOCKET             store daemon socket (default /tmp/.larkd_server_sock)\n"
    "  WEBKVD_SCRIPTS_DIR       scripts directory (default /quillmere/scripts)\n"
    "  WEBKVD_UPLOAD_DIR        upload directory (default /tmp/upload/)\n"
    "  WEBKVD_ACCESS_LOG        access log, one line per request: a file, or\n"
    "                           \"syslog\" (default none)\n"
    "  WEBKVD_HEAD_TIMEOUT      seconds a connection may idle or take for a request\n"
    "                           head (default 30)\n"
    "  WEBKVD_MAX_CONNECTIONS   open connections at most (default 4096, or less\n"
    "                           to stay below the descriptor limit)\n"
    "  WEBKVD_MAX_PER_ADDRESS   open connections from one client address (an IPv6\n"
    "                           /64) at most (default an eighth of the maximum)\n"
    "  WEBKVD_BODY_BUDGET       bytes of request bodies buffered at once, all\n"
    "                           requests together (default 64 MiB)\n"
    "  WEBKVD_MIN_BODY_RATE     bytes per second an upload or relayed body must\n"
    "                           average over the head time-out (default 1024; 0: none)\n"
    "  WEBKVD_HSTS              max-age in seconds of Strict-Transport-Security on\n"
    "                           HTTPS replies (default: no header)\n"
    "  WEBKVD_UPLOAD_RESERVE    bytes uploads leave free on their file system\n"
    "                           (default 4 MiB)\n"
    "  WEBKVD_UPLOAD_MAX        bytes of one uploaded part at most (default: no limit)\n"
    "  WEBKVD_CGI_TIMEOUT       seconds a CGI program may run (default 30)\n"
    "  WEBKVD_MAX_SCRIPTS       scripts of data API calls running at once (default 32)\n"
    "  WEBKVD_SCRIPTS_PER_ADDRESS  of those, scripts of one client address\n"
    "                           (default a quarter of WEBKVD_MAX_SCRIPTS)\n"
    "  WEBKVD_SCRIPT_RATE       scripts one client address may start per second\n"
    "                           (default 10)\n"
    "  WEBKVD_TRUSTED_ORIGINS   origins whose pages may write although they are\n"
    "                           another site, comma-separated (default none)\n"
    "  WEBKVD_ALLOWED_HOSTS     host names answered besides IP literals and\n"
    "                           localhost, comma-separated (default: every name)\n"
    "  WEBKVD_AUTH_URL          path on the -r backend that decides access to\n"
    "                           protected routes (default: no check)\n"
    "  WEBKVD_AUTH_PROTECT      protected path prefixes and the word cgi\n"
    "                           (default /_api/,/_upload,/_temp/,/_result/,cgi)\n"
    "  WEBKVD_AUTH_CACHE        seconds an allowing answer is remembered (default 0)\n"
    "  WEBKVD_FRAME_ANCESTORS   origins whose pages may frame the web root's pages,\n"
    "                           besides its own (default none)\n"
    "  WEBKVD_PID_FILE          with -d: file the supervisor writes its process id\n"
    "                           to, removed when it ends (default none)\n";

inline constexpr const char* help_see_also = "See webkvd(8) for the routes, logging, signals and limits.\n";

// --version, with the version in place of %s.
inline constexpr const char* version_format = "webkvd %s\n";
