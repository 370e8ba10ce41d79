// Jobs: the methods file, kept results, and each concurrency policy, limit
// and outcome on the injected clock with fake processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "webkvd/calls/id_map.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/net/clock.hpp"

namespace {

using jobs::admission;
using jobs::concurrency;

constexpr int exit_status(int code) { return code << 8; }

std::string chunk(const std::string& text) {
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", text.size());
    return head + text + "\r\n";
}
const std::string last_chunk = "0\r\n\r\n";

std::string temp_dir() {
    char tmpl[] = "/tmp/webkvd-jobs-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// The methods file.

TEST(MethodsFile, GoodLines) {
    struct {
        const char* line;
        std::uint32_t keep, limit;
        concurrency mode;
        std::uint32_t queue;
    } cases[] = {
        {"scan keep=300 limit=20 concurrency=merge", 300, 20, concurrency::merge, jobs::default_queue},
        {"upgrade\tkeep=3600  limit=900 concurrency=reject   # trailing note", 3600, 900, concurrency::reject,
         jobs::default_queue},
        {"apply concurrency=serial queue=0", 0, 0, concurrency::serial, 0},
        {"apply queue=1000 concurrency=serial\r", 0, 0, concurrency::serial, 1000},
        {"bare", 0, 0, concurrency::any, jobs::default_queue},
        {"x keep=604800 limit=86400 concurrency=any", 604800, 86400, concurrency::any, jobs::default_queue},
    };
    for (const auto& c : cases) {
        jobs::methods_table t;
        jobs::methods_error why;
        ASSERT_TRUE(jobs::parse_methods(c.line, t, why)) << c.line << ": " << why.reason;
        ASSERT_EQ(t.named.size(), 1u) << c.line;
        const jobs::method_policy& p = t.named.begin()->second;
        EXPECT_EQ(p.keep_s, c.keep) << c.line;
        EXPECT_EQ(p.limit_s, c.limit) << c.line;
        EXPECT_EQ(p.mode, c.mode) << c.line;
        EXPECT_EQ(p.queue, c.queue) << c.line;
    }
}

TEST(MethodsFile, EveryOtherMethodLineAndLookUp) {
    jobs::methods_table t;
    jobs::methods_error why;
    ASSERT_TRUE(jobs::parse_methods("# comment\n\n   \nscan keep=5\n* keep=60\n", t, why));
    EXPECT_EQ(t.find("scan")->keep_s, 5u);
    EXPECT_EQ(t.find("other")->keep_s, 60u);
    ASSERT_TRUE(jobs::parse_methods("scan keep=5\n", t, why));
    EXPECT_EQ(t.find("other"), nullptr);
}

TEST(MethodsFile, BadLinesNameTheLineAndTheReason) {
    struct {
        const char* text;
        std::size_t line;
        const char* reason;
    } cases[] = {
        {"scan kep=3", 1, "unknown option 'kep=3'"},
        {"scan keep", 1, "unknown option 'keep'"},
        {"ok\nscan keep=0", 2, "keep must be a whole number of seconds from 1 to 604800: '0'"},
        {"scan keep=604801", 1, "keep must be a whole number of seconds from 1 to 604800: '604801'"},
        {"scan keep=-1", 1, "keep must be a whole number of seconds from 1 to 604800: '-1'"},
        {"scan keep=", 1, "keep must be a whole number of seconds from 1 to 604800: ''"},
        {"scan keep=99999999999999999999", 1,
         "keep must be a whole number of seconds from 1 to 604800: '99999999999999999999'"},
        {"scan limit=1.5", 1, "limit must be a whole number of seconds from 1 to 86400: '1.5'"},
        {"scan concurrency=serial queue=1001", 1, "queue must be a whole number of calls from 0 to 1000: '1001'"},
        {"scan concurrency=Merge", 1, "concurrency must be any, reject, merge or serial: 'Merge'"},
        {"scan queue=3", 1, "queue is an option of concurrency=serial only"},
        {"scan keep=1 keep=2", 1, "option given twice: 'keep'"},
        {"scan\n# x\nscan keep=1", 3, "method named twice: 'scan'"},
        {"* keep=1\n*", 2, "method named twice: '*'"},
        {"../x keep=1", 1, "not a script name: '../x'"},
        {".. keep=1", 1, "not a script name: '..'"},
    };
    for (const auto& c : cases) {
        jobs::methods_table t;
        jobs::methods_error why;
        EXPECT_FALSE(jobs::parse_methods(c.text, t, why)) << c.text;
        EXPECT_EQ(why.line, c.line) << c.text;
        EXPECT_EQ(why.reason, c.reason) << c.text;
    }
}

TEST(MethodsFile, UnreadableFileGivesTheSystemsReason) {
    jobs::methods_table t;
    jobs::methods_error why;
    EXPECT_FALSE(jobs::load_methods("/nonexistent/methods", t, why));
    EXPECT_EQ(why.line, 0u);
    EXPECT_EQ(why.reason, std::strerror(ENOENT));
}

// ---------------------------------------------------------------------------
// Kept results.

// This boot's id as the kept files spell it.
std::string this_boot() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "-" : id;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint64_t bytes_in(const std::string& dir) {
    std::uint64_t total = 0;
    for (const std::string& n : names_in(dir)) {
        struct stat st {};
        if (::stat((dir + "/" + n).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

void empty_dir(const std::string& dir) {
    for (const std::string& n : names_in(dir)) ::unlink((dir + "/" + n).c_str());
}

class Kept : public ::testing::Test {
protected:
    void SetUp() override {
        net::freeze_clock();
        dir = temp_dir() + "/a/results";
    }
    void TearDown() override {
        kept.close();
        net::release_clock();
        std::system(("rm -rf " + dir.substr(0, dir.size() - std::string("/a/results").size())).c_str());
    }
    std::string read(std::int32_t id) {
        std::string s;
        return kept.read(id, s) ? s : "(none)";
    }
    // The ids of 1..last that are answered, with their texts.
    std::map<std::int32_t, std::string> answers(std::int32_t last) {
        std::map<std::int32_t, std::string> m;
        for (std::int32_t id = 1; id <= last; ++id)
            if (std::string s; kept.read(id, s)) m[id] = s;
        return m;
    }
    std::string dir;
    jobs::kept_results kept;
};

TEST_F(Kept, CreatesItsDirectoryClosedToOthers) {
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file where the directory should be is refused.
    const std::string file = dir + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(kept.open(file, 10, 1 << 20), ENOTDIR);
}

TEST_F(Kept, KeptUntilItsTimeAndRemovedByTheTick) {
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    ASSERT_EQ(kept.put(5, "{\"result\": \"a\"}", 3000), 0);
    ASSERT_EQ(kept.put(-6, "{\"result\":-6,\"exit\":3}", 10000), 0);
    EXPECT_EQ(read(5), "{\"result\": \"a\"}");
    EXPECT_EQ(read(-6), "{\"result\":-6,\"exit\":3}");
    // One segment per keep length.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"s1", "s2"}));
    net::advance_clock(std::chrono::milliseconds(2999));
    kept.expire();
    EXPECT_TRUE(kept.has(5));
    net::advance_clock(std::chrono::milliseconds(1));
    EXPECT_FALSE(kept.has(5));  // past its time it is not answered, tick or not
    kept.expire();
    // The segment left without a live answer goes.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"s2"}));
    EXPECT_EQ(kept.count(), 1u);
    EXPECT_EQ(kept.disk_bytes(), bytes_in(dir));
}

TEST_F(Kept, OverEitherBoundTheOldestGoes) {
    // The size of one record (header lines have the same length here).
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    ASSERT_EQ(kept.put(1, "0123456789", 60000), 0);
    const std::uint64_t one = kept.bytes();
    kept.close();
    struct {
        const char* bound;
        std::uint64_t max_count, max_bytes;
    } cases[] = {
        {"count", 2, 1 << 20},
        {"bytes", 10, 2 * one + 1},
    };
    const std::map<std::int32_t, std::string> left{{2, "0123456789"}, {3, "0123456789"}};
    for (const auto& c : cases) {
        std::system(("rm -rf " + dir).c_str());
        jobs::kept_results k;
        ASSERT_EQ(k.open(dir, c.max_count, c.max_bytes), 0);
        for (std::int32_t id : {1, 2, 3}) {
            net::advance_clock(std::chrono::milliseconds(1));
            ASSERT_EQ(k.put(id, "0123456789", 60000), 0);
        }
        std::string text;
        EXPECT_FALSE(k.read(1, text)) << c.bound;
        EXPECT_TRUE(k.read(2, text) && k.read(3, text)) << c.bound;
        EXPECT_EQ(k.count(), 2u) << c.bound;
        EXPECT_EQ(k.evictions(), 1u) << c.bound;
        // The same id again replaces its answer: nothing more goes.
        ASSERT_EQ(k.put(3, "0123456789", 60000), 0);
        EXPECT_EQ(k.evictions(), 1u) << c.bound;
        EXPECT_TRUE(k.read(2, text) && k.read(3, text)) << c.bound;
        // An answer larger than the bytes bound is not kept and pushes out nothing.
        EXPECT_EQ(k.put(4, std::string(c.max_bytes + 1, 'x'), 60000), EFBIG) << c.bound;
        EXPECT_EQ(k.count(), 2u) << c.bound;
        EXPECT_FALSE(k.has(4)) << c.bound;
    }
}

TEST_F(Kept, AReopenedDirectoryKeepsWhatIsStillDueAndRemovesTheRest) {
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    ASSERT_EQ(kept.put(1, "one", 5000), 0);
    ASSERT_EQ(kept.put(2, "two", 60000), 0);
    kept.close();
    // Written in another boot; half written by a process that is gone; not ours.
    std::ofstream(dir + "/r3") << "kept1 another-boot 0 99999999999999\nthree";
    std::ofstream(dir + "/.t999999999-1") << "partial";
    std::ofstream(dir + "/notes.txt") << "someone else's";
    std::ofstream(dir + "/r007") << "not one spelling of an id";
    std::ofstream(dir + "/s007") << "not one spelling of a segment";
    net::advance_clock(std::chrono::seconds(6));
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    EXPECT_EQ(read(1), "(none)");
    EXPECT_EQ(read(2), "two");
    EXPECT_EQ(read(3), "(none)");
    // The segment of the answer that expired went with it.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"notes.txt", "r007", "s007", "s2"}));
}

TEST_F(Kept, ALaterAnswerOfAnIdReplacesTheEarlierAcrossRestarts) {
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    ASSERT_EQ(kept.put(1, "one", 60000), 0);
    ASSERT_EQ(kept.put(1, "uno", 60000), 0);
    ASSERT_EQ(kept.put(2, "two", 60000), 0);
    EXPECT_EQ(read(1), "uno");
    kept.close();
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    EXPECT_EQ(read(1), "uno");
    EXPECT_EQ(read(2), "two");
    EXPECT_EQ(kept.count(), 2u);
    // A restarted server writes to a segment of its own, numbered on: its
    // record replaces the one found.
    ASSERT_EQ(kept.put(1, "eins", 60000), 0);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"s1", "s2"}));
    kept.close();
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    EXPECT_EQ(read(1), "eins");
    EXPECT_EQ(read(2), "two");
    // Replaced, even by a record that has expired since: never answered again.
    ASSERT_EQ(kept.put(2, "zwei", 1000), 0);
    kept.close();
    net::advance_clock(std::chrono::milliseconds(1000));
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    EXPECT_EQ(read(2), "(none)");
    EXPECT_EQ(answers(2), (std::map<std::int32_t, std::string>{{1, "eins"}}));
}

TEST_F(Kept, ARecordCutShortIsNeverAnsweredAndNothingIsAppendedAfterIt) {
    // A server child killed half way through a record leaves it cut short
    // at any byte: the records before it are answered, it never is, and
    // the next server child writes to a segment of its own.
    ASSERT_EQ(kept.open(dir, 20, 1 << 20), 0);
    const std::string first = "{\"result\": \"first\"}";
    ASSERT_EQ(kept.put(1, first, 60000), 0);
    const std::size_t first_len = file_bytes(dir + "/s1").size();
    ASSERT_EQ(kept.put(2, "{\"result\": \"second\"}", 60000), 0);
    const std::string whole = file_bytes(dir + "/s1");
    ASSERT_EQ(names_in(dir), (std::vector<std::string>{"s1"}));
    kept.close();
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        empty_dir(dir);
        write_file(dir + "/s1", whole.substr(0, cut));
        ASSERT_EQ(kept.open(dir, 20, 1 << 20), 0);
        const bool first_whole = cut >= first_len;
        EXPECT_EQ(read(1), first_whole ? first : "(none)") << cut;
        EXPECT_EQ(read(2), "(none)") << cut;
        // A segment with nothing whole in it goes at start.
        EXPECT_EQ(names_in(dir), first_whole ? std::vector<std::string>{"s1"} : std::vector<std::string>{}) << cut;
        ASSERT_EQ(kept.put(3, "three", 60000), 0);
        EXPECT_EQ(file_bytes(dir + "/s1"), first_whole ? whole.substr(0, cut) : "") << cut;
        EXPECT_EQ(kept.segments(), first_whole ? 2u : 1u) << cut;
        kept.close();
        ASSERT_EQ(kept.open(dir, 20, 1 << 20), 0);
        EXPECT_EQ(read(3), "three") << cut;
        EXPECT_EQ(read(2), "(none)") << cut;
        EXPECT_EQ(kept.count(), first_whole ? 2u : 1u) << cut;
        kept.close();
    }
}

TEST_F(Kept, FilesOfTheEarlierFormsAreStillAnsweredWhenWhole) {
    // A server updated within one boot finds the one-answer files of the
    // one before: "kept1 <boot> <posted> <expires>" (written whole before
    // it was named) and "kept2 <boot> <posted> <expires> <length>" (made
    // under its name, so a file cut short is told by its length).  Whole
    // ones of this boot are answered; the rest goes.
    const std::string boot = this_boot();
    const std::string text = "{\"result\": \"earlier\"}";
    const std::string now = std::to_string(net::now_ms());
    const std::string times = " " + now + " " + std::to_string(net::now_ms() + 60000);
    const std::string kept1 = "kept1 " + boot + times + "\n" + text;
    const std::string kept2 = "kept2 " + boot + times + " " + std::to_string(text.size()) + "\n" + text;
    const std::size_t kept2_header = kept2.size() - text.size();
    struct {
        std::int32_t id;
        std::string bytes;
        bool answered;
    } cases[] = {
        {1, kept1, true},
        {2, kept2, true},
        {3, "kept1 another-boot" + times + "\n" + text, false},
        {4, "kept2 another-boot" + times + " " + std::to_string(text.size()) + "\n" + text, false},
        {5, "kept1 " + boot + times, false},             // no line end
        {6, kept2.substr(0, kept2.size() - 1), false},        // the chunk's last byte missing
        {7, kept2.substr(0, kept2_header), false},            // the header only
        {8, kept2.substr(0, kept2_header / 2), false},        // half a header
        {9, "", false},                                       // made, nothing written
        {10, kept2 + "x", false},                             // more than its header says
        {11, "kept1 " + boot + " " + now + " " + now + "\n" + text, false},       // expired
        {12, "kept9 " + boot + times + "\n" + text, false},   // no form of ours
    };
    ASSERT_EQ(kept.open(dir, 20, 1 << 20), 0);
    kept.close();
    for (const auto& c : cases) write_file(dir + "/r" + std::to_string(c.id), c.bytes);
    net::advance_clock(std::chrono::milliseconds(10));
    ASSERT_EQ(kept.open(dir, 20, 1 << 20), 0);
    for (const auto& c : cases) EXPECT_EQ(read(c.id), c.answered ? text : "(none)") << c.id;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(kept.disk_bytes(), bytes_in(dir));
    // A new answer of such an id replaces its file; files of the earlier
    // forms are the oldest, the first to go over the bounds.
    ASSERT_EQ(kept.put(2, "two", 60000), 0);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"r1", "s1"}));
    kept.close();
    ASSERT_EQ(kept.open(dir, 2, 1 << 20), 0);
    EXPECT_EQ(answers(2), (std::map<std::int32_t, std::string>{{1, text}, {2, "two"}}));
    ASSERT_EQ(kept.put(3, "three", 60000), 0);
    EXPECT_EQ(answers(3), (std::map<std::int32_t, std::string>{{2, "two"}, {3, "three"}}));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(Kept, ExpiryByEachKeepLengthAndEvictionByArrival) {
    // Answers kept for different lengths interleave: each goes at its own
    // time, and over the bound the one that came first goes, whatever its
    // length.
    ASSERT_EQ(kept.open(dir, 3, 1 << 20), 0);
    const struct {
        std::int32_t id;
        std::int64_t keep_ms;
    } puts[] = {{1, 5000}, {2, 1000}, {3, 5000}, {4, 1000}, {5, 3000}};
    for (const auto& p : puts) {
        net::advance_clock(std::chrono::milliseconds(1));
        ASSERT_EQ(kept.put(p.id, "x", p.keep_ms), 0);
    }
    using kept_ids = std::map<std::int32_t, std::string>;
    EXPECT_EQ(answers(6), (kept_ids{{3, "x"}, {4, "x"}, {5, "x"}}));
    EXPECT_EQ(kept.evictions(), 2u);
    // The same id again goes to the end of the arrival order.
    ASSERT_EQ(kept.put(3, "y", 5000), 0);
    ASSERT_EQ(kept.put(6, "z", 1000), 0);
    EXPECT_EQ(answers(6), (kept_ids{{3, "y"}, {5, "x"}, {6, "z"}}));
    net::advance_clock(std::chrono::milliseconds(1000));
    kept.expire();
    EXPECT_EQ(answers(6), (kept_ids{{3, "y"}, {5, "x"}}));
    net::advance_clock(std::chrono::milliseconds(2000));
    kept.expire();
    EXPECT_EQ(answers(6), (kept_ids{{3, "y"}}));
    net::advance_clock(std::chrono::milliseconds(2000));
    kept.expire();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    EXPECT_EQ(kept.count(), 0u);
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_EQ(kept.disk_bytes(), 0u);
}

