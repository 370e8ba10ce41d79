/*
 * Keeps the socket path chosen at start-up and gives both drivers the pieces of a connection they
 * share: buffer sizing, making and connecting an AF_UNIX stream socket, and a monotonic clock.
 * store_connect_unix chains these for the blocking driver and fails early on an over-long path.
 * The non-blocking driver calls store_unix_socket and store_connect_path separately so it can
 * retry the connect itself.
 */
#include "store/conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The path told at start-up (tests tell one per case), kept by reference
// and never copied; null or empty: the default.
const char* socket_path = nullptr;

}  // namespace

void store_set_socket_path(const char* path) { socket_path = path; }

const char* store_socket_path() {
    return socket_path != nullptr && *socket_path != '\0' ? socket_path : store_default_socket;
}

void store_reserve(store_conn* c, int n) {
    int need = n < store_min_capacity ? store_min_capacity : n;
    // A smaller buffer is kept as it is, but a larger need frees it so that the allocation below
    // replaces it: capacity 2048 with n 5000 gives a new 5000-byte buffer.
    if (c->buffer != nullptr && need > c->capacity) {
        std::free(c->buffer);
        c->buffer = nullptr;
        c->capacity = 0;
    }
    if (c->buffer == nullptr) {
        // One extra byte holds the terminator after a full payload; if allocation fails, capacity
        // stays 0.
        c->buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(need) + 1));
        c->capacity = c->buffer != nullptr ? need : 0;
    }
}

namespace {

void set_timeout(int fd, int option, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

int store_unix_socket(bool nonblocking) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // Descriptor 0 means "never opened" in a zeroed record; with standard
    // input closed the socket could get it, so move it out of the way.
    if (fd == 0) {
        // Takes the lowest free descriptor of at least 1 and keeps close-on-exec.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    return fd;
}

int store_connect_path(int fd) {
    const char* path = store_socket_path();
    sockaddr_un addr{};
    std::size_t len = std::strlen(path);
    // The address is zeroed, so a path shorter than sun_path keeps its terminator; a longer one is
    // refused.
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    // The length counts only the path bytes, with no terminator.
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    return connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 ? 0 : -1;
}

int store_connect_unix(int send_timeout_s, int recv_timeout_s) {
    if (std::strlen(store_socket_path()) >= sizeof(sockaddr_un{}.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = store_unix_socket(false);
    if (fd < 0) return -1;
    if (send_timeout_s > 0) set_timeout(fd, SO_SNDTIMEO, send_timeout_s);
    if (recv_timeout_s > 0) set_timeout(fd, SO_RCVTIMEO, recv_timeout_s);
    if (store_connect_path(fd) != 0) {
        // close may overwrite errno, so the connect's error is put back for the caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

long long store_now_ms() {
    constexpr long long ms_per_s = 1000;
    constexpr long long ns_per_ms = 1000000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * ms_per_s + ts.tv_nsec / ns_per_ms;
}
