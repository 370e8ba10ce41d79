// Starting the disk writes of bytes a part has written, without waiting for
// them.  The kernel does that work (block allocation, building the writes)
// in a worker of its own, through a small io_uring ring of this process,
// so the event loop goes on reading while it runs; where no ring can be
// had (an older kernel, a sandbox that forbids it), the writes are started
// here, as a plain sync_file_range call.  Either way it is a hint: the
// part's sync before it takes its name is what makes it durable.
#pragma once

#include <cstdint>

// Starts the disk writes of [from, from + size) of the file fd.
void start_writeback(int fd, std::int64_t from, std::int64_t size);

// Hints handed to the kernel's worker whose end has not been seen yet; at
// most writeback_ring_entries (more are started in place).
unsigned writeback_in_flight();

inline constexpr unsigned writeback_ring_entries = 8;
