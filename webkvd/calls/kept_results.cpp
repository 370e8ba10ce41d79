#include "webkvd/calls/kept_results.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "webkvd/net/clock.hpp"

namespace jobs {

namespace {

constexpr const char* boot_id_file = "/proc/sys/kernel/random/boot_id";
constexpr const char* unknown_boot = "-";
constexpr std::size_t boot_id_chars = 36;
// A segment's record: "kept3 <boot> <seq> <id> <posted ms> <expires ms>
// <horizon> <chunk bytes>\n" and the chunk.  The sequence orders records
// across segments (a later record of an id replaces an earlier one); the
// horizon is the newest record evicted when it was written (every record up
// to it is dead); the chunk's length tells a whole record from one cut
// short (its writer killed half way).
constexpr const char* record_magic = "kept3 ";
// Files of the earlier forms, one answer each: "kept2 <boot> <posted ms>
// <expires ms> <chunk bytes>\n" (a file cut short is told by the length)
// and "kept1 <boot> <posted ms> <expires ms>\n" (written unnamed and linked
// whole, so read as it is).  A server updated within one boot still
// answers what the earlier one kept.
constexpr const char* earlier_magic = "kept2 ";
constexpr const char* earliest_magic = "kept1 ";
constexpr std::size_t magic_len = 6;
constexpr char header_field_end = ' ';
constexpr char header_end = '\n';
// The magic, a boot id, seven numbers with their spaces, the line's end.
constexpr std::size_t max_header = 256;
constexpr std::size_t number_room = std::numeric_limits<std::int64_t>::digits10 + 3;
constexpr std::size_t record_numbers = 7;
constexpr const char* file_prefix = "r";
constexpr const char* segment_prefix = "s";
// Left by a server of an earlier form that wrote aside and renamed.
constexpr const char* temp_prefix = ".t";
constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr mode_t group_other_bits = 077;
constexpr int decimal_base = 10;
constexpr std::size_t max_id_digits = 10;
constexpr std::size_t max_segment_digits = 20;
// A new segment whose name is taken (a file the index does not know) is
// made under the next number; this many tries.
constexpr int segment_name_tries = 64;
constexpr const char* chunk_end = "\r\n";
constexpr const char* chunk_head_format = "%zx\r\n";

std::string read_boot_id() {
    const int fd = ::open(boot_id_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unknown_boot;
    char buf[boot_id_chars + 1] = {};
    const ssize_t n = ::read(fd, buf, boot_id_chars);
    ::close(fd);
    if (n <= 0) return unknown_boot;
    std::string id(buf, static_cast<std::size_t>(n));
    for (char& ch : id)
        if (ch == ' ' || ch == '\n') ch = '-';
    return id;
}

// Header and chunk at offset at; a short write goes on from where it
// stopped.  0 or an errno value.
int write_record_at(int fd, std::string_view head, std::string_view body, std::uint64_t at) {
    std::size_t done = 0;
    const std::size_t total = head.size() + body.size();
    while (done < total) {
        iovec parts[2];
        int n_parts = 0;
        if (done < head.size())
            parts[n_parts++] = {const_cast<char*>(head.data() + done), head.size() - done};
        const std::size_t body_done = done < head.size() ? 0 : done - head.size();
        if (body_done < body.size())
            parts[n_parts++] = {const_cast<char*>(body.data() + body_done), body.size() - body_done};
        const ssize_t n = ::pwritev(fd, parts, n_parts, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Creates dir and any missing parent with mode 0700; a directory of ours
// that others may read is closed to them.
int make_dir(const std::string& dir) {
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i != dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), dir_mode) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if ((st.st_mode & group_other_bits) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), dir_mode) != 0)
        return errno;
    return 0;
}

// A temporary name of a process that is no longer there.
bool stale_temp(std::string_view name) {
    if (name.substr(0, std::strlen(temp_prefix)) != temp_prefix) return false;
    name.remove_prefix(std::strlen(temp_prefix));
    long pid = 0;
    std::size_t i = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < max_id_digits; ++i)
        pid = pid * decimal_base + (name[i] - '0');
    if (i == 0 || i == name.size() || name[i] != '-') return false;
    return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Names in buffers: the hot path makes no string and formats nothing.
void kept_name(std::int32_t id, char (&name)[kept_name_room]) {
    name[0] = file_prefix[0];
    char* end = std::to_chars(name + 1, name + sizeof name - 1, id).ptr;
    *end = '\0';
}

void segment_name(std::uint64_t no, char (&name)[segment_name_room]) {
    name[0] = segment_prefix[0];
    char* end = std::to_chars(name + 1, name + sizeof name - 1, no).ptr;
    *end = '\0';
}

// Appends " <v>" at out; the room is the caller's (max_header covers every
// field).
template <typename T>
char* put_field(char* out, T v) {
    *out++ = header_field_end;
    return std::to_chars(out, out + number_room, v).ptr;
}

// Reads one decimal field of a header and the separator after it.
template <typename T>
bool take_field(const char*& at, const char* end, T& v, char separator) {
    const auto [ptr, ec] = std::from_chars(at, end, v);
    if (ec != std::errc() || ptr == end || *ptr != separator) return false;
    at = ptr + 1;
    return true;
}

// The decimal number of name after prefix: one spelling per number.
bool name_number(std::string_view name, const char* prefix, std::size_t max_digits, std::uint64_t& v) {
    if (name.substr(0, 1) != prefix) return false;
    name.remove_prefix(1);
    if (name.empty() || name.size() > max_digits) return false;
    if (name.size() > 1 && name[0] == '0') return false;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    return ec == std::errc() && ptr == name.data() + name.size();
}

}  // namespace

std::string kept_file_name(std::int32_t id) {
    char name[kept_name_room];
    kept_name(id, name);
    return name;
}

bool kept_file_id(std::string_view name, std::int32_t& id) {
    if (name.substr(0, 1) != file_prefix) return false;
    name.remove_prefix(1);
    const bool negative = !name.empty() && name[0] == '-';
    if (negative) name.remove_prefix(1);
    if (name.empty() || name.size() > max_id_digits) return false;
    if (name.size() > 1 && name[0] == '0') return false;  // one spelling per id
    std::int64_t v = 0;
    for (char ch : name) {
        if (ch < '0' || ch > '9') return false;
        v = v * decimal_base + (ch - '0');
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX || (negative && v == 0)) return false;
    id = static_cast<std::int32_t>(v);
    return true;
}

std::string segment_file_name(std::uint64_t no) {
    char name[segment_name_room];
    segment_name(no, name);
    return name;
}

bool segment_file_no(std::string_view name, std::uint64_t& no) {
    return name_number(name, segment_prefix, max_segment_digits, no) && no != 0;
}

// What open() finds, before the index is built.
struct kept_results::found_record {
    std::int32_t id;
    entry e;
    placed where;
};

bool kept_results::read_earlier(int fd, entry& e, std::size_t& header_len) const {
    char buf[max_header];
    const ssize_t n = ::pread(fd, buf, max_header, 0);
    if (n <= static_cast<ssize_t>(magic_len)) return false;
    const char* end = buf + n;
    const char* nl = static_cast<const char*>(std::memchr(buf, header_end, static_cast<std::size_t>(n)));
    if (nl == nullptr) return false;
    const bool earliest = std::memcmp(buf, earliest_magic, magic_len) == 0;
    if (!earliest && std::memcmp(buf, earlier_magic, magic_len) != 0) return false;
    // This boot's id, then the numbers.
    const char* at = buf + magic_len;
    if (static_cast<std::size_t>(end - at) <= boot_.size() || std::memcmp(at, boot_.data(), boot_.size()) != 0)
        return false;
    at += boot_.size();
    if (*at++ != header_field_end) return false;  // a longer boot id
    std::int64_t posted = 0, expires = 0, chunk_len = 0;
    if (!take_field(at, end, posted, header_field_end)) return false;
    if (earliest ? !take_field(at, end, expires, header_end)
                 : !take_field(at, end, expires, header_field_end) || !take_field(at, end, chunk_len, header_end))
        return false;
    if (at != nl + 1 || chunk_len < 0) return false;
    header_len = static_cast<std::size_t>(nl - buf) + 1;
    // A file cut short (or grown) is not an answer.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (earliest ? size < header_len : size != header_len + static_cast<std::uint64_t>(chunk_len)) return false;
    e.posted_ms = posted;
    e.expires_ms = expires;
    e.bytes = size;
    return true;
}

void kept_results::scan_segment(const char* name, std::uint64_t no, std::deque<found_record>& found) {
    const int fd = ::openat(dir_fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir_fd_, name, 0);
        return;
    }
    segment& s = segments_[no];
    s.fd = fd;
    s.no = no;
    s.size = static_cast<std::uint64_t>(st.st_size);
    disk_ += s.size;
    next_segment_ = std::max(next_segment_, no + 1);
    // Record after record, up to the first that is not whole: a writer
    // killed half way leaves its last record cut short, and nothing was
    // written after it (a server never appends to a segment it found).
    char buf[max_header];
    std::uint64_t at = 0;
    while (at < s.size) {
        const ssize_t n = ::pread(fd, buf, max_header, static_cast<off_t>(at));
        if (n <= static_cast<ssize_t>(magic_len) || std::memcmp(buf, record_magic, magic_len) != 0) break;
        const char* end = buf + n;
        const char* nl = static_cast<const char*>(std::memchr(buf, header_end, static_cast<std::size_t>(n)));
        if (nl == nullptr) break;
        const char* p = buf + magic_len;
        const char* boot_end = static_cast<const char*>(std::memchr(p, header_field_end, static_cast<std::size_t>(nl - p)));
        if (boot_end == nullptr) break;
        const bool this_boot = std::string_view(p, static_cast<std::size_t>(boot_end - p)) == boot_;
        p = boot_end + 1;
        std::uint64_t seq = 0, horizon = 0, chunk_len = 0;
        std::int32_t id = 0;
        std::int64_t posted = 0, expires = 0;
        if (!take_field(p, end, seq, header_field_end) || !take_field(p, end, id, header_field_end) ||
            !take_field(p, end, posted, header_field_end) || !take_field(p, end, expires, header_field_end) ||
            !take_field(p, end, horizon, header_field_end) || !take_field(p, end, chunk_len, header_end) ||
            p != nl + 1)
            break;
        const std::uint64_t header_len = static_cast<std::uint64_t>(nl - buf) + 1;
        if (chunk_len > s.size || at + header_len + chunk_len > s.size) break;  // cut short
        const std::uint64_t bytes = header_len + chunk_len;
        if (this_boot) {
            found.push_back({id, entry{posted, expires, bytes},
                             placed{seq, &s, at, static_cast<std::uint32_t>(header_len)}});
            next_seq_ = std::max(next_seq_, seq + 1);
            horizon_ = std::max(horizon_, horizon);
        }
        at += bytes;
    }
    // Never appended to: opened again only to read an answer.
    ::close(fd);
    s.fd = -1;
}

