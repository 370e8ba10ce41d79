/*
 * Blocking driver: opens with 2-second send and receive time-outs, sends with one unchecked write,
 * reads one frame through the shared frame reader, and closes.
 */
#include "store/conn_blocking.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int store_open_blocking() { return store_connect_unix(store_blocking_timeout_s, store_blocking_timeout_s); }

void store_send_once(store_conn* c, int n) {
    if (c->buffer == nullptr || n <= 0) return;
    (void)!write(c->fd, c->buffer, static_cast<std::size_t>(n));
}

int store_read_frame(store_conn* c) {
    store_frame_reader reader;
    reader.begin();
    for (;;) {
        int n = 0;
        char* at = reader.space(c, &n);
        if (at == nullptr) return store_err_io;
        // Every wait is bounded by the socket's receive time-out.
        ssize_t got = read(c->fd, at, static_cast<std::size_t>(n));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return store_err_io;
        // A positive result means the frame is not yet whole, so the loop reads on; zero or a
        // negative code ends it.
        int rc = reader.took(c, static_cast<int>(got));
        if (rc <= 0) return rc;
    }
}

void store_close_blocking(store_conn* c) {
    std::free(c->buffer);
    c->buffer = nullptr;
    c->capacity = 0;
    // Descriptor 0 marks a record that was never opened, so it is not closed.
    if (c->fd > 0) close(c->fd);
    c->fd = -1;
}
