// The open-file cache's bookkeeping: its bounds and eviction order, what a
// change of a name drops, and the inotify events of real changes on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "webkvd/files/open_cache.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a plain entry whose body is `bytes` copies of 'x', so the size given sets its weight
// against the ordinary byte bound.
files::cached_file file_of(std::size_t bytes) {
    files::cached_file f;
    f.plain.bytes.assign(bytes, 'x');
    return f;
}

// A FILE.gz standing for a missing file, with its bytes unpacked.
files::cached_file unpacked_of(std::size_t bytes) {
    files::cached_file f;
    f.lone_gz = true;
    // An empty gz form is present and the body sits in `unpacked`; the bound cases show such an
    // entry counting against the unpacked bounds, not the plain ones.
    f.gz.emplace();
    f.unpacked.emplace(bytes, 'u');
    return f;
}

// Returns the subset of `paths` the cache still finds. Since a find counts as a use (see the
// look-up case below), this is called only after all steps, where it can no longer change which
// entry goes next.
std::set<std::string> held(files::file_cache& c, const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths)
        if (c.find(p)) out.insert(p);
    return out;
}

// Each step inserts (a path with its size; unpacked: a lone FILE.gz's
// entry) or looks up (size 0 with lookup set); then the entries that must be
// left.  Unpacked entries have their own bounds (default: ample).
struct bound_step {
    // Path to insert or look up; with `lookup` set, `bytes` is ignored.
    std::string path;
    std::size_t bytes = 0;
    bool lookup = false;
    bool unpacked = false;
};
struct bound_case {
    const char* name;
    std::size_t max_bytes;
    std::size_t max_entries;
    std::vector<bound_step> steps;
    std::set<std::string> left;
    // The unpacked bounds default loose enough that only cases naming their own bounds hit them.
    std::size_t max_unpacked_bytes = 1 << 20;
    std::size_t max_unpacked_entries = 10;
};

// Worked case "a large entry evicts several": the bound is 6000 bytes; /a and /b take 1000 each
// plus path and overhead, and /c takes 5000 plus the same, so /c can only fit alone and both older
// entries go. In "over the bound alone", 8000 bytes exceed 6000 by themselves, so /b is refused
// and /a is left untouched.
TEST(FileCache, BoundsEvictTheLeastRecentlyUsed) {
    // One entry costs its bytes, its path and a fixed overhead; 2000-byte
    // files make the byte bound easy to place.
    constexpr std::size_t kb2 = 2000;
    const std::vector<bound_case> cases = {
        {"count bound", 1 << 20, 2, {{"/a", 1}, {"/b", 1}, {"/c", 1}}, {"/b", "/c"}},
        {"a look-up keeps an entry", 1 << 20, 2, {{"/a", 1}, {"/b", 1}, {"/a", 0, true}, {"/c", 1}}, {"/a", "/c"}},
        {"byte bound", 3 * kb2, 10, {{"/a", kb2}, {"/b", kb2}, {"/c", kb2}}, {"/b", "/c"}},
        {"a large entry evicts several", 3 * kb2, 10, {{"/a", kb2 / 2}, {"/b", kb2 / 2}, {"/c", 5 * kb2 / 2}}, {"/c"}},
        {"over the bound alone: refused, others kept", 3 * kb2, 10, {{"/a", 1}, {"/b", 4 * kb2}}, {"/a"}},
        {"replaced, not counted twice", 3 * kb2, 10, {{"/a", kb2}, {"/a", kb2}, {"/b", kb2}}, {"/a", "/b"}},
        // Large unpacked bodies push out one another, never the small files.
        {"unpacked: count bound of their own", 1 << 20, 2,
         {{"/a", 1}, {"/b", 1}, {"/u1", kb2, false, true}, {"/u2", kb2, false, true}, {"/u3", kb2, false, true}},
         {"/a", "/b", "/u2", "/u3"}, 1 << 20, 2},
        {"unpacked: byte bound of their own", 3 * kb2, 10,
         {{"/a", kb2}, {"/u1", 2 * kb2, false, true}, {"/u2", 2 * kb2, false, true}, {"/b", kb2}},
         {"/a", "/b", "/u2"}, 3 * kb2},
        {"unpacked: over the bound alone, refused", 3 * kb2, 10,
         {{"/a", kb2}, {"/u1", kb2, false, true}, {"/u2", 4 * kb2, false, true}}, {"/a", "/u1"}, 3 * kb2},
        {"unpacked: small files evict only small files", 2 * kb2, 10,
         {{"/u1", kb2, false, true}, {"/a", kb2}, {"/b", kb2}, {"/c", kb2}}, {"/u1", "/c"}, 3 * kb2},
        {"unpacked: an entry made plain changes its bounds", 3 * kb2, 10,
         {{"/u1", 2 * kb2, false, true}, {"/u1", kb2}, {"/u2", 2 * kb2, false, true}}, {"/u1", "/u2"}, 3 * kb2},
    };
    for (const auto& tc : cases) {
        // The two plain bounds come first, then the two unpacked ones.
        files::file_cache c(tc.max_bytes, tc.max_entries, tc.max_unpacked_bytes, tc.max_unpacked_entries);
        std::vector<std::string> all;
        for (const auto& s : tc.steps) {
            all.push_back(s.path);
            // A look-up step must hit, and it moves its entry to most recent, which is why /a
            // outlives /b in the second case.
            if (s.lookup)
                EXPECT_NE(c.find(s.path), nullptr) << tc.name;
            else
                c.insert(s.path, s.unpacked ? unpacked_of(s.bytes) : file_of(s.bytes));
        }
        EXPECT_EQ(held(c, all), tc.left) << tc.name;
        EXPECT_LE(c.bytes(), tc.max_bytes) << tc.name;
        EXPECT_LE(c.entries(), tc.max_entries) << tc.name;
        EXPECT_LE(c.unpacked_bytes(), tc.max_unpacked_bytes) << tc.name;
        EXPECT_LE(c.unpacked_entries(), tc.max_unpacked_entries) << tc.name;
        // The plain and unpacked counts together must equal the entries still found, so no entry
        // is counted in both pools or in neither.
        EXPECT_EQ(c.entries() + c.unpacked_entries(), held(c, all).size()) << tc.name;
    }
}