int kept_results::open(const std::string& dir, std::uint64_t max_count, std::uint64_t max_bytes) {
    close();
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (int err = make_dir(d); err != 0) return err;
    DIR* listing = ::opendir(d.c_str());
    if (listing == nullptr) return errno;
    dir_fd_ = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        const int err = errno;
        ::closedir(listing);
        return err;
    }
    dir_ = d;
    boot_ = read_boot_id();
    header_prefix_ = std::string(record_magic) + boot_;
    max_count_ = max_count;
    max_bytes_ = max_bytes;
    segment_bytes_ = std::max<std::uint64_t>(1, std::min(max_segment_bytes, max_bytes / segment_share));
    const std::int64_t now = net::now_ms();
    std::deque<found_record> found;
    while (dirent* de = ::readdir(listing)) {
        const std::string_view name = de->d_name;
        std::int32_t id = 0;
        std::uint64_t no = 0;
        if (stale_temp(name)) {
            ::unlinkat(dir_fd_, de->d_name, 0);
        } else if (segment_file_no(name, no)) {
            scan_segment(de->d_name, no, found);
        } else if (kept_file_id(name, id)) {
            const int fd = ::openat(dir_fd_, de->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            entry e{};
            std::size_t header_len = 0;
            const bool usable = fd >= 0 && read_earlier(fd, e, header_len) && e.expires_ms > now;
            if (fd >= 0) ::close(fd);
            if (!usable) {
                ::unlinkat(dir_fd_, de->d_name, 0);
                continue;
            }
            disk_ += e.bytes;
            found.push_back({id, e, placed{0, nullptr, 0, static_cast<std::uint32_t>(header_len)}});
        }
        // Any other name is not ours: left alone.
    }
    ::closedir(listing);
    // In arrival order: files of the earlier forms (written before any
    // segment of this boot) by their time, then records by sequence.
    std::sort(found.begin(), found.end(), [](const found_record& a, const found_record& b) {
        return a.where.seq != b.where.seq ? a.where.seq < b.where.seq : a.e.posted_ms < b.e.posted_ms;
    });
    // The latest record of an id replaces the earlier ones, whether or not
    // it is still due: an answer replaced is never answered again.
    std::unordered_map<std::int32_t, std::size_t> latest;
    for (std::size_t i = 0; i < found.size(); ++i) latest[found[i].id] = i;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const found_record& f = found[i];
        const bool earlier_form = f.where.seg == nullptr;
        // Replaced, expired, or evicted before (at or under the horizon;
        // files of an earlier form still there were never evicted).
        const bool dead = latest[f.id] != i || f.e.expires_ms <= now || (!earlier_form && f.where.seq <= horizon_);
        if (!dead) {
            if (remember(f.id, f.e, false, f.where) == 0) continue;
        }
        // Not answered: a file of an earlier form goes now (a segment goes
        // below once none of its records is live).
        if (earlier_form) {
            char name[kept_name_room];
            kept_name(f.id, name);
            ::unlinkat(dir_fd_, name, 0);
            disk_ -= f.e.bytes;
        }
    }
    // Segments with nothing live go; none found is appended to.
    for (auto s = segments_.begin(); s != segments_.end();) {
        segment* seg = &(s++)->second;
        if (seg->live == 0) release(seg);
    }
    // Over the bounds, the oldest go, as they went before (each eviction
    // is always the oldest by arrival).
    evict_over_bounds();
    return 0;
}

