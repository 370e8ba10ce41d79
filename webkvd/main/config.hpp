// The settings of webkvd: option values, then the one configuration record
// built from them and the environment at start-up and handed to the modules.
#pragma once

#include <cstddef>
#include <string>

#include "webkvd/auth/check.hpp"
#include "webkvd/cgi/settings.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/main/jobs_setup.hpp"
#include "webkvd/main/registry.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/main/script_setup.hpp"
#include "webkvd/upload/space.hpp"

// What the command line sets.
struct server_config {
    int daemon_mode;      // -d
    int log_level;        // -l; smaller prints more
    char http_port[address_field_size];   // -p; empty: no HTTP listener
    char https_port[address_field_size];  // -s; empty: no HTTPS listener
    char www_root[www_field_size];        // -w
    char reverse_host[reverse_field_size];  // -r; empty: no backend route
    char cert[cert_field_size];           // -c
};

// True when the options open at least one listener.
inline bool has_listener(const server_config& c) { return c.http_port[0] != '\0' || c.https_port[0] != '\0'; }

// Everything start-up decides, in one place: built once in main and not
// changed after.  Modules are handed their part by reference and keep it
// for the life of the process, so the record outlives the server.
struct webkvd_config {
    server_config options;
    // The notice level (-l) and, in daemon mode (-d), syslog as the sink.
    log_settings log;
    // The directory scripts are looked up in ("/quillmere/scripts" unless
    // WEBKVD_SCRIPTS_DIR moves it).
    std::string scripts_dir;
    // The upload directory ("/tmp/upload/" unless WEBKVD_UPLOAD_DIR moves
    // it; always ends in "/"), the free space uploads leave and the size of
    // one part (WEBKVD_UPLOAD_RESERVE, WEBKVD_UPLOAD_MAX).
    upload_settings uploads;
    // Where the access log goes: a file, "syslog", or empty for none
    // (WEBKVD_ACCESS_LOG).
    std::string access_log;
    files::serve_opts www;     // the web root that -w set
    files::serve_opts upload;  // the upload directory, no listings, never run
    bool backend_keepalive = true;
    // WEBKVD_TRUSTED_ORIGINS and WEBKVD_ALLOWED_HOSTS as given (comma-separated
    // lists, empty when unset); the router parses them.
    std::string trusted_origins;
    std::string allowed_hosts;
    // Scripts started by calls that may run at once (WEBKVD_MAX_SCRIPTS,
    // a whole positive number; else 32).
    std::size_t max_scripts = 0;
    // Script starts per second and running scripts of one client address
    // (WEBKVD_SCRIPT_RATE, WEBKVD_SCRIPTS_PER_ADDRESS).
    script_settings scripts;
    // The methods file as read and the kept results' directory and bounds
    // (WEBKVD_METHODS, WEBKVD_RESULT_DIR, WEBKVD_RESULT_MAX, WEBKVD_RESULT_BYTES).
    jobs_config jobs;
    // Where the daemon-mode supervisor writes its pid (WEBKVD_PID_FILE);
    // empty: nowhere.
    std::string pid_file;
    // The /_status page is served (WEBKVD_STATUS unset, empty or "on").
    bool status_on = true;
    // Seconds a CGI program may run (WEBKVD_CGI_TIMEOUT) and the PATH
    // programs start with (webkvd's own).
    cgi::config cgi;
    // The connection layer's limits (WEBKVD_HEAD_TIMEOUT and the others of
    // env_limits.hpp), within the descriptor limit the server started with.
    net::loop::limits connection_limits;
    // The store daemon's socket (LARKD_SOCKET); empty: the default.
    std::string store_socket;
    // The access check (WEBKVD_AUTH_URL, WEBKVD_AUTH_PROTECT, WEBKVD_AUTH_CACHE).
    auth::config auth;
    // The frame policy's header lines of web-root pages (WEBKVD_FRAME_ANCESTORS).
    std::string frame_fields;
    // The change feed's interval, stream maximum and backlog
    // (WEBKVD_EVENTS_INTERVAL, WEBKVD_EVENTS_MAX, WEBKVD_EVENTS_BACKLOG).
    events_settings events;
    // Every variable as read and judged by the registry, for the set-up
    // steps that apply them (connection limits, access check, frame policy,
    // script settings).
    env_record env;
    // A value the registry refused (line empty: none); the server reports
    // it as a set-up failure and does not start.
    env_failure env_unusable;
};


// The directories scripts and uploads have unless the environment moves them.
inline constexpr const char* default_scripts_dir = "/quillmere/scripts";
inline constexpr const char* default_upload_dir = "/tmp/upload/";

// The option values before the command line: every default (step 1 of start-up).
server_config config_defaults();

// The configuration for the options read and the environment as read.
// A refused value (why.refused()) is carried to the server's set-up.
webkvd_config config_build(const server_config& options, const env_record& env = {}, const env_failure& why = {});
