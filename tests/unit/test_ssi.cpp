// Include pages: virtual and file includes, nesting, and the root as limit.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "support/parsed_reply.hpp"
#include "webkvd/files/inert_dir.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/router/router.hpp"

namespace fs = std::filesystem;

namespace {

// No program runs here: the runner's context is never kept.
context_slot unused_slot;

// The notice that takes the place of every directive that includes nothing.
constexpr const char* failed = "<!-- include failed -->";

// Each test gets a fresh tree under a unique temporary directory: www is the document root, and
// outside.txt sits one level above it so escapes from the root can be tried.
class Ssi : public ::testing::Test {
protected:
    fs::path base, root;
    files::serve_opts www;

    void SetUp() override {
        char tmpl[] = "/tmp/webkvd-ssi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "www";
        fs::create_directories(root / "parts");
        fs::create_directories(root / "dir");
        write("outside.txt", "SECRET", base);
        write("parts/head.html", "HEAD");
        write("local.txt", "LOCAL");
        // A link inside the root whose target lies outside it; following it must be refused like
        // any other escape.
        fs::create_symlink(base / "outside.txt", root / "link_out.txt");
        www.document_root = root.string();
    }
    void TearDown() override { fs::remove_all(base); }

    // Paths are relative to the document root unless another directory is given.
    void write(const std::string& rel, const std::string& text, const fs::path& where = {}) {
        std::ofstream((where.empty() ? root : where) / rel, std::ios::binary) << text;
    }

    // Calls serve_path directly on a fake connection and parses the bytes it wrote. uri and target
    // are set alike, so no router is involved.
    parsed_reply get(const std::string& uri, const char* method = "GET") {
        fake_connection c;
        net::http_message m;
        m.method = method;
        m.uri = uri;
        m.target = uri;
        m.proto = "HTTP/1.1";
        serve_path(unused_slot, c, m, uri, www, false);
        return parsed_reply::from(c.out);
    }
};

// Traced: virtual "/parts/head.html" is taken from the root, giving HEAD. file "../local.txt" is
// taken from the page's directory dir/, giving LOCAL. virtual "parts/head.html" without a leading
// slash still resolves from the root (dir/parts does not exist) and also works with no space
// before "-->".
TEST_F(Ssi, VirtualFromTheRootFileFromThePage) {
    write("dir/page.shtml",
          "A<!--#include virtual=\"/parts/head.html\" -->B<!--#include file=\"../local.txt\" -->"
          "C<!--#include virtual=\"parts/head.html\"-->D");
    parsed_reply r = get("/dir/page.shtml");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "AHEADBLOCALCHEADD");
    EXPECT_EQ(r["content-type"], "text/html");
    // The length header counts the expanded body, not the file on disk.
    EXPECT_EQ(r["content-length"], std::to_string(r.body.size()));

    // HEAD reports the same expanded length but sends no body.
    parsed_reply h = get("/dir/page.shtml", "HEAD");
    EXPECT_EQ(h["content-length"], std::to_string(r.body.size()));
    EXPECT_EQ(h.body, "");
}

// Chain: n1.shtml includes n2.shtm by virtual path, n2 includes parts/n3.shtml by file path from
// the root, and n3 includes head.html relative to parts/. The .shtm suffix is expanded too.
TEST_F(Ssi, NestedIncludesStopAtTheDepthLimit) {
    write("n1.shtml", "1<!--#include virtual=\"/n2.shtm\" -->");
    write("n2.shtm", "2<!--#include file=\"parts/n3.shtml\" -->");
    write("parts/n3.shtml", "3<!--#include file=\"head.html\" -->");
    EXPECT_EQ(get("/n1.shtml").body, "123HEAD");

    // Only include pages are expanded; other files are inserted as they are.
    write("raw.html", "<!--#include virtual=\"/local.txt\" -->");
    // raw.html is not an include page, so its directive comes through verbatim inside the
    // brackets.
    write("wrap.shtml", "[<!--#include virtual=\"/raw.html\" -->]");
    EXPECT_EQ(get("/wrap.shtml").body, "[<!--#include virtual=\"/local.txt\" -->]");

    write("self.shtml", "x<!--#include virtual=\"/self.shtml\" -->");
    // A page including itself is rendered five times, once at the top and four times nested. The
    // next include yields the failure notice instead of a sixth "x", so recursion ends at the
    // depth limit.
    EXPECT_EQ(get("/self.shtml").body, std::string("xxxxx") + failed);
}

