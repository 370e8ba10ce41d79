/*
 * Tells whether a single name, or any slash-separated segment of a path, begins with the temporary
 * upload prefix.
 */
#include "webkvd/files/temp_names.hpp"

#include "webkvd/http/text.hpp"

namespace files {

bool is_temp_upload_name(std::string_view name) { return http::begins_with(name, temp_upload_prefix); }

bool has_temp_upload_segment(std::string_view path) {
    // Nearly every path has the prefix nowhere at all.
    if (path.find(temp_upload_prefix) == std::string_view::npos) return false;
    // Segments are checked left to right: in "a/.upload-x/b" the second one matches; a trailing
    // slash empties the path and ends the loop.
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (is_temp_upload_name(path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace files
