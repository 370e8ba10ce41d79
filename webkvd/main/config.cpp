#include "webkvd/main/config.hpp"

#include <cstring>

#include "webkvd/main/env_limits.hpp"
#include "webkvd/main/text_checks.hpp"

namespace {

constexpr const char* default_scripts_dir = "/quillmere/scripts";
constexpr const char* default_upload_dir = "/tmp/upload/";
constexpr std::size_t default_max_scripts = 32;
constexpr unsigned default_cgi_timeout_s = 30;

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
    c.env = env;
    c.env_unusable = why;
    c.scripts_dir = env.text_or(env_var::scripts_dir, default_scripts_dir);
    // Files are located by appending a name, so the directory always ends in
    // a slash whatever the environment gave.
    c.upload_dir = env.text_or(env_var::upload_dir, default_upload_dir);
    if (c.upload_dir.back() != '/') c.upload_dir.push_back('/');
    c.access_log = env.text_or(env_var::access_log, "");
    c.pid_file = env.text_or(env_var::pid_file, "");
    // The registry let only on, off or nothing through.
    c.status_on = env.text_or(env_var::status, "") != status_off_value;

    c.trusted_origins = env.text_or(env_var::trusted_origins, "");
    c.allowed_hosts = env.text_or(env_var::allowed_hosts, "");

    c.max_scripts = static_cast<std::size_t>(env.number_or(env_var::max_scripts, default_max_scripts));
    c.cgi_timeout_s = static_cast<unsigned>(env.number_or(env_var::cgi_timeout, default_cgi_timeout_s));
    c.upload_space = env_upload_limits(env);
    c.events.interval_ms = static_cast<unsigned>(env.number_or(env_var::events_interval, default_events_interval_ms));
    c.events.max_streams = static_cast<std::size_t>(env.number_or(env_var::events_max, default_events_max));
    c.events.backlog_bytes = static_cast<std::size_t>(env.number_or(env_var::events_backlog, default_events_backlog));

    c.www.document_root = options.www_root;
    c.upload.document_root = c.upload_dir;
    c.upload.enable_directory_listing = false;
    c.upload.run_programs = false;
    c.upload.as_download = true;
    return c;
}