TEST(FileCache, NamesWithNothingAtThemPushOutOnlyOneAnother) {
    // A full cache of files, then more made-up names than their own bound:
    // every file stays, the oldest names go.
    constexpr std::size_t files_held = 4;
    // Only four real files fit, so any absent name that counted against this bound would push out
    // a file.
    files::file_cache c(1 << 20, files_held);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < files_held; ++i) {
        kept.push_back("/f" + std::to_string(i));
        ASSERT_TRUE(c.insert(kept.back(), file_of(1)));
    }
    files::cached_file nothing;
    // An absent entry records a name with nothing at it, and these have their own bound,
    // `files::absent_max_entries`.
    nothing.absent = true;
    // Ten more absent names than that bound: the first ten must go, while all four files stay.
    for (std::size_t i = 0; i < files::absent_max_entries + 10; ++i) c.insert("/none" + std::to_string(i), nothing);
    EXPECT_EQ(held(c, kept).size(), files_held);
    EXPECT_FALSE(c.holds("/none0"));
    // The last name inserted is the newest, so it must still be held.
    EXPECT_TRUE(c.holds("/none" + std::to_string(files::absent_max_entries + 9)));
}

// `drop_name(dir, name)` drops the entry at dir/name, the entry whose .br or .gz form is that
// name, and everything below dir/name. It matches whole path parts, so "a" spares /r/a.txt and "d"
// spares /r/dx.txt. `drop_under(dir)` drops everything below dir, and "/" covers every path.
TEST(FileCache, ChangesDropWhatTheyConcern) {
    const std::vector<std::string> paths = {"/r/a.txt", "/r/a.txt2", "/r/d/x.txt", "/r/d/e/y.txt", "/r/dx.txt",
                                            "/other/z.txt"};
    struct row {
        const char* name;
        std::function<void(files::file_cache&)> change;
        std::set<std::string> dropped;
    };
    const std::vector<row> rows = {
        {"the file", [](auto& c) { c.drop_name("/r", "a.txt"); }, {"/r/a.txt"}},
        {"its br form", [](auto& c) { c.drop_name("/r", "a.txt.br"); }, {"/r/a.txt"}},
        {"its gz form", [](auto& c) { c.drop_name("/r", "a.txt.gz"); }, {"/r/a.txt"}},
        {"a directory name", [](auto& c) { c.drop_name("/r", "d"); }, {"/r/d/x.txt", "/r/d/e/y.txt"}},
        {"a directory itself", [](auto& c) { c.drop_under("/r/d/e"); }, {"/r/d/e/y.txt"}},
        {"the root", [](auto& c) { c.drop_under("/r"); },
         {"/r/a.txt", "/r/a.txt2", "/r/d/x.txt", "/r/d/e/y.txt", "/r/dx.txt"}},
        {"/ itself", [](auto& c) { c.drop_under("/"); },
         {"/r/a.txt", "/r/a.txt2", "/r/d/x.txt", "/r/d/e/y.txt", "/r/dx.txt", "/other/z.txt"}},
        {"a name in /", [](auto& c) { c.drop_name("/", "other"); }, {"/other/z.txt"}},
        {"an unrelated name", [](auto& c) { c.drop_name("/r", "a"); }, {}},
    };
    for (const auto& r : rows) {
        // The same changes drop a lone FILE.gz's entry (kept with its bytes
        // unpacked) as they drop a file's.
        for (bool unpacked : {false, true}) {
            files::file_cache c;
            for (const auto& p : paths) ASSERT_TRUE(c.insert(p, unpacked ? unpacked_of(1) : file_of(1)));
            r.change(c);
            std::set<std::string> want;
            for (const auto& p : paths)
                if (!r.dropped.contains(p)) want.insert(p);
            EXPECT_EQ(held(c, paths), want) << r.name << (unpacked ? " (unpacked)" : "");
            EXPECT_EQ(c.entries() + c.unpacked_entries(), want.size()) << r.name;
            // After `clear`, all four counters must be back to zero, whichever pool the entries
            // were in.
            c.clear();
            EXPECT_EQ(c.bytes() + c.unpacked_bytes() + c.entries() + c.unpacked_entries(), 0u) << r.name;
        }
    }
}

