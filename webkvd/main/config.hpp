// The settings of webkvd: option values, then the one configuration record
// built from them and the environment at start-up and handed to the modules.
#pragma once

#include <string>

#include "webkvd/files/serve.hpp"

// What the command line sets.
struct server_config {
    int supervisor_pid;   // supervisor's pid; 0 in the foreground
    int daemon_mode;      // -d
    int log_level;        // -l; smaller prints more
    char http_port[64];   // -p; empty: no HTTP listener
    char https_port[64];  // -s; empty: no HTTPS listener
    char www_root[128];   // -w
    char reverse_host[128];  // -r; empty: no backend route
    char cert[256];       // -c
};

// Everything start-up decides, in one place.
struct webkvd_config {
    server_config options;
    // The directory scripts are looked up in ("/quillmere/scripts" unless
    // WEBKVD_SCRIPTS_DIR moves it).
    std::string scripts_dir;
    // The upload directory ("/tmp/upload/" unless WEBKVD_UPLOAD_DIR moves
    // it; always ends in "/").
    std::string upload_dir;
    files::serve_opts www;     // the web root that -w set
    files::serve_opts upload;  // the upload directory, no listings, never run
    bool backend_keepalive = true;
};

inline constexpr const char* default_www_root = "/quillmere/webs/";
inline constexpr const char* default_cert = "/quillmere/lib/ssl.pem";
inline constexpr int default_log_level = 3;

// The option values before the command line: every default (step 1 of start-up).
server_config config_defaults();

// The configuration for the options read, with the environment's paths.
webkvd_config config_build(const server_config& options);
