// A scripted fake store daemon on a temporary Unix socket (the store is told
// its path while it lives). Connections are served at once, each on its own
// thread; every request frame is recorded and answered with the steps the
// responder gives: bytes, pauses, a close, or silence.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/conn.hpp"

namespace fake_store {

constexpr int poll_step_ms = 20;
constexpr std::size_t header_size = 16;

inline std::string frame(const std::string& payload) {
    char head[header_size + 1];
    std::snprintf(head, sizeof head, "magicv1 %07d ", static_cast<int>(payload.size()));
    return head + payload;
}

struct step {
    enum kind { bytes, pause_ms, close_conn } what = bytes;
    std::string data;
    int ms = 0;
};
inline step send(std::string b) { return {step::bytes, std::move(b), 0}; }
inline step wait(int ms) { return {step::pause_ms, {}, ms}; }
inline step hang_up() { return {step::close_conn, {}, 0}; }

struct options {
    bool accept = true;      // false: never accept (the backlog fills)
    bool read = true;        // false: accept, then never read a byte
    int backlog = 8;
    bool hang_up_at_accept = false;   // close each connection as soon as it is accepted
};

class daemon {
public:
    using responder = std::function<std::vector<step>(const std::string& payload)>;

    explicit daemon(responder r, options o = {}) : reply_(std::move(r)), opt_(o) {
        char tmpl[] = "/tmp/storeXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/s";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bind_ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   listen(listen_fd_, opt_.backlog) == 0;
        store_set_socket_path(path_.c_str());
        if (opt_.accept) accepter_ = std::thread([this] { run(); });
    }
    ~daemon() {
        stop_ = true;
        if (accepter_.joinable()) accepter_.join();
        for (auto& t : servers_) t.join();
        close(listen_fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        store_set_socket_path(nullptr);
    }
    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;

    bool ok() const { return bind_ok_; }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // The frames once at least n have come, or those that came within limit_ms.
    std::vector<std::string> frames_after(std::size_t n, int limit_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (frames().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return frames();
    }
    long long bytes_sent() const { return sent_; }
    // Connections accepted so far, and those the daemon has closed again.
    int accepted() const { return accepted_; }
    int ended() const { return ended_; }

private:
    bool wait(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (poll(&p, 1, poll_step_ms) > 0) return true;
        }
        return false;
    }
    // Blocks like a daemon writing to a full socket, but gives up when stopped.
    bool send_all(int fd, const std::string& out) {
        std::size_t at = 0;
        while (at < out.size()) {
            ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                sent_ += n;
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(fd, POLLOUT)) return false;
            } else {
                return false;
            }
        }
        return true;
    }
    bool sleep_ms(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !stop_;
    }
    void serve(int fd) {
        std::string in;
        std::vector<char> chunk(1 << 16);
        while (opt_.read && wait(fd, POLLIN)) {
            ssize_t n = read(fd, chunk.data(), chunk.size());
            if (n <= 0) return;
            in.append(chunk.data(), static_cast<std::size_t>(n));
            while (in.size() >= header_size) {
                std::size_t total = header_size + std::strtoul(in.substr(8, 7).c_str(), nullptr, 10);
                if (in.size() < total) break;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(in.substr(0, total));
                }
                for (const step& s : reply_(in.substr(header_size, total - header_size))) {
                    if (s.what == step::close_conn) return;
                    if (s.what == step::pause_ms && !sleep_ms(s.ms)) return;
                    if (s.what == step::bytes && !send_all(fd, s.data)) return;
                }
                in.erase(0, total);
            }
        }
        // Never reads: holds the connection until the peer goes or the daemon stops.
        while (!stop_) {
            pollfd p{fd, 0, 0};
            if (poll(&p, 1, poll_step_ms) > 0) return;
        }
    }
    void run() {
        while (wait(listen_fd_, POLLIN)) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            if (opt_.hang_up_at_accept) {
                close(fd);
                ++ended_;
                continue;
            }
            servers_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
                ++ended_;
            });
        }
    }

    responder reply_;
    options opt_;
    std::string dir_;
    std::string path_;
    int listen_fd_ = -1;
    bool bind_ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread accepter_;
    std::vector<std::thread> servers_;
};

}  // namespace fake_store
