#include "webkvd/main/server.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "store/conn.hpp"
#include "webkvd/api/api.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/files/setup.hpp"
#include "webkvd/http/access_log.hpp"
#include "webkvd/http/drop_log.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/main/auth_setup.hpp"
#include "webkvd/main/script_setup.hpp"
#include "webkvd/main/path_checks.hpp"
#include "webkvd/main/reload.hpp"
#include "webkvd/main/resident_code.hpp"
#include "webkvd/main/setup_failure.hpp"
#include "webkvd/main/startup_report.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/proxy.hpp"
#include "webkvd/router/router.hpp"
#include "webkvd/status/builtin.hpp"
#include "webkvd/status/sections.hpp"
#include "webkvd/upload/upload.hpp"

namespace {

constexpr int exit_setup_failed = 1;
// The -r backend serves every path that no local route takes, unchanged.
constexpr const char* backend_route_prefix = "/";
// The result directory of the kept results (WEBKVD_RESULT_DIR).
constexpr const char* result_dir_failed_format = "Error opening result directory: %s\n";
// A failure line the registry has written whole.
constexpr const char* whole_line_format = "%s";

// Where a set-up failure is told besides the log: the supervisor (which then
// stops restarting) and, for a daemon's first child, the launching process.
class set_up_reporter {
public:
    explicit set_up_reporter(const server_start& start)
        : supervisor_(start.supervisor_pid), report_fd_(start.report_fd) {}

    [[noreturn]] void fail(const setup_failure& why) const {
        setup_failure_notice(why);
        if (report_fd_ >= 0) report_write(report_fd_, why.text());
        notify_supervisor(supervisor_);
        std::exit(exit_setup_failed);
    }

    void serving() {
        if (report_fd_ < 0) return;
        report_write(report_fd_, std::string_view(&report_ready, 1));
        ::close(report_fd_);
        report_fd_ = -1;
    }

private:
    int supervisor_;  // 0 in the foreground
    int report_fd_;   // -1 but in a daemon's first child
};

// Takes the methods file the record read and opens the result directory;
// without a file nothing of it is active.
void set_up_jobs(const jobs_config& jc, const set_up_reporter& reporter) {
    if (!jc.refused.line.empty()) reporter.fail(jc.refused);
    if (!jc.on) return;
    if (int err = jobs::configure(jc.settings); err != 0)
        reporter.fail(make_setup_failure(result_dir_failed_format, jc.settings.result_dir.c_str(),
                                         std::strerror(err)));
    jobs::enable_polling();
    net::loop::on_tick(jobs::tick);
}

// A listening socket the loop cannot take over (not a cause the system names).
constexpr const char* listener_not_served = "the listening socket could not be served";

// The upload directory as the start-up line shows it: without its final slash.
std::string upload_dir_shown(const webkvd_config& cfg) {
    std::string d = cfg.uploads.dir;
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// Listeners first (HTTP, then HTTPS), so a busy address is reported before
// a bad certificate; then the certificate, then the access log.
listener_fds set_up_endpoints(const webkvd_config& cfg, const server_start& start, const set_up_reporter& reporter) {
    const server_config& config = cfg.options;
    listener_fds fds = start.listeners;
    setup_failure why;
    if (!fds.opened && !open_listeners(config, fds, why)) reporter.fail(why);
    if (fds.https >= 0) {
        std::string error, reason;
        if (!net::loop::load_tls(config.cert, error, reason)) reporter.fail(cert_failure(config.cert, error, reason));
    }
    if (fds.http >= 0 && !net::loop::listen_on(fds.http, plain_event_handler, false))
        reporter.fail(bind_failure(config.http_port, listener_not_served));
    if (fds.https >= 0 && !net::loop::listen_on(fds.https, tls_event_handler, true))
        reporter.fail(bind_failure(config.https_port, listener_not_served));
    if (int err = access_log_open(cfg.access_log); err != 0)
        reporter.fail(make_setup_failure(access_log_failed_format, cfg.access_log.c_str(), std::strerror(err)));
    return fds;
}

}  // namespace

void configure_modules(const webkvd_config& cfg) {
    log_configure(cfg.log);
    router_configure({cfg.www, cfg.upload, {cfg.trusted_origins, cfg.allowed_hosts}, cfg.status_on});
    api_configure(cfg.scripts_dir, cfg.max_scripts);
    upload_configure(cfg.uploads);
    proxy_configure({cfg.backend_keepalive});
    cgi::configure(cfg.cgi);
    auth::configure(cfg.auth);
    store_set_socket_path(cfg.store_socket.c_str());
    events_settings events = cfg.events;
    events.first_id = events_first_id(static_cast<std::uint64_t>(std::time(nullptr)));
    events_configure(events);
}

void notify_supervisor(int supervisor_pid) {
    if (supervisor_pid > 0) kill(static_cast<pid_t>(supervisor_pid), SIGUSR1);
}

void run_server(const webkvd_config& cfg, const server_start& start) {
    const server_config& config = cfg.options;
    set_up_reporter reporter(start);
    status::configure({WEBKVD_VERSION, start.restarts});
    status::add_builtin_sections();
    configure_modules(cfg);
    std::signal(SIGPIPE, SIG_IGN);
    net::loop::init();
    // From here a SIGHUP reloads instead of ending the server; one that comes
    // during set-up is acted on once the loop runs.
    reload_on_hangup(cfg, start.listeners.https >= 0 || cfg.options.https_port[0] != '\0');
    // The replies the connection layer sends on its own come from the status
    // table; what it refuses or drops is logged here at low levels.
    net::loop::set_own_replies(http::own_replies());
    drop_log_configure(config.log_level);
    // Every variable was read and judged in main; a refused one ends here,
    // where each set-up failure is reported.
    if (cfg.env_unusable.refused())
        reporter.fail(make_setup_failure(whole_line_format, cfg.env_unusable.line.c_str(), cfg.env_unusable.cause));
    // The loop keeps its limits in its one state object (unit tests set
    // them per case); the server's come from the record.
    net::loop::settings() = cfg.connection_limits;
    if (config.reverse_host[0] != '\0') backend_add_route(backend_route_prefix, backend_route_prefix, config.reverse_host);
    // Frame policy of the web root's pages; the upload directory made inert under it.
    files::files_setup(cfg.www.document_root, cfg.uploads.dir, cfg.frame_fields);
    script_setup(cfg.scripts);
    pending_init();
    set_up_jobs(cfg.jobs, reporter);
    // Calls past their deadline are answered within a tick even when no
    // other request arrives to sweep them; a waiting browser never hangs.
    net::loop::on_tick(pending_sweep);

    const listener_fds fds = set_up_endpoints(cfg, start, reporter);

    // Port 0 takes a free port: the line names the one taken.
    if (config.http_port[0] != '\0') notice(startup_notice_level, http_on_format, address_shown(config.http_port, fds.http).c_str());
    if (config.https_port[0] != '\0') notice(startup_notice_level, https_on_format, address_shown(config.https_port, fds.https).c_str());
    notice(startup_notice_level, roots_format, config.www_root, upload_dir_shown(cfg).c_str());
    warn_missing_paths(cfg);
    reporter.serving();
    trim_resident_code();

    net::loop::run();
    std::exit(0);  // SIGTERM: an orderly end
}
