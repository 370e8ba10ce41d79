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
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "webkvd/net/clock.hpp"

namespace jobs {

namespace {

constexpr const char* boot_id_file = "/proc/sys/kernel/random/boot_id";
constexpr const char* unknown_boot = "-";
constexpr std::size_t boot_id_chars = 36;
// "kept2 <boot> <posted ms> <expires ms> <chunk bytes>\n": the chunk's
// length tells a whole file from one cut short (a file made under its name
// at once, its writer killed half way).
constexpr const char* header_magic = "kept2 ";
// The earlier form, "kept1 <boot> <posted ms> <expires ms>\n", without the
// length: such a file was written unnamed and linked whole, so it is read
// as it is (a server updated within one boot still answers what the
// earlier one kept).
constexpr const char* earlier_magic = "kept1 ";
constexpr char header_field_end = ' ';
constexpr char header_end = '\n';
constexpr std::size_t max_header = 128;
constexpr const char* file_prefix = "r";
constexpr const char* temp_prefix = ".t";
constexpr const char* temp_format = ".t%ld-%" PRIu64;
constexpr std::size_t temp_name_room = 48;
// An unnamed file is linked by its descriptor, or where that takes a
// capability the server lacks, by its name under /proc.
constexpr const char* this_directory = ".";
constexpr const char* fd_link_format = "/proc/self/fd/%d";
constexpr std::size_t fd_link_room = 32;
constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr mode_t group_other_bits = 077;
constexpr int decimal_base = 10;
constexpr std::size_t max_id_digits = 10;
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

// 0 or an errno value.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Header and chunk in one call; a short write goes on part by part.
int write_parts(int fd, std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    ssize_t n = ::writev(fd, parts, 2);
    if (n < 0 && errno != EINTR) return errno;
    std::size_t done = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (done < head.size()) {
        if (int err = write_all(fd, head.substr(done)); err != 0) return err;
        done = 0;
    } else {
        done -= head.size();
    }
    return done < body.size() ? write_all(fd, body.substr(done)) : 0;
}

// A file system or kernel without unnamed files, or a link that this
// process may not make: the other way is taken from then on.
bool unsupported(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT || err == EPERM;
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

// The name of id's file, in a buffer (the hot path makes no string and
// formats nothing).
void kept_name(std::int32_t id, char (&name)[kept_name_room]) {
    name[0] = file_prefix[0];
    char* end = std::to_chars(name + 1, name + sizeof name - 1, id).ptr;
    *end = '\0';
}

// Appends " <v>" (the first field without its space) at out; the room is
// the caller's (max_header covers every field).
char* put_field(char* out, std::int64_t v) {
    *out++ = header_field_end;
    return std::to_chars(out, out + std::numeric_limits<std::int64_t>::digits10 + 2, v).ptr;
}

// Reads one decimal field of a header and the separator after it.
bool take_field(const char*& at, const char* end, std::int64_t& v, char separator) {
    const auto [ptr, ec] = std::from_chars(at, end, v);
    if (ec != std::errc() || ptr == end || *ptr != separator) return false;
    at = ptr + 1;
    return true;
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

int kept_results::open_file(std::int32_t id) const {
    char name[kept_name_room];
    kept_name(id, name);
    return ::openat(dir_fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

bool kept_results::read_header(int fd, entry& e, std::size_t& header_len) const {
    char buf[max_header];
    const ssize_t n = ::pread(fd, buf, max_header, 0);
    if (n <= 0) return false;
    const char* end = buf + n;
    const char* nl = static_cast<const char*>(std::memchr(buf, header_end, static_cast<std::size_t>(n)));
    if (nl == nullptr) return false;
    // The magic and this boot's id, then the numbers.
    const std::size_t magic_len = std::strlen(header_magic);
    const bool earlier = std::memcmp(buf, earlier_magic, std::min<std::size_t>(magic_len, n)) == 0;
    if (static_cast<std::size_t>(nl - buf) < header_prefix_.size() ||
        std::memcmp(buf + magic_len, header_prefix_.data() + magic_len, header_prefix_.size() - magic_len) != 0 ||
        (!earlier && std::memcmp(buf, header_prefix_.data(), magic_len) != 0))
        return false;
    const char* at = buf + header_prefix_.size();
    if (*at++ != header_field_end) return false;  // a longer boot id
    std::int64_t posted = 0, expires = 0, chunk_len = 0;
    if (!take_field(at, end, posted, header_field_end)) return false;
    if (earlier ? !take_field(at, end, expires, header_end)
                : !take_field(at, end, expires, header_field_end) || !take_field(at, end, chunk_len, header_end))
        return false;
    if (at != nl + 1 || chunk_len < 0) return false;
    header_len = static_cast<std::size_t>(nl - buf) + 1;
    // A file cut short (or grown) is not an answer.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (earlier ? size < header_len : size != header_len + static_cast<std::uint64_t>(chunk_len)) return false;
    e.posted_ms = posted;
    e.expires_ms = expires;
    e.bytes = size;
    return true;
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
    header_prefix_ = std::string(header_magic) + read_boot_id();
    max_count_ = max_count;
    max_bytes_ = max_bytes;
    const std::int64_t now = net::now_ms();
    struct found {
        std::int32_t id;
        entry e;
    };
    std::vector<found> kept;
    while (dirent* de = ::readdir(listing)) {
        const std::string_view name = de->d_name;
        std::int32_t id = 0;
        if (stale_temp(name)) {
            ::unlinkat(::dirfd(listing), de->d_name, 0);
            continue;
        }
        if (!kept_file_id(name, id)) continue;  // not ours: left alone
        const int fd = ::openat(::dirfd(listing), de->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        entry e{};
        std::size_t header_len = 0;
        const bool usable = fd >= 0 && read_header(fd, e, header_len) && e.expires_ms > now;
        if (fd >= 0) ::close(fd);
        if (!usable) {
            ::unlinkat(::dirfd(listing), de->d_name, 0);
            continue;
        }
        kept.push_back({id, e});
    }
    ::closedir(listing);
    std::sort(kept.begin(), kept.end(), [](const found& a, const found& b) { return a.e.posted_ms < b.e.posted_ms; });
    for (const found& f : kept) {
        if (remember(f.id, f.e, false) == 0) continue;
        // Without memory to index it, it cannot be answered: it goes.
        char name[kept_name_room];
        kept_name(f.id, name);
        ::unlinkat(dir_fd_, name, 0);
    }
    evict_over_bounds();
    return 0;
}

void kept_results::close() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    dir_.clear();
    index_.clear();
    records_.clear();
    unused_ = oldest_ = newest_ = nullptr;
    classes_.clear();
    bytes_ = 0;
}

int kept_results::remember(std::int32_t id, const entry& e, bool posted_here) {
    if (!index_.room_for_one()) return ENOMEM;
    record* r = unused_;
    if (r != nullptr) {
        unused_ = r->newer;
        *r = record{};
    } else {
        r = &records_.emplace_back();
    }
    r->e = e;
    r->id = id;
    r->posted_here = posted_here;
    r->older = newest_;
    (newest_ != nullptr ? newest_->newer : oldest_) = r;
    newest_ = r;
    // In its class after the last that expires no later: at its end, but
    // for answers found at start or a clock set back.
    keep_class& c = classes_[e.expires_ms - e.posted_ms];
    r->cls = &c;
    record* before = c.last;
    while (before != nullptr && before->e.expires_ms > e.expires_ms) before = before->sooner;
    r->sooner = before;
    r->later = before != nullptr ? before->later : c.first;
    (before != nullptr ? before->later : c.first) = r;
    (r->later != nullptr ? r->later->sooner : c.last) = r;
    index_.put(static_cast<std::uint32_t>(id), r);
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
    r->newer = unused_;
    unused_ = r;
}

void kept_results::drop(std::int32_t id, bool count_eviction) {
    record* const* r = index_.find(static_cast<std::uint32_t>(id));
    if (r == nullptr) return;
    forget(*r);
    char name[kept_name_room];
    kept_name(id, name);
    ::unlinkat(dir_fd_, name, 0);
    if (count_eviction) ++evictions_;
}

void kept_results::evict_over_bounds() {
    while (oldest_ != nullptr && (index_.size() > max_count_ || bytes_ > max_bytes_)) drop(oldest_->id, true);
}

int kept_results::put(std::int32_t id, std::string_view chunk, std::int64_t keep_ms) {
    if (!is_open()) return EBADF;
    const std::int64_t now = net::now_ms();
    // The header from its fixed part (made once) and three numbers.
    char header[max_header];
    if (header_prefix_.size() + header_numbers_room > sizeof header) return EINVAL;
    char* at = std::copy(header_prefix_.begin(), header_prefix_.end(), header);
    at = put_field(at, now);
    at = put_field(at, now + keep_ms);
    at = put_field(at, static_cast<std::int64_t>(chunk.size()));
    *at++ = header_end;
    const std::string_view head(header, static_cast<std::size_t>(at - header));
    const std::uint64_t size = head.size() + chunk.size();
    // One answer larger than every bound together is not kept at all (and
    // does not push out all the others).
    if (size > max_bytes_) return EFBIG;
    char name[kept_name_room];
    kept_name(id, name);
    record* const* found = index_.find(static_cast<std::uint32_t>(id));
    // Never synced: a kept answer has to outlive the server child (the
    // page cache holds it), never a reboot (answers of another boot are
    // removed at start), so a sync per call would only cost time.  Nobody
    // is ever answered from half a file.  A new id's file is made under its
    // name (or linked there whole); an answer that replaces another is
    // written aside and renamed over it, so that one of the two is always
    // there whole.
    int err = ENOENT;
    if (found == nullptr) err = way_ == file_way::create ? write_created(name, head, chunk)
                                                         : write_unnamed(name, head, chunk);
    if (err != 0) err = write_renamed(name, head, chunk);
    if (err != 0) return err;
    // The same id again: the new answer takes the old one's place and bytes.
    if (found != nullptr) forget(*found);
    if (int e = remember(id, entry{now, now + keep_ms, size}, true); e != 0) {
        ::unlinkat(dir_fd_, name, 0);  // not indexed: it would never be answered or removed
        return e;
    }
    evict_over_bounds();
    return 0;
}

int kept_results::write_created(const char* name, std::string_view head, std::string_view chunk) {
    // Three system calls: made under its name, written, closed.  The
    // header's length tells a reader a file whose writer was killed half
    // way, and the start removes it.  A file of that name that the index
    // does not know (EEXIST) is replaced by the renaming way.
    const int fd = ::openat(dir_fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode);
    if (fd < 0) return errno;
    int err = write_parts(fd, head, chunk);
    ::close(fd);
    if (err != 0) ::unlinkat(dir_fd_, name, 0);
    return err;
}

int kept_results::write_unnamed(const char* name, std::string_view head, std::string_view chunk) {
    if (way_ == file_way::rename) return EOPNOTSUPP;
    // An unnamed file in the directory, linked under the answer's name once
    // it is whole: one directory entry made, none renamed, and nothing left
    // over when the server is killed half way.
    const int fd = ::openat(dir_fd_, this_directory, O_WRONLY | O_TMPFILE | O_CLOEXEC, file_mode);
    if (fd < 0) {
        const int err = errno;
        if (unsupported(err)) way_ = file_way::rename;
        return err;
    }
    int err = write_parts(fd, head, chunk);
    if (err == 0 && way_ == file_way::link_by_fd && ::linkat(fd, "", dir_fd_, name, AT_EMPTY_PATH) != 0) {
        err = errno;
        if (unsupported(err)) {
            way_ = file_way::link_by_proc;
            err = 0;
        }
    }
    if (err == 0 && way_ == file_way::link_by_proc) {
        char link[fd_link_room];
        std::snprintf(link, sizeof link, fd_link_format, fd);
        if (::linkat(AT_FDCWD, link, dir_fd_, name, AT_SYMLINK_FOLLOW) != 0) {
            err = errno;
            if (unsupported(err)) way_ = file_way::rename;
        }
    }
    ::close(fd);
    return err;
}

int kept_results::write_renamed(const char* name, std::string_view head, std::string_view chunk) {
    // Under a temporary name, then renamed over the answer's name: a file
    // of that name (the earlier answer of the id) is replaced at once.
    char temp[temp_name_room];
    std::snprintf(temp, sizeof temp, temp_format, static_cast<long>(::getpid()), ++temp_seq_);
    const int fd = ::openat(dir_fd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode);
    if (fd < 0) return errno;
    int err = write_parts(fd, head, chunk);
    ::close(fd);
    if (err == 0 && ::renameat(dir_fd_, temp, dir_fd_, name) != 0) err = errno;
    if (err != 0) ::unlinkat(dir_fd_, temp, 0);
    return err;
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

bool kept_results::send(std::int32_t id, net::connection& c) {
    if (!has(id)) return false;
    const int fd = open_file(id);
    if (fd < 0) return false;
    entry e{};
    std::size_t header_len = 0;
    if (!read_header(fd, e, header_len) || e.bytes == header_len) {
        ::close(fd);
        return false;
    }
    const std::uint64_t len = e.bytes - header_len;
    c.printf(chunk_head_format, static_cast<std::size_t>(len));
    c.send_file(fd, header_len, len);  // the connection closes fd
    c.send(chunk_end);
    return true;
}

bool kept_results::read(std::int32_t id, std::string& chunk) {
    if (!has(id)) return false;
    const int fd = open_file(id);
    if (fd < 0) return false;
    entry e{};
    std::size_t header_len = 0;
    bool ok = read_header(fd, e, header_len);
    if (ok) {
        chunk.assign(e.bytes - header_len, '\0');
        ok = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(header_len)) ==
             static_cast<ssize_t>(chunk.size());
    }
    ::close(fd);
    return ok;
}

void kept_results::expire() {
    const std::int64_t now = net::now_ms();
    for (auto c = classes_.begin(); c != classes_.end();) {
        while (c->second.first != nullptr && c->second.first->e.expires_ms <= now) drop(c->second.first->id, false);
        // A class nobody is in any more goes (keep lengths of earlier starts).
        c = c->second.first == nullptr ? classes_.erase(c) : std::next(c);
    }
}

}  // namespace jobs