TEST_F(Kept, ARestartedServerAnswersExactlyWhatTheOneBeforeDid) {
    // After every step the directory is read by a second index, as by a
    // server child started after a kill: the same answers, evicted ones not
    // back, the latest answer of an id, nothing expired.
    ASSERT_EQ(kept.open(dir, 10, 1 << 20), 0);
    ASSERT_EQ(kept.put(1, "0123456789", 60000), 0);
    const std::uint64_t one = kept.bytes();
    kept.close();
    struct step {
        std::int32_t id;     // 0: the clock moves on by keep_ms, and the tick runs
        std::int64_t keep_ms;
        const char* text;
    };
    const step steps[] = {
        {1, 100000, "0123456789"}, {2, 1000, "0123456789"}, {3, 100000, "0123456789"},
        {4, 100000, "0123456789"},  // over the bound: 1 goes
        {0, 1000, nullptr},         // 2 expires
        {5, 100000, "0123456789"}, {3, 100000, "abcdefghij"},  // 3 replaced
        {6, 1000, "0123456789"},    // 4 goes
        {0, 1000, nullptr},         // 6 expires, unseen by a tick...
        {7, 100000, "0123456789"},  // ...so it counts: 5 goes
        {8, 100000, "0123456789"},  // 6 goes (expired already)
        {9, 100000, "0123456789"},  // 3 goes
    };
    struct {
        const char* bound;
        std::uint64_t max_count, max_bytes;
    } cases[] = {
        {"count", 3, 1 << 20},
        {"bytes", 100, 3 * one + 2},
    };
    for (const auto& c : cases) {
        std::system(("rm -rf " + dir).c_str());
        ASSERT_EQ(kept.open(dir, c.max_count, c.max_bytes), 0);
        int n = 0;
        for (const step& s : steps) {
            ++n;
            if (s.id == 0) {
                net::advance_clock(std::chrono::milliseconds(s.keep_ms));
                if (n != 9) kept.expire();
            } else {
                ASSERT_EQ(kept.put(s.id, s.text, s.keep_ms), 0) << c.bound << " step " << n;
            }
            EXPECT_EQ(kept.disk_bytes(), bytes_in(dir)) << c.bound << " step " << n;
            const auto before = answers(9);
            // On a copy: the second index removes what it finds dead.
            const std::string copy = dir + "-copy";
            std::filesystem::remove_all(copy);
            std::filesystem::copy(dir, copy);
            jobs::kept_results restarted;
            ASSERT_EQ(restarted.open(copy, c.max_count, c.max_bytes), 0);
            std::map<std::int32_t, std::string> after;
            for (std::int32_t id = 1; id <= 9; ++id)
                if (std::string text; restarted.read(id, text)) after[id] = text;
            EXPECT_EQ(after, before) << c.bound << " step " << n;
        }
        EXPECT_EQ(answers(9), (std::map<std::int32_t, std::string>{
                                  {7, "0123456789"}, {8, "0123456789"}, {9, "0123456789"}}))
            << c.bound;
        kept.close();
    }
}