// Each directive is wrapped in "<" and ">" to show the notice replaces exactly the directive and
// leaves the text around it. The reply stays 200 even though nothing is included.
TEST_F(Ssi, NothingOutsideTheRootAndNoCommands) {
    // exec would create this file; its absence afterwards shows no command ran.
    const fs::path marker = base / "ran";
    const std::vector<std::string> refused = {
        "<!--#include virtual=\"/../outside.txt\" -->",
        "<!--#include virtual=\"/%2e%2e/outside.txt\" -->",
        "<!--#include file=\"../outside.txt\" -->",
        "<!--#include file=\"" + (base / "outside.txt").string() + "\" -->",
        "<!--#include virtual=\"/link_out.txt\" -->",
        "<!--#include virtual=\"/missing.html\" -->",
        "<!--#include virtual=\"/parts/\" -->",
        "<!--#include virtual=\"\" -->",
        "<!--#include bogus=\"/local.txt\" -->",
        "<!--#exec cmd=\"touch " + marker.string() + "\" -->",
        "<!--#echo var=\"DOCUMENT_ROOT\" -->",
    };
    for (const auto& d : refused) {
        write("p.shtml", "<" + d + ">");
        parsed_reply r = get("/p.shtml");
        EXPECT_EQ(r.code, 200) << d;
        EXPECT_EQ(r.body, std::string("<") + failed + ">") << d;
    }
    EXPECT_FALSE(fs::exists(marker));

    // An unterminated directive is left as text.
    write("open.shtml", "a<!--#include virtual=\"/local.txt\"");
    // Without "-->" no directive is recognised, so the text passes through untouched.
    EXPECT_EQ(get("/open.shtml").body, "a<!--#include virtual=\"/local.txt\"");
}

// A program's text is its source (passwords, paths), never part of a page,
// and an upload or a part still arriving is no part of one either: each
// spelling that reaches one includes nothing, and a notice says why.
TEST_F(Ssi, ProgramsAndUploadsAreNeverIncluded) {
    // The source carries a password line, so any inclusion would show up as text in the page body.
    constexpr const char* source = "#!/bin/sh\nPASSWORD=hunter2\n";
    fs::create_directories(root / "cgi");
    fs::create_directories(root / "up");
    write("cgi/prog.cgi", source);
    // An upper-case copy checks that the program suffix is matched in any case.
    write("cgi/PROG.CGI", source);
    write("cgi/page.php", source);
    write("up/x.html", "<script>uploaded()</script>");
    write("up/.upload-9-9", "<script>arriving()</script>");
    // A harmless-looking name inside the root that links to the program must be refused like the
    // program itself.
    fs::create_symlink(root / "cgi" / "prog.cgi", root / "source.txt");
    const std::string inert = (root / "up").string();  // kept by reference until cleared below
    // Marks up/ as the upload directory, so both its finished file and the one still arriving
    // count as uploads.
    files::inert_configure(inert);
    const std::vector<std::string> refused = {
        "<!--#include virtual=\"/cgi/prog.cgi\" -->",
        "<!--#include virtual=\"cgi/prog.cgi\" -->",
        "<!--#include virtual=\"//cgi//prog.cgi\" -->",
        "<!--#include virtual=\"/cgi/prog%2ecgi\" -->",
        "<!--#include virtual=\"/cgi/%70rog.cgi\" -->",
        "<!--#include virtual=\"/cgi/PROG.CGI\" -->",
        "<!--#include virtual=\"/cgi/page.php\" -->",
        "<!--#include file=\"cgi/prog.cgi\" -->",
        "<!--#include file=\"cgi/./prog.cgi\" -->",
        "<!--#include virtual=\"/source.txt\" -->",
        "<!--#include virtual=\"/up/x.html\" -->",
        "<!--#include virtual=\"/up/.upload-9-9\" -->",
        "<!--#include file=\"up/.upload-9-9\" -->",
    };
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // stdout is saved, then pointed at a temporary file so the notices can be read back. Flushing
    // first keeps earlier buffered output out of the capture.
    const int saved_out = ::dup(STDOUT_FILENO);
    ::fflush(stdout);
    ::dup2(::fileno(log), STDOUT_FILENO);
    // Static so the settings outlive the call to log_configure; they are restored to defaults
    // right after the loop.
    static const log_settings every_line{0, false};
    log_configure(every_line);
    for (const auto& d : refused) {
        write("p.shtml", "<" + d + ">");
        parsed_reply r = get("/p.shtml");
        EXPECT_EQ(r.code, 200) << d;
        EXPECT_EQ(r.body, std::string("<") + failed + ">") << d;
    }
    ::fflush(stdout);
    ::dup2(saved_out, STDOUT_FILENO);
    ::close(saved_out);
    // The log settings and inert configuration are restored before any assertion on the log, so a
    // failure cannot leak them into later tests.
    static const log_settings defaults{};
    log_configure(defaults);
    // Static because inert_configure keeps a reference, as noted above.
    static const std::string none;
    files::inert_configure(none);
    std::string logged;
    // The file position is at the end after the writes; rewinding reads the capture from its
    // start.
    std::rewind(log);
    for (int ch; (ch = std::fgetc(log)) != EOF;) logged.push_back(static_cast<char>(ch));
    std::fclose(log);
    // One notice for the program spellings and one for the upload spellings.
    EXPECT_NE(logged.find("a program is never included"), std::string::npos) << logged;
    EXPECT_NE(logged.find("an uploaded file is never included"), std::string::npos) << logged;

    // Other files of the same directories are included as before.
    write("cgi/readme.txt", "README");
    write("p.shtml", "<!--#include virtual=\"/cgi/readme.txt\" -->");
    // Refusal depends on the file, not its directory: a plain text file next to the programs is
    // still included.
    EXPECT_EQ(get("/p.shtml").body, "README");
}

}  // namespace
