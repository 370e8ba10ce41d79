#include "webkvd/files/open_cache.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "webkvd/files/encoding.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/stats.hpp"

namespace files {

namespace {

// What changes a cached file or what a look-up under a directory finds.
// IN_MODIFY as well as IN_CLOSE_WRITE: a writer that keeps the file open
// must not leave the old bytes in the cache meanwhile.
constexpr std::uint32_t dir_events = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_ATTRIB;
// Above the root only the directory's own changes matter: it moved, went or
// became unreadable, and the root with it.
constexpr std::uint32_t ancestor_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
// A cached file itself: written (through any of its names), a name more or
// less, its permissions.
constexpr std::uint32_t file_events = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories only, and never through a link: a watched path is the
// directory found there, as the link-free look-up finds it.  A directory
// watched again keeps the events it had (an ancestor of one root may lie
// inside another).
constexpr std::uint32_t watch_flags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
constexpr std::uint32_t file_watch_flags = IN_DONT_FOLLOW | IN_MASK_ADD;
constexpr std::size_t event_buffer_bytes = 4096;
// What an entry costs beyond its bytes: the map node and its bookkeeping.
constexpr std::size_t entry_overhead = 256;

std::size_t cost_of(const cached_form& form) { return form.bytes.size() + form.etag.size() + form.whole_head.size(); }

std::size_t cost_of(const std::string& path, const cached_file& f) {
    std::size_t n = entry_overhead + path.size() + cost_of(f.plain);
    if (f.br) n += cost_of(*f.br);
    if (f.gz) n += cost_of(*f.gz);
    if (f.unpacked) n += f.unpacked->size();
    if (f.framed) n += f.framed->size;
    return n;
}

std::string_view strip_suffix(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size())
                                                                   : std::string_view{};
}

// "dir/" for a prefix search; "/" stays "/".
std::string prefix_of(std::string_view dir) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

bool at_or_under(std::string_view path, std::string_view dir) {
    if (path == dir) return true;
    const std::string p = prefix_of(dir);
    return path.starts_with(p);
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
    std::string p = prefix_of(dir);
    p += name;
    return p;
}

file_cache::file_cache(std::size_t max_bytes, std::size_t max_entries, std::size_t max_unpacked_bytes,
                       std::size_t max_unpacked_entries) {
    pools_[files_pool].max_bytes = max_bytes;
    pools_[files_pool].max_entries = max_entries;
    pools_[unpacked_pool].max_bytes = max_unpacked_bytes;
    pools_[unpacked_pool].max_entries = max_unpacked_entries;
    pools_[absent_pool].max_bytes = absent_total_bytes;
    pools_[absent_pool].max_entries = absent_max_entries;
}

const cached_file* file_cache::find(const std::string& path) {
    ++finds_;
    auto it = map_.find(path);
    if (it == map_.end()) return nullptr;
    std::list<const std::string*>& recency = pools_[it->second.pool].recency;
    recency.splice(recency.begin(), recency, it->second.recency);
    return &it->second.file;
}

void file_cache::erase(map_type::iterator it) {
    ++changes_;
    pool& p = pools_[it->second.pool];
    p.bytes -= it->second.cost;
    --p.entries;
    p.recency.erase(it->second.recency);
    map_.erase(it);
}

framed_body::~framed_body() {
    if (fd < 0) return;
    ::close(fd);
    --live;
}

void file_cache::erase_prefix(const std::string& prefix) {
    auto it = map_.lower_bound(prefix);
    while (it != map_.end() && std::string_view(it->first).starts_with(prefix)) erase(it++);
}

bool file_cache::insert(const std::string& path, cached_file f) {
    if (auto it = map_.find(path); it != map_.end()) erase(it);
    const std::size_t cost = cost_of(path, f);
    const std::size_t which = f.unpacked ? unpacked_pool : f.absent ? absent_pool : files_pool;
    pool& p = pools_[which];
    if (cost > p.max_bytes || p.max_entries == 0) return false;
    while (!p.recency.empty() && (p.bytes + cost > p.max_bytes || p.entries >= p.max_entries))
        erase(map_.find(*p.recency.back()));
    ++changes_;
    auto [it, added] = map_.emplace(path, slot{std::move(f), cost, which, {}});
    p.recency.push_front(&it->first);
    it->second.recency = p.recency.begin();
    p.bytes += cost;
    ++p.entries;
    return added;
}

void file_cache::drop_name(std::string_view dir, std::string_view name) {
    const std::string path = join_path(dir, name);
    if (auto it = map_.find(path); it != map_.end()) erase(it);
    for (std::string_view suffix : {br_suffix, gzip_suffix}) {
        std::string_view plain = strip_suffix(name, suffix);
        if (plain.empty()) continue;
        if (auto it = map_.find(join_path(dir, plain)); it != map_.end()) erase(it);
    }
    erase_prefix(prefix_of(path));
}

void file_cache::drop_under(std::string_view dir) {
    if (auto it = map_.find(dir); it != map_.end()) erase(it);
    erase_prefix(prefix_of(dir));
}

void file_cache::clear() {
    ++changes_;
    map_.clear();
    for (pool& p : pools_) {
        p.recency.clear();
        p.bytes = 0;
        p.entries = 0;
    }
}

dir_watch::~dir_watch() {
    if (fd_ >= 0) ::close(fd_);
}

int dir_watch::open() {
    if (fd_ >= 0) return 0;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0 ? 0 : errno;
}

bool dir_watch::add(const std::string& path, kind what) {
    if (auto it = by_path_.find(path); it != by_path_.end()) {
        watched& w = by_wd_[it->second];
        if (w.what == what) return true;
        // A directory's watch covers its own changes.
        if (what == kind::ancestor) return w.what == kind::dir;
        // A file where a directory was watched, or the reverse: a change whose
        // events are still queued.
        if (w.what != kind::ancestor || what != kind::dir) return false;
        // Now a directory of the root as well: it takes the full set of events.
        if (::inotify_add_watch(fd_, path.c_str(), dir_events | watch_flags) != it->second) return false;
        w.what = kind::dir;
        return true;
    }
    if (by_wd_.size() >= max_watches_) return false;
    const std::uint32_t mask = what == kind::file       ? file_events | file_watch_flags
                               : what == kind::ancestor ? ancestor_events | watch_flags
                                                        : dir_events | watch_flags;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return false;
    // The directory is watched under another path already (a bind mount, or
    // a move whose event is still queued): its events name the other path,
    // so nothing is cached under this one.
    if (by_wd_.contains(wd)) return false;
    by_wd_[wd] = watched{path, what};
    by_path_[path] = wd;
    return true;
}

bool dir_watch::watch_down_to(std::string_view real_root, std::string_view dir) {
    if (fd_ < 0 || real_root.empty() || real_root.front() != '/' || !at_or_under(dir, real_root)) return false;
    // Top down, so that a directory replaced after its parent is watched
    // shows as an event of the parent.
    for (std::size_t slash = real_root.find('/', 1); slash != std::string_view::npos;
         slash = real_root.find('/', slash + 1))
        if (!add(std::string(real_root.substr(0, slash)), kind::ancestor)) return false;
    if (real_root != "/" && !add("/", kind::ancestor)) return false;
    if (!add(std::string(real_root), kind::dir)) return false;
    for (std::size_t slash = dir.find('/', real_root.size() + 1); slash != std::string_view::npos;
         slash = dir.find('/', slash + 1))
        if (!add(std::string(dir.substr(0, slash)), kind::dir)) return false;
    return dir.size() == real_root.size() || add(std::string(dir), kind::dir);
}

bool dir_watch::watch_file(const std::string& path) { return fd_ >= 0 && add(path, kind::file); }

void dir_watch::drop_unused(const file_cache& cache) {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
        const std::string& path = it->second.path;
        bool used = it->second.what != kind::file || cache.holds(path);
        for (std::string_view suffix : {br_suffix, gzip_suffix}) {
            std::string_view plain = strip_suffix(path, suffix);
            used = used || (!plain.empty() && cache.holds(std::string(plain)));
        }
        if (used) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(fd_, it->first);
        by_path_.erase(path);
        it = by_wd_.erase(it);
    }
}

