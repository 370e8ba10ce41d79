// serve_file against a small web root and upload directory on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "support/parsed_reply.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/router/router.hpp"

namespace fs = std::filesystem;

namespace {

// No program runs here: the runner's context is never kept.
context_slot unused_slot;

// The outside files hold this text, so its absence from every reply shows that nothing outside the
// root was sent.
constexpr const char* secret_text = "TOP SECRET";
// 307200 bytes; the segment test below counts how this file leaves.
constexpr std::size_t big_bytes = 300 * 1024;

using reply = parsed_reply;
// Splits a captured output into status, headers and body.
reply parse(const std::string& out) { return parsed_reply::from(out); }

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Counts send_file calls before passing each on, so a test can see how many file segments one
// reply used.
struct counting_connection : fake_connection {
    int file_segments = 0;
    void send_file(int fd, std::uint64_t off, std::uint64_t len) override {
        ++file_segments;
        fake_connection::send_file(fd, off, len);
    }
};

class FilesServe : public ::testing::Test {
protected:
    fs::path base, root, up;
    files::serve_opts www, upload;
    std::string big;

    // Builds a fresh tree per test under a unique mkdtemp directory: www with plain files, index
    // directories and a directory to list, the upload directory up, and outside files holding
    // secret_text. The symlinks give one link that leaves the root by a relative path, one that
    // points to an outside directory and one that stays inside; a FIFO checks that a non-regular
    // file is refused.
    void SetUp() override {
        char tmpl[] = "/tmp/webkvd-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "www";
        up = base / "up";
        fs::create_directories(root / "sub");
        fs::create_directories(root / "both");
        fs::create_directories(root / "plain" / "inner");
        fs::create_directories(up / "dir");
        fs::create_directories(base / "outside");
        write_file(root / "hello.txt", "hello world\n");
        write_file(root / "page.html", "<p>page</p>");
        write_file(root / "with space.html", "spaced");
        write_file(root / "boot.log", "log");
        write_file(root / "empty.css", "");
        write_file(root / "sub" / "index.html", "sub index");
        write_file(root / "both" / "index.htm", "htm");
        write_file(root / "both" / "index.html", "html");
        write_file(root / "plain" / "a.txt", "a");
        write_file(root / "plain" / "<b>.txt", "b");
        big.resize(big_bytes);
        // Cycling through 23 letters makes each byte depend on its offset, which the range check
        // from 100000 relies on.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
        write_file(root / "big.bin", big);
        write_file(base / "outside.txt", secret_text);
        write_file(base / "outside" / "secret.txt", secret_text);
        fs::create_symlink("../outside.txt", root / "link_out.txt");
        fs::create_symlink(base / "outside", root / "link_dir");
        fs::create_symlink("hello.txt", root / "link_in.txt");
        ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
        write_file(up / "x.cgi", "#!/bin/sh\necho run\n");
        // x.cgi is executable, so it could run if the options allowed programs.
        fs::permissions(up / "x.cgi", fs::perms::owner_all);
        write_file(up / "page.shtml", "<!--#include virtual=\"/hello.txt\" -->");
        write_file(up / "dir" / "file.bin", "f");
        // An absolute link from up into www: inside one root, but outside the upload directory.
        fs::create_symlink(root / "hello.txt", up / "escape.txt");
        www.document_root = root.string() + "/";
        upload.document_root = up.string() + "/";
        // Only the upload options switch off listing and programs; www keeps the defaults.
        upload.enable_directory_listing = false;
        upload.run_programs = false;
    }
    void TearDown() override { fs::remove_all(base); }