// Writes `text` as the whole file, creating it or truncating it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Real changes on disk, seen through inotify.
class DirWatch : public ::testing::Test {
protected:
    fs::path base, root;
    std::string real_root;
    files::file_cache cache;
    files::dir_watch watch;

    // The temporary path is made canonical so that `real_root`, and the cached paths built from
    // it, match the real directories the watch reports. outside.txt lies beside the root, as the
    // target of the link-out case.
    void SetUp() override {
        char tmpl[] = "/tmp/webkvd-cache-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = fs::canonical(tmpl);
        root = base / "www";
        fs::create_directories(root / "d" / "e");
        fs::create_directories(root / "k");
        write_file(root / "a.txt", "aaaa");
        write_file(root / "d" / "x.txt", "xxxx");
        write_file(root / "d" / "e" / "y.txt", "yyyy");
        write_file(root / "k" / "z.txt", "zzzz");
        write_file(base / "outside.txt", "TOP SECRET");
        real_root = root.string();
        // The fixture's own watch is used by the bound and overflow tests; the change test opens a
        // fresh one for each row.
        ASSERT_EQ(watch.open(), 0);
    }
    void TearDown() override { fs::remove_all(base); }

    std::vector<std::string> paths() const {
        return {real_root + "/a.txt", real_root + "/d/x.txt", real_root + "/d/e/y.txt", real_root + "/k/z.txt"};
    }
    // Watches each file's directories and the file, then caches it.
    void fill(files::dir_watch& w) {
        // For each path, its directories from the root down are watched, then the file, and only
        // then is it cached; if the first two fail, nothing is cached.
        for (const auto& p : paths()) {
            ASSERT_TRUE(w.watch_down_to(real_root, fs::path(p).parent_path().string())) << p;
            ASSERT_TRUE(w.watch_file(p)) << p;
            ASSERT_TRUE(cache.insert(p, file_of(1)));
        }
    }
};

TEST_F(DirWatch, EveryKindOfChangeDropsTheEntriesItConcerns) {
    struct row {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& base)> change;
        std::set<std::string> dropped;  // relative to the root
    };
    const std::vector<row> rows = {
        {"rewritten in place",
         [](auto& r, auto&) {
             std::fstream f(r / "a.txt", std::ios::in | std::ios::out | std::ios::binary);
             f << "bbbb";
         },
         {"/a.txt"}},
        {"renamed over",
         [](auto& r, auto&) {
             write_file(r / "new.tmp", "cccc");
             fs::rename(r / "new.tmp", r / "a.txt");
         },
         {"/a.txt"}},
        {"deleted", [](auto& r, auto&) { fs::remove(r / "d" / "x.txt"); }, {"/d/x.txt"}},
        {"replaced by a link out of the root",
         [](auto& r, auto& b) {
             fs::remove(r / "a.txt");
             fs::create_symlink(b / "outside.txt", r / "a.txt");
         },
         {"/a.txt"}},
        {"replaced by a directory",
         [](auto& r, auto&) {
             fs::remove(r / "a.txt");
             fs::create_directory(r / "a.txt");
         },
         {"/a.txt"}},
        {"permissions changed", [](auto& r, auto&) { fs::permissions(r / "k" / "z.txt", fs::perms::none); },
         {"/k/z.txt"}},
        {"a stored form appears", [](auto& r, auto&) { write_file(r / "a.txt.gz", "gz"); }, {"/a.txt"}},
        {"parent directory renamed", [](auto& r, auto&) { fs::rename(r / "d", r / "moved"); },
         {"/d/x.txt", "/d/e/y.txt"}},
        {"inner directory deleted",
         [](auto& r, auto&) { fs::remove_all(r / "d" / "e"); },
         {"/d/e/y.txt"}},
        {"directory made unreadable", [](auto& r, auto&) { fs::permissions(r / "d", fs::perms::none); },
         {"/d/x.txt", "/d/e/y.txt"}},
        {"root renamed", [](auto& r, auto& b) { fs::rename(r, b / "old"); },
         {"/a.txt", "/d/x.txt", "/d/e/y.txt", "/k/z.txt"}},
        {"a second name made out of the watched directories",
         [](auto& r, auto& b) { fs::create_hard_link(r / "a.txt", b / "second"); }, {"/a.txt"}},
        {"a file beside, elsewhere", [](auto& r, auto&) { write_file(r / "k" / "other.txt", "o"); }, {}},
    };
    // Each row gets a new tree, cache and watch, so an earlier change such as renaming the root,
    // or events it left queued, cannot reach the next row.
    for (const auto& r : rows) {
        // A fresh tree and watch for each: the last one's removal stays out.
        TearDown();
        cache.clear();
        SetUp();
        files::dir_watch w;
        ASSERT_EQ(w.open(), 0);
        fill(w);
        // `epoch` must not move on a drain with no change on disk, and it must rise after any
        // change that drops an entry.
        const std::uint64_t before = w.epoch();
        w.drain(cache);
        ASSERT_EQ(w.epoch(), before) << r.name << ": no event before the change";
        r.change(root, base);
        w.drain(cache);
        std::set<std::string> want;
        for (const auto& p : paths())
            if (!r.dropped.contains(p.substr(real_root.size()))) want.insert(p);
        EXPECT_EQ(held(cache, paths()), want) << r.name;
        if (!r.dropped.empty()) {
            EXPECT_GT(w.epoch(), before) << r.name;
        }
        // Undoes the "directory made unreadable" row so that the next TearDown can remove the
        // tree.
        if (fs::exists(root / "d")) fs::permissions(root / "d", fs::perms::owner_all);
    }
}

