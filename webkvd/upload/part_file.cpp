#include "webkvd/upload/part_file.hpp"

#include "webkvd/http/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
    final_path_ = std::move(final_path);
    buffer_.reserve(buffer_bytes);
    length_ = 0;
    return true;
}

bool part_file::flush() {
    if (buffer_.empty()) return true;
    const bool ok = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

bool part_file::write(std::string_view piece) {
    if (fd_ < 0) return false;
    length_ += static_cast<std::int64_t>(piece.size());
    if (buffer_.size() + piece.size() <= buffer_bytes) {
        buffer_.append(piece);
        return true;
    }
    if (!flush()) return false;
    if (piece.size() < buffer_bytes) {
        buffer_.append(piece);
        return true;
    }
    return write_all(fd_, piece.data(), piece.size());
}

bool part_file::commit() {
    if (fd_ < 0) return false;
    const bool written = flush();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!written || !closed || ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
        discard();
        return false;
    }
    temp_path_.clear();
    return true;
}

void part_file::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
    buffer_.clear();
}
