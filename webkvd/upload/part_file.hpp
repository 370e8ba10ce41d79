// The file one uploaded part is stored in.  The part is written to a new
// temporary file in the upload directory and takes its name only when it is
// complete, so a part cut short never replaces an earlier file of that name
// and leaves nothing behind.  Every byte goes through write(), the one write
// path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/files/temp_names.hpp"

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

    // Stores what is still buffered, syncs the file to the disk, gives it
    // its name, replacing whatever had that name (a symbolic link itself,
    // not what it points to), and syncs the directory, so that after a power
    // cut the name holds either the earlier file or the whole new one.
    // False when that fails; the temporary file is then removed (a file
    // renamed already, whose directory could not be synced, keeps its name).
    bool commit();

    // Removes the temporary file; a file of the final name is untouched.
    void discard();

    std::int64_t length() const { return length_; }

    // Names of temporary files begin with this; no part is stored under
    // such a name, and the file server never serves one.
    static constexpr std::string_view temp_prefix = files::temp_upload_prefix;

    // Removes the temporary files in dir that no running server is writing:
    // those of this process (from an earlier one that had its id) and of
    // processes that are gone, as a server killed mid-part leaves them.
    // Returns how many were removed.
    static int sweep(const std::string& dir);

private:
    bool flush();
    // The buffered bytes, then after: to the file, and to the disk by steps.
    bool store(std::string_view after);

    int fd_ = -1;
    std::string dir_;
    std::string temp_path_;
    std::string final_path_;
    std::string buffer_;  // bytes not written yet
    std::int64_t length_ = 0;
    std::int64_t stored_ = 0;          // bytes written to the file
    std::int64_t handed_to_disk_ = 0;  // of those, bytes whose disk writes were started
};
