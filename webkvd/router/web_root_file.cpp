#include "webkvd/router/web_root_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "webkvd/files/gunzip.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/router/settings.hpp"

namespace {

constexpr std::size_t max_web_root_path = 255;
constexpr char backslash = '\\';

// The file the web_file match opened, kept for the handler of the same
// request so that a served file is looked up once.  One slot: when another
// request is routed first (while a body arrives), it is replaced, and the
// handler looks the file up again.
struct matched_file {
    std::string uri;
    files::open_file file;
};

matched_file last_match;

}  // namespace

int is_web_root_file(const char* uri, int len) {
    const std::string& root = router_settings().www.document_root;
    // The root without one final "/": the URI brings its own.
    int www_root_len = static_cast<int>(root.size());
    if (!root.empty() && root.back() == '/') --www_root_len;
    if (len <= 0) return 0;
    if (static_cast<std::size_t>(www_root_len) + static_cast<std::size_t>(len) > max_web_root_path) return 0;
    const std::string_view raw(uri, static_cast<std::size_t>(len));
    // A '.' may be written plainly or escaped; without either there is none.
    const bool plain_dot = raw.find('.') != std::string_view::npos;
    if (!plain_dot && raw.find('%') == std::string_view::npos) return 0;
    // The path looked up just before, with nothing in the open-file cache
    // changed since: found as it was.  (It passed the decoding below then;
    // a path with a backslash, which that decoding refuses, is never taken
    // from there.)
    if (plain_dot && raw.find(backslash) == std::string_view::npos) {
        switch (files::look_up_again(raw, router_settings().www)) {
        case files::lookup::regular_file:
            if (last_match.file.fd() >= 0) last_match.file = files::open_file();
            last_match.uri.assign(raw);
            return 1;
        case files::lookup::gzip_only: return 1;
        case files::lookup::no_file:
        case files::lookup::unsure: break;
        }
    }
    // Decoded and free of dot segments before the file system sees it: a
    // path that would leave the root is not a file here, like a missing one.
    // The buffer is kept from request to request.
    static std::string decoded;
    if (files::decode_lookup_path(raw, decoded) != files::path_status::ok) return 0;
    if (decoded.find('.') == std::string::npos) return 0;
    // The file is opened here for its handler; a stat decides only what the
    // opening cannot.
    switch (files::look_up_file(raw, decoded, router_settings().www, last_match.file)) {
    case files::lookup::regular_file: last_match.uri.assign(raw); return 1;
    case files::lookup::gzip_only: return 1;
    case files::lookup::no_file: return 0;
    case files::lookup::unsure: break;
    }
    notice_if_no_directory("web root", root.c_str());
    char path[max_web_root_path + 1];
    std::memcpy(path, root.data(), static_cast<std::size_t>(www_root_len));
    std::memcpy(path + www_root_len, decoded.data(), decoded.size());
    path[static_cast<std::size_t>(www_root_len) + decoded.size()] = '\0';
    struct stat st;
    if (::stat(path, &st) == 0) return S_ISREG(st.st_mode) ? 1 : 0;
    // A FILE.gz may stand for the missing FILE (the file server decides).
    std::string gzip_path(path);
    gzip_path += files::gzip_suffix;
    return errno == ENOENT && ::stat(gzip_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

bool take_matched_file(std::string_view uri, files::open_file& out) {
    if (last_match.uri != uri) return false;
    out = std::move(last_match.file);
    return true;
}
