// Daemon mode: detach, open the listeners once, then fork the server child
// again each time it exits, until SIGUSR1 or SIGTERM has arrived.
#pragma once

#include "webkvd/main/config.hpp"
#include "webkvd/main/server.hpp"

using serve_fn = void (*)(const webkvd_config& cfg, const server_start& start);

// Forks; the launching process waits for the first server child's report
// and exits 0 once it serves, or 1 with the reason on standard error.  The
// supervisor becomes a session leader with its standard streams on
// /dev/null, opens syslog and the listeners, and supervises server children
// that run serve() on them.  With WEBKVD_PID_FILE it writes its pid there
// (removed when it ends).  SIGTERM is passed on to the running child, and
// once that has exited the supervisor exits with status 0; after SIGUSR1 it
// exits with status 1 when the child exits.
[[noreturn]] void supervisor_start(const webkvd_config& cfg, serve_fn serve);

// SIGUSR1 handler of the supervisor: asks it to stop restarting.
void on_sigusr1(int sig);
