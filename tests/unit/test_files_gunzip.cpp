// A stored gzip file unpacked whole for the open-file cache: what it accepts
// and refuses, and that the reply built from the cached bytes is, byte for
// byte, the reply unpacked as the client reads.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "webkvd/files/gunzip.hpp"
#include "webkvd/files/path.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int gzip_window_bits = 16 + MAX_WBITS;
constexpr int memory_level = 8;
constexpr std::size_t piece = 64 * 1024;  // the streamed reply's chunk size

std::string gzip_of(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip_window_bits, memory_level, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(::deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<unsigned char*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    ::deflateEnd(&z);
    return out;
}

// Text that compresses about as stylesheets do.
std::string text_of(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += ".c" + std::to_string(i) + " { margin: " + std::to_string(i % 17) + "px }\n";
    s.resize(size);
    return s;
}

TEST(Gunzip, UnpacksWholeGzipDataWithinTheBound) {
    const std::string a = text_of(1000);
    const std::string b = text_of(300);
    const std::string whole = gzip_of(a);
    const std::size_t bound = 1000;
    struct row {
        const char* name;
        std::string gz;
        bool ok;
        std::string want;
    };
    const std::vector<row> rows = {
        {"one member", whole, true, a},
        {"two members", whole + gzip_of(b), false, ""},  // 1300 bytes: over the bound
        {"two members within", gzip_of(b) + gzip_of(b), true, b + b},
        {"an empty body", gzip_of(""), true, ""},
        {"exactly the bound", whole, true, a},
        {"one byte over", gzip_of(a + "x"), false, ""},
        {"cut short", whole.substr(0, whole.size() - 3), false, ""},
        {"garbage after a member", whole + "junk", false, ""},
        {"not gzip", "plain text, not compressed", false, ""},
        {"nothing", "", false, ""},
    };
    for (const auto& r : rows) {
        std::string out = "left over";
        EXPECT_EQ(files::unpack_whole(r.gz, bound, out), r.ok) << r.name;
        EXPECT_EQ(out, r.want) << r.name;
    }
    // Far more than the input times the first room: the room grows.
    const std::string zeros(3 * 1024 * 1024 + 7, '\0');
    std::string out;
    EXPECT_TRUE(files::unpack_whole(gzip_of(zeros), zeros.size(), out));
    EXPECT_EQ(out, zeros);
    EXPECT_FALSE(files::unpack_whole(gzip_of(zeros), zeros.size() - 1, out));
}

TEST(Gunzip, CachedReplyIsTheStreamedReply) {
    char tmpl[] = "/tmp/webkvd-gunzip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = fs::canonical(tmpl);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sizes around the chunk size, where the last chunk's framing may differ.
    const std::vector<std::size_t> sizes = {0, 1, piece - 1, piece, piece + 1, 2 * piece, 200 * 1024};
    for (std::size_t size : sizes) {
        const std::string data = text_of(size);
        const std::string gz = gzip_of(data);
        const std::string path = (dir / "f.gz").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << gz;
        files::open_file f;
        ASSERT_EQ(files::open_within(dir.string(), path, f), 0);
        fake_connection streamed;
        context_slot slot;
        // The fake's queue never fills: the whole reply is sent at once.
        EXPECT_EQ(files::send_unpacked(streamed, f, head, slot), files::unpack_result::done) << size;
        std::string body;
        ASSERT_TRUE(files::unpack_whole(gz, data.size(), body)) << size;
        EXPECT_EQ(body, data) << size;
        std::string cached = head;
        files::append_chunked(body, cached);
        EXPECT_EQ(cached, streamed.out) << size;
    }
    fs::remove_all(dir);
}

}  // namespace
