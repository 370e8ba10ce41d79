#include "webkvd/main/config.hpp"

#include <cstring>

#include "webkvd/api/api.hpp"
#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/setup.hpp"
#include "webkvd/main/auth_setup.hpp"
#include "webkvd/main/env_limits.hpp"
#include "webkvd/main/text_checks.hpp"

namespace {


// Copies src into a fixed field, cut to the field size minus one.
template <std::size_t N>
void set_field(char (&field)[N], const char* src) {
    std::strncpy(field, src, N - 1);
    field[N - 1] = '\0';
}

}  // namespace

server_config config_defaults() {
    server_config c;
    std::memset(&c, 0, sizeof c);
    set_field(c.www_root, default_www_root);
    set_field(c.cert, default_cert);
    c.log_level = default_log_level;
    return c;
}

webkvd_config config_build(const server_config& options, const env_record& env, const env_failure& why) {
    webkvd_config c;
    c.options = options;
    c.log = {options.log_level, options.daemon_mode != 0};
    c.env = env;
    c.env_unusable = why;
    c.scripts_dir = env.text_or(env_var::scripts_dir, default_scripts_dir);
    // Files are located by appending a name, so the directory always ends in
    // a slash whatever the environment gave.
    c.uploads.dir = env.text_or(env_var::upload_dir, default_upload_dir);
    if (c.uploads.dir.back() != '/') c.uploads.dir.push_back('/');
    c.uploads.limits = env_upload_limits(env);
    c.connection_limits = env_connection_limits(env);
    c.access_log = env.text_or(env_var::access_log, "");
    c.pid_file = env.text_or(env_var::pid_file, "");
    // The registry let only on, off or nothing through.
    c.status_on = env.text_or(env_var::status, "") != status_off_value;

    c.trusted_origins = env.text_or(env_var::trusted_origins, "");
    c.allowed_hosts = env.text_or(env_var::allowed_hosts, "");

    c.max_scripts = static_cast<std::size_t>(env.number_or(env_var::max_scripts, default_max_scripts));
    c.scripts = script_settings_of(env);
    // A refused variable stops the start before the jobs are set up: their
    // file is not read for nothing.
    if (!why.refused()) c.jobs = jobs_config_of(env);
    c.cgi.time_limit_s = static_cast<unsigned>(env.number_or(env_var::cgi_timeout, cgi::default_time_limit_s));
    if (const char* path = env.program_path()) c.cgi.program_path = path;
    c.store_socket = env.text_or(env_var::larkd_socket, "");
    c.events.interval_ms = static_cast<unsigned>(env.number_or(env_var::events_interval, default_events_interval_ms));
    c.events.max_streams = static_cast<std::size_t>(env.number_or(env_var::events_max, default_events_max));
    c.events.backlog_bytes = static_cast<std::size_t>(env.number_or(env_var::events_backlog, default_events_backlog));

    c.www.document_root = options.www_root;
    c.upload.document_root = c.uploads.dir;
    c.upload.enable_directory_listing = false;
    c.upload.run_programs = false;
    c.upload.as_download = true;

    // Set-up that depends on more than one value; the first refused value,
    // the registry's included, is the one the server reports.
    std::string value;
    if (const char* f = auth_settings_build(env.text(env_var::auth_url), env.text(env_var::auth_protect),
                                            env.text(env_var::auth_cache), options.reverse_host[0] != '\0', c.auth,
                                            value);
        f != nullptr && !c.env_unusable.refused())
        c.env_unusable = {failure_line(f, value.c_str()), auth_setup_cause};
    const char* ancestors = env.text(env_var::frame_ancestors);
    if (!files::frame_fields_build(ancestors, c.frame_fields) && !c.env_unusable.refused())
        c.env_unusable = {failure_line(files::frame_ancestors_bad_format, ancestors), files::frame_ancestors_cause};
    return c;
}