    // Serves one request; full_uri is what the client sent, uri what the
    // route left of it.
    reply get(const std::string& uri, std::vector<std::pair<std::string, std::string>> fields = {},
              const char* method = "GET", const files::serve_opts* opts = nullptr, std::string full_uri = {},
              std::string query = {}) {
        // With no full_uri, the route is taken to have removed nothing.
        if (full_uri.empty()) full_uri = uri;
        net::http_message m;
        m.method = method;
        m.uri = full_uri;
        m.target = full_uri;
        m.query = query;
        // has_query follows query, so an empty query cannot be told apart from none.
        m.has_query = !query.empty();
        m.proto = "HTTP/1.1";
        for (const auto& [n, v] : fields) m.headers.push_back({n, v});
        // Replacing last clears its output and counters, so each check sees only this request.
        last = counting_connection();
        // The reply is read from last.out after serve_path returns, which is why last is a member
        // that tests can inspect afterwards.
        serve_path(unused_slot, last, m, uri, opts ? *opts : www, false);
        reply r = parse(last.out);
        // The one reply head went through the head writer with the status its line carries.
        EXPECT_EQ(last.heads, std::vector<int>{r.code}) << full_uri;
        return r;
    }
    counting_connection last;
};

// .txt is mapped to octet-stream; the length 12 counts the newline, and HEAD keeps that length
// with an empty body.
TEST_F(FilesServe, PlainFileWithHeadsAndValidators) {
    reply r = get("/hello.txt");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "hello world\n");
    EXPECT_EQ(r["content-type"], "application/octet-stream");
    EXPECT_EQ(r["content-length"], "12");
    EXPECT_EQ(r["connection"], "close");
    EXPECT_EQ(r["accept-ranges"], "bytes");
    EXPECT_TRUE(r.has("etag"));
    EXPECT_TRUE(r.has("last-modified"));