TEST_F(DirWatch, DirectoriesBeyondTheBoundAreNotWatched) {
    // The root's ancestors count too: "/", "/tmp", the test's directory.
    files::dir_watch small(4);
    ASSERT_EQ(small.open(), 0);
    EXPECT_TRUE(small.watch_down_to(real_root, real_root));
    EXPECT_FALSE(small.watch_down_to(real_root, real_root + "/d"));
    // A refused call adds nothing: the count stays at the bound.
    EXPECT_EQ(small.watches(), 4u);
    // Nothing outside the root, nothing through a link, nothing missing.
    fs::create_symlink(root / "d", root / "link");
    // The test's directory lies above the root, /link is a symbolic link, and /missing does not
    // exist, so all three are refused.
    EXPECT_FALSE(watch.watch_down_to(real_root, base.string()));
    EXPECT_FALSE(watch.watch_down_to(real_root, real_root + "/link"));
    EXPECT_FALSE(watch.watch_down_to(real_root, real_root + "/missing"));
    EXPECT_TRUE(watch.watch_down_to(real_root, real_root + "/d/e"));
    // A file's watch gives way once its entry is gone.
    files::dir_watch five(5);
    ASSERT_EQ(five.open(), 0);
    ASSERT_TRUE(five.watch_down_to(real_root, real_root));
    ASSERT_TRUE(five.watch_file(real_root + "/a.txt"));
    EXPECT_TRUE(five.full());
    // a.txt is not in the cache, so its file watch is unused and is removed, leaving room again.
    five.drop_unused(cache);
    EXPECT_FALSE(five.full());
    EXPECT_TRUE(five.watch_file(real_root + "/a.txt"));
    ASSERT_TRUE(cache.insert(real_root + "/a.txt", file_of(1)));
    // Once a.txt is cached, its watch is in use and stays, so the watch is full again.
    five.drop_unused(cache);
    EXPECT_TRUE(five.full());
}

TEST_F(DirWatch, LostEventsEmptyTheCache) {
    // Reads the kernel's inotify queue length; if the file cannot be read, `queue` stays 0 and the
    // test is skipped.
    long queue = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    constexpr long max_queue_tried = 1 << 16;
    // A queue longer than 65536 would need too many file operations to overflow, so the test is
    // skipped rather than run slowly.
    if (queue <= 0 || queue > max_queue_tried) GTEST_SKIP() << "event queue too long to overflow here";
    fill(watch);
    // Each round queues a creation and a deletion; none is read meanwhile.
    for (long i = 0; i <= queue / 2; ++i) {
        write_file(root / "k" / "t", "");
        fs::remove(root / "k" / "t");
    }
    watch.drain(cache);
    // After a loss, no entry can be known to be current, so the drain empties the cache and drops
    // every watch.
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(watch.watches(), 0u);
    // Watched afresh, it caches again.
    EXPECT_TRUE(watch.watch_down_to(real_root, real_root + "/d"));
}

}  // namespace