TEST_F(Kept, DiskUseStaysWithinTheBoundsWithLongAndShortKeepsInterleaved) {
    // A long and a short keep length interleaved, some answers replaced
    // (their earlier records left dead in their segments): the answers stay
    // within the bytes bound, the files within it plus one segment per keep
    // length, and once all is expired nothing is left.
    constexpr std::uint64_t max_bytes = 4096;
    ASSERT_EQ(kept.open(dir, 1000, max_bytes), 0);
    const std::uint64_t segment = kept.segment_bytes();
    EXPECT_EQ(segment, max_bytes / jobs::segment_share);
    const std::string text(40, 't');
    for (std::int32_t id = 1; id <= 600; ++id) {
        net::advance_clock(std::chrono::milliseconds(10));
        ASSERT_EQ(kept.put(id, text, id % 2 == 0 ? 500 : 60000), 0) << id;
        if (id % 7 == 0 && kept.has(id - 3)) {
            ASSERT_EQ(kept.put_again(id - 3, text), 0) << id;
        }
        kept.expire();
        ASSERT_LE(kept.bytes(), max_bytes) << id;
        ASSERT_EQ(kept.disk_bytes(), bytes_in(dir)) << id;
        ASSERT_LE(bytes_in(dir), max_bytes + 2 * segment) << id;
    }
    EXPECT_TRUE(kept.has(600));
    EXPECT_TRUE(kept.has(599));
    net::advance_clock(std::chrono::milliseconds(60000));
    kept.expire();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    EXPECT_EQ(kept.disk_bytes(), 0u);
}

