// The upload directory seen from the web root.  What browsers uploaded is
// never run or shown as a page of the device, whichever route reaches it: a
// file under the upload directory is served as /_temp/ serves it (a
// sandboxed download, no programs, includes or listings) even when the
// upload directory lies inside the web root.
#pragma once

#include <string>
#include <string_view>

namespace files {

// The directory whose files are inert; none until set (or while dir is
// empty).  Used by reference: main's record, which outlives the server.
void inert_configure(const std::string& dir);

// True when real_path (symlink-free) is the inert directory or lies below
// it.  A directory that does not exist yet is looked for again each time.
bool in_inert_dir(std::string_view real_path);

// The real path of dir as far as it exists (a missing last component is
// appended as written), for comparing roots before the directory is made.
std::string resolve_as_far_as_exists(const std::string& dir);

}  // namespace files
