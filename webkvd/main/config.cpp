#include "webkvd/main/config.hpp"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* scripts_dir_env = "WEBKVD_SCRIPTS_DIR";
constexpr const char* upload_dir_env = "WEBKVD_UPLOAD_DIR";
constexpr const char* default_scripts_dir = "/quillmere/scripts";
constexpr const char* default_upload_dir = "/tmp/upload/";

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

    c.www.document_root = options.www_root;
    c.upload.document_root = c.upload_dir;
    c.upload.enable_directory_listing = false;
    c.upload.run_programs = false;
    return c;
}
