// What start-up finds missing without failing: the web root, the upload
// and scripts directories and the store daemon's socket.  Each may appear
// later (a store that starts after the server, a directory made by a boot
// script), so the server starts all the same and says what it lacks.
#pragma once

#include "webkvd/main/config.hpp"

// One warning notice for each of them that cannot be reached now.
void warn_missing_paths(const webkvd_config& cfg);
