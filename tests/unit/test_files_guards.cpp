// What the file server keeps from browsers whichever route they take:
// temporary upload files, uploads that lie inside the web root, and pages
// framed by other sites.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "support/parsed_reply.hpp"
#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/inert_dir.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/router/router.hpp"

namespace fs = std::filesystem;

namespace {

// No program runs here: the runner's context is never kept.
context_slot unused_slot;

constexpr const char* part_text = "PART STILL ARRIVING";
constexpr const char* active_page = "<script>steal()</script>";
constexpr const char* program_text = "#!/bin/sh\necho ran\n";
constexpr const char* sandboxed = "sandbox";
constexpr const char* same_origin_policy = "frame-ancestors 'self'";

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A web root holding the upload directory "up", as an operator might set
// WEBKVD_UPLOAD_DIR=<root>/up.
// What the file server is configured with, kept by reference as main's record is.
const std::string same_origin(files::frame_same_origin_fields);
const std::string none;

class FilesGuards : public ::testing::Test {
protected:
    fs::path base, root, up;
    files::serve_opts www, upload;
    fake_connection last;

    void SetUp() override {
        char tmpl[] = "/tmp/webkvd-guards-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "www";
        up = root / "up";
        fs::create_directories(up / "sub");
        fs::create_directories(root / "plain");
        write_file(root / "index.html", "<p>home</p>");
        write_file(root / "plain" / "a.txt", "a");
        write_file(root / "plain" / ".upload-7-1", part_text);
        write_file(up / ".upload-7-1", part_text);
        write_file(up / "sub" / ".upload-7-2", part_text);
        write_file(up / "x.html", active_page);
        write_file(up / "x.cgi", program_text);
        fs::permissions(up / "x.cgi", fs::perms::owner_all);
        write_file(up / "p.shtml", "<!--#include virtual=\"/index.html\" -->");
        write_file(up / "sub" / "index.html", active_page);
        fs::create_symlink(up / ".upload-7-1", root / "peek.txt");
        fs::create_symlink(up / "x.html", root / "alias.html");
        www.document_root = root.string() + "/";
        upload.document_root = up.string() + "/";
        upload.enable_directory_listing = false;
        upload.run_programs = false;
        upload.as_download = true;
        files::inert_configure(upload.document_root);
        files::frame_configure(same_origin);
    }
    void TearDown() override {
        files::inert_configure(none);
        files::frame_configure(same_origin);
        fs::remove_all(base);
    }

