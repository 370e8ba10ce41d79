// One client connection to the store daemon, shared by both drivers:
// the record, its buffer rule, the socket path and the result codes.
#pragma once

// Result codes of every store operation.
constexpr int store_ok = 0;
constexpr int store_err_io = -1;       // open/send failed, short read, peer closed, not open
constexpr int store_err_recv = -2;     // receive error other than would-block (loop driver)
constexpr int store_err_magic = -3;    // frame does not start with the magic
constexpr int store_err_length = -4;   // length field not a number in range
constexpr int store_err_timeout = -13; // receive budget used up (loop driver)
constexpr int store_err_refused = -14; // the daemon answered a change with a refusal: not kept
// A reused connection the daemon had closed, and no new one could be opened
// to send the request again (loop driver): for the caller, a failed open.
constexpr int store_err_reopen = -15;

constexpr int store_command_size = 130;     // request word, at most 129 bytes plus terminator
constexpr int store_min_capacity = 2048;    // ordinary frames fit without growing

struct store_conn {
    int fd;                          // -1 after a failed open, 0 in a zeroed record
    char command[store_command_size];
    char* buffer;                    // capacity + 1 bytes, or null with capacity 0
    int capacity;
    int received;                    // bytes of the current receive / length of the last payload
};

constexpr const char* store_default_socket = "/tmp/.larkd_server_sock";
constexpr const char* store_socket_env = "LARKD_SOCKET";

// The daemon's socket, told once at start-up by the program that uses the
// store (rook and larkd take LARKD_SOCKET from their environment, webkvd
// from its configuration registry): path when not null and not empty, else
// the default path.  The text is used where it is, not copied: it must
// outlive every connect (the environment, webkvd's configuration record).
void store_set_socket_path(const char* path);
// The path told, or the default path when none was.
const char* store_socket_path();

// Makes buffer hold at least max(n, 2048) bytes plus a terminator. Contents
// are not kept when it grows. If memory runs out the buffer stays null and
// capacity 0; callers check capacity before using it.
void store_reserve(store_conn* c, int n);

// Connected AF_UNIX stream socket to store_socket_path(), or -1 (errno set).
// Both time-outs are set on the socket before connecting.
int store_connect_unix(int send_timeout_s, int recv_timeout_s);

// New AF_UNIX stream socket, never descriptor 0, non-blocking when asked;
// -1 with errno set.
int store_unix_socket(bool nonblocking);

// One connect(2) of fd to store_socket_path(): 0, or -1 with errno set. On a
// non-blocking socket EAGAIN means the daemon's backlog is full (try again)
// and EINPROGRESS that the result comes with writability.
int store_connect_path(int fd);

// The system's monotonic milliseconds, for a loop that has no clock of its
// own: a step of the time of day must not stretch or cut a budget.
long long store_now_ms();
