// The webkvd command line.
#pragma once

#include <cstdio>

#include "webkvd/main/config.hpp"

// With argv[0] in place of %s.  It names neither -h nor -d.
inline constexpr const char* usage_format =
    "Usage: %s [-p http_port] [-s https_port] [-l log] [-r reverse_host][-c cert] [-w www_root]\n"
    "Example: ./bin/webkvd -p 8000 -s 8443 -r 10.1.1.1:80 -c ../tests/ssl.pem -w ../tests/web_root\n";

// After the usage text when the options open no listener (argv[0] for %s).
inline constexpr const char* no_listener_format =
    "%s: nothing to serve: give -p, -s or both (--help lists every option)\n";

// --help, on standard output: argv[0], the default certificate, web root and
// log level in place of the conversions.
inline constexpr const char* help_format =
    "Usage: %s [options]\n"
    "HTTP and HTTPS front end of the device's key-value store: static files,\n"
    "the JSON data API, script calls, uploads and a reverse proxy.\n"
    "\n"
    "Options (at least one of -p and -s):\n"
    "  -p, --http_port ADDR     HTTP listener: PORT (every IPv4 address), HOST:PORT\n"
    "                           or tcp://HOST:PORT\n"
    "  -s, --https_port ADDR    HTTPS listener, in the same forms\n"
    "  -c, --cert FILE          PEM file with the HTTPS certificate and its key\n"
    "                           (default %s)\n"
    "  -r, --reverse HOST:PORT  backend web server for requests no local route takes\n"
    "  -w, --www DIR            web root (default %s)\n"
    "  -l, --log LEVEL          notice level, smaller says more (default %d): 3 start-up\n"
    "                           lines and set-up failures, 4 or more nothing, 1 also\n"
    "                           what the connection layer refuses or drops, 0 also\n"
    "                           one line per data API call\n"
    "  -d                       run as a daemon under a restarting supervisor; the\n"
    "                           command exits 0 once the server listens, or 1 with\n"
    "                           the reason on standard error\n"
    "  -h X                     short usage on standard error, exit status 1\n"
    "      --help               this text\n"
    "      --version            the version\n"
    "\n"
    "Environment:\n"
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
    "\n"
    "See webkvd(8) for the routes, logging, signals and limits.\n";

// --version, with the version in place of %s.
inline constexpr const char* version_format = "webkvd %s\n";

enum class options_outcome {
    run,      // go on with what was read
    usage,    // -h was given: write the usage text and exit with status 1
    help,     // --help: write the help text and exit with status 0
    version,  // --version: write the version and exit with status 0
};

// Reads options into cfg until the end of the options or the first unknown
// option or option without its argument (getopt_long complains on standard
// error); whatever follows is ignored.  String values are cut to their
// field size minus one.  -h, --help and --version end the parsing at once.
// May be called more than once (it restarts the scan).
options_outcome options_parse(int argc, char* argv[], server_config& cfg);

void options_write_usage(std::FILE* to, const char* argv0);
void options_write_help(std::FILE* to, const char* argv0);
void options_write_version(std::FILE* to);