    reply h = get("/hello.txt", {}, "HEAD");
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h["content-length"], "12");
    EXPECT_EQ(h.body, "");

    EXPECT_EQ(get("/boot.log")["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(get("/with%20space.html").body, "spaced");
    // An empty file still gets 200 and a length of 0.
    reply e = get("/empty.css");
    EXPECT_EQ(e.code, 200);
    EXPECT_EQ(e["content-length"], "0");
}

// The route-time lookup agrees with a stat of the same path wherever it
// decides, and a file it opened is served byte for byte as serve_file
// serves it.
TEST_F(FilesServe, LookupAgreesWithStatAndServesTheSameBytes) {
    using files::lookup;
    struct row {
        const char* uri;
        lookup want;
    };
    // unsure rows are those where the look-up leaves the decision to a stat: a percent escape, a
    // link leaving the root, or a dot segment.
    const std::vector<row> rows = {
        {"/hello.txt", lookup::regular_file},
        {"/big.bin", lookup::regular_file},
        {"/sub/index.html", lookup::regular_file},
        {"/link_in.txt", lookup::regular_file},  // a link that stays inside
        {"/missing.txt", lookup::no_file},
        {"/nodir/x.txt", lookup::no_file},
        {"/sub", lookup::no_file},
        {"/hello.txt/more", lookup::no_file},
        {"/pipe.txt", lookup::no_file},
        {"/with%20space.html", lookup::unsure},  // escapes: the stat decides
        {"/link_out.txt", lookup::unsure},
        {"/link_dir/secret.txt", lookup::unsure},
        {"/../outside.txt", lookup::unsure},
    };
    for (const auto& r : rows) {
        files::open_file f;
        lookup got = files::look_up_file(r.uri, www, f);
        EXPECT_EQ(got, r.want) << r.uri;
        // A regular file is opened into f unless the open-file cache holds it.
        if (got != lookup::regular_file) {
            // A look-up that found no file leaves no descriptor in f.
            EXPECT_LT(f.fd(), 0) << r.uri;
        }
        struct stat st;
        // stat follows links, so link_in.txt counts as a file here as well; unsure rows are not
        // compared.
        bool stat_says_file = ::stat((root.string() + r.uri).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (got != lookup::unsure) {
            EXPECT_EQ(got == lookup::regular_file, stat_says_file) << r.uri;
        }
        if (got != lookup::regular_file) continue;
        // For each method the reply from the plain request is kept, then the same path is looked
        // up afresh and served through serve_open_path, and both outputs must match byte for byte,
        // head included.
        for (const char* method : {"GET", "HEAD"}) {
            get(r.uri, {}, method);
            const std::string expected = last.out;
            net::http_message m;
            m.method = method;
            m.uri = m.target = r.uri;
            m.proto = "HTTP/1.1";
            counting_connection c;
            files::open_file again;
            ASSERT_EQ(files::look_up_file(r.uri, www, again), lookup::regular_file) << r.uri;
            serve_open_path(unused_slot, c, m, r.uri, www, false, again);
            EXPECT_EQ(c.out, expected) << r.uri << " " << method;
        }
    }
}

// What the route-time look-up found in the open-file cache answers its own
// request only: not one for another path, and not once the cache has dropped
// the entry for a change drained since.
TEST_F(FilesServe, LookedUpFileAnswersOnlyItsOwnRequest) {
    using files::lookup;
    // Serves uri through serve_open_path with whatever its look-up left in f.
    auto serve_looked_up = [this](const char* uri, files::open_file& f) {
        net::http_message m;
        m.method = "GET";
        m.uri = m.target = uri;
        m.proto = "HTTP/1.1";
        counting_connection c;
        serve_open_path(unused_slot, c, m, uri, www, false, f);
        return parse(c.out);
    };
    files::open_file hello, page;
    ASSERT_EQ(files::look_up_file("/hello.txt", www, hello), lookup::regular_file);
    // When the look-up opened the file itself, f holds a descriptor; the rest of this test needs
    // an answer from the cache, which leaves f without one.
    if (hello.fd() >= 0) GTEST_SKIP() << "no open-file cache here";
    ASSERT_EQ(files::look_up_file("/page.html", www, page), lookup::regular_file);
    EXPECT_EQ(serve_looked_up("/hello.txt", hello).body, "hello world\n");
    EXPECT_EQ(serve_looked_up("/page.html", page).body, "<p>page</p>");

    ASSERT_EQ(files::look_up_file("/hello.txt", www, hello), lookup::regular_file);
    // hello.txt changes after its look-up; once page.html's request drains the change, serving
    // hello must return the new 8 bytes, not the dropped entry.
    write_file(root / "hello.txt", "changed\n");
    get("/page.html");  // another request drains the change: the entry of hello.txt goes
    reply r = serve_looked_up("/hello.txt", hello);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "changed\n");
    EXPECT_EQ(r["content-length"], "8");

    // The same path looked up again finds what the last look-up found, while
    // the cache has changed in nothing: not after a look-up of another path,
    // nor once a change to the file is drained.
    ASSERT_EQ(files::look_up_file("/hello.txt", www, hello), lookup::regular_file);
    // look_up_again gives regular_file only for the path and options of the latest look_up_file,
    // with the cache unchanged since. page.html, a copy of www with the same root, and hello.txt
    // after page.html was looked up all get unsure.
    EXPECT_EQ(files::look_up_again("/hello.txt", www), lookup::regular_file);
    EXPECT_EQ(serve_looked_up("/hello.txt", hello).body, "changed\n");
    EXPECT_EQ(files::look_up_again("/hello.txt", www), lookup::regular_file);
    EXPECT_EQ(files::look_up_again("/page.html", www), lookup::unsure);
    files::serve_opts other_root = www;
    EXPECT_EQ(files::look_up_again("/hello.txt", other_root), lookup::unsure);
    ASSERT_EQ(files::look_up_file("/page.html", www, page), lookup::regular_file);
    EXPECT_EQ(files::look_up_again("/hello.txt", www), lookup::unsure);
    ASSERT_EQ(files::look_up_file("/hello.txt", www, hello), lookup::regular_file);
    // After removal the repeat look-up is unsure, and a fresh look_up_file finds no file.
    fs::remove(root / "hello.txt");
    EXPECT_EQ(files::look_up_again("/hello.txt", www), lookup::unsure);
    EXPECT_EQ(files::look_up_file("/hello.txt", www, hello), lookup::no_file);
}

// Every error reply closes the connection and, except for HEAD, has a length equal to its body. A
// path below a regular file is 404, the FIFO 403, a bad escape 400, and any method besides GET and
// HEAD 405, with Allow naming those two.
TEST_F(FilesServe, ErrorsForMissingFilesAndOtherMethods) {
    struct row {
        const char* uri;
        const char* method;
        int code;
    };
    const std::vector<row> rows = {
        {"/nothing.html", "GET", 404},
        {"/hello.txt/more", "GET", 404},
        {"/nothing.html", "HEAD", 404},
        {"/hello.txt", "POST", 405},
        {"/hello.txt", "DELETE", 405},
        {"/pipe.txt", "GET", 403},  // not a regular file; must not block on the FIFO
        {"/bad%zz", "GET", 400},
    };
    for (const auto& r : rows) {
        reply got = get(r.uri, {}, r.method);
        EXPECT_EQ(got.code, r.code) << r.method << " " << r.uri;
        EXPECT_EQ(got["connection"], "close") << r.uri;
        if (std::string(r.method) != "HEAD") {
            EXPECT_EQ(got["content-length"], std::to_string(got.body.size())) << r.uri;
        }
    }
    EXPECT_EQ(get("/hello.txt", {}, "PUT")["allow"], "GET, HEAD");
}

TEST_F(FilesServe, UnreadableFileIsForbidden) {
    // Permissions do not stop root from reading, so the 403 could not be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_file(root / "locked.txt", "x");
    fs::permissions(root / "locked.txt", fs::perms::none);
    EXPECT_EQ(get("/locked.txt").code, 403);
}

// A directory without its slash is redirected with an empty body. With the slash, index.html wins
// over index.htm, and a directory without an index is listed. The listing shows the full request
// path, escapes names, links subdirectories with a slash and links a parent except at the top of a
// root.
TEST_F(FilesServe, DirectoriesRedirectIndexAndList) {
    reply r = get("/sub");
    EXPECT_EQ(r.code, 301);
    EXPECT_EQ(r["location"], "/sub/");
    EXPECT_EQ(r["content-length"], "0");
    // The redirect keeps the route prefix and the query.
    EXPECT_EQ(get("/sub", {}, "GET", nullptr, "/_root/sub", "a=1")["location"], "/_root/sub/?a=1");

    EXPECT_EQ(get("/sub/").body, "sub index");
    EXPECT_EQ(get("/both/").body, "html");  // index.html comes before index.htm
    EXPECT_EQ(get("/").code, 200);          // the root lists itself

    reply list = get("/plain/", {}, "GET", nullptr, "/_root/plain/");
    EXPECT_EQ(list.code, 200);
    EXPECT_EQ(list["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(list.body.find("Index of /_root/plain/"), std::string::npos);
    EXPECT_NE(list.body.find("href=\"a.txt\""), std::string::npos);
    EXPECT_NE(list.body.find("href=\"inner/\""), std::string::npos);
    EXPECT_NE(list.body.find("&lt;b&gt;.txt"), std::string::npos);
    EXPECT_EQ(list.body.find("<b>.txt"), std::string::npos);
    EXPECT_EQ(list["content-length"], std::to_string(list.body.size()));
    EXPECT_NE(list.body.find("href=\"../\""), std::string::npos);
    // The top of a root has no parent to link to, whatever the route prefix.
    EXPECT_EQ(get("/", {}, "GET", nullptr, "/_root/").body.find("href=\"../\""), std::string::npos);
}

TEST_F(FilesServe, RangesAndConditionals) {
    reply r = get("/hello.txt", {{"Range", "bytes=0-4"}});
    EXPECT_EQ(r.code, 206);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r["content-range"], "bytes 0-4/12");
    EXPECT_EQ(r["content-length"], "5");
    EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=-6"}}).body, "world\n");

    reply bad = get("/hello.txt", {{"Range", "bytes=12-"}});
    EXPECT_EQ(bad.code, 416);
    EXPECT_EQ(bad["content-range"], "bytes */12");
    EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=0-1,4-5"}}).code, 200);

    reply first = get("/hello.txt");
    const std::string etag = first["etag"], date = first["last-modified"];
    reply same = get("/hello.txt", {{"If-None-Match", etag}});
    EXPECT_EQ(same.code, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same["etag"], etag);
    EXPECT_EQ(get("/hello.txt", {{"If-Modified-Since", date}}).code, 304);
    EXPECT_EQ(get("/hello.txt", {{"If-None-Match", "\"stale\""}, {"If-Modified-Since", date}}).code, 200);
    EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=0-0"}, {"If-Range", etag}}).code, 206);
    EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}}).code, 200);
}

