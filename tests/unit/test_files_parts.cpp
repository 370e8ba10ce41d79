// The file server's helpers: path decoding and containment, MIME types,
// byte ranges, HTTP dates and conditional requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webkvd/files/http_date.hpp"
#include "webkvd/files/listing.hpp"
#include "webkvd/files/mime.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/files/range.hpp"
#include "webkvd/files/validators.hpp"

using files::path_status;

// Each row gives a raw path, the status decode_path must return and, for ok rows only, the decoded
// text. Dot segments are refused whether typed or percent-encoded in either case, and so are an
// encoded slash and an encoded NUL. A percent sign without two hex digits, an empty path or a path
// not starting with a slash is malformed.
TEST(FilesPath, DecodesAndRefusesWhatCouldLeaveTheRoot) {
    struct row {
        const char* raw;
        path_status want;
        const char* decoded;
    };
    // "/a+b" stays as typed: a plus sign is not turned into a space, and "/%41%62" shows that hex
    // digits of either case decode.
    const std::vector<row> rows = {
        {"/", path_status::ok, "/"},
        {"/a/b.js", path_status::ok, "/a/b.js"},
        {"/with%20space.html", path_status::ok, "/with space.html"},
        {"/%41%62", path_status::ok, "/Ab"},
        {"/a+b", path_status::ok, "/a+b"},
        {"/..hidden/x", path_status::ok, "/..hidden/x"},  // only whole segments are dot segments
        {"/a.../b", path_status::ok, "/a.../b"},
        {"/..", path_status::refused, ""},
        {"/../etc/passwd", path_status::refused, ""},
        {"/a/./b", path_status::refused, ""},
        {"/a/.", path_status::refused, ""},
        {"/%2e%2e/x", path_status::refused, ""},
        {"/%2E./x", path_status::refused, ""},
        {"/.%2e", path_status::refused, ""},
        {"/a%2f..%2fb", path_status::refused, ""},
        {"/a%2Fb", path_status::refused, ""},
        {"/a%00.html", path_status::refused, ""},
        {"/bad%zz", path_status::malformed, ""},
        {"/cut%4", path_status::malformed, ""},
        {"/cut%", path_status::malformed, ""},
        {"", path_status::malformed, ""},
        {"relative/x", path_status::malformed, ""},
    };
    for (const auto& r : rows) {
        std::string out;
        // The raw path follows every check so that a failing row names itself; the same habit runs
        // through the tables below.
        EXPECT_EQ(files::decode_path(r.raw, out), r.want) << r.raw;
        // out is compared only when ok is expected, so a refused or malformed path may leave
        // anything in it.
        if (r.want == path_status::ok) {
            EXPECT_EQ(out, r.decoded) << r.raw;
        }
    }
}

// The look-up before the web-root test's stat: the same decoding, and a
// backslash in any spelling never names a file.
TEST(FilesPath, LookupPathAlsoRefusesBackslashes) {
    struct row {
        const char* raw;
        path_status want;
    };
    // A literal backslash and %5c or %5C are refused alike, and the encoded dot-segment and NUL
    // rows show that the rules of decode_path still apply here.
    const std::vector<row> rows = {
        {"/a/b.js", path_status::ok},
        {"/my%20file.txt", path_status::ok},
        {"/..\\x.txt", path_status::refused},
        {"/a%5c..%5cx.txt", path_status::refused},
        {"/a%5Cb.txt", path_status::refused},
        {"/%2e%2e/x.txt", path_status::refused},
        {"/x.txt%00.js", path_status::refused},
        {"/bad%zz.txt", path_status::malformed},
    };
    for (const auto& r : rows) {
        std::string out;
        // Only the status is checked; the decoded text is left to the test above.
        EXPECT_EQ(files::decode_lookup_path(r.raw, out), r.want) << r.raw;
    }
}