void kept_results::close() {
    for (auto& [no, s] : segments_) close_fd(s);
    segments_.clear();
    use_clock_ = 0;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    dir_.clear();
    index_.clear();
    record_blocks_.clear();
    unused_ = oldest_ = newest_ = nullptr;
    classes_.clear();
    last_keep_ms_ = -1;
    last_class_ = nullptr;
    next_seq_ = next_segment_ = 1;
    horizon_ = 0;
    bytes_ = disk_ = 0;
}

kept_results::keep_class& kept_results::class_of(std::int64_t keep_ms) {
    if (last_class_ == nullptr || keep_ms != last_keep_ms_) {
        last_class_ = &classes_[keep_ms];
        last_keep_ms_ = keep_ms;
    }
    return *last_class_;
}

bool kept_results::add_records() {
    std::unique_ptr<record[]> block(new (std::nothrow) record[records_per_block]);
    if (!block) return false;
    record* const made = block.get();
    try {
        record_blocks_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t i = records_per_block; i-- > 0;) {
        made[i].newer = unused_;
        unused_ = &made[i];
    }
    return true;
}

int kept_results::remember(std::int32_t id, const entry& e, bool posted_here, const placed& where) {
    if (!index_.room_for_one()) return ENOMEM;
    if (unused_ == nullptr && !add_records()) return ENOMEM;
    // Every member is set below.
    record* r = unused_;
    unused_ = r->newer;
    r->newer = nullptr;
    r->e = e;
    r->id = id;
    r->posted_here = posted_here;
    r->seq = where.seq;
    r->seg = where.seg;
    r->at = where.at;
    r->header_len = where.header_len;
    if (r->seg != nullptr) ++r->seg->live;
    r->older = newest_;
    (newest_ != nullptr ? newest_->newer : oldest_) = r;
    newest_ = r;
    // In its class after the last that expires no later: at its end, but
    // for answers found at start or a clock set back.
    keep_class& c = class_of(e.expires_ms - e.posted_ms);
    r->cls = &c;
    record* before = c.last;
    while (before != nullptr && before->e.expires_ms > e.expires_ms) before = before->sooner;
    r->sooner = before;
    r->later = before != nullptr ? before->later : c.first;
    (before != nullptr ? before->later : c.first) = r;
    (r->later != nullptr ? r->later->sooner : c.last) = r;
    index_.put_new(static_cast<std::uint32_t>(id), r);
    bytes_ += e.bytes;
    return 0;
}

