#include "webkvd/upload/part_file.hpp"

#include "webkvd/http/log.hpp"
#include "webkvd/upload/writeback.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

namespace {

// Temporary names: the hidden prefix, the process and a counter, so that
// two servers sharing a directory and two parts of one server never meet;
// the exclusive create settles the rest.
constexpr const char* temp_name_format = "%.*s%ld-%lu";
constexpr std::size_t temp_name_size = 64;
constexpr int temp_name_attempts = 16;
constexpr int temp_open_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// The mode files had when opened for writing with stdio: the umask decides.
constexpr mode_t file_mode = 0666;
constexpr mode_t dir_mode = 0700;
// Small pieces are gathered into writes of this size; larger ones go out
// as they come.
constexpr std::size_t buffer_bytes = 16 * 1024;
// Written bytes are handed to the disk in steps of this size while the part
// arrives, so that the sync of commit() waits for the last step only, not
// for the whole part (a large part's sync would otherwise double its time).
constexpr std::int64_t writeback_step = 4 * 1024 * 1024;

unsigned long next_temp_number() {
    static unsigned long n = 0;
    return ++n;
}

int create_temp(const std::string& dir, std::string& path) {
    for (int i = 0; i < temp_name_attempts; ++i) {
        char name[temp_name_size];
        std::snprintf(name, sizeof name, temp_name_format, static_cast<int>(part_file::temp_prefix.size()),
                      part_file::temp_prefix.data(), static_cast<long>(::getpid()), next_temp_number());
        path = dir + name;
        const int fd = ::open(path.c_str(), temp_open_flags, file_mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

constexpr long decimal_base = 10;
// Larger than any process id: a longer number is no id of ours.
constexpr long pid_limit = 1L << 30;

// fsync, again when interrupted.
bool sync_fd(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Makes a rename in dir durable.  A file system that cannot sync a
// directory (EINVAL) keeps its names in its own way.
bool sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_fd(fd) || errno == EINVAL;
    ::close(fd);
    return ok;
}

// The process id in a temporary name ".upload-PID-N"; 0 when the name is
// not of that form.
pid_t temp_name_pid(std::string_view name) {
    if (name.substr(0, part_file::temp_prefix.size()) != part_file::temp_prefix) return 0;
    name.remove_prefix(part_file::temp_prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
    long pid = 0;
    for (char ch : name.substr(0, dash)) {
        if (ch < '0' || ch > '9' || pid > pid_limit) return 0;
        pid = pid * decimal_base + (ch - '0');
    }
    for (char ch : name.substr(dash + 1))
        if (ch < '0' || ch > '9') return 0;
    return static_cast<pid_t>(pid);
}

// True when the process that named a temporary file is not writing it any
// more: it is this one (which has opened none yet) or it is gone.
bool writer_gone(pid_t pid) {
    if (pid == ::getpid()) return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Writes the pieces whole, in order; empty ones are passed over.
bool write_all(int fd, iovec* pieces, int count) {
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0) return true;
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t taken = std::min(left, pieces->iov_len);
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + taken;
            pieces->iov_len -= taken;
            left -= taken;
            if (pieces->iov_len == 0) {
                ++pieces;
                --count;
            }
        }
    }
}

}  // namespace

part_file::~part_file() { discard(); }

bool part_file::open(const std::string& dir, std::string final_path) {
    discard();
    // A directory of that name could never be replaced: refused before any
    // byte is taken.
    struct stat st;
    if (::lstat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    int fd = create_temp(dir, temp_path_);
    if (fd < 0 && errno == ENOENT && ::mkdir(dir.c_str(), dir_mode) == 0) fd = create_temp(dir, temp_path_);
    if (fd < 0) {
        notice_path_failure("upload directory", dir.c_str(), errno);
        temp_path_.clear();
        return false;
    }
    fd_ = fd;
    dir_ = dir;
    final_path_ = std::move(final_path);
    buffer_.reserve(buffer_bytes);
    length_ = 0;
    stored_ = 0;
    handed_to_disk_ = 0;
    return true;
}

bool part_file::flush() { return store({}); }

bool part_file::store(std::string_view after) {
    iovec pieces[] = {{buffer_.data(), buffer_.size()}, {const_cast<char*>(after.data()), after.size()}};
    const std::size_t size = buffer_.size() + after.size();
    const bool written = write_all(fd_, pieces, static_cast<int>(std::size(pieces)));
    buffer_.clear();
    if (!written) return false;
    stored_ += static_cast<std::int64_t>(size);
    if (stored_ - handed_to_disk_ >= writeback_step) {
        start_writeback(fd_, handed_to_disk_, stored_ - handed_to_disk_);
        handed_to_disk_ = stored_;
    }
    return true;
}

bool part_file::write(std::string_view piece) {
    if (fd_ < 0) return false;
    length_ += static_cast<std::int64_t>(piece.size());
    if (buffer_.size() + piece.size() <= buffer_bytes) {
        buffer_.append(piece);
        return true;
    }
    if (piece.size() < buffer_bytes) {
        if (!flush()) return false;
        buffer_.append(piece);
        return true;
    }
    // A large piece goes out at once, in one call with the bytes buffered
    // before it.
    return store(piece);
}

bool part_file::commit() {
    if (fd_ < 0) return false;
    // The bytes reach the disk before the name does: a power cut never
    // leaves the name on an empty or partial file.
    const bool written = flush() && sync_fd(fd_);
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!written || !closed || ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
        discard();
        return false;
    }
    temp_path_.clear();
    return sync_dir(dir_);
}

int part_file::sweep(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = temp_name_pid(e->d_name);
        if (pid <= 0 || !writer_gone(pid)) continue;
        // unlinkat without AT_REMOVEDIR removes a file or a link, never a
        // directory.
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

void part_file::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
    buffer_.clear();
}