void dir_watch::forget_under(std::string_view dir) {
    const std::string prefix = prefix_of(dir);
    auto it = by_path_.lower_bound(dir);
    while (it != by_path_.end() && (it->first == dir || std::string_view(it->first).starts_with(prefix))) {
        ::inotify_rm_watch(fd_, it->second);
        by_wd_.erase(it->second);
        it = by_path_.erase(it);
    }
}

void dir_watch::forget_all() {
    for (const auto& [wd, w] : by_wd_) ::inotify_rm_watch(fd_, wd);
    by_wd_.clear();
    by_path_.clear();
}

void dir_watch::apply(int wd, std::string_view name, file_cache& cache) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;  // a watch already forgotten
    const std::string dir = it->second.path;
    if (it->second.what == kind::file) {
        // The file itself: it is dropped (and so is the file it is a form of).
        ++epoch_;
        const std::string_view path = dir;
        const std::size_t slash = path.rfind('/');
        cache.drop_name(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
        forget_under(dir);
        return;
    }
    if (!name.empty()) {
        if (it->second.what == kind::ancestor) return;  // something else beside the root
        ++epoch_;
        cache.drop_name(dir, name);
        forget_under(join_path(dir, name));
        return;
    }
    // The directory itself: moved, deleted, its permissions changed, its
    // watch gone.  Nothing under it is known any more.
    ++epoch_;
    cache.drop_under(dir);
    forget_under(dir);
}