void kept_results::forget(record* r) {
    (r->older != nullptr ? r->older->newer : oldest_) = r->newer;
    (r->newer != nullptr ? r->newer->older : newest_) = r->older;
    keep_class& c = *r->cls;
    (r->sooner != nullptr ? r->sooner->later : c.first) = r->later;
    (r->later != nullptr ? r->later->sooner : c.last) = r->sooner;
    index_.erase(static_cast<std::uint32_t>(r->id));
    bytes_ -= r->e.bytes;
    if (r->seg != nullptr) {
        if (--r->seg->live == 0) release(r->seg);
    } else {
        char name[kept_name_room];
        kept_name(r->id, name);
        ::unlinkat(dir_fd_, name, 0);
        disk_ -= r->e.bytes;
    }
    r->newer = unused_;
    unused_ = r;
}

void kept_results::release(segment* s) {
    if (s->current_of != nullptr) s->current_of->current = nullptr;
    char name[segment_name_room];
    segment_name(s->no, name);
    ::unlinkat(dir_fd_, name, 0);
    close_fd(*s);
    disk_ -= s->size;
    segments_.erase(s->no);
}

kept_results::segment* kept_results::new_segment(keep_class& c) {
    if (c.current != nullptr) {
        c.current->current_of = nullptr;  // full: it only empties from now on
        close_fd(*c.current);
        c.current = nullptr;
    }
    make_fd_room();
    for (int i = 0; i < segment_name_tries; ++i) {
        const std::uint64_t no = next_segment_++;
        char name[segment_name_room];
        segment_name(no, name);
        const int fd = ::openat(dir_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode);
        if (fd < 0 && errno == EEXIST) continue;  // a file the index does not know: left alone
        if (fd < 0) return nullptr;
        segment& s = segments_[no];
        s = segment{fd, no, ++use_clock_, 0, 0, &c};
        ++open_segments_;
        c.current = &s;
        return &s;
    }
    errno = EEXIST;
    return nullptr;
}