TEST_F(Kept, OnlyAFewSegmentsAreHeldOpenWhateverTheKeepLengths) {
    // Descriptors are the connections' budget: with more keep lengths than
    // segments held open, the least recently used is closed and opened
    // again when its length comes back; every answer stays readable.
    const auto open_fds = [] {
        std::size_t n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    };
    ASSERT_EQ(kept.open(dir, 1000, 1 << 20), 0);
    const std::size_t before = open_fds();
    constexpr std::int32_t lengths = jobs::max_open_segments + 2;
    for (std::int32_t id = 1; id <= 10 * lengths; ++id) {
        ASSERT_EQ(kept.put(id, "answer " + std::to_string(id), (id % lengths + 1) * 1000), 0) << id;
        ASSERT_LE(kept.open_segments(), jobs::max_open_segments) << id;
        ASSERT_LE(open_fds(), before + jobs::max_open_segments) << id;
    }
    EXPECT_EQ(names_in(dir).size(), static_cast<std::size_t>(lengths));
    for (std::int32_t id = 1; id <= 10 * lengths; ++id) EXPECT_EQ(read(id), "answer " + std::to_string(id)) << id;
    EXPECT_EQ(open_fds(), before + kept.open_segments());
}

TEST(IdMap, AgreesWithAStandardMapThroughGrowthAndRemovals) {
    // Keys that share probe runs (one table's worth apart) and removals
    // from the middle of runs are where open addressing goes wrong.
    id_map<std::uint64_t> m;
    std::map<std::uint64_t, std::uint64_t> want;
    std::uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::uint64_t key = next() % 700 * (round % 3 == 0 ? 64 : 1);
        if (next() % 3 == 0) {
            m.erase(key);
            want.erase(key);
        } else if (want.count(key) == 0 && round % 2 == 0) {
            // A key known to be absent goes in without the look-up.
            ASSERT_TRUE(m.room_for_one());
            m.put_new(key, key + 1);
            want[key] = key + 1;
        } else {
            ASSERT_TRUE(m.put(key, key + 1));
            want[key] = key + 1;
        }
        if (round % 997 == 0) {
            ASSERT_EQ(m.size(), want.size());
            for (const auto& [k, v] : want) {
                const std::uint64_t* got = m.find(k);
                ASSERT_TRUE(got != nullptr && *got == v) << k;
            }
            std::size_t seen = 0;
            m.each([&](std::uint64_t k, std::uint64_t v) {
                ++seen;
                EXPECT_EQ(want.count(k), 1u);
                EXPECT_EQ(v, k + 1);
            });
            EXPECT_EQ(seen, want.size());
        }
    }
    for (std::uint64_t k = 0; k < 700 * 64; ++k) {
        if (want.count(k) == 0) {
            ASSERT_EQ(m.find(k), nullptr) << k;
        }
    }
}

