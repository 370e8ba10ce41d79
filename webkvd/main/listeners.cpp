#include "webkvd/main/listeners.hpp"

#include <string>

#include "webkvd/net/connection.hpp"

namespace {

bool open_one(const char* address, int& fd, setup_failure& why) {
    if (address[0] == '\0') return true;
    std::string reason;
    fd = net::loop::open_listener(address, reason);
    if (fd >= 0) return true;
    why = bind_failure(address, reason);
    return false;
}

}  // namespace

bool open_listeners(const server_config& options, listener_fds& fds, setup_failure& why) {
    if (!open_one(options.http_port, fds.http, why) || !open_one(options.https_port, fds.https, why)) return false;
    fds.opened = true;
    return true;
}