void kept_results::close_fd(segment& s) {
    if (s.fd < 0) return;
    ::close(s.fd);
    s.fd = -1;
    --open_segments_;
}

void kept_results::make_fd_room() {
    while (open_segments_ >= max_open_segments) {
        segment* least = nullptr;
        for (auto& [no, s] : segments_)
            if (s.fd >= 0 && (least == nullptr || s.used < least->used)) least = &s;
        if (least == nullptr) return;
        close_fd(*least);
    }
}

int kept_results::open_to_append(segment& s) {
    s.used = ++use_clock_;
    if (s.fd >= 0) return 0;
    make_fd_room();
    char name[segment_name_room];
    segment_name(s.no, name);
    s.fd = ::openat(dir_fd_, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (s.fd < 0) return errno;
    ++open_segments_;
    return 0;
}

int kept_results::open_to_read(const segment& s) const {
    if (s.fd >= 0) return ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    char name[segment_name_room];
    segment_name(s.no, name);
    return ::openat(dir_fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

void kept_results::evict(record* r) {
    if (r->seq > horizon_) horizon_ = r->seq;
    ++evictions_;
    forget(r);
}

void kept_results::make_room(const record* keep, std::uint64_t size) {
    std::size_t count = index_.size() - (keep != nullptr ? 1 : 0) + 1;
    std::uint64_t bytes = bytes_ - (keep != nullptr ? keep->e.bytes : 0) + size;
    for (record* r = oldest_; r != nullptr && (count > max_count_ || bytes > max_bytes_);) {
        record* next = r->newer;
        if (r != keep) {
            --count;
            bytes -= r->e.bytes;
            evict(r);
        }
        r = next;
    }
}

void kept_results::evict_over_bounds() {
    // Besides the answers' own bytes, what the files take: the dead front
    // of each keep length's oldest segment is less than one segment, so
    // this only bites when answers replaced by later ones leave holes.
    const auto disk_bound = [this] { return max_bytes_ + classes_.size() * segment_bytes_; };
    while (oldest_ != nullptr && (index_.size() > max_count_ || bytes_ > max_bytes_ || disk_ > disk_bound()))
        evict(oldest_);
}

int kept_results::put(std::int32_t id, std::string_view chunk, std::int64_t keep_ms) {
    if (!is_open()) return EBADF;
    const std::int64_t now = net::now_ms();
    char header[max_header];
    if (header_prefix_.size() + record_numbers * number_room + 1 > sizeof header) return EINVAL;
    record* const* found_at = index_.find(static_cast<std::uint32_t>(id));
    record* const found = found_at == nullptr ? nullptr : *found_at;
    const std::uint64_t seq = next_seq_;
    std::string_view head;
    // Room first, so that the record carries the horizon of the evictions
    // it causes; a horizon with more digits makes a longer header, so
    // again until it holds.
    for (std::uint64_t horizon = UINT64_MAX; horizon != horizon_;) {
        horizon = horizon_;
        char* at = std::copy(header_prefix_.begin(), header_prefix_.end(), header);
        at = put_field(at, seq);
        at = put_field(at, id);
        at = put_field(at, now);
        at = put_field(at, now + keep_ms);
        at = put_field(at, horizon);
        at = put_field(at, chunk.size());
        *at++ = header_end;
        head = std::string_view(header, static_cast<std::size_t>(at - header));
        // One answer larger than every bound together is not kept at all
        // (and does not push out all the others).
        if (head.size() + chunk.size() > max_bytes_) return EFBIG;
        make_room(found, head.size() + chunk.size());
    }
    const std::uint64_t size = head.size() + chunk.size();
    keep_class& c = class_of(keep_ms);
    segment* s = c.current;
    if (s != nullptr && s->size != 0 && s->size + size > segment_bytes_) s = nullptr;  // full
    // One that cannot be opened again is appended to no more.
    if (s != nullptr && open_to_append(*s) != 0) s = nullptr;
    if (s == nullptr) s = new_segment(c);
    if (s == nullptr) return errno;
    // Never synced: a kept answer has to outlive the server child (the
    // page cache holds it), never a reboot (answers of another boot are
    // not answered), so a sync per call would only cost time.  The index
    // takes the record once it is whole; a record cut short is told by its
    // length.
    if (int err = write_record_at(s->fd, head, chunk, s->size); err != 0) {
        // Taken back, and nothing more appended to this segment; what
        // cannot be taken back stays at its end, cut short, never answered,
        // and counted with the files' bytes.
        if (struct stat st {}; ::ftruncate(s->fd, static_cast<off_t>(s->size)) != 0 && ::fstat(s->fd, &st) == 0 &&
                               static_cast<std::uint64_t>(st.st_size) > s->size) {
            disk_ += static_cast<std::uint64_t>(st.st_size) - s->size;
            s->size = static_cast<std::uint64_t>(st.st_size);
        }
        c.current = nullptr;
        s->current_of = nullptr;
        close_fd(*s);
        if (s->live == 0) release(s);
        return err;
    }
    const std::uint64_t where = s->size;
    s->size += size;
    disk_ += size;
    ++next_seq_;
    // The same id again: the new answer takes the old one's place (the old
    // record stays in its segment, dead, until the segment goes).
    ++s->live;  // held while the old one goes, which may be in s
    if (found != nullptr) forget(found);
    const int err = remember(id, entry{now, now + keep_ms, size}, true,
                             placed{seq, s, where, static_cast<std::uint32_t>(head.size())});
    --s->live;
    if (err != 0) {
        // Not indexed: taken back off the segment's end, so that a
        // restarted server child does not answer it either.
        if (::ftruncate(s->fd, static_cast<off_t>(where)) == 0) {
            s->size = where;
            disk_ -= size;
        }
        if (s->live == 0) release(s);
        return err;
    }
    evict_over_bounds();
    return 0;
}

int kept_results::put_again(std::int32_t id, std::string_view chunk) {
    const record* r = look_up(id);
    if (r == nullptr) return ENOENT;
    return put(id, chunk, r->e.expires_ms - r->e.posted_ms);
}

std::int64_t kept_results::expires_ms(std::int32_t id) const {
    const record* r = look_up(id);
    return r == nullptr ? 0 : r->e.expires_ms;
}

bool kept_results::posted_here(std::int32_t id) const {
    const record* r = look_up(id);
    return r != nullptr && r->posted_here && r->e.expires_ms > net::now_ms();
}

bool kept_results::has(std::int32_t id) const {
    const record* r = look_up(id);
    return r != nullptr && r->e.expires_ms > net::now_ms();
}

int kept_results::open_answer(std::int32_t id, const record& r, std::uint64_t& from) const {
    if (r.seg != nullptr) {
        from = r.at + r.header_len;
        return open_to_read(*r.seg);
    }
    char name[kept_name_room];
    kept_name(id, name);
    int fd = ::openat(dir_fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    entry e{};
    std::size_t header_len = 0;
    if (fd >= 0 && (!read_earlier(fd, e, header_len) || e.bytes != r.e.bytes)) {
        ::close(fd);
        fd = -1;
    }
    from = header_len;
    return fd;
}

bool kept_results::send(std::int32_t id, net::connection& c) {
    if (!has(id)) return false;
    const record* r = look_up(id);
    std::uint64_t from = 0;
    // The connection closes what it is given: its own descriptor.
    const int fd = open_answer(id, *r, from);
    if (fd < 0) return false;
    const std::uint64_t len = r->e.bytes - r->header_len;
    if (len == 0) {
        ::close(fd);
        return false;
    }
    c.printf(chunk_head_format, static_cast<std::size_t>(len));
    c.send_file(fd, from, len);
    c.send(chunk_end);
    return true;
}

bool kept_results::read(std::int32_t id, std::string& chunk) {
    if (!has(id)) return false;
    const record* r = look_up(id);
    chunk.assign(r->e.bytes - r->header_len, '\0');
    std::uint64_t from = 0;
    const int fd = open_answer(id, *r, from);
    if (fd < 0) return false;
    const bool ok = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(from)) == static_cast<ssize_t>(chunk.size());
    ::close(fd);
    return ok;
}

void kept_results::expire() {
    const std::int64_t now = net::now_ms();
    for (auto c = classes_.begin(); c != classes_.end();) {
        while (c->second.first != nullptr && c->second.first->e.expires_ms <= now) forget(c->second.first);
        // A class nobody is in any more goes (keep lengths of earlier starts).
        if (c->second.first == nullptr && c->second.current == nullptr) {
            if (last_class_ == &c->second) last_class_ = nullptr;
            c = classes_.erase(c);
        } else {
            c = std::next(c);
        }
    }
}

}  // namespace jobs