TEST(KeptNames, OnlyCanonicalIdsAreNames) {
    struct {
        const char* name;
        bool ok;
        std::int32_t id;
    } cases[] = {
        {"r0", true, 0},           {"r42", true, 42},          {"r-7", true, -7},
        {"r2147483647", true, 2147483647}, {"r-2147483648", true, -2147483647 - 1},
        {"r2147483648", false, 0}, {"r-0", false, 0},          {"r01", false, 0},
        {"r", false, 0},           {"r1/..", false, 0},        {"r..", false, 0},
        {"x1", false, 0},          {"r+1", false, 0},          {"r 1", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t id = 0;
        EXPECT_EQ(jobs::kept_file_id(c.name, id), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.name;
            EXPECT_EQ(jobs::kept_file_name(id), c.name);
        }
    }
}

// ---------------------------------------------------------------------------
// Jobs on the injected clock, with processes that are only pretended.

struct fake_ops final : jobs::process_ops {
    std::map<pid_t, bool> alive;  // pgid -> a process of the group is left
    std::vector<std::pair<pid_t, int>> signals;
    bool group_alive(pid_t pgid) override { return alive[pgid]; }
    void signal_group(pid_t pgid, int sig) override { signals.emplace_back(pgid, sig); }
    void collect() override {}
};

struct fake_queued final : jobs::queued_call {
    explicit fake_queued(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {
        method = "apply";
    }
    void begin(std::uint64_t job) override {
        log_.push_back(name_);
        started_job = job;
    }
    std::vector<std::string>& log_;
    std::string name_;
    std::uint64_t started_job = 0;
};

class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        net::freeze_clock(net::time_point(std::chrono::seconds(1000)));
        dir = temp_dir();
        configure();
        jobs::set_process_ops(&ops);
    }
    // A server (again) on the same result directory.
    void configure() {
        pending_init();
        jobs::settings& s = settings.emplace();
        jobs::methods_error why;
        ASSERT_TRUE(jobs::parse_methods("scan keep=30 limit=20 concurrency=merge\n"
                                        "upgrade concurrency=reject\n"
                                        "apply concurrency=serial queue=2\n"
                                        "brief keep=5\n"
                                        "* keep=60\n",
                                        s.methods, why));
        s.result_dir = dir;
        ASSERT_EQ(jobs::configure(s), 0);
    }
    void TearDown() override {
        jobs::set_process_ops(nullptr);
        jobs::reset();
        pending_init();
        net::release_clock();
        std::system(("rm -rf " + dir).c_str());
    }

    // A call of method whose script starts as pid, answered on c.
    std::uint64_t start(const std::string& method, std::int32_t id, pid_t pid, fake_exchange& c) {
        std::uint64_t job = 0;
        EXPECT_EQ(jobs::admit(method, *jobs::policy_of(method), job), admission::start);
        EXPECT_NE(pending_add(call_waiter_of(c.x.context, c), id), nullptr);
        jobs::started(job, pid, id);
        ops.alive[pid] = true;
        return job;
    }
    void exits(pid_t pid, int status, bool group_too = true) {
        jobs::script_exited(pid, status);
        if (group_too) ops.alive[pid] = false;
        jobs::poll();
    }
    void after(std::chrono::milliseconds d) {
        net::advance_clock(d);
        jobs::poll();
    }
    std::string post(std::int32_t id, const std::string& text) {
        fake_exchange poster;
        net::http_message m;
        m.body = text;
        resp_request(poster.x, m, std::to_string(id));
        return poster.out;
    }
    std::string fetch(std::int32_t id, std::string_view query = {}, fake_exchange* keep = nullptr) {
        fake_exchange local;
        fake_exchange& f = keep ? *keep : local;
        result_request(f.x, std::to_string(id), query);
        return f.out;
    }
    static std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

    fake_ops ops;
    std::string dir;
    // The module reads these by reference while configured.
    std::optional<jobs::settings> settings;
};

