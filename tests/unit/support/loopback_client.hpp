// A blocking loopback client for the tests that drive the connection layer
// over real sockets from their own thread, and a free port to listen on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace test_socket {

// How long a read waits for the server before the test goes on without it.
inline constexpr int read_wait_ms = 10000;

inline unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct client {
    int fd = -1;
    explicit client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() {
        if (fd >= 0) ::close(fd);
    }
    // False once the peer takes no more.
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits up to ms for the peer's bytes; false once the peer has closed.
    bool read_for(int ms, std::string& into) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string read_to_close() const {
        std::string got;
        while (read_for(read_wait_ms, got)) {
        }
        return got;
    }
    std::string read_until(std::string_view end) const {
        std::string got;
        while (got.size() < end.size() || got.substr(got.size() - end.size()) != end)
            if (!read_for(read_wait_ms, got)) break;
        return got;
    }
    // Takes n bytes (or what comes before the peer closes or goes quiet).
    void read_exactly(std::size_t n) const {
        std::string got;
        while (got.size() < n) {
            const std::size_t before = got.size();
            if (!read_for(read_wait_ms, got) || got.size() == before) return;
        }
    }
    // The kernel answers the close with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        fd = -1;
    }
};

}  // namespace test_socket
