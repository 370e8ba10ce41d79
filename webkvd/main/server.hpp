// The running server: set-up and the event loop.
#pragma once

#include "webkvd/main/config.hpp"
#include "webkvd/main/listeners.hpp"

// What a server process starts from besides the configuration.
struct server_start {
    // Opened by the supervisor in daemon mode; unopened in the foreground,
    // where the server opens its own.
    listener_fds listeners;
    // The first server child of a daemon: where it reports that it serves,
    // or why its set-up failed (startup_report.hpp).  -1 otherwise.
    int report_fd = -1;
    // Server children the daemon's supervisor started before this one; the
    // status page shows it.  Set in the supervisor's own memory before the
    // fork, so nothing from outside can change it.
    unsigned restarts = 0;
    // The supervisor's pid, told of a set-up failure so that it stops
    // restarting; 0 in the foreground.
    int supervisor_pid = 0;
};

// Hands the configuration to the modules, sets up the listeners, the
// certificate and the access log, and runs the event loop until SIGTERM
// (exit status 0).  A set-up failure writes its line and its cause line,
// tells the supervisor and exits with 1.
[[noreturn]] void run_server(const webkvd_config& cfg, const server_start& start);

// Hands each module its part of the configuration (done by run_server).
void configure_modules(const webkvd_config& cfg);

// In a server child of a daemon-mode supervisor (supervisor_pid > 0): asks
// the supervisor to stop restarting (SIGUSR1).  Does nothing in the foreground.
void notify_supervisor(int supervisor_pid);

// Start-up lines.
inline constexpr const char* http_on_format = "Http on addr %s\n";
inline constexpr const char* https_on_format = "Https on addr %s\n";
inline constexpr const char* roots_format = "root=%s\nupload=%s\n";
