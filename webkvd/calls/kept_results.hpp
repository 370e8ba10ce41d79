// Kept results: the answers of calls whose method keeps them, one file each
// in a directory of their own, so that a restarted server still answers
// them.  Each file holds a header line (the boot it was written in, when it
// was posted and when it expires, on the loop's monotonic clock, and the
// chunk's length, which tells a whole file from one cut short) and then
// the exact chunk text the fetcher gets.  Only a small index lives in
// memory.  Bounded by a count and by bytes together: over either, the
// oldest goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "webkvd/calls/id_map.hpp"
#include "webkvd/net/connection.hpp"

namespace jobs {

inline constexpr const char* default_result_dir = "/run/webkvd/results";
inline constexpr std::uint64_t default_result_max = 1000;
inline constexpr std::uint64_t default_result_bytes = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t max_result_count = 1000000;

// Room for a kept file's name: "r", sign, ten digits, terminator.
inline constexpr std::size_t kept_name_room = 16;
// Room for a header's three numbers: each a space, a sign and 19 digits,
// and the line's end.
inline constexpr std::size_t header_numbers_room = 3 * 21 + 1;

class kept_results {
public:
    kept_results() = default;
    kept_results(const kept_results&) = delete;
    kept_results& operator=(const kept_results&) = delete;
    ~kept_results() { close(); }

    // Opens dir (created 0700 with any missing parents), removes what has
    // expired, was written in another boot, or was left half written, and
    // indexes the rest.  Returns 0 or an errno value.
    int open(const std::string& dir, std::uint64_t max_count, std::uint64_t max_bytes);
    bool is_open() const { return !dir_.empty(); }

    // Keeps chunk as the answer of call id for keep_ms from now, replacing
    // an earlier one; the oldest answers go while the bounds are exceeded.
    // Returns 0 or an errno value (the answer is then not kept).
    int put(std::int32_t id, std::string_view chunk, std::int64_t keep_ms);
    // Replaces the kept answer of id, kept as long from now as the one it
    // replaces was; ENOENT when id has none.
    int put_again(std::int32_t id, std::string_view chunk);

    // Sends the kept answer of id as one chunk to c.  False when there is
    // none (never kept, expired, evicted, or unreadable).
    bool send(std::int32_t id, net::connection& c);
    // The kept chunk text of id (for tests and small readers).
    bool read(std::int32_t id, std::string& chunk);
    bool has(std::int32_t id) const;
    // A kept answer of id that this server put (not one found at start).
    bool posted_here(std::int32_t id) const;
    // When the kept answer of id expires (now_ms()); 0 when there is none.
    std::int64_t expires_ms(std::int32_t id) const;

    // Removes what has expired; the tick calls it.
    void expire();
    // Forgets the index (files stay); for tests.
    void close();

    // How a new answer's file is made: under its name at once (the fewest
    // system calls; a file cut short is told by the length in its header),
    // unnamed and linked by its descriptor, unnamed and linked through /proc
    // (where linking by descriptor takes a capability), or named aside and
    // renamed (a file system without unnamed files).  The server makes its
    // files the first way; each linking way is given up for the next when
    // the system refuses it; tests start from any of them.
    enum class file_way : std::uint8_t { create, link_by_fd, link_by_proc, rename };
    void start_with(file_way w) { way_ = w; }
    file_way way() const { return way_; }

    std::size_t count() const { return index_.size(); }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t evictions() const { return evictions_; }

private:
    // What a file's header says.
    struct entry {
        std::int64_t posted_ms;
        std::int64_t expires_ms;
        std::uint64_t bytes;
    };
    struct keep_class;
    // One kept answer in the index.  Records are made once and used again,
    // and linked in place: keeping an answer allocates nothing.
    struct record {
        entry e{};
        std::int32_t id = 0;
        bool posted_here = false;    // put by this server, not found at start
        record* older = nullptr;     // arrival order, for eviction
        record* newer = nullptr;     // (for an unused record: the next unused)
        record* sooner = nullptr;    // expiry order within its keep class
        record* later = nullptr;
        keep_class* cls = nullptr;
    };
    // The answers kept equally long: posted one after another, they expire
    // in the same order, so each class is a list in expiry order.
    struct keep_class {
        record* first = nullptr;
        record* last = nullptr;
    };
    int open_file(std::int32_t id) const;
    // Writes head and chunk as the file name; 0 or an errno value.
    int write_created(const char* name, std::string_view head, std::string_view chunk);
    int write_unnamed(const char* name, std::string_view head, std::string_view chunk);
    int write_renamed(const char* name, std::string_view head, std::string_view chunk);
    // Indexes id's answer; 0, or ENOMEM (nothing indexed).
    int remember(std::int32_t id, const entry& e, bool posted_here);
    // Takes r out of the index (its file stays).
    void forget(record* r);
    const record* look_up(std::int32_t id) const {
        record* const* r = index_.find(static_cast<std::uint32_t>(id));
        return r == nullptr ? nullptr : *r;
    }
    void drop(std::int32_t id, bool count_eviction);
    void evict_over_bounds();
    // The file's header; false for a file not of this form.
    bool read_header(int fd, entry& e, std::size_t& header_len) const;

    std::string dir_;
    int dir_fd_ = -1;
    file_way way_ = file_way::create;
    // "kept2 " and this boot's id: every header's first part.
    std::string header_prefix_;
    std::uint64_t max_count_ = default_result_max;
    std::uint64_t max_bytes_ = default_result_bytes;
    id_map<record*> index_;
    std::deque<record> records_;  // every record made (their addresses stay)
    record* unused_ = nullptr;    // records to use again, linked by newer
    record* oldest_ = nullptr;
    record* newest_ = nullptr;
    std::map<std::int64_t, keep_class> classes_;  // by keep length in ms
    std::uint64_t bytes_ = 0;
    std::uint64_t evictions_ = 0;
    std::uint64_t temp_seq_ = 0;
};

// The file name of a kept result: "r" and the id in decimal; the id comes
// from a parsed number, never from request text, so it is never a path.
std::string kept_file_name(std::int32_t id);
// The id a directory entry stands for; false for every other name.
bool kept_file_id(std::string_view name, std::int32_t& id);

}  // namespace jobs
