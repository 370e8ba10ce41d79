// Start-up of the file server's protections: the frame policy of web-root
// pages (WEBKVD_FRAME_ANCESTORS) and the inert upload directory, with a
// notice when that directory lies inside the web root.
#pragma once

#include <string>

namespace files {

// Set-up failure line (one %s: the value) and the cause line under it.
inline constexpr const char* frame_ancestors_bad_format =
    "WEBKVD_FRAME_ANCESTORS takes origins scheme://host[:port] (http or https), separated by commas or blanks: "
    "'%s'\n";
inline constexpr const char* frame_ancestors_cause = "the pages' frame protection is unusable";

// Start-up notice (threshold upload_inside_root_level) when the upload
// directory lies inside the web root; the upload directory and the web root
// for the conversions.
inline constexpr const char* upload_inside_root_format =
    "upload directory %s lies inside the web root %s: its files are served from there as downloads only\n";
inline constexpr int upload_inside_root_level = 3;

// Configures both (and starts the open-file cache of the web root) from the
// web root, the upload directory and the frame policy's header lines
// (frame_fields_build), all kept by reference: main's record.
void files_setup(const std::string& www_root, const std::string& upload_dir, const std::string& frame_fields);

}  // namespace files