// The whole file and a tail from 100000 go out as file segments; HEAD sends none.
TEST_F(FilesServe, LargeFileGoesOutAsFileSegment) {
    reply r = get("/big.bin");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r["content-length"], std::to_string(big_bytes));
    EXPECT_EQ(last.file_segments, 1);
    EXPECT_TRUE(r.body == big);

    reply tail = get("/big.bin", {{"Range", "bytes=100000-"}});
    EXPECT_EQ(tail.code, 206);
    EXPECT_TRUE(tail.body == big.substr(100000));

    get("/big.bin", {}, "HEAD");
    EXPECT_EQ(last.file_segments, 0);
}

// Every attempt must end in 403, 400 or 404 with no secret_text in the output. "/./hello.txt"
// names a file inside the root and is still refused, because decoding refuses dot segments.
TEST_F(FilesServe, NothingOutsideTheRootIsServed) {
    const std::vector<std::string> attempts = {
        "/../outside.txt",
        "/sub/../../outside.txt",
        "/%2e%2e/outside.txt",
        "/%2E%2E%2Foutside.txt",
        "/sub/..%2f..%2foutside.txt",
        "/sub%2f..%2f..%2foutside.txt",
        "/link_out.txt",
        "/link_dir/secret.txt",
        "/link_dir/",
        "/hello.txt%00.html",
        "/./hello.txt",
    };
    for (const auto& uri : attempts) {
        reply r = get(uri);
        EXPECT_TRUE(r.code == 403 || r.code == 400 || r.code == 404) << uri << " gave " << r.code;
        EXPECT_EQ(last.out.find(secret_text), std::string::npos) << uri;
    }
    // A link that stays inside the root is fine.
    EXPECT_EQ(get("/link_in.txt").body, "hello world\n");
    // The upload directory's own links are held to the upload directory.
    EXPECT_EQ(get("/escape.txt", {}, "GET", &upload).code, 403);
}

