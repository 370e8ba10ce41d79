#include "webkvd/main/config.hpp"

#include <cerrno>
#include "webkvd/main/env_limits.hpp"

#include <cstdlib>
#include <limits>
#include <cstring>

namespace {

constexpr const char* scripts_dir_env = "WEBKVD_SCRIPTS_DIR";
constexpr const char* upload_dir_env = "WEBKVD_UPLOAD_DIR";
constexpr const char* access_log_env = "WEBKVD_ACCESS_LOG";
constexpr const char* trusted_origins_env = "WEBKVD_TRUSTED_ORIGINS";
constexpr const char* allowed_hosts_env = "WEBKVD_ALLOWED_HOSTS";
constexpr const char* default_scripts_dir = "/quillmere/scripts";
constexpr const char* default_upload_dir = "/tmp/upload/";
constexpr const char* max_scripts_env = "WEBKVD_MAX_SCRIPTS";
constexpr const char* pid_file_env = "WEBKVD_PID_FILE";
constexpr std::size_t default_max_scripts = 32;
constexpr int decimal = 10;

// Copies src into a fixed field, cut to the field size minus one.
template <std::size_t N>
void set_field(char (&field)[N], const char* src) {
    std::strncpy(field, src, N - 1);
    field[N - 1] = '\0';
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// A whole positive decimal number, or fallback.
std::size_t env_count_or(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v < '0' || *v > '9') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, decimal);
    if (errno != 0 || *end != '\0' || n == 0 || n > std::numeric_limits<std::size_t>::max()) return fallback;
    return static_cast<std::size_t>(n);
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

webkvd_config config_build(const server_config& options) {
    webkvd_config c;
    c.options = options;
    c.scripts_dir = env_or(scripts_dir_env, default_scripts_dir);
    // Files are located by appending a name, so the directory always ends in
    // a slash whatever the environment gave.
    c.upload_dir = env_or(upload_dir_env, default_upload_dir);
    if (c.upload_dir.back() != '/') c.upload_dir.push_back('/');
    c.access_log = env_or(access_log_env, "");
    c.pid_file = env_or(pid_file_env, "");

    c.trusted_origins = env_or(trusted_origins_env, "");
    c.allowed_hosts = env_or(allowed_hosts_env, "");

    c.max_scripts = env_count_or(max_scripts_env, default_max_scripts);
    c.upload_space = env_upload_limits_from_environment();

    c.www.document_root = options.www_root;
    c.upload.document_root = c.upload_dir;
    c.upload.enable_directory_listing = false;
    c.upload.run_programs = false;
    c.upload.as_download = true;
    return c;
}
