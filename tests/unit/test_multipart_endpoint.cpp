// The upload endpoint over a recording connection: which requests are
// streamed, what is stored and answered, refused names, failed writes,
// parts cut short by the end of the body or the connection's close, and
// symbolic links in the upload directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_connection.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/main/config.hpp"
#include "webkvd/upload/multipart.hpp"
#include "webkvd/upload/upload.hpp"

namespace {

// The upload directory is read once per process, so it is set before any
// test: by a test environment, which runs once every static object (the
// registry's table among them) is built.
std::string upload_root;

struct upload_setup : ::testing::Environment {
    void SetUp() override {
        char templ[] = "/tmp/webkvd-upload-unit-XXXXXX";
        const char* dir = ::mkdtemp(templ);
        std::string d = dir != nullptr ? dir : "/tmp";
        const std::pair<const char*, const char*> upload_dir{"WEBKVD_UPLOAD_DIR", d.c_str()};
        env_record env;
        env_failure why;
        env_read([](const char* name, const void* ctx) -> const char* {
            const auto* kv = static_cast<const std::pair<const char*, const char*>*>(ctx);
            return std::string_view(name) == kv->first ? kv->second : nullptr;
        }, &upload_dir, env, why);
        // The module keeps the record's part by reference: the record lives on.
        static const webkvd_config cfg = config_build(config_defaults(), env);
        upload_configure(cfg.uploads);
        upload_root = d;
    }
};
[[maybe_unused]] ::testing::Environment* const upload_environment =
    ::testing::AddGlobalTestEnvironment(new upload_setup);

std::set<std::string> stored_names();

// Removes the directory when the program ends.
struct remove_upload_root {
    ~remove_upload_root() {
        for (const auto& n : stored_names()) ::unlink((upload_root + "/" + n).c_str());
        ::rmdir(upload_root.c_str());
    }
} const remove_at_exit;

constexpr const char* boundary = "bNd";
const std::string content_type = std::string("multipart/form-data; boundary=") + boundary;

std::string part(const std::string& name, const std::string& content) {
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"x.bin\"\r\n\r\n" + content + "\r\n";
}
std::string closing() { return std::string("--") + boundary + "--\r\n"; }

std::string stored_reply(const std::string& name, long length) {
    char text[1024];
    std::snprintf(text, sizeof text, upload_stored_body, upload_dir().c_str(), name.c_str(), length);
    return http::reply_head(http::status_200, upload_stored_headers) + text;
}

std::string file_text(const std::string& name) {
    std::ifstream in(upload_root + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> stored_names() {
    std::set<std::string> names;
    if (DIR* d = ::opendir(upload_root.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

class UploadEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& n : stored_names()) ::unlink((upload_root + "/" + n).c_str());
        head.method = "POST";
        head.uri = "/_upload";
        head.headers = {{"Content-Type", content_type}};
    }
    void TearDown() override {
        cs.reset();  // the close step
    }
    // The connection layer's order: head, body pieces until a reply closes
    // the connection, then the end of the message.
    void post(const std::vector<std::string>& pieces, bool complete = true) {
        upload_event(cs, c, net::EV_HTTP_HEAD, &head);
        ASSERT_TRUE(c.streamed);
        for (const auto& p : pieces) {
            if (c.closing()) return;
            std::string_view piece(p);
            upload_event(cs, c, net::EV_HTTP_BODY, &piece);
        }
        if (complete && !c.closing()) upload_event(cs, c, net::EV_HTTP_END, &head);
    }
    fake_connection c;
    context_slot cs;
    net::http_message head;
};

TEST_F(UploadEndpoint, WhichRequestsAreStreamed) {
    enum outcome { streamed, refused, dropped };
    const std::string long_boundary(multipart_boundary_limit, 'x');
    const struct {
        const char* uri;
        std::string ct;  // "-" for no Content-Type
        outcome want;
    } cases[] = {
        {"/_upload", content_type, streamed},
        {"/_uploads/more", content_type, streamed},
        {"/_UPLOAD", content_type, refused},
        {"/other", content_type, refused},  // a later request of a connection that uploaded once
        {"/_upload", "Multipart/form-data; boundary=b", refused},
        {"/_upload", "multipar", refused},
        {"/_upload", "text/plain", refused},
        {"/_upload", "-", refused},
        {"/_upload", "multipart", dropped},
        {"/_upload", "multipart/form-data", dropped},
        {"/_upload", "multipart/form-data; boundary=" + long_boundary, dropped},
        {"/_upload", "multipart/form-data; boundary=" + long_boundary.substr(1), streamed},
    };
    for (const auto& k : cases) {
        fake_connection fc;
        context_slot s;
        net::http_message m;
        m.uri = k.uri;
        if (k.ct != "-") m.headers = {{"Content-Type", k.ct}};
        upload_event(s, fc, net::EV_HTTP_HEAD, &m);
        upload_event(s, fc, net::EV_HTTP_REQUEST, &m);
        const std::string what = std::string(k.uri) + " " + k.ct;
        EXPECT_EQ(fc.streamed, k.want == streamed) << what;
        EXPECT_EQ(fc.now, k.want == dropped) << what;
        EXPECT_EQ(fc.after_send, k.want == refused) << what;
        EXPECT_EQ(fc.out, k.want == refused ? upload_bad_request : "") << what;
        s.reset();  // the close step
    }
}

TEST_F(UploadEndpoint, PartsThatArrivedTogetherAreEachStoredAndAnswered) {
    std::ofstream(upload_root + "/a") << "old content that is longer";
    post({part("a", "first\r\ncontent") + part("e", "") + closing()});
    EXPECT_EQ(file_text("a"), "first\r\ncontent");
    EXPECT_EQ(file_text("e"), "");
    EXPECT_EQ(c.out, stored_reply("a", 14) + stored_reply("e", 0));
    EXPECT_TRUE(c.after_send);
    EXPECT_NE(c.out.find("\"filepath\":\"" + upload_root + "//a\""), std::string::npos);
}

// The file gathers small pieces and writes large ones at once together
// with what it gathered: every mix of sizes around its 16 KiB buffer stores
// the content whole and in order, past the 4 MiB steps at which its bytes
// are handed to the disk early.
TEST_F(UploadEndpoint, ContentStoredWholeWhateverItsPieces) {
    constexpr std::size_t buffer_bytes = 16 * 1024;
    constexpr std::size_t content_bytes = 5 * 1024 * 1024 + 77;
    const std::vector<std::size_t> patterns[] = {
        {1, buffer_bytes, 3, 64 * 1024},
        {buffer_bytes - 1, buffer_bytes + 1, buffer_bytes, 7},
        {4096, 4096, 4096, 4097, 65536, 100, 200000},
    };
    std::string content(content_bytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    const std::string body = part("big", content) + closing();
    for (const auto& sizes : patterns) {
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        for (std::size_t at = 0, k = 0; at < body.size() && !fc.closing(); ++k) {
            std::string_view piece = std::string_view(body).substr(at, sizes[k % sizes.size()]);
            at += piece.size();
            upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        }
        s.reset();  // the close step
        EXPECT_EQ(fc.out, stored_reply("big", static_cast<long>(content_bytes))) << "pieces of " << sizes[0];
        EXPECT_TRUE(file_text("big") == content) << "pieces of " << sizes[0] << ", " << sizes[1] << "...";
    }
}

TEST_F(UploadEndpoint, ContentArrivingAfterTheReplyIsNotRead) {
    // The first piece completes part a; the reply closes the connection and
    // the second piece, with part b, is never delivered.
    post({part("a", "A") + "--" + boundary + "\r\n",
          "Content-Disposition: form-data; name=\"b\"\r\n\r\nB\r\n" + closing()});
    EXPECT_EQ(c.out, stored_reply("a", 1));
    EXPECT_EQ(stored_names(), std::set<std::string>{"a"});
}

TEST_F(UploadEndpoint, NamesThatLeaveTheDirectoryAreRefused) {
    const std::string names[] = {"", ".", "..", "a/b", "../escape", "/abs", std::string("nul\0x", 5)};
    for (const auto& name : names) {
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        std::string body = part(name, "must not be stored") + closing();
        std::string_view piece(body);
        upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        // The rest of the part found no upload state: no file, no other reply.
        EXPECT_EQ(fc.out, upload_open_failed) << name;
        EXPECT_TRUE(fc.after_send);
        s.reset();  // the close step
    }
    EXPECT_TRUE(stored_names().empty());
    EXPECT_EQ(file_text("../escape"), "");
}

TEST_F(UploadEndpoint, DotsInsideANameAreFine) {
    post({part("a..b.tar", "x") + closing()});
    EXPECT_EQ(file_text("a..b.tar"), "x");
}

TEST_F(UploadEndpoint, AFileThatCannotBeOpenedIsAnsweredOnce) {
    ASSERT_EQ(::mkdir((upload_root + "/dir").c_str(), 0700), 0);
    post({part("dir", "x") + closing()});
    ::rmdir((upload_root + "/dir").c_str());
    EXPECT_EQ(c.out, upload_open_failed);
}

// Sets a file size limit for the process while it lives; writes past it
// fail with EFBIG instead of raising SIGXFSZ.
struct file_size_limit {
    explicit file_size_limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
    }
    rlimit saved{};
    void (*old_handler)(int) = nullptr;
};

TEST_F(UploadEndpoint, AFailedWriteIsAnsweredAsOneAndKeepsTheEarlierFile) {
    // Small and large parts: one fails only when the last bytes are written
    // at the part's end, the other while it arrives.
    constexpr rlim_t limit = 4;
    for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
        std::ofstream(upload_root + "/full") << "old";
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        std::string body = part("full", std::string(size, 'z')) + closing();
        std::string_view piece(body);
        {
            file_size_limit fsize(limit);
            upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        }
        EXPECT_EQ(fc.out, upload_write_failed) << size;
        EXPECT_EQ(stored_names(), std::set<std::string>{"full"}) << size;  // its temporary file went at once
        s.reset();  // the close step
        EXPECT_EQ(file_text("full"), "old") << size;
        EXPECT_EQ(stored_names(), std::set<std::string>{"full"}) << size;
    }
}

TEST_F(UploadEndpoint, APartCutShortLeavesTheEarlierFileAndNoTemporaryFile) {
    const std::string cut = part("f", "0123456789").substr(0, part("f", "").size() - 2 + 6);
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool body_ends;  // the message ends (EV_HTTP_END) rather than the connection
        std::string_view reply;
    } cases[] = {
        {"the connection closes inside the part", {cut}, false, ""},
        {"the body ends inside the part", {part("f", "abc")}, true, upload_bad_request},
        {"the body ends inside the boundary line", {part("f", "abc") + "--" + boundary + " "}, true,
         upload_bad_request},
        {"the boundary line is malformed", {part("f", "abc") + "--" + boundary + " x\r\n"}, false,
         upload_bad_request},
    };
    for (const auto& k : cases) {
        std::ofstream(upload_root + "/f") << "earlier";
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        for (const auto& p : k.pieces) {
            std::string_view piece(p);
            upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        }
        if (k.body_ends && !fc.closing()) upload_event(s, fc, net::EV_HTTP_END, &head);
        s.reset();  // the close step
        EXPECT_EQ(fc.out, k.reply) << k.what;
        EXPECT_EQ(file_text("f"), "earlier") << k.what;
        EXPECT_EQ(stored_names(), std::set<std::string>{"f"}) << k.what;
    }
}

TEST_F(UploadEndpoint, ASymbolicLinkOfThePartsNameIsReplacedNotFollowed) {
    const std::string target = upload_root + "-target";
    std::ofstream(target) << "outside";
    ASSERT_EQ(::symlink(target.c_str(), (upload_root + "/f").c_str()), 0);
    post({part("f", "new") + closing()});
    EXPECT_EQ(c.out, stored_reply("f", 3));
    struct stat st;
    ASSERT_EQ(::lstat((upload_root + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file_text("f"), "new");
    std::ifstream in(target);
    std::string outside;
    std::getline(in, outside);
    EXPECT_EQ(outside, "outside");
    ::unlink(target.c_str());
}

TEST_F(UploadEndpoint, AMissingDirectoryIsCreatedForTheOwnerOnly) {
    ASSERT_EQ(::rmdir(upload_root.c_str()), 0);
    post({part("f", "x") + closing()});
    EXPECT_EQ(c.out, stored_reply("f", 1));
    struct stat st;
    ASSERT_EQ(::stat(upload_root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(file_text("f"), "x");
}

TEST_F(UploadEndpoint, NamesOfPartsInProgressAndOverlongPathsAreRefused) {
    const std::string names[] = {std::string(part_file::temp_prefix) + "1-1", std::string(600, 'n')};
    for (const auto& name : names) {
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        std::string body = part(name, "x") + closing();
        std::string_view piece(body);
        upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        EXPECT_EQ(fc.out, upload_open_failed) << name.substr(0, 20);
        s.reset();  // the close step
    }
    EXPECT_TRUE(stored_names().empty());
}

TEST_F(UploadEndpoint, ABodyWithoutPartsIsRefused) {
    for (const std::string& body : {closing(), std::string(), std::string("junk")}) {
        fake_connection fc;
        context_slot s;
        upload_event(s, fc, net::EV_HTTP_HEAD, &head);
        std::string_view piece(body);
        if (!body.empty()) upload_event(s, fc, net::EV_HTTP_BODY, &piece);
        upload_event(s, fc, net::EV_HTTP_END, &head);
        EXPECT_EQ(fc.out, upload_bad_request) << body;
        EXPECT_TRUE(fc.after_send);
        s.reset();  // the close step
    }
}

TEST_F(UploadEndpoint, AMalformedBodyIsRefusedAtOnce) {
    post({std::string("--") + boundary + "\r\nX: " + std::string(multipart_max_part_head, 'h')});
    EXPECT_EQ(c.out, upload_bad_request);
    EXPECT_TRUE(stored_names().empty());
}

}  // namespace
