// Blocking driver, for the command line: a blocking socket whose sends and
// receives are each bounded by 2-second kernel time-outs.
#pragma once

#include "store/conn.hpp"
#include "store/frame.hpp"

constexpr int store_blocking_timeout_s = 2;

// Connected descriptor, or -1 with errno set (the socket is closed).
int store_open_blocking();

// One write of the first n bytes of c->buffer; the result shows only as a
// missing or late reply.
void store_send_once(store_conn* c, int n);

// Reads one frame. A short read is not a failure: it reads on, each wait
// bounded by the receive time-out. On success the payload is terminated in
// c->buffer and its length is in c->received. 0; -1 on time-out, end of
// stream or error before the frame was whole; -3 bad magic; -4 bad length.
int store_read_frame(store_conn* c);

// Frees the buffer and closes the socket.
void store_close_blocking(store_conn* c);
