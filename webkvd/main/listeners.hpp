// The listening sockets of the server, opened from the options: by the
// server itself in the foreground, once by the supervisor in daemon mode
// (its server children inherit them, so a restarted child never has to
// bind again).
#pragma once

#include <string>

#include "webkvd/main/config.hpp"
#include "webkvd/main/setup_failure.hpp"

struct listener_fds {
    bool opened = false;
    int http = -1;   // -1: no HTTP listener
    int https = -1;  // -1: no HTTPS listener
};

// Opens the HTTP listener, then the HTTPS one, as the options ask; the first
// that cannot be opened stops there (the later one stays unopened) and
// fills why.
bool open_listeners(const server_config& options, listener_fds& fds, setup_failure& why);

// The listening address as given, but with the port the system chose in
// place of a port 0 (so a caller that asked for any free port learns which).
std::string address_shown(const char* given, int fd);
