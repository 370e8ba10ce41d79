// A reply followed by the close leaves held back for the close to push out
// with the FIN: it must still reach the client whole, whether the socket
// takes it in one call or the client reads so slowly that it goes in many.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/loopback_client.hpp"
#include "support/run_loop.hpp"
#include "webkvd/net/connection.hpp"

namespace {

constexpr std::size_t small_body = 1024;
// Larger than any send buffer the kernel grows to: the first call cannot take it all.
constexpr std::size_t large_body = 16 * 1024 * 1024;
// A receive buffer well above loopback's segment size (a smaller one stalls
// any sender until the kernel's window probes) but far below the reply.
constexpr int small_window = 256 * 1024;
constexpr int ok_status = 200;

std::string reply_for(std::size_t body) {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\nConnection: close\r\n\r\n";
    r.reserve(r.size() + body);
    for (std::size_t i = 0; i < body; ++i) r.push_back(static_cast<char>('a' + i % 26));
    return r;
}

void handler(net::connection& c, int ev, void* data) {
    if (ev != net::EV_HTTP_REQUEST) return;
    const auto& m = *static_cast<net::http_message*>(data);
    const std::size_t body = m.target == "/large" ? large_body : small_body;
    std::string r = reply_for(body);
    const std::size_t head = r.find("\r\n\r\n") + 4;
    c.send_head(ok_status, std::string_view(r).substr(0, head));
    c.send(r.substr(head));
    c.close_after_send();
}

}  // namespace

TEST(NetFinalWrite, ReplyBeforeTheCloseArrivesWhole) {
    net::loop::init();
    const unsigned short port = test_socket::free_port();
    ASSERT_TRUE(net::loop::listen("127.0.0.1:" + std::to_string(port), handler, false));
    for (const char* target : {"/small", "/large"}) {
        test_socket::client c(port);
        ASSERT_GE(c.fd, 0);
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small_window, sizeof small_window);
        ASSERT_TRUE(c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got;
        std::atomic<bool> closed{false};
        std::thread reader([&] {
            got = c.read_to_close();
            closed = true;
        });
        const bool read_all = test_loop::run_until([&] { return closed.load(); });
        reader.join();
        ASSERT_TRUE(read_all) << target;
        ASSERT_TRUE(test_loop::run_until([] { return net::loop::connection_count() == 0; }));
        const std::string want = reply_for(std::string_view(target) == "/large" ? large_body : small_body);
        ASSERT_EQ(got.size(), want.size()) << target;
        EXPECT_TRUE(got == want) << target;
    }
}
