// Letting go of code pages must never lose a page the process changed: a
// private copy of a code page (what a debugger's breakpoint makes) stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "webkvd/main/resident_code.hpp"

namespace {

constexpr std::size_t page_count = 4;

struct code_file {
    std::string path;
    long page = ::sysconf(_SC_PAGESIZE);
    unsigned char* map = nullptr;
    std::size_t len() const { return page_count * static_cast<std::size_t>(page); }

    code_file() {
        char name[] = "/tmp/resident-code-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        if (fd < 0) return;
        std::string bytes(len(), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        void* m = written ? ::mmap(nullptr, len(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (m != MAP_FAILED) map = static_cast<unsigned char*>(m);
    }
    ~code_file() {
        if (map != nullptr) ::munmap(map, len());
        ::unlink(path.c_str());
    }
};

}  // namespace

TEST(ResidentCode, KeepsChangedPagesAndFileContents) {
    code_file a;  // only read: its pages may go and come back from the file
    code_file b;  // one page changed in place, as a breakpoint would
    if (a.map == nullptr || b.map == nullptr) GTEST_SKIP() << "no executable file mapping in /tmp here";
    for (std::size_t i = 0; i < a.len(); i += static_cast<std::size_t>(a.page)) ASSERT_EQ(a.map[i], i % 251);
    ASSERT_EQ(::mprotect(b.map, b.len(), PROT_READ | PROT_WRITE), 0);
    constexpr unsigned char changed = 0xCC;
    b.map[1] = changed;
    ASSERT_EQ(::mprotect(b.map, b.len(), PROT_READ | PROT_EXEC), 0);

    trim_resident_code();

    for (std::size_t i = 0; i < a.len(); ++i) ASSERT_EQ(a.map[i], i % 251) << i;
    EXPECT_EQ(b.map[1], changed);
    for (std::size_t i = 2; i < b.len(); ++i) ASSERT_EQ(b.map[i], i % 251) << i;
}
