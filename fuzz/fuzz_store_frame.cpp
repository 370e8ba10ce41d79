// Store frame reader and reply splitting: the input is what the store daemon
// sends.  It is written into one end of a socket pair and read back as frames
// until the reader fails, or consumed as a prefix listing by the blocking
// driver or by the loop driver (frames taken from its read-ahead, a consumer
// that pauses and resumes); the first byte picks.  Every payload is split
// the ways the clients split replies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/conn.hpp"
#include "store/conn_blocking.hpp"
#include "store/conn_loop.hpp"
#include "store/frame.hpp"
#include "support/poll_reactor.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Larger inputs would not fit the socket buffer before the reader starts.
constexpr std::size_t max_input = 64 * 1024;

void split_payload(const char* payload, int len) {
    // Each split gets its own exact-size copy (plus the terminator the
    // reader guarantees), so a read past the payload is caught.
    std::string copy(payload, static_cast<std::size_t>(len));
    const char* value = nullptr;
    int vlen = -1;
    if (store_split_value(copy.c_str(), len, &value, &vlen))
        check(value >= copy.c_str() && vlen >= 0 && value + vlen == copy.c_str() + len);
    (void)store_is_end(copy.c_str());

    std::string entry(payload, static_cast<std::size_t>(len));
    char* key = nullptr;
    char* val = nullptr;
    if (store_split_entry(entry.data(), len, &key, &val))
        check(key >= entry.data() && val > key && val <= entry.data() + len);

    std::string assignment(payload, static_cast<std::size_t>(len));
    (void)store_entry_as_assignment(assignment.data());

    int n = 0;
    (void)store_parse_int(&n, copy.c_str());
}

// Entries must be terminated strings inside the connection's buffer.
void check_entry(const store_conn& c, const char* key, const char* value) {
    check(key >= c.buffer && key < c.buffer + c.capacity + 1);
    check(value >= c.buffer && value <= c.buffer + c.received);
    check(std::strlen(key) <= static_cast<std::size_t>(c.received));
    (void)std::strlen(value);
}

// A listing's consumer on the loop driver: checks each entry, pauses after
// every other one (resumed from the loop) and stops at the fifth.
constexpr int loop_entries_max = 5;
struct loop_consumer {
    store_loop_conn* conn = nullptr;
    store_test::poll_reactor* loop = nullptr;
    int entries = 0;
};

int take_entry(store_conn* c, void* ctx, const char*, const char* key, const char* value) {
    auto* l = static_cast<loop_consumer*>(ctx);
    check_entry(*c, key, value);
    ++l->entries;
    if (l->entries >= loop_entries_max) return store_entry_stop;
    if (l->entries % 2 == 0) {
        l->loop->timer(0, [l] { l->conn->resume(); });
        return store_entry_pause;
    }
    return store_entry_more;
}

// The daemon's side is fds[1]; the driver adopts fds[0] as a link kept from
// an earlier request.
void list_on_loop(int fd) {
    // A retry on a new connection must not reach a real daemon.
    store_set_socket_path("/nonexistent-store-fuzz/s");
    store_test::poll_reactor loop;
    store_loop_conn conn(loop);
    conn.adopt(fd);
    loop_consumer l{&conn, &loop};
    int rc = store_test::no_result;
    if (conn.list("p", &l, take_entry, [&rc](int r) { rc = r; }) != store_ok) __builtin_trap();
    check(loop.run_until([&rc] { return rc != store_test::no_result; }));
    check(rc == store_ok || rc == store_err_io || rc == store_err_recv || rc == store_err_magic ||
          rc == store_err_length || rc == store_err_reopen);
    const int kept = conn.release();
    if (kept >= 0) close(kept);
    conn.close();
    store_set_socket_path(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > max_input) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int sndbuf = static_cast<int>(2 * max_input);
    (void)setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const std::uint8_t* bytes = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
        ssize_t n = write(fds[1], bytes, left);
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    // The daemon sends nothing more but still takes requests.
    shutdown(fds[1], SHUT_WR);

    if ((data[0] & 4) != 0) {
        list_on_loop(fds[0]);   // closes fds[0]
        close(fds[1]);
        return 0;
    }
    store_conn c{};
    c.fd = fds[0];
    if ((data[0] & 2) != 0) {
        // As a listing reads: frames up to the end marker; the third entry
        // stops it, as a consumer may.
        for (int entries = 0; entries < 3;) {
            if (store_read_frame(&c) != store_ok || store_is_end(c.buffer, c.received)) break;
            char* key = nullptr;
            char* value = nullptr;
            if (!store_split_entry(c.buffer, c.received, &key, &value)) continue;
            check_entry(c, key, value);
            ++entries;
        }
        store_close_blocking(&c);
        close(fds[1]);
        return 0;
    }
    for (;;) {
        int rc = store_read_frame(&c);
        if (rc != store_ok) {
            check(rc == store_err_io || rc == store_err_magic || rc == store_err_length);
            break;
        }
        check(c.buffer != nullptr && c.received >= 0 && c.received <= c.capacity);
        check(c.buffer[c.received] == '\0');
        split_payload(c.buffer, c.received);
    }
    std::free(c.buffer);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
