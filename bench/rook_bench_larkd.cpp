// Request rate of the store daemon: a loop of set and get requests over one
// connection, each waiting for its reply, through the store library.
// usage: rook_bench_larkd SECONDS   (socket from LARKD_SOCKET)
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "store/conn_blocking.hpp"

namespace {

constexpr char usage_text[] = "usage: rook_bench_larkd SECONDS\n";
constexpr char open_failed_text[] = "rook_bench_larkd: cannot connect to the store daemon\n";
constexpr char request_failed_text[] = "rook_bench_larkd: request failed (%d)\n";
constexpr char result_format[] = "requests %lld seconds %.3f requests_per_second %.0f\n";
constexpr char bench_key[] = "bench_key";
constexpr char bench_value[] = "some value of ordinary size";
constexpr int check_clock_every = 256;
constexpr double ns_per_s = 1e9;

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

// One request and its one reply frame.
int round_trip(store_conn* c, int frame_len) {
    // A negative frame length means the request could not be built, so nothing is sent and the
    // caller sees store_err_io.
    if (frame_len < 0) return store_err_io;
    store_send_once(c, frame_len);
    return store_read_frame(c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    // A non-numeric or zero argument gives 0 seconds, so the loop stops at the first clock check,
    // after 256 requests.
    double seconds = std::atof(argv[1]);
    store_conn c{};
    c.fd = store_open_blocking();
    if (c.fd < 0) {
        std::fputs(open_failed_text, stderr);
        return 1;
    }
    long long requests = 0;
    double start = now_s();
    double elapsed = 0;
    for (;;) {
        // The sizes leave out each array's terminating NUL, so the key goes out as its 9
        // characters.
        int rc = round_trip(&c, store_build_set(&c, store_word_set, bench_key, sizeof bench_key - 1, bench_value,
                                                sizeof bench_value - 1));
        // The get is sent only after the set succeeded, and it reads back the same key.
        if (rc == store_ok) rc = round_trip(&c, store_build_word_arg(&c, store_word_get, bench_key));
        if (rc != store_ok) {
            std::fprintf(stderr, request_failed_text, rc);
            store_close_blocking(&c);
            return 1;
        }
        requests += 2;
        // Requests grow by 2, so the clock is read every 128 loop passes, keeping the cost of
        // clock_gettime out of most round trips.
        if (requests % check_clock_every == 0) {
            elapsed = now_s() - start;
            if (elapsed >= seconds) break;
        }
    }
    store_close_blocking(&c);
    // The elapsed time is the one from the check that ended the loop, so it covers every counted
    // request.
    std::printf(result_format, requests, elapsed, static_cast<double>(requests) / elapsed);
    return 0;
}