TEST_F(Jobs, OutcomesWhenTheWholeGroupHasEnded) {
    struct {
        const char* name;
        int status;
        const char* chunk;
    } cases[] = {
        {"exit", exit_status(3), "{\"result\":-6,\"exit\":3}"},
        {"exit 0", exit_status(0), "{\"result\":-6,\"exit\":0}"},
        {"signal", SIGSEGV, "{\"result\":-6,\"signal\":11}"},
    };
    std::int32_t id = 10;
    for (const auto& c : cases) {
        fake_exchange browser;
        const pid_t pid = 500 + id;
        start("other", ++id, pid, browser);
        // The first process ended, a child of it lives on: still running.
        exits(pid, c.status, false);
        EXPECT_EQ(browser.out, "") << c.name;
        EXPECT_EQ(jobs::lingering(), 1u);
        ops.alive[pid] = false;
        jobs::poll();
        EXPECT_EQ(browser.out, chunk(c.chunk) + last_chunk) << c.name;
        EXPECT_TRUE(browser.after_send);
        EXPECT_EQ(body_of(fetch(id)), chunk(c.chunk) + last_chunk) << c.name;
        EXPECT_EQ(jobs::lingering(), 0u);
    }
}

TEST_F(Jobs, AResultPostedBeforeTheExitWins) {
    fake_exchange browser;
    start("other", 7, 700, browser);
    post(7, "done");
    EXPECT_EQ(browser.out, chunk("{\"result\": \"done\"}") + last_chunk);
    exits(700, exit_status(1));
    EXPECT_EQ(body_of(fetch(7)), chunk("{\"result\": \"done\"}") + last_chunk);
}

TEST_F(Jobs, LimitSendsTermThenKillTwoSecondsLater) {
    fake_exchange browser;
    start("scan", 8, 800, browser);
    after(std::chrono::milliseconds(19999));
    EXPECT_TRUE(ops.signals.empty());
    after(std::chrono::milliseconds(1));
    EXPECT_EQ(ops.signals, (std::vector<std::pair<pid_t, int>>{{800, SIGTERM}}));
    after(std::chrono::milliseconds(1999));
    EXPECT_EQ(ops.signals.size(), 1u);
    after(std::chrono::milliseconds(1));
    EXPECT_EQ(ops.signals.back(), (std::pair<pid_t, int>{800, SIGKILL}));
    EXPECT_EQ(browser.out, "");
    exits(800, SIGKILL);
    EXPECT_EQ(browser.out, chunk("{\"result\":-6,\"timeout\":true}") + last_chunk);
}

TEST_F(Jobs, KeptAnswerOutlivesTheCallAndItsDeadline) {
    fake_exchange browser;
    start("other", 9, 900, browser);  // "*": keep=60
    // At the call's deadline the browser hears that the job still runs;
    // the call lives on to take the result.
    net::advance_clock(std::chrono::seconds(26));
    pending_sweep();
    EXPECT_EQ(browser.out, chunk("{\"result\":-6,\"state\":\"running\"}") + last_chunk);
    net::advance_clock(std::chrono::seconds(14));
    EXPECT_EQ(body_of(post(9, "late")), chunk("{\"result\":0}\n") + last_chunk);
    exits(900, exit_status(0));
    // Long after the call itself has gone, the answer is still there...
    net::advance_clock(std::chrono::seconds(40));
    pending_sweep();
    EXPECT_EQ(pending_find(9), nullptr);
    EXPECT_EQ(body_of(fetch(9)), chunk("{\"result\": \"late\"}") + last_chunk);
    // ...until keep has passed since it was posted.
    net::advance_clock(std::chrono::seconds(21));
    jobs::tick();
    EXPECT_EQ(body_of(fetch(9)), chunk("-1") + last_chunk);
}

