#include "webkvd/main/server.hpp"

#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "webkvd/api/api.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/main/env_limits.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/proxy.hpp"
#include "webkvd/router/router.hpp"
#include "webkvd/upload/upload.hpp"

namespace {

constexpr int exit_setup_failed = 1;
// The -r backend serves every path that no local route takes, unchanged.
constexpr const char* backend_route_prefix = "/";

int supervisor = 0;  // pid to tell about a set-up failure; 0 in the foreground

[[noreturn]] void fail(const char* fmt, const char* value) {
    notice(startup_notice_level, fmt, value);
    notify_supervisor(supervisor);
    std::exit(exit_setup_failed);
}

// The upload directory as the start-up line shows it: without its final slash.
std::string upload_dir_shown(const webkvd_config& cfg) {
    std::string d = cfg.upload_dir;
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

}  // namespace

void configure_modules(const webkvd_config& cfg) {
    log_configure({cfg.options.log_level, cfg.options.daemon_mode != 0});
    router_configure({cfg.www, cfg.upload});
    api_configure(cfg.scripts_dir);
    upload_configure(cfg.upload_dir);
    proxy_configure({cfg.backend_keepalive});
}

void notify_supervisor(int supervisor_pid) {
    if (supervisor_pid > 0) kill(static_cast<pid_t>(supervisor_pid), SIGUSR1);
}

void run_server(const webkvd_config& cfg) {
    const server_config& config = cfg.options;
    supervisor = config.supervisor_pid;
    configure_modules(cfg);
    std::signal(SIGPIPE, SIG_IGN);
    net::loop::init();
    // The replies the connection layer sends on its own come from the status table.
    net::loop::set_own_replies(http::own_replies());
    env_limits_from_environment();
    if (config.reverse_host[0] != '\0') backend_add_route(backend_route_prefix, backend_route_prefix, config.reverse_host);
    pending_init();
    // Calls past their deadline are answered within a tick even when no
    // other request arrives to sweep them; a waiting browser never hangs.
    net::loop::on_tick(pending_sweep);

    if (config.http_port[0] != '\0' && !net::loop::listen(config.http_port, plain_event_handler, false))
        fail(bind_failed_format, config.http_port);

    if (config.https_port[0] != '\0') {
        std::string error;
        bool cert_ok = net::loop::load_tls(config.cert, error);
        // A busy address is reported before a bad certificate.  Without a
        // certificate the address is still bound (as plain TCP) to find out;
        // the process ends right after.
        if (!net::loop::listen(config.https_port, tls_event_handler, cert_ok))
            fail(bind_failed_format, config.https_port);
        if (!cert_ok) fail(cert_failed_format, error.c_str());
    }

    if (config.http_port[0] != '\0') notice(startup_notice_level, http_on_format, config.http_port);
    if (config.https_port[0] != '\0') notice(startup_notice_level, https_on_format, config.https_port);
    notice(startup_notice_level, roots_format, config.www_root, upload_dir_shown(cfg).c_str());

    net::loop::run();
    std::exit(0);  // SIGTERM: an orderly end
}
