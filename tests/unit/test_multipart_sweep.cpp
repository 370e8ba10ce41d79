// The temporary files a server killed mid-part leaves in the upload
// directory: removed at the next start, but never a file another running
// server is still writing, nor anything that is not such a file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "webkvd/upload/part_file.hpp"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(PartFileSweep, RemovesOnlyTheFilesOfServersThatAreGone) {
    char tmpl[] = "/tmp/webkvd-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path outside = dir.string() + "-outside";
    std::ofstream(outside) << "kept";
    const std::string gone = std::to_string(ended_pid());
    const std::string prefix(part_file::temp_prefix);

    const std::set<std::string> swept = {
        prefix + gone + "-1",                         // a server killed mid-part
        prefix + std::to_string(::getpid()) + "-3",  // an earlier process with this id
        prefix + gone + "-8",                         // a link of that form: the link goes, not its target
    };
    const std::set<std::string> kept = {
        prefix + std::to_string(::getppid()) + "-2",  // a live process may still be writing it
        prefix + "foo",
        prefix + gone + "-",
        prefix + "-1",
        prefix + gone + "-1x",
        prefix + gone + "-7",  // a directory
        "f",
        "upload-" + gone + "-1",
    };
    for (const auto& n : swept)
        if (n != prefix + gone + "-8") std::ofstream(dir / n) << "part";
    fs::create_symlink(outside, dir / (prefix + gone + "-8"));
    for (const auto& n : kept)
        if (n != prefix + gone + "-7") std::ofstream(dir / n) << "keep";
    fs::create_directory(dir / (prefix + gone + "-7"));

    EXPECT_EQ(part_file::sweep(dir.string() + "/"), static_cast<int>(swept.size()));
    EXPECT_EQ(names_in(dir), kept);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(part_file::sweep(dir.string()), 0);
    EXPECT_EQ(part_file::sweep((dir / "missing").string()), 0);

    fs::remove_all(dir);
    fs::remove(outside);
}

}  // namespace