void dir_watch::drain(file_cache& cache) {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[event_buffer_bytes];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            // Unreadable: what changed cannot be known.
            ++epoch_;
            cache.clear();
            forget_all();
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                ++epoch_;
                cache.clear();
                forget_all();
                continue;
            }
            // The name is padded with NULs up to len.
            const std::string_view name = ev->len ? std::string_view(ev->name, ::strnlen(ev->name, ev->len)) : "";
            apply(ev->wd, name, cache);
        }
    }
}

namespace {

struct cache_state {
    root_cache cache;
    bool tried = false;
    // The last look-up's drain, by the reads done then; none after another use.
    std::optional<std::uint64_t> looked_up_at;
};

// Never destroyed: the event loop may still hold the descriptor's watch at exit.
cache_state& cache_state_of_process() {
    static auto* s = new cache_state;
    return *s;
}

// Events drained as they come, so that the kernel's queue does not fill
// while no request looks.
void watch_events() {
    net::loop::watch(cache_state_of_process().cache.watch.fd(), false, [] {
        root_cache& c = cache_state_of_process().cache;
        c.watch.drain(c.files);
        watch_events();
    });
}

}  // namespace

root_cache* root_cache_ready(cache_use use) {
    if constexpr (!open_cache_enabled) return nullptr;
    cache_state& s = cache_state_of_process();
    if (!s.tried) {
        s.tried = true;
        if (int err = s.cache.watch.open(); err != 0) {
            notice(cache_off_level, cache_off_format, std::strerror(err));
            return nullptr;
        }
        watch_events();
    }
    if (!s.cache.watch.is_open()) return nullptr;
    const std::uint64_t reads = net::stats::counted().reads;
    if (use != cache_use::serve_after_look_up || s.looked_up_at != reads) s.cache.watch.drain(s.cache.files);
    s.looked_up_at.reset();
    if (use == cache_use::look_up) s.looked_up_at = reads;
    return &s.cache;
}

}  // namespace files
