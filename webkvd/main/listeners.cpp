/*
 * Opens the server's listening sockets from the option fields and reports the port a listener
 * really got. open_listeners passes the HTTP field and then the HTTPS field through open_one,
 * stopping at the first failure with why filled. address_shown then puts a system-chosen port in
 * place of 0.
 */
#include "webkvd/main/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "webkvd/net/connection.hpp"

namespace {

bool open_one(const char* address, int& fd, setup_failure& why) {
    // An empty field means this listener was not asked for. fd keeps its -1, and this counts as
    // success.
    if (address[0] == '\0') return true;
    std::string reason;
    fd = net::loop::open_listener(address, reason);
    if (fd >= 0) return true;
    why = bind_failure(address, reason);
    return false;
}

}  // namespace

std::string address_shown(const char* given, int fd) {
    std::string shown = given;
    const bool port_zero = shown == "0" || (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ":0") == 0);
    if (!port_zero || fd < 0) return shown;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return shown;
    unsigned port = 0;
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    else return shown;
    // Dropping the final '0' keeps the host and its colon, so "0" alone becomes the bare port
    // number.
    shown.pop_back();
    return shown + std::to_string(port);
}

bool open_listeners(const server_config& options, listener_fds& fds, setup_failure& why) {
    if (!open_one(options.http_port, fds.http, why) || !open_one(options.https_port, fds.https, why)) return false;
    fds.opened = true;
    return true;
}
