// webkvd: settings from defaults, options and the environment, then the
// server in the foreground or under a restarting supervisor.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "webkvd/main/config.hpp"
#include "webkvd/main/options.hpp"
#include "webkvd/main/registry.hpp"
#include "webkvd/main/server.hpp"
#include "webkvd/main/supervisor.hpp"

namespace {
constexpr int exit_usage = 1;
constexpr int exit_answered = 0;
constexpr int exit_unwritten = 1;

// Help and version are the answer; one that could not be written is a failure.
int answered(std::FILE* to) { return std::fflush(to) == 0 && !std::ferror(to) ? exit_answered : exit_unwritten; }
}  // namespace

int main(int argc, char* argv[]) {
    server_config options = config_defaults();
    std::string refusal;
    switch (options_parse(argc, argv, options, refusal)) {
    case options_outcome::refused:
        // Nothing starts on a command line with a typo in it.
        std::fputs(refusal.c_str(), stderr);
        options_write_usage(stderr, argv[0]);
        return exit_usage;
    case options_outcome::usage:
        options_write_usage(stderr, argv[0]);
        return exit_usage;
    case options_outcome::help:
        options_write_help(stdout, argv[0]);
        return answered(stdout);
    case options_outcome::version:
        options_write_version(stdout);
        return answered(stdout);
    case options_outcome::run:
        break;
    }
    // A server without a listener could only idle; say so instead.
    if (!has_listener(options)) {
        options_write_usage(stderr, argv[0]);
        std::fprintf(stderr, no_listener_format, argv[0]);
        return exit_usage;
    }
    // The environment is read here, once; a refused value stops the server
    // at its set-up, where every set-up failure is reported.
    env_record env;
    env_failure env_refused;
    env_read(env_from_process, nullptr, env, env_refused);
    // The one record, never changed after: modules keep their parts of it
    // by reference for the life of the process.
    const webkvd_config cfg = config_build(options, env, env_refused);
    if (options.daemon_mode) supervisor_start(cfg, run_server);
    run_server(cfg, server_start{});
}