// Under the upload options an executable .cgi comes back as its bytes, an include directive stays
// literal, and directory requests get 403 instead of a listing.
TEST_F(FilesServe, UploadDirectoryNeverRunsExpandsOrLists) {
    reply prog = get("/x.cgi", {}, "GET", &upload, "/_temp/x.cgi");
    EXPECT_EQ(prog.code, 200);
    EXPECT_EQ(prog.body, "#!/bin/sh\necho run\n");
    EXPECT_EQ(get("/x.cgi", {}, "POST", &upload).code, 405);

    reply page = get("/page.shtml", {}, "GET", &upload);
    EXPECT_EQ(page.code, 200);
    EXPECT_EQ(page.body, "<!--#include virtual=\"/hello.txt\" -->");

    EXPECT_EQ(get("/", {}, "GET", &upload).code, 403);
    EXPECT_EQ(get("/dir/", {}, "GET", &upload).code, 403);
    EXPECT_EQ(get("/dir/file.bin", {}, "GET", &upload).body, "f");

    // An uploaded index program is still only bytes.
    write_file(up / "dir" / "index.cgi", "#!/bin/sh\necho run\n");
    EXPECT_EQ(get("/dir/", {}, "GET", &upload).body, "#!/bin/sh\necho run\n");
}

TEST_F(FilesServe, UnresolvableRootServesNothing) {
    // The root directory does not exist, so nothing can be resolved under it and even a name
    // present in www is 404.
    files::serve_opts gone;
    gone.document_root = (base / "missing").string();
    EXPECT_EQ(get("/hello.txt", {}, "GET", &gone).code, 404);
}

}  // namespace
