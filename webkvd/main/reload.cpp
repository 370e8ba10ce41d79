/*
 * Each SIGHUP reloads the certificate and reopens the access log, counting the outcomes for the
 * status page. reload_on_hangup first registers the "reload" status section, then gives the event
 * loop a callback that calls reload with the certificate path, the https flag and the log path
 * taken at registration. A failed step only raises its own counter and logs a line; the signal
 * counter rises on every call, whatever happens.
 */
#include "webkvd/main/reload.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "webkvd/http/access_log.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/main/setup_failure.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/status/sections.hpp"

namespace {

struct reload_counts {
    std::uint64_t signals = 0;
    std::uint64_t certificate_failures = 0;
    std::uint64_t access_log_failures = 0;
};

// One static set of counters, made on first use, shared by the status section and reload.
reload_counts& counts() {
    static reload_counts c;
    return c;
}

void reload_section(status::page& p) {
    const reload_counts& c = counts();
    p.value("signals_total", "Reloads asked for with SIGHUP", status::kind::counter, c.signals);
    p.value("certificate_failures_total", "Reloads whose certificate did not load", status::kind::counter,
            c.certificate_failures);
    p.value("access_log_failures_total", "Reloads whose access log could not be opened again", status::kind::counter,
            c.access_log_failures);
}

void reload(const std::string& cert, bool https, const std::string& access_log) {
    ++counts().signals;
    if (https) {
        std::string error, reason;
        if (net::loop::load_tls(cert, error, reason)) {
            notice(startup_notice_level, reload_cert_done_format, cert.c_str());
        } else {
            ++counts().certificate_failures;
            log_line(reload_cert_failed_format, cert.c_str(), error.c_str(), reason.c_str());
        }
    }
    // Syslog needs nothing; a file is opened anew under its name, so that a
    // rotated one is left to whoever renamed it.
    if (access_log.empty() || access_log == access_log_to_syslog) return;
    // The return is the system's error number; zero means reopened.
    if (int err = access_log_open(access_log); err != 0) {
        ++counts().access_log_failures;
        log_line(reload_log_failed_format, access_log.c_str(), std::strerror(err));
    }
}

}  // namespace

void reload_on_hangup(const webkvd_config& cfg, bool https) {
    status::add_section("reload", reload_section);
    // The certificate path is copied into a std::string, so the callback keeps its own copy of it.
    net::loop::on_hangup([cert = std::string(cfg.options.cert), https, log = cfg.access_log] {
        reload(cert, https, log);
    });
}
