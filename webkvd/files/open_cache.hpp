// The open-file cache of the web root: small files kept in memory with the
// facts their replies are built from, so that a hit needs no open, stat,
// read or close.  The stored compressed forms (FILE.br, FILE.gz) are kept
// with the file they stand for, present or absent; of a file read from the
// disk, only that it has none.  A FILE.gz standing for a missing FILE is
// kept as such, with its bytes unpacked once a client that takes no gzip
// asked for them, so that the next one costs no unpacking.  The cached
// files and the directories they lie in are watched with inotify; any
// change drops what it may concern before the next look-up trusts an entry.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// Switch of the whole cache: off, every request takes the open-file path.
inline constexpr bool open_cache_enabled = true;
// A file (and each of its stored forms) larger than this is never cached.
inline constexpr std::size_t cache_file_bytes = 64 * 1024;
// What the entries may hold together (bytes of the files and their paths),
// and how many entries there may be.
inline constexpr std::size_t cache_total_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t cache_max_entries = 1024;
// Bytes of a FILE.gz unpacked (standing for a missing FILE), kept apart from
// the small files so that a few large bodies do not push many small files
// out: one body at most, all such entries together (their bodies, stored
// forms and paths) and how many.  A body over the first is unpacked for each
// request, as the client reads.  One body with its stored forms (and its
// path) always fits.
inline constexpr std::size_t unpacked_file_bytes = 1024 * 1024;
inline constexpr std::size_t unpacked_total_bytes = 4 * 1024 * 1024;
// Names with nothing at them (absent entries) have a pool of their own, so
// that requests for made-up names push out only one another, never a file.
inline constexpr std::size_t absent_max_entries = 256;
inline constexpr std::size_t absent_total_bytes = 256 * 1024;
inline constexpr std::size_t unpacked_max_entries = 64;
static_assert(unpacked_file_bytes + 2 * cache_file_bytes < unpacked_total_bytes);
// Watches at most: the directories cached files lie in and the files
// themselves (each form its own).  Past it, what needs a new watch is served
// without the cache.
inline constexpr std::size_t cache_max_watches = 2048;

// Notice (threshold cache_off_level) when the kernel gives no watch of the
// web root; the system's reason.  The files are served all the same.
inline constexpr const char* cache_off_format = "file cache off: no inotify: %s\n";
inline constexpr int cache_off_level = 3;

// One form of a file as read: its facts and all its bytes, and what its
// replies share, made once when the entry is made: its entity tag and the
// head of its whole reply (200, no range), the frame fields of that head by
// their frame_generation() (another set, and the head is made per reply
// again).  whole_head empty: made per reply.
struct cached_form {
    struct stat st {};
    std::string bytes;
    std::string etag;
    std::string whole_head;
    std::uint64_t frame_generation = 0;
};

// Unpacked bytes framed as the chunked body of their reply, in a memory
// file: an HTTP/1.1 reply sends it as a file segment, through the
// connection's reusable piece buffer, instead of copying the whole body into
// a fresh reply text for every request.  Closed when its entry goes (a
// reply in flight holds a duplicate of its own).  At most framed_files_max
// exist at once: each holds a descriptor, taken from the few the server
// keeps back from connections; other bodies are copied per reply as before.
inline constexpr std::size_t framed_files_max = 8;
struct framed_body {
    static inline std::size_t live = 0;  // memory files open now
    int fd = -1;
    std::uint64_t size = 0;
    framed_body() = default;
    framed_body(const framed_body&) = delete;
    framed_body& operator=(const framed_body&) = delete;
    ~framed_body();
};

// A file of the root and its stored forms; an empty optional: no such form.
struct cached_file {
    cached_form plain;
    std::optional<cached_form> br;
    std::optional<cached_form> gz;
    // The file is missing and gz stands for it (plain is unused).  unpacked:
    // gz's bytes unpacked, once a client that takes no gzip asked for them;
    // unpack_refused: they would not fit unpacked_file_bytes (or gz is no
    // whole gzip data), so such clients get them unpacked from the disk as
    // they read.
    bool lone_gz = false;
    std::optional<std::string> unpacked;
    std::shared_ptr<const framed_body> framed;  // the same bytes framed; null if no memory file could be made
    bool unpack_refused = false;
    // Nothing held: the file is read from the disk (too large to keep, or
    // with a second name), and neither FILE.br nor FILE.gz is beside it.
    // Kept so that a request looks for neither again until a change comes.
    bool on_disk = false;
    // Nothing at all is at the path, and no FILE.gz stands for it: a name
    // the router passes on to the backend costs no look-up until its
    // directory changes.  Nothing else is held.
    bool absent = false;
};

// The entries, keyed by the file-system path of the plain file, with their
// bounds: least recently used entries go first.  Entries with unpacked
// bytes have bounds of their own and push out only one another.
class file_cache {
public:
    explicit file_cache(std::size_t max_bytes = cache_total_bytes, std::size_t max_entries = cache_max_entries,
                        std::size_t max_unpacked_bytes = unpacked_total_bytes,
                        std::size_t max_unpacked_entries = unpacked_max_entries);

