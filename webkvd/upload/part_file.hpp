// The file one uploaded part is stored in.  The part is written to a new
// temporary file in the upload directory and takes its name only when it is
// complete, so a part cut short never replaces an earlier file of that name
// and leaves nothing behind.  Every byte goes through write(), the one write
// path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class part_file {
public:
    part_file() = default;
    ~part_file();  // an uncommitted file is removed
    part_file(const part_file&) = delete;
    part_file& operator=(const part_file&) = delete;

    // Creates the temporary file in dir (ending in "/") for the file
    // final_path (a path in dir), and dir itself (mode 0700) when it is
    // missing.  A directory at final_path is refused.  The file
    // is new: never one that existed, never reached through a symbolic link.
    // False when it cannot be made.
    bool open(const std::string& dir, std::string final_path);

    // Appends piece.  False when it cannot be stored; the part is then lost.
    bool write(std::string_view piece);

    // Stores what is still buffered and gives the file its name, replacing
    // whatever had that name (a symbolic link itself, not what it points
    // to).  False when that fails; the temporary file is then removed.
    bool commit();

    // Removes the temporary file; a file of the final name is untouched.
    void discard();

    std::int64_t length() const { return length_; }

    // Names of temporary files begin with this; no part is stored under
    // such a name.
    static constexpr std::string_view temp_prefix = ".upload-";

private:
    bool flush();

    int fd_ = -1;
    std::string temp_path_;
    std::string final_path_;
    std::string buffer_;  // bytes not written yet
    std::int64_t length_ = 0;
};
