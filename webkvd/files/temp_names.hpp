// Names of the temporary files an upload writes a part to before the part
// takes its own name.  Such a file holds bytes still arriving (or left by a
// server that was killed): it is never served, listed or included, whatever
// route, directory or link reaches it.
#pragma once

#include <string_view>

namespace files {

// Every temporary upload file's name begins with this; no stored file may.
inline constexpr std::string_view temp_upload_prefix = ".upload-";

// True when name (one path segment) marks a temporary upload file.
bool is_temp_upload_name(std::string_view name);

// True when any '/'-separated segment of path marks one.
bool has_temp_upload_segment(std::string_view path);

}  // namespace files