    // The entry of path, or null; a hit makes it the most recently used.
    const cached_file* find(const std::string& path);
    // Adds (or replaces) the entry of path, evicting old ones to stay within
    // the bounds.  False when the entry alone is over a bound.
    bool insert(const std::string& path, cached_file f);
    // Something named name changed in directory dir: the entry of dir/name,
    // the file a stored form dir/name stands for, and everything under
    // dir/name when it is (was) a directory.
    void drop_name(std::string_view dir, std::string_view name);
    // Directory dir itself changed (moved, deleted, its permissions):
    // everything under it.
    void drop_under(std::string_view dir);
    void clear();

    // Counts the entries made and dropped: a pointer find() gave stays good
    // while this stays the same.
    std::uint64_t changes() const { return changes_; }
    // Counts the calls of find(): while neither count moves, the entry the
    // last one found is still the most recently used.
    std::uint64_t finds() const { return finds_; }
    // Whether path has an entry; its recency stays as it is.
    bool holds(const std::string& path) const { return map_.contains(path); }
    // The entries (and what they cost) without unpacked bytes, and those with.
    std::size_t entries() const { return pools_[files_pool].entries; }
    std::size_t bytes() const { return pools_[files_pool].bytes; }
    std::size_t unpacked_entries() const { return pools_[unpacked_pool].entries; }
    std::size_t unpacked_bytes() const { return pools_[unpacked_pool].bytes; }

private:
    static constexpr std::size_t files_pool = 0;
    static constexpr std::size_t unpacked_pool = 1;
    static constexpr std::size_t absent_pool = 2;
    static constexpr std::size_t pool_count = 3;
    // Entries under one pair of bounds, least recently used last.
    struct pool {
        std::size_t max_bytes = 0;
        std::size_t max_entries = 0;
        std::size_t bytes = 0;
        std::size_t entries = 0;
        std::list<const std::string*> recency;  // most recently used first
    };
    struct slot {
        cached_file file;
        std::size_t cost = 0;
        std::size_t pool = files_pool;
        std::list<const std::string*>::iterator recency;
    };
    using map_type = std::map<std::string, slot, std::less<>>;
    void erase(map_type::iterator it);
    void erase_prefix(const std::string& prefix);

    map_type map_;
    std::array<pool, pool_count> pools_;
    std::uint64_t changes_ = 0;
    std::uint64_t finds_ = 0;
};

// "dir/name", for a dir that may be "/".
std::string join_path(std::string_view dir, std::string_view name);

// The inotify watches of the cached files and their directories.  Every event
// read is applied to a file_cache; epoch() counts them, so that a filling
// that saw one under way knows its bytes may be old.
class dir_watch {
public:
    explicit dir_watch(std::size_t max_watches = cache_max_watches) : max_watches_(max_watches) {}
    dir_watch(const dir_watch&) = delete;
    dir_watch& operator=(const dir_watch&) = delete;
    ~dir_watch();

    // Starts inotify; 0, or the errno value of the failure.
    int open();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Watches the directories from real_root down to dir (dir is real_root or
    // lies below it), and the ancestors of real_root for their own moves,
    // deletions and permission changes.  False when one cannot be watched
    // (missing, not a directory, over the bound): nothing of dir may be
    // cached then.
    bool watch_down_to(std::string_view real_root, std::string_view dir);

    // Watches the file at path itself (after its directories), so that a
    // write through another name of it, made after it was cached, is seen
    // too.  False when it cannot be watched.
    bool watch_file(const std::string& path);

    // Removes the watches of files cache no longer holds (evicted), to make
    // room.
    void drop_unused(const file_cache& cache);
    bool full() const { return by_wd_.size() >= max_watches_; }

    // Reads every pending event without blocking and drops what each may
    // concern from cache.  A lost event (queue overflow) or a read failure
    // empties the cache and forgets every watch.
    void drain(file_cache& cache);

    std::uint64_t epoch() const { return epoch_; }
    std::size_t watches() const { return by_wd_.size(); }

private:
    // ancestor: above the root, only its own changes count.
    enum class kind : std::uint8_t { ancestor, dir, file };
    struct watched {
        std::string path;
        kind what = kind::dir;
    };
    bool add(const std::string& path, kind what);
    void forget_under(std::string_view dir);  // removes the watches of dir and below
    void forget_all();
    void apply(int wd, std::string_view name, file_cache& cache);

    std::size_t max_watches_;
    int fd_ = -1;
    std::uint64_t epoch_ = 0;
    std::map<int, watched> by_wd_;
    std::map<std::string, int, std::less<>> by_path_;
};

// The process's cache of the web root: opened on first use (a notice when
// inotify is unavailable, and off from then on), its descriptor drained by
// the event loop as events come and before every look-up.
struct root_cache {
    file_cache files;
    dir_watch watch;
};
// Who asks: the router's look-up of a request's file, the file server right
// after it (the same request, with nothing read from any connection since:
// no change it must see can have been announced since that look-up drained),
// or anyone else.
enum class cache_use { look_up, serve_after_look_up, other };
// Null when the cache is off or unavailable; pending events drained (but
// for a serve right after its look-up).
root_cache* root_cache_ready(cache_use use = cache_use::other);

}  // namespace files
