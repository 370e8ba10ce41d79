#include "webkvd/main/path_checks.hpp"

#include <cstring>

#include "store/conn.hpp"
#include "webkvd/http/log.hpp"

namespace {

void warn(const char* what, const char* path, int err) {
    if (err != 0) notice(path_notice_level, path_missing_at_start_format, what, path, std::strerror(err));
}

}  // namespace

void warn_missing_paths(const webkvd_config& cfg) {
    warn("web root", cfg.options.www_root, directory_problem(cfg.options.www_root));
    // Uploads make their directory when it is missing; one that cannot be
    // made (a missing parent, a file in its place) still fails them.
    warn("upload directory", cfg.uploads.dir.c_str(), directory_problem(cfg.uploads.dir.c_str()));
    warn("scripts directory", cfg.scripts_dir.c_str(), directory_problem(cfg.scripts_dir.c_str()));
    warn("store socket", store_socket_path(), socket_problem(store_socket_path()));
}
