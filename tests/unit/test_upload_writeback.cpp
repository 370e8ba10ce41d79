// Early writeback of a part's bytes: hints never change a byte, however
// many arrive at once (more than the kernel's ring holds are started in
// place) and whatever became of their descriptor; every hint handed to the
// kernel is seen to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "webkvd/net/clock.hpp"
#include "webkvd/upload/writeback.hpp"

namespace {

constexpr std::size_t piece_bytes = 64 * 1024;
constexpr int pieces = 4 * static_cast<int>(writeback_ring_entries);
constexpr long long drain_wait_ms = 10000;

std::string read_whole(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[piece_bytes];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
}

bool drained() {
    const long long deadline = net::now_ms() + drain_wait_ms;
    while (writeback_in_flight() > 0) {
        if (net::now_ms() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(UploadWriteback, HintsKeepEveryByteAndEnd) {
    char dir_template[] = "/tmp/webkvd-writeback-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/part";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);

    std::string written;
    for (int i = 0; i < pieces; ++i) {
        const std::string piece(piece_bytes, static_cast<char>('a' + i % 26));
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        start_writeback(fd, static_cast<std::int64_t>(written.size()), static_cast<std::int64_t>(piece.size()));
        written += piece;
        EXPECT_LE(writeback_in_flight(), writeback_ring_entries) << "after piece " << i;
    }
    // Hints whose descriptor is closed, or never was a file, end too.
    start_writeback(fd, 0, static_cast<std::int64_t>(written.size()));
    ASSERT_EQ(::close(fd), 0);
    start_writeback(fd, 0, static_cast<std::int64_t>(written.size()));
    start_writeback(-1, 0, 1);

    EXPECT_TRUE(drained()) << writeback_in_flight() << " hints still running";
    EXPECT_EQ(read_whole(path), written);
    ::unlink(path.c_str());
    ::rmdir(dir_template);
}

}  // namespace