TEST_F(Jobs, AKeptAnswerFreesItsCallRecordAndIsFetchedAsBefore) {
    const std::string done = chunk("{\"result\": \"done\"}") + last_chunk;
    const std::string again = chunk("{\"result\": \"again\"}") + last_chunk;
    const std::string exited = chunk("{\"result\":-6,\"exit\":3}") + last_chunk;
    // Three calls, answered tail, middle, head: each record leaves the queue
    // from another place, and the sweep still walks the rest.
    fake_exchange b1, b2, b3;
    start("other", 1, 101, b1);
    start("other", 2, 102, b2);
    start("other", 3, 103, b3);
    post(3, "done");
    exits(102, exit_status(3));  // no result: the outcome is kept
    net::advance_clock(std::chrono::seconds(26));
    pending_sweep();
    EXPECT_EQ(b1.out, chunk("{\"result\":-6,\"state\":\"running\"}") + last_chunk);
    post(1, "done");
    EXPECT_EQ(b3.out, done);
    EXPECT_EQ(b2.out, exited);
    for (std::int32_t id : {1, 2, 3}) {
        EXPECT_EQ(pending_find(id), nullptr) << id;
        const std::string& want = id == 2 ? exited : done;
        EXPECT_EQ(body_of(fetch(id)), want) << id;
        fake_exchange waiting;
        EXPECT_EQ(body_of(fetch(id, "wait=5", &waiting)), want) << id;  // at once
        EXPECT_FALSE(waiting.held) << id;
    }
    // A later post is taken as the record took it, while the job runs and
    // after it is over, and replaces what is fetched.
    EXPECT_EQ(body_of(post(3, "again")), chunk("{\"result\":0}\n") + last_chunk);
    exits(103, exit_status(0));
    EXPECT_EQ(body_of(post(1, "again")), chunk("{\"result\":0}\n") + last_chunk);
    exits(101, exit_status(0));
    EXPECT_EQ(body_of(fetch(3)), again);
    EXPECT_EQ(body_of(fetch(1)), again);
    EXPECT_EQ(body_of(post(4, "x")), chunk("{\"result\":-1}\n") + last_chunk);  // never a call
    // Kept for less time than its record lives: the record stays and answers
    // after the kept file has gone.
    fake_exchange b5;
    start("brief", 5, 105, b5);
    post(5, "done");
    exits(105, exit_status(0));
    EXPECT_NE(pending_find(5), nullptr);
    net::advance_clock(std::chrono::seconds(10));
    jobs::tick();
    EXPECT_FALSE(jobs::kept().has(5));
    EXPECT_EQ(body_of(fetch(5)), done);
    // A job that keeps nothing: once its record has gone, a late post
    // finds nothing.
    fake_exchange b6;
    start("upgrade", 6, 106, b6);
    net::advance_clock(std::chrono::seconds(26));
    pending_sweep();
    EXPECT_EQ(body_of(post(6, "late")), chunk("{\"result\":-1}\n") + last_chunk);
    // A restarted server answers what was kept; it never had the calls.
    configure();
    EXPECT_EQ(body_of(fetch(1)), again);
    EXPECT_EQ(body_of(post(1, "third")), chunk("{\"result\":-1}\n") + last_chunk);
}

TEST_F(Jobs, AdmissionByConcurrency) {
    // method, the call admitted while one runs, and after it has ended.
    struct {
        const char* method;
        admission while_running;
    } cases[] = {
        {"other", admission::start},
        {"upgrade", admission::busy},
        {"scan", admission::merge},
        {"apply", admission::queue},
    };
    pid_t pid = 1000;
    for (const auto& c : cases) {
        fake_exchange browser;
        ++pid;
        const std::uint64_t first = start(c.method, pid, pid, browser);
        std::uint64_t job = 0;
        EXPECT_EQ(jobs::admit(c.method, *jobs::policy_of(c.method), job), c.while_running) << c.method;
        if (c.while_running == admission::merge) {
            EXPECT_EQ(job, first);
        }
        if (c.while_running == admission::start) jobs::abandon(job, -6);
        exits(pid, exit_status(0));
        if (c.while_running == admission::queue) continue;  // see SerialRunsInArrivalOrder
        EXPECT_EQ(jobs::admit(c.method, *jobs::policy_of(c.method), job), admission::start) << c.method;
        jobs::abandon(job, -6);
    }
    const jobs::counters n = jobs::snapshot();
    for (std::size_t running : n.running) EXPECT_EQ(running, 0u);
}

TEST_F(Jobs, MergedCallsGetTheSameAnswer) {
    fake_exchange first, second, late;
    const std::uint64_t job = start("scan", 1, 101, first);
    ASSERT_NE(pending_add(call_waiter_of(second.x.context, second), 2), nullptr);
    jobs::add_member(job, 2);
    post(1, "scanned");
    const std::string want = chunk("{\"result\": \"scanned\"}") + last_chunk;
    EXPECT_EQ(first.out, want);
    EXPECT_EQ(second.out, want);
    // Merged after the result came, while the script still runs: at once.
    std::uint64_t j = 0;
    ASSERT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), j), admission::merge);
    ASSERT_NE(pending_add(call_waiter_of(late.x.context, late), 3), nullptr);
    jobs::add_member(j, 3);
    EXPECT_EQ(late.out, want);
    // Each id is kept.
    EXPECT_EQ(body_of(fetch(2)), want);
    EXPECT_TRUE(jobs::kept().has(3));
    // A job that never started answers its merged calls with the code.
    fake_exchange a, b;
    exits(101, exit_status(0));
    ASSERT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), j), admission::start);
    std::uint64_t k = 0;
    ASSERT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), k), admission::merge);
    ASSERT_NE(pending_add(call_waiter_of(b.x.context, b), 5), nullptr);
    jobs::add_member(k, 5);
    jobs::abandon(j, -5);
    EXPECT_EQ(b.out, chunk("{ \"result\": -5 }") + last_chunk);
}

