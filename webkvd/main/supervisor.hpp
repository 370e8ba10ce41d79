// Daemon mode: detach, then fork the server child again each time it exits,
// until SIGUSR1 has arrived.
#pragma once

#include "webkvd/main/config.hpp"

// Forks (the launching process exits 0), becomes a session leader with its
// standard streams on /dev/null, opens syslog, and supervises server
// children that run serve().  Exits with status 1 when it stops.
[[noreturn]] void supervisor_start(webkvd_config& cfg, void (*serve)(const webkvd_config&));

// SIGUSR1 handler of the supervisor: asks it to stop restarting.
void on_sigusr1(int sig);
