// webkvd: settings from defaults, options and the environment, then the
// server in the foreground or under a restarting supervisor.
#include <cstdio>
#include <cstdlib>

#include "webkvd/main/config.hpp"
#include "webkvd/main/options.hpp"
#include "webkvd/main/server.hpp"
#include "webkvd/main/supervisor.hpp"

namespace {
constexpr int exit_usage = 1;
}

int main(int argc, char* argv[]) {
    server_config options = config_defaults();
    if (options_parse(argc, argv, options) == options_outcome::usage) {
        options_write_usage(stderr, argv[0]);
        return exit_usage;
    }
    webkvd_config cfg = config_build(options);
    if (options.daemon_mode) supervisor_start(cfg, run_server);
    run_server(cfg);
}