TEST_F(Jobs, AnEscapedResultReachesEveryWaiterAsWithoutAFile) {
    // The chunk is made once for the caller, a merged call and the kept
    // copies: the bytes are those a call gets without a methods file.
    const std::string want = chunk(R"({"result": "a\"b\u0000c"})") + last_chunk;
    fake_exchange first, merged;
    const std::uint64_t job = start("scan", 1, 101, first);
    ASSERT_NE(pending_add(call_waiter_of(merged.x.context, merged), 2), nullptr);
    jobs::add_member(job, 2);
    post(1, std::string("a\"b\0c", 5));
    EXPECT_EQ(first.out, want);
    EXPECT_EQ(merged.out, want);
    exits(101, exit_status(0));
    EXPECT_EQ(body_of(fetch(1)), want);
    EXPECT_EQ(body_of(fetch(2)), want);
}

TEST_F(Jobs, OneRunAnswersABoundedNumberOfMergedCalls) {
    fake_exchange first;
    const std::uint64_t job = start("scan", 1, 301, first);
    for (std::int32_t id = 2; id <= static_cast<std::int32_t>(jobs::max_calls_per_job); ++id) {
        std::uint64_t j = 0;
        ASSERT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), j), admission::merge);
        jobs::add_member(j, id);
    }
    std::uint64_t j = 0;
    EXPECT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), j), admission::busy);
    exits(301, exit_status(0));
    EXPECT_EQ(jobs::admit("scan", *jobs::policy_of("scan"), j), admission::start);
    EXPECT_NE(j, job);
    jobs::abandon(j, -6);
}

TEST_F(Jobs, SerialRunsInArrivalOrderWithinItsQueue) {
    std::vector<std::string> log;
    fake_exchange browser;
    start("apply", 1, 201, browser);
    fake_queued a(log, "a"), b(log, "b"), c(log, "c");
    std::uint64_t job = 0;
    for (fake_queued* q : {&a, &b, &c}) {
        const admission got = jobs::admit("apply", *jobs::policy_of("apply"), job);
        if (q == &c) {
            EXPECT_EQ(got, admission::busy);  // two wait already
            break;
        }
        ASSERT_EQ(got, admission::queue);
        jobs::enqueue(*q);
    }
    EXPECT_EQ(jobs::snapshot().queued, 2u);
    // A waiting call that leaves gives its place up; the next one moves on.
    {
        fake_queued gone(log, "gone");
        // (queue full: it cannot even enter)
        EXPECT_EQ(jobs::admit("apply", *jobs::policy_of("apply"), job), admission::busy);
    }
    exits(201, exit_status(0));
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    // a's job runs; b waits for it.
    fake_exchange ba;
    ASSERT_NE(pending_add(call_waiter_of(ba.x.context, ba), 2), nullptr);
    jobs::started(a.started_job, 202, 2);
    ops.alive[202] = true;
    jobs::poll();
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    // b's browser leaves before its turn: nothing of it is ever begun.
    jobs::leave_queue(b);
    EXPECT_EQ(jobs::snapshot().queued, 0u);
    exits(202, exit_status(0));
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    EXPECT_EQ(jobs::admit("apply", *jobs::policy_of("apply"), job), admission::start);
    jobs::abandon(job, -6);
}

TEST_F(Jobs, WaitHoldsTheFetchUntilTheAnswerOrItsTime) {
    fake_exchange browser, early, late;
    start("other", 4, 400, browser);
    fetch(4, "wait=5", &early);
    EXPECT_EQ(early.out, "");
    EXPECT_TRUE(early.held);
    EXPECT_EQ(jobs::snapshot().waiting_fetches, 1u);
    after(std::chrono::milliseconds(4999));
    EXPECT_EQ(early.out, "");
    after(std::chrono::milliseconds(1));
    EXPECT_EQ(body_of(early.out), chunk("{\"result\":-6,\"state\":\"running\"}") + last_chunk);
    fetch(4, "wait=60", &late);
    post(4, "ok");
    EXPECT_EQ(body_of(late.out), chunk("{\"result\": \"ok\"}") + last_chunk);
    EXPECT_EQ(jobs::snapshot().waiting_fetches, 0u);
    // A fetch whose exchange closes is let go.
    fake_exchange closing;
    start("other", 44, 4400, browser);
    fetch(44, "wait=9", &closing);
    closing.x.context.reset();
    EXPECT_EQ(jobs::snapshot().waiting_fetches, 0u);
}

TEST(JobsWait, QuerySpellings) {
    struct {
        const char* query;
        bool ok, has;
        unsigned wait;
    } cases[] = {
        {"", true, false, 0},        {"wait=0", true, true, 0},     {"wait=60", true, true, 60},
        {"wait=61", true, true, 60}, {"a=1&wait=7&b", true, true, 7}, {"wait=3&wait=x", true, true, 3},
        {"WAIT=3", true, false, 0},  {"waiting=3", true, false, 0}, {"wait", false, true, 0},
        {"wait=", false, true, 0},   {"wait=-1", false, true, 0},   {"wait=1.5", false, true, 0},
        {"wait=%31", false, true, 0}, {"wait=99999999999999999999999", true, true, 60},
    };
    for (const auto& c : cases) {
        bool has = false;
        unsigned wait = 0;
        EXPECT_EQ(jobs::parse_wait(c.query, has, wait), c.ok) << c.query;
        EXPECT_EQ(has, c.has) << c.query;
        if (c.ok) {
            EXPECT_EQ(wait, c.wait) << c.query;
        }
    }
}

}  // namespace