// The root must be followed by the end of the path or by a slash, so "/srv/www2" fails although
// "/srv/www" is its string prefix. The root itself counts as within, and "/" contains every
// absolute path.
TEST(FilesPath, ContainmentComparesWholeSegments) {
    EXPECT_TRUE(files::is_within("/srv/www", "/srv/www"));
    EXPECT_TRUE(files::is_within("/srv/www", "/srv/www/a"));
    EXPECT_FALSE(files::is_within("/srv/www", "/srv/www2/a"));  // a sibling sharing the prefix
    EXPECT_FALSE(files::is_within("/srv/www", "/srv"));
    EXPECT_TRUE(files::is_within("/", "/etc/hosts"));
    EXPECT_FALSE(files::is_within("", "/etc/hosts"));  // an unresolvable root serves nothing
}

// The last extension picks the type without regard to case, so archive.tar.gz is gzip. This table
// maps .txt and .sh to octet-stream and .log to an HTML type, ahead of the usual text types, and
// both a missing and an unknown extension fall back to text/plain.
TEST(FilesMime, DeviceEntriesOverrideCommonTypes) {
    struct row {
        const char* name;
        const char* type;
    };
    const std::vector<row> rows = {
        {"notes.txt", "application/octet-stream"},
        {"NOTES.TXT", "application/octet-stream"},
        {"run.sh", "application/octet-stream"},
        {"boot.log", "text/html; charset=utf-8"},
        {"index.html", "text/html"},
        {"app.js", "application/javascript"},
        {"style.css", "text/css"},
        {"logo.PNG", "image/png"},
        {"archive.tar.gz", "application/gzip"},
        {"noext", "text/plain"},
        {"odd.xyz", "text/plain"},
    };
    for (const auto& r : rows) EXPECT_EQ(files::mime_type(r.name), r.type) << r.name;
}

// partial carries inclusive offsets clamped to the file, unsatisfiable means no byte can be named,
// and whole means the header is not honoured. Worked: "bytes=-3" on 10 bytes gives first 10-3=7
// and last 9, and "bytes=2-100" cuts last to 9. A number too wide for 64 bits still parses: as an
// end it clamps to 9, and as a start it is unsatisfiable.
TEST(FilesRange, SingleByteRanges) {
    using files::range_kind;
    struct row {
        const char* value;
        std::uint64_t size;
        range_kind kind;
        std::uint64_t first, last;
    };
    const std::vector<row> rows = {
        {"bytes=0-4", 10, range_kind::partial, 0, 4},
        {"bytes=5-", 10, range_kind::partial, 5, 9},
        {"bytes=-3", 10, range_kind::partial, 7, 9},
        {"bytes=-30", 10, range_kind::partial, 0, 9},          // suffix longer than the file
        {"bytes=2-100", 10, range_kind::partial, 2, 9},        // end past the file is cut
        {"Bytes= 1-1", 10, range_kind::partial, 1, 1},
        {"bytes=9-99999999999999999999999", 10, range_kind::partial, 9, 9},
        {"bytes=10-", 10, range_kind::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, range_kind::unsatisfiable, 0, 0},
        {"bytes=-0", 10, range_kind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, range_kind::unsatisfiable, 0, 0},
        {"bytes=-1", 0, range_kind::unsatisfiable, 0, 0},
        {"bytes=0-1,3-4", 10, range_kind::whole, 0, 0},        // several ranges: the whole file
        {"bytes=4-2", 10, range_kind::whole, 0, 0},
        {"bytes=a-b", 10, range_kind::whole, 0, 0},
        {"bytes=-", 10, range_kind::whole, 0, 0},
        {"bytes=1", 10, range_kind::whole, 0, 0},
        {"items=0-1", 10, range_kind::whole, 0, 0},
        {"", 10, range_kind::whole, 0, 0},
    };
    for (const auto& r : rows) {
        files::byte_range br;
        EXPECT_EQ(files::parse_range(r.value, r.size, br), r.kind) << r.value;
        // br is read only for partial rows; otherwise its offsets carry no meaning.
        if (r.kind == range_kind::partial) {
            EXPECT_EQ(br.first, r.first) << r.value;
            EXPECT_EQ(br.last, r.last) << r.value;
        }
    }
}