    // full_uri is what the client sent, uri what the route left of it.
    parsed_reply get(const std::string& uri, const files::serve_opts& opts, std::string full_uri = {},
                     const char* method = "GET") {
        net::http_message m;
        m.method = method;
        m.uri = full_uri.empty() ? uri : full_uri;
        m.target = m.uri;
        m.proto = "HTTP/1.1";
        last = fake_connection();
        serve_path(unused_slot, last, m, uri, opts, false);
        return parsed_reply::from(last.out);
    }
};

// A part still arriving is no file to anyone: every spelling on every route
// is a missing file, and a route-time look-up sends it on like one.
TEST_F(FilesGuards, TemporaryUploadFilesAreNeverServed) {
    struct row {
        const char* uri;
        bool from_upload;  // /_temp/ (true) or the web root and /_root/ (false)
    };
    const row rows[] = {
        {"/.upload-7-1", true},
        {"//.upload-7-1", true},
        {"/.upload-7-1/", true},
        {"/%2eupload-7-1", true},
        {"/%2Eupload-7-1", true},
        {"/.upload%2d7-1", true},
        {"/%2e%75%70%6c%6f%61%64-7-1", true},
        {"/sub/.upload-7-2", true},
        {"/sub//.upload-7-2", true},
        {"/up/.upload-7-1", false},
        {"//up//.upload-7-1", false},
        {"/up/%2eupload-7-1", false},
        {"/%75p/.upload-7-1", false},
        {"/plain/.upload-7-1", false},  // a temporary name outside the upload directory too
        {"/peek.txt", false},           // a link in the web root leading to one
    };
    for (const auto& r : rows) {
        const files::serve_opts& opts = r.from_upload ? upload : www;
        parsed_reply got = get(r.uri, opts);
        EXPECT_EQ(got.code, 404) << r.uri;
        EXPECT_EQ(last.out.find(part_text), std::string::npos) << r.uri;
        // The route-time look-up keeps it local (a backend might share the
        // directory), and the file it opened is answered the same way.
        files::open_file f;
        if (files::look_up_file(r.uri, opts, f) != files::lookup::regular_file) continue;
        net::http_message m;
        m.method = "GET";
        m.uri = r.uri;
        m.target = m.uri;
        m.proto = "HTTP/1.1";
        last = fake_connection();
        serve_open_path(unused_slot, last, m, r.uri, opts, false, f);
        EXPECT_EQ(parsed_reply::from(last.out).code, 404) << r.uri;
        EXPECT_EQ(last.out.find(part_text), std::string::npos) << r.uri;
    }
    // /_root/ reaches the same files with its prefix cut.
    EXPECT_EQ(get("/up/.upload-7-1", www, "/_root/up/.upload-7-1").code, 404);
    // A listing never shows one.
    parsed_reply listing = get("/plain/", www);
    ASSERT_EQ(listing.code, 200);
    EXPECT_NE(listing.body.find("a.txt"), std::string::npos);
    EXPECT_EQ(listing.body.find(".upload-"), std::string::npos);
}

// Whatever was uploaded comes back as a sandboxed download, also when the
// upload directory lies inside the web root and the web root's own routes
// (or a link) reach it: never a page, a program, an include page or a listing.
TEST_F(FilesGuards, UploadsInsideTheWebRootAreInertOnEveryRoute) {
    struct row {
        const char* uri;
        const char* full_uri;
        const char* body;
    };
    const row served[] = {
        {"/up/x.html", "/up/x.html", active_page},
        {"/up/x.html", "/_root/up/x.html", active_page},
        {"//up//x.html", "//up//x.html", active_page},
        {"/%75p/x%2ehtml", "/%75p/x%2ehtml", active_page},
        {"/alias.html", "/alias.html", active_page},
        {"/up/x.cgi", "/up/x.cgi", program_text},
        {"/up/X.CGI", "/up/X.CGI", nullptr},  // another name: missing, and nothing runs
        {"/up/p.shtml", "/up/p.shtml", "<!--#include virtual=\"/index.html\" -->"},
        {"/up/sub/", "/up/sub/", active_page},  // an index file, as /_temp/sub/ gives it
    };
    for (const auto& r : served) {
        parsed_reply got = get(r.uri, www, r.full_uri);
        if (r.body == nullptr) {
            EXPECT_EQ(got.code, 404) << r.full_uri;
            continue;
        }
        EXPECT_EQ(got.code, 200) << r.full_uri;
        EXPECT_EQ(got.body, r.body) << r.full_uri;
        EXPECT_EQ(got["content-type"], files::download_type) << r.full_uri;
        EXPECT_EQ(got["content-disposition"], "attachment") << r.full_uri;
        EXPECT_EQ(got["content-security-policy"], sandboxed) << r.full_uri;
        EXPECT_EQ(got["x-content-type-options"], "nosniff") << r.full_uri;
        EXPECT_FALSE(got.has("x-frame-options")) << r.full_uri;
    }
    // No listing of the upload directory, and no program behind a path.
    EXPECT_EQ(get("/up/", www).code, 403);
    EXPECT_EQ(get("/up/x.cgi/more", www).code, 404);
    EXPECT_EQ(get("/up/x.html", www, "/up/x.html", "POST").code, 405);
    // The rest of the web root is served as before.
    parsed_reply home = get("/index.html", www);
    EXPECT_EQ(home["content-type"], "text/html");
    EXPECT_FALSE(home.has("content-disposition"));
}

TEST_F(FilesGuards, WebRootRepliesSayWhoMayFrameThem) {
    const char* web_root_uris[] = {"/index.html", "/", "/plain/", "/plain/a.txt", "/missing.html", "/plain"};
    for (const char* uri : web_root_uris) {
        parsed_reply got = get(uri, www);
        EXPECT_EQ(got["x-frame-options"], "SAMEORIGIN") << uri;
        EXPECT_EQ(got["content-security-policy"], same_origin_policy) << uri;
    }
    // Uploads keep their sandbox and name no framing.
    parsed_reply temp = get("/x.html", upload, "/_temp/x.html");
    EXPECT_EQ(temp["content-security-policy"], sandboxed);
    EXPECT_FALSE(temp.has("x-frame-options"));

    static std::string fields;  // the module keeps it by reference
    ASSERT_TRUE(files::frame_fields_build("https://portal.example.com, http://10.0.0.2:8080", fields));
    files::frame_configure(fields);
    parsed_reply got = get("/index.html", www);
    EXPECT_EQ(got["content-security-policy"], "frame-ancestors 'self' https://portal.example.com http://10.0.0.2:8080");
    EXPECT_FALSE(got.has("x-frame-options"));
}

TEST(FrameAncestors, ValuesAndTheirPolicy) {
    struct row {
        const char* value;
        const char* policy;  // the Content-Security-Policy line's value; null: refused
        bool same_origin_option;
    };
    const row rows[] = {
        {nullptr, "frame-ancestors 'self'", true},
        {"", "frame-ancestors 'self'", true},
        {" , ", "frame-ancestors 'self'", true},
        {"https://a.example", "frame-ancestors 'self' https://a.example", false},
        {"https://a.example/", "frame-ancestors 'self' https://a.example", false},
        {"HTTP://A.example:8080 https://*.b.example", "frame-ancestors 'self' HTTP://A.example:8080 https://*.b.example",
         false},
        {"http://192.168.1.2:*,https://c", "frame-ancestors 'self' http://192.168.1.2:* https://c", false},
        // Entries that would change the policy's meaning, or are no origin.
        {"https://a.example; script-src *", nullptr, false},
        {"'none'", nullptr, false},
        {"*", nullptr, false},
        {"https:", nullptr, false},
        {"a.example", nullptr, false},
        {"ftp://a.example", nullptr, false},
        {"javascript://x", nullptr, false},
        {"https://", nullptr, false},
        {"https://a..example", nullptr, false},
        {"https://a.example:0", nullptr, false},
        {"https://a.example:65536", nullptr, false},
        {"https://a.example:80x", nullptr, false},
        {"https://a.example/path", nullptr, false},
        {"https://user@a.example", nullptr, false},
        {"https://[::1]", nullptr, false},
        {"https://a.example\r\nSet-Cookie: x=1", nullptr, false},
        {"https://a.example'", nullptr, false},
    };
    for (const auto& r : rows) {
        std::string fields = "untouched";
        const bool ok = files::frame_fields_build(r.value, fields);
        const std::string shown = r.value ? r.value : "(unset)";
        if (r.policy == nullptr) {
            EXPECT_FALSE(ok) << shown;
            EXPECT_EQ(fields, "untouched") << shown;
            continue;
        }
        ASSERT_TRUE(ok) << shown;
        EXPECT_NE(fields.find(std::string("Content-Security-Policy: ") + r.policy + "\r\n"), std::string::npos)
            << shown << " gave " << fields;
        EXPECT_EQ(fields.find("X-Frame-Options: SAMEORIGIN\r\n") != std::string::npos, r.same_origin_option) << shown;
    }
}

}  // namespace
