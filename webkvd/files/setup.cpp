#include "webkvd/files/setup.hpp"

#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/inert_dir.hpp"
#include "webkvd/files/open_cache.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/log.hpp"

namespace files {

void files_setup(const std::string& www_root, const std::string& upload_dir, const std::string& frame_fields) {
    frame_configure(frame_fields);
    inert_configure(upload_dir);
    const std::string real_www = resolve_root(www_root);
    const std::string real_upload = resolve_as_far_as_exists(upload_dir);
    if (!real_www.empty() && !real_upload.empty() && is_within(real_www, real_upload))
        notice(upload_inside_root_level, upload_inside_root_format, real_upload.c_str(), real_www.c_str());
    // The cache's watch is part of the idle server, and a kernel without
    // inotify is told at start-up.
    root_cache_ready();
}

}  // namespace files