// All three accepted forms name the same instant and must parse to t: the comma form with a
// four-digit year, the dashed form with the full weekday and a two-digit year, and the asctime
// form with a space-padded day. The bad list covers a zone other than GMT, an unknown month, day
// 36, hour 25 and a date with no time.
TEST(FilesHttpDate, FormatsAndParsesTheThreeForms) {
    constexpr std::time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(files::format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(files::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(files::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(files::parse_http_date("Sun Nov  6 08:49:37 1994"), t);
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 36 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994"})
        EXPECT_FALSE(files::parse_http_date(bad).has_value()) << bad;
}

// Exact texts, in an order that repeats and alternates times, so that a
// text kept from the previous call is never handed out for another time.
TEST(FilesHttpDate, FormatsEveryFieldExactly) {
    struct row {
        long long t;
        const char* text;
    };
    // Besides the repeats, the rows reach the epoch, one second before it, a leap day, year 10000
    // in five digits, and years 0 and -1, the latter written "-001".
    const row rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
        {-62135596801, "Sun, 31 Dec 0000 23:59:59 GMT"},
        {-62198755200, "Fri, 01 Jan -001 00:00:00 GMT"},
    };
    for (const auto& r : rows) {
        // Times past a 32-bit time_t (some ARM builds) cannot be asked for there.
        const auto t = static_cast<std::time_t>(r.t);
        // The round trip changes the value only where time_t is narrower than long long, so such
        // rows are skipped rather than formatting a wrapped time.
        if (static_cast<long long>(t) != r.t) continue;
        EXPECT_EQ(files::format_http_date(t), r.text) << r.t;
    }
}

// The tag is inode, size and seconds in lower-case hex joined by dashes, then a dot and the
// nanoseconds in hex, all inside quotes. Worked: 42 is 2a, 1234 is 4d2, 784111777 is 2ebc98a1 and
// 5 stays 5; 999999999 ns is 3b9ac9ff.
TEST(FilesValidators, TagTextIsHexOfIdentitySizeAndTime) {
    struct row {
        unsigned long long ino, size, sec;
        unsigned long nsec;
        const char* tag;
    };
    const row rows[] = {
        {0, 0, 0, 0, "\"0-0-0.0\""},
        {42, 1234, 784111777, 5, "\"2a-4d2-2ebc98a1.5\""},
        {0xffffffffffffffffULL, 0x7fffffffffffffffULL, 0xfedcba9876543210ULL, 999999999,
         "\"ffffffffffffffff-7fffffffffffffff-fedcba9876543210.3b9ac9ff\""},
    };
    for (const auto& r : rows) {
        // A time past a 32-bit time_t (some ARM builds) cannot be on such a file.
        if (static_cast<unsigned long long>(static_cast<std::time_t>(r.sec)) != r.sec) continue;
        // Value-initialising st zeroes every field besides the four set below.
        struct stat st {};
        st.st_ino = static_cast<ino_t>(r.ino);
        st.st_size = static_cast<off_t>(r.size);
        st.st_mtim.tv_sec = static_cast<std::time_t>(r.sec);
        st.st_mtim.tv_nsec = static_cast<long>(r.nsec);
        EXPECT_EQ(files::make_etag(st), r.tag) << r.tag;
    }
}

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// stored is declared before m, so it is built first, and m's headers are filled from strings that
// stay in the same object.
struct request {
    fields stored;
    net::http_message m;
    explicit request(fields f) : stored(std::move(f)) {
        m.method = "GET";
        for (const auto& [n, v] : stored) m.headers.push_back({n, v});
    }
};

}  // namespace

// etag and date come from this stat, so the rows below match or miss them exactly.
TEST(FilesValidators, ConditionalGet) {
    struct stat st {};
    st.st_ino = 42;
    st.st_size = 1234;
    st.st_mtim.tv_sec = 784111777;
    const std::string etag = files::make_etag(st);
    const std::time_t mtime = st.st_mtim.tv_sec;
    const std::string date = files::format_http_date(mtime);

    struct row {
        fields sent;
        bool not_modified;
    };
    // A tag matches when it appears anywhere in the list, behind W/, or as "*". A date gives
    // not-modified when the file is not newer than it: mtime and mtime+60 do, mtime-1 does not,
    // and an unparsable date is ignored.
    const std::vector<row> rows = {
        {{}, false},
        {{{"If-None-Match", etag}}, true},
        {{{"If-None-Match", "\"other\", " + etag}}, true},
        {{{"If-None-Match", "W/" + etag}}, true},  // weak comparison
        {{{"If-None-Match", "*"}}, true},
        {{{"If-None-Match", "\"other\""}}, false},
        {{{"If-Modified-Since", date}}, true},
        {{{"If-Modified-Since", files::format_http_date(mtime + 60)}}, true},
        {{{"If-Modified-Since", files::format_http_date(mtime - 1)}}, false},
        {{{"If-Modified-Since", "not a date"}}, false},
        // A tag that does not match decides, whatever the date says.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        request r(rows[i].sent);
        EXPECT_EQ(files::is_not_modified(r.m, etag, mtime), rows[i].not_modified) << "row " << i;
    }

    // If-Range compares tags strongly, so the W/ form is refused. A date allows the range when it
    // equals the file's time, not five seconds earlier.
    EXPECT_TRUE(files::if_range_allows(request(fields{}).m, etag, mtime));
    EXPECT_TRUE(files::if_range_allows(request(fields{{"If-Range", etag}}).m, etag, mtime));
    EXPECT_FALSE(files::if_range_allows(request(fields{{"If-Range", "W/" + etag}}).m, etag, mtime));
    EXPECT_FALSE(files::if_range_allows(request(fields{{"If-Range", "\"old\""}}).m, etag, mtime));
    EXPECT_TRUE(files::if_range_allows(request(fields{{"If-Range", date}}).m, etag, mtime));
    EXPECT_FALSE(files::if_range_allows(request(fields{{"If-Range", files::format_http_date(mtime - 5)}}).m, etag, mtime));
}

// Size and nanoseconds both change the tag, so a same-second rewrite or a length change is visible
// to a client.
TEST(FilesValidators, TagChangesWithContentAndTime) {
    struct stat a {};
    a.st_ino = 1;
    a.st_size = 10;
    a.st_mtim.tv_sec = 100;
    struct stat b = a;
    b.st_mtim.tv_nsec = 5;  // rewritten within the same second
    struct stat c = a;
    c.st_size = 11;
    EXPECT_NE(files::make_etag(a), files::make_etag(b));
    EXPECT_NE(files::make_etag(a), files::make_etag(c));
    EXPECT_EQ(files::make_etag(a).front(), '"');
}

// Names are HTML-escaped in text and percent-encoded in hrefs, ':' and parentheses included, so no
// link can begin with a scheme; a directory entry gets a trailing slash. The third argument of
// listing_html decides whether "../" is linked.
TEST(FilesListing, EscapesNamesInTextAndLinks) {
    std::vector<files::dir_entry> entries = {
        {"<script>x</script>.txt", false, 7, 0},
        {"a b", true, 0, 0},
        {"javascript:alert(1)", false, 1, 0},
    };
    std::string page = files::listing_html("/dir <i>/", entries, true);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;.txt"), std::string::npos);
    EXPECT_NE(page.find("href=\"%3Cscript%3Ex%3C%2Fscript%3E.txt\""), std::string::npos);
    EXPECT_NE(page.find("href=\"a%20b/\""), std::string::npos);
    EXPECT_NE(page.find("href=\"javascript%3Aalert%281%29\""), std::string::npos);
    EXPECT_NE(page.find("Index of /dir &lt;i&gt;/"), std::string::npos);
    EXPECT_NE(page.find("href=\"../\""), std::string::npos);
    EXPECT_EQ(files::listing_html("/_root/", {}, false).find("href=\"../\""), std::string::npos);
}
