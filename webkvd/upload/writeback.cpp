#include "webkvd/upload/writeback.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#if __has_include(<linux/io_uring.h>) && defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter) && \
    defined(__NR_io_uring_register)
#include <linux/io_uring.h>
#define WEBKVD_WRITEBACK_RING 1
#endif

namespace {

// Starts the writes here and now.
void start_in_place(int fd, std::int64_t from, std::int64_t size) {
    (void)::sync_file_range(fd, from, size, SYNC_FILE_RANGE_WRITE);
}

#if defined(WEBKVD_WRITEBACK_RING)
// The kernel's workers for the ring: one, however many parts arrive at
// once (the hints then wait their turn; the ring's size bounds them).
constexpr unsigned ring_workers = 1;
constexpr unsigned worker_kinds = 2;  // bounded and unbounded work
// A hint's range is one step of a part, far below this.
constexpr std::int64_t max_ring_range = 0xffffffff;

// The ring, mapped once on the first hint and kept for the process's life.
// Only this thread submits and reaps, so the head and tail it owns are
// plain reads; those the kernel moves are read with acquire.
struct ring {
    bool tried = false;
    int fd = -1;
    unsigned* sq_tail = nullptr;
    unsigned sq_mask = 0;
    unsigned* sq_array = nullptr;
    io_uring_sqe* sqes = nullptr;
    unsigned* cq_head = nullptr;
    const unsigned* cq_tail = nullptr;
    unsigned in_flight = 0;
};

ring& the_ring() {
    static ring r;
    return r;
}

void* map_ring(int fd, std::size_t size, off_t what) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
    return p == MAP_FAILED ? nullptr : p;
}

template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

// Sets up the ring; false (and nothing kept) when the kernel does not
// give one, or will not bound its workers.
bool open_ring(ring& r) {
    io_uring_params p{};
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, writeback_ring_entries, &p));
    if (fd < 0) return false;
    unsigned workers[worker_kinds] = {ring_workers, ring_workers};
    const std::size_t sq_bytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_bytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool one_map = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    void* sq = nullptr;
    void* cq = nullptr;
    void* sqes = nullptr;
    if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, worker_kinds) == 0 &&
        p.cq_entries >= p.sq_entries && p.sq_entries >= writeback_ring_entries) {
        sq = map_ring(fd, one_map ? std::max(sq_bytes, cq_bytes) : sq_bytes, IORING_OFF_SQ_RING);
        cq = one_map ? sq : map_ring(fd, cq_bytes, IORING_OFF_CQ_RING);
        sqes = map_ring(fd, p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES);
    }
    if (sq == nullptr || cq == nullptr || sqes == nullptr) {
        // Closing the ring's descriptor frees its mappings with it.
        ::close(fd);
        return false;
    }
    r.fd = fd;
    r.sq_tail = at<unsigned>(sq, p.sq_off.tail);
    r.sq_mask = *at<unsigned>(sq, p.sq_off.ring_mask);
    r.sq_array = at<unsigned>(sq, p.sq_off.array);
    r.sqes = static_cast<io_uring_sqe*>(sqes);
    r.cq_head = at<unsigned>(cq, p.cq_off.head);
    r.cq_tail = at<const unsigned>(cq, p.cq_off.tail);
    return true;
}

// Counts the hints the kernel has finished; their results do not matter.
void reap(ring& r) {
    const unsigned head = *r.cq_head;
    const unsigned tail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE);
    r.in_flight -= std::min(r.in_flight, tail - head);
    __atomic_store_n(r.cq_head, tail, __ATOMIC_RELEASE);
}

// Hands the hint to the kernel's worker; false when it must be done here
// (no ring, or as many hints as the ring holds still running).
//
// The worker looks the descriptor up when it gets to the hint.  A part
// closes its file only after syncing it, and a hint that finds its number
// reused finds another of our files or a socket: starting the writes of a
// file's pages changes none of its bytes, and a socket refuses it.
bool start_in_ring(int fd, std::int64_t from, std::int64_t size) {
    ring& r = the_ring();
    if (!r.tried) {
        r.tried = true;
        if (!open_ring(r)) r.fd = -1;
    }
    if (r.fd < 0 || size > max_ring_range) return false;
    reap(r);
    if (r.in_flight >= writeback_ring_entries) return false;
    const unsigned tail = *r.sq_tail;
    const unsigned slot = tail & r.sq_mask;
    io_uring_sqe& e = r.sqes[slot];
    std::memset(&e, 0, sizeof e);
    e.opcode = IORING_OP_SYNC_FILE_RANGE;
    e.flags = IOSQE_ASYNC;  // straight to the worker: never run inside the submit call
    e.fd = fd;
    e.off = static_cast<std::uint64_t>(from);
    e.len = static_cast<std::uint32_t>(size);
    e.sync_range_flags = SYNC_FILE_RANGE_WRITE;
    r.sq_array[slot] = slot;
    __atomic_store_n(r.sq_tail, tail + 1, __ATOMIC_RELEASE);
    // A refused submit leaves the entry queued: the next one takes it along.
    ++r.in_flight;
    return ::syscall(__NR_io_uring_enter, r.fd, 1, 0, 0, nullptr, 0) >= 0;
}
#else
bool start_in_ring(int, std::int64_t, std::int64_t) { return false; }
#endif

}  // namespace

void start_writeback(int fd, std::int64_t from, std::int64_t size) {
    if (!start_in_ring(fd, from, size)) start_in_place(fd, from, size);
}

unsigned writeback_in_flight() {
#if defined(WEBKVD_WRITEBACK_RING)
    ring& r = the_ring();
    if (r.fd >= 0) reap(r);
    return r.in_flight;
#else
    return 0;
#endif
}
