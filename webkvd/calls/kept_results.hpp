// Kept results: the answers of calls whose method keeps them, in a
// directory of their own, so that a restarted server child still answers
// them.  Answers are appended as records to shared segment files, one
// current segment per keep length: answers kept equally long expire in the
// order they came, so a segment empties front to back and goes (unlinked)
// once none of its records is live.  Each record is a header line (the
// boot, a sequence number, the id, when it was posted and when it expires
// on the loop's monotonic clock, the eviction horizon, the chunk's length)
// and then the exact chunk text the fetcher gets; the length tells a whole
// record from one cut short.  Only a small index lives in memory.  Bounded
// by a count and by bytes together: over either, the oldest goes.  Files of
// the earlier one-answer-per-file forms ("kept1", "kept2") are still read
// at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/calls/id_map.hpp"
#include "webkvd/net/connection.hpp"

namespace jobs {

inline constexpr const char* default_result_dir = "/run/webkvd/results";
inline constexpr std::uint64_t default_result_max = 1000;
inline constexpr std::uint64_t default_result_bytes = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t max_result_count = 1000000;
// A segment takes no more answers once it holds this many bytes, or this
// share of the bytes bound when that is less: the dead space a segment can
// hold (the expired front of each keep length's oldest segment) stays a
// small part of the bound.
inline constexpr std::uint64_t max_segment_bytes = 1ULL << 20;
inline constexpr std::uint64_t segment_share = 16;
// Segments held open to append to, at most (the least recently used is
// closed for another): descriptors are the connections' budget.  A segment
// no longer appended to is opened only to read an answer from it.
inline constexpr std::size_t max_open_segments = 4;
// Index records are made this many at a time: one allocation per block
// rather than one per answer kept.
inline constexpr std::size_t records_per_block = 64;

// Room for a kept file's name: "r", sign, ten digits, terminator.
inline constexpr std::size_t kept_name_room = 16;
// Room for a segment's name: "s", twenty digits, terminator.
inline constexpr std::size_t segment_name_room = 24;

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
    // Forgets the index and closes the files (they stay); for tests.
    void close();

