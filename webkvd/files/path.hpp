// Turning a request path into a file that lies inside a served root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace files {

enum class path_status {
    ok,
    malformed,  // not a path, or a broken %-escape
    refused,    // a "." or ".." segment, an encoded '/' or NUL
};

// Decodes the %-escapes of a raw URI path into out.  Dot segments are
// refused whether written plainly or escaped, and so are escaped slashes and
// NULs, so the decoded path names exactly the segments the client sent.
path_status decode_path(std::string_view raw, std::string& out);

// Decodes a raw URI path for a look-up under a served root, before the file
// system is asked about it: as decode_path, and a backslash, plain or
// escaped, is refused too, since a server behind the proxy may read it as
// a '/'.
path_status decode_lookup_path(std::string_view raw, std::string& out);

// The path a raw URI path names once read the way a file look-up reads it,
// for deciding what a request reaches rather than for opening it: %-escapes
// decoded as decode_path decodes them (an escaped '/' becomes a '/'), empty
// segments dropped, "." segments removed and ".." segments taking the one
// before them away (never above "/").  "//a/./b/../%63" -> "/a/c".  The
// result begins with '/'; a final '/' is kept.  Returns malformed for what
// decode_path finds malformed, refused for a NUL, ok otherwise.
path_status normalize_path(std::string_view raw, std::string& out);

// The real (symlink-free) path of a served root, without a trailing '/'
// ("/" stays "/").  Empty when the root cannot be resolved.
std::string resolve_root(const std::string& document_root);

// True when real_path is real_root or lies below it.
bool is_within(std::string_view real_root, std::string_view real_path);

// A file opened for serving, with the facts read from the open descriptor.
class open_file {
public:
    open_file() = default;
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    open_file(open_file&& o) noexcept;
    open_file& operator=(open_file&& o) noexcept;
    ~open_file();

    int fd() const { return fd_; }
    int release();  // hands the descriptor over; the object no longer closes it
    const struct stat& info() const { return st_; }
    const std::string& real_path() const { return real_; }

    friend int open_within(std::string_view real_root, const std::string& path, open_file& out);

private:
    int take(int fd, std::string real);  // adopts fd, reading its facts; 0 or -errno

    int fd_ = -1;
    struct stat st_ {};
    std::string real_;
};

// Opens path when its real location is inside real_root.  The descriptor is
// opened on the resolved path without following a final symlink, and its
// facts come from fstat of that descriptor, so what is served is the file
// that was checked.  Returns 0, -ENOENT (missing), -EACCES (unreadable, or
// outside the root) or another negative errno value.
int open_within(std::string_view real_root, const std::string& path, open_file& out);

}  // namespace files
