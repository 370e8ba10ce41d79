// The web_root_file match of the route table: whether a path names a
// regular file under the web root.  The file it opens is kept for the
// handler of the same request, so that a served file is looked up once.
#pragma once

#include <string_view>

#include "webkvd/files/serve.hpp"

// 1 when the URI names a regular file under the web root; else 0.  The file
// is kept open for the handler of the request being routed.
int is_web_root_file(const char* uri, int len);

// Moves the file the last match opened for uri into out; false when the
// last match was for another path (the handler looks the file up again).
bool take_matched_file(std::string_view uri, files::open_file& out);