    std::size_t count() const { return index_.size(); }
    // Bytes of the answers kept (their records or files, headers included).
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t evictions() const { return evictions_; }
    // Bytes of every file the index holds open or names: segments whole
    // (their dead records too) and files of the earlier forms.
    std::uint64_t disk_bytes() const { return disk_; }
    std::size_t segments() const { return segments_.size(); }
    std::size_t open_segments() const { return open_segments_; }
    std::uint64_t segment_bytes() const { return segment_bytes_; }

private:
    struct entry {
        std::int64_t posted_ms;
        std::int64_t expires_ms;
        std::uint64_t bytes;  // the record's or file's, header included
    };
    struct keep_class;
    struct segment {
        int fd = -1;                   // open only while appended to (or scanned)
        std::uint64_t no = 0;
        std::uint64_t used = 0;        // when last appended to, for closing the least recent
        std::uint64_t size = 0;        // bytes written: where the next record goes
        std::size_t live = 0;          // records of the index in it
        keep_class* current_of = nullptr;  // the class appending to it, if any
    };
    // One kept answer in the index.  Records are made once and used again,
    // and linked in place: keeping an answer allocates nothing.
    struct record {
        entry e{};
        std::int32_t id = 0;
        bool posted_here = false;    // put by this server, not found at start
        std::uint64_t seq = 0;       // arrival number; 0: a file of an earlier form
        segment* seg = nullptr;      // null: a file of an earlier form
        std::uint64_t at = 0;        // where the record starts in seg
        std::uint32_t header_len = 0;
        record* older = nullptr;     // arrival order, for eviction
        record* newer = nullptr;     // (for an unused record: the next unused)
        record* sooner = nullptr;    // expiry order within its keep class
        record* later = nullptr;
        keep_class* cls = nullptr;
    };
    // The answers kept equally long: posted one after another, they expire
    // in the same order, so each class is a list in expiry order, and has
    // its own segment to append to.
    struct keep_class {
        record* first = nullptr;
        record* last = nullptr;
        segment* current = nullptr;
    };
    struct placed {
        std::uint64_t seq;
        segment* seg;
        std::uint64_t at;
        std::uint32_t header_len;
    };
    // Indexes id's answer, which the index does not hold; 0, or ENOMEM
    // (nothing indexed).
    int remember(std::int32_t id, const entry& e, bool posted_here, const placed& where);
    // Takes r out of the index; a segment left without records goes, and
    // so does a file of an earlier form.
    void forget(record* r);
    // A block of new records onto the unused list; false without memory.
    bool add_records();
    const record* look_up(std::int32_t id) const {
        record* const* r = index_.find(static_cast<std::uint32_t>(id));
        return r == nullptr ? nullptr : *r;
    }
    void evict(record* r);
    // Makes room for a record of size bytes (replacing keep, if any).
    void make_room(const record* keep, std::uint64_t size);
    void evict_over_bounds();
    // A new segment for c to append to; null with errno set.
    segment* new_segment(keep_class& c);
    // Makes s ready to append to (open again if closed); 0 or an errno value.
    int open_to_append(segment& s);
    void close_fd(segment& s);
    // Closes the least recently used open segment while max_open_segments are open.
    void make_fd_room();
    // A descriptor of its own for reading s (the caller closes it); -1 on failure.
    int open_to_read(const segment& s) const;
    // A descriptor of its own on the kept answer r of id and where its
    // chunk text starts: in its segment, or in its file of an earlier form
    // (checked whole); -1 when it cannot be read.
    int open_answer(std::int32_t id, const record& r, std::uint64_t& from) const;
    void release(segment* s);
    keep_class& class_of(std::int64_t keep_ms);
    // Reads the records of segment file name; what is whole and of this
    // boot goes to found.
    struct found_record;
    void scan_segment(const char* name, std::uint64_t no, std::deque<found_record>& found);
    // A file of an earlier form; false when it is not a whole one of this boot.
    bool read_earlier(int fd, entry& e, std::size_t& header_len) const;

    std::string dir_;
    int dir_fd_ = -1;
    std::string boot_;
    // "kept3 " and this boot's id: every record header's first part.
    std::string header_prefix_;
    std::uint64_t max_count_ = default_result_max;
    std::uint64_t max_bytes_ = default_result_bytes;
    std::uint64_t segment_bytes_ = max_segment_bytes;
    id_map<record*> index_;
    // Every record made, records_per_block at a time (their addresses
    // stay); those not in the index are on the unused list.
    std::vector<std::unique_ptr<record[]>> record_blocks_;
    record* unused_ = nullptr;    // records to use again, linked by newer
    record* oldest_ = nullptr;
    record* newest_ = nullptr;
    std::map<std::int64_t, keep_class> classes_;  // by keep length in ms
    std::int64_t last_keep_ms_ = -1;              // the class looked up last
    keep_class* last_class_ = nullptr;
    std::map<std::uint64_t, segment> segments_;   // by number (their addresses stay)
    std::size_t open_segments_ = 0;
    std::uint64_t use_clock_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t next_segment_ = 1;
    // The newest record evicted so far: every record up to it is dead.
    std::uint64_t horizon_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t disk_ = 0;
    std::uint64_t evictions_ = 0;
};

// The file name of a kept result of an earlier form: "r" and the id in
// decimal; the id comes from a parsed number, never from request text, so
// it is never a path.
std::string kept_file_name(std::int32_t id);
// The id a directory entry stands for; false for every other name.
bool kept_file_id(std::string_view name, std::int32_t& id);
// A segment's file name: "s" and its number in decimal.
std::string segment_file_name(std::uint64_t no);
// The number a directory entry stands for as a segment; false otherwise.
bool segment_file_no(std::string_view name, std::uint64_t& no);

}  // namespace jobs
