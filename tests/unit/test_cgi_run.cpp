// CGI programs run through serve_file on the real event loop: environment
// and body, status handling, failures, time limit, big output and input,
// and a client that goes away.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "support/parsed_reply.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/files/serve.hpp"
#include "webkvd/router/router.hpp"

namespace fs = std::filesystem;

namespace {

// Runs CGI programs end to end. Each test writes a shell script under a temporary web root, builds
// a request message and hands it to serve_path together with the fixture's context slot. It then
// spins the real event loop until the connection reports done, and parses everything written to
// it. loop_connection stops the loop from either close path. run_loop_until spins in 20 ms slices
// under a guard timer, so a hung program fails the test. TearDown waits until every child is
// reaped before it deletes the directory. A test that makes several requests assigns a fresh
// loop_connection first, because nothing else clears done or out.
constexpr unsigned guard_ms = 15000;  // a test that hangs fails instead of blocking the suite
constexpr unsigned default_cgi_timeout_s = 30;  // the program limit when nothing sets one

// Stops the loop when the reply is complete (the runner closes the connection).
struct loop_connection : fake_connection {
    bool done = false;
    // Either close path ends the reply, so both report it.
    void close_after_send() override {
        fake_connection::close_after_send();
        finished();
    }
    void close_now() override {
        fake_connection::close_now();
        finished();
    }
    void finished() {
        // done makes sure only the first of the two close calls stops the loop.
        if (!done) net::loop::stop();
        done = true;
    }
};

void run_loop_until(const std::function<bool()>& done) {
    bool expired = false;
    // The guard spans the whole wait. When it fires, expired ends the outer loop even if done() is
    // still false.
    int guard = net::loop::timer(guard_ms, [&] {
        expired = true;
        net::loop::stop();
    });
    while (!done() && !expired) {
        // Each pass runs the loop for about 20 ms at most, so the condition is checked again. The
        // poll timer is cancelled in case the loop stopped for another reason first.
        int poll = net::loop::timer(20, [] { net::loop::stop(); });
        net::loop::run_for_test();
        net::loop::cancel_timer(poll);
    }
    net::loop::cancel_timer(guard);
}

class CgiRun : public ::testing::Test {
protected:
    fs::path base, root;
    files::serve_opts www;
    loop_connection c;
    context_slot slot;  // the exchange's context, where the runner keeps its job

    void SetUp() override {
        net::loop::init();
        char tmpl[] = "/tmp/webkvd-cgi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "www";
        fs::create_directories(root / "app");
        www.document_root = root.string();
        // Each test starts from the 30-second limit; the hang test lowers it.
        static const cgi::config usual{.time_limit_s = default_cgi_timeout_s};
        cgi::configure(usual);
    }
    void TearDown() override {
        // Finished or killed children must be reaped before the directory they ran in is removed;
        // the expectation below reports any left over.
        run_loop_until([] { return cgi::running_programs() == 0; });
        EXPECT_EQ(cgi::running_programs(), 0u) << "a program was left running or unreaped";
        fs::remove_all(base);
    }

    // The default owner_all includes execute permission. The cannot-run test passes read and write
    // only.
    void program(const std::string& rel, const std::string& text, fs::perms perms = fs::perms::owner_all) {
        std::ofstream(root / rel, std::ios::binary) << text;
        fs::permissions(root / rel, perms);
    }

    parsed_reply request(const std::string& uri, const std::string& method = "GET", const std::string& body = {},
                         std::vector<std::pair<std::string, std::string>> fields = {},
                         const std::string& proto = "HTTP/1.1", const std::string& full_uri = {},
                         const std::string& query = {}) {
        // Kept in members, the request's parts live as long as the fixture and not just this call.
        // When full_uri is given, it replaces uri in the message while the served path stays uri.
        stored_uri = full_uri.empty() ? uri : full_uri;
        // For example, uri /app/big.cgi with query 300000 gives the target /app/big.cgi?300000.
        stored_target = stored_uri + (query.empty() ? "" : "?" + query);
        stored_query = query;
        stored_body = body;
        stored_proto = proto;
        stored_method = method;
        stored_fields = std::move(fields);
        net::http_message m;
        m.method = stored_method;
        m.uri = stored_uri;
        m.target = stored_target;
        m.query = stored_query;
        m.has_query = !query.empty();
        m.proto = stored_proto;
        m.body = stored_body;
        // An empty body gives -1; any other body gives its size, as in CONTENT_LENGTH=7 for
        // a=1&b=2.
        m.content_length = body.empty() ? -1 : static_cast<std::int64_t>(body.size());
        for (const auto& [n, v] : stored_fields) m.headers.push_back({n, v});
        serve_path(slot, c, m, uri, www, true);
        run_loop_until([this] { return c.done; });
        // c.out holds every byte written during the exchange, so the whole reply is parsed from it
        // once done is set.
        return parsed_reply::from(c.out);
    }
    std::string stored_uri, stored_target, stored_query, stored_body, stored_proto, stored_method;
    std::vector<std::pair<std::string, std::string>> stored_fields;
};

TEST_F(CgiRun, ProgramSeesItsEnvironmentBodyAndDirectory) {
    program("app/env.cgi",
            "#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\nX-From: program\\r\\n\\r\\n'\n"
            "env | sort\n"
            "echo \"CWD=$(pwd)\"\n"
            "echo BODY:\n"
            "cat\n");
    // The message carries /_root/app/env.cgi/more/path while the served path lacks /_root; the
    // expectations show SCRIPT_NAME taking the message's form and PATH_INFO taking what follows
    // the script.
    parsed_reply r = request("/app/env.cgi/more/path", "POST", "a=1&b=2", {{"X-Custom", "yes"}}, "HTTP/1.1",
                             "/_root/app/env.cgi/more/path", "q=1");
    ASSERT_EQ(r.code, 200) << c.out;
    EXPECT_EQ(r["content-type"], "text/plain");
    EXPECT_EQ(r["x-from"], "program");
    EXPECT_EQ(r["connection"], "close");
    EXPECT_EQ(r["content-length"], std::to_string(r.body.size()));
    // The root is resolved with fs::canonical so it matches the paths the program reports; CWD
    // shows the program runs in its own directory.
    const std::string real_root = fs::canonical(root).string();
    for (const std::string& e : std::vector<std::string>{
             "REQUEST_METHOD=POST", "QUERY_STRING=q=1", "CONTENT_LENGTH=7", "HTTP_X_CUSTOM=yes", "HTTPS=on",
          "SCRIPT_NAME=/_root/app/env.cgi", "PATH_INFO=/more/path", "GATEWAY_INTERFACE=CGI/1.1",
          "SCRIPT_FILENAME=" + real_root + "/app/env.cgi", "DOCUMENT_ROOT=" + real_root, "CWD=" + real_root + "/app",
          "BODY:\na=1&b=2"})
        EXPECT_NE(r.body.find(e), std::string::npos) << e << "\n" << r.body;
    EXPECT_TRUE(c.held);  // no next request is read while the program answers
}

TEST_F(CgiRun, StatusLocationAndBrokenPrograms) {
    struct row {
        const char* script;
        int code;
        const char* location;
    };
    // A Location without a Status gives 302. Output with no header block, no output at all, an
    // unfinished header block, a body shorter than its Content-Length, or a header block without
    // Content-Type each give 500.
    const std::vector<row> rows = {
        {"printf 'Status: 404 Not Here\\nContent-Type: text/plain\\n\\ngone'", 404, ""},
        {"printf 'Location: /other.html\\n\\n'", 302, "/other.html"},
        {"printf 'Status: 303 See Other\\nLocation: /x\\n\\n'", 303, "/x"},
        {"echo garbage; echo more", 500, ""},               // no header block
        {"exit 0", 500, ""},                                 // no output at all
        {"printf 'Content-Type: text/plain\\n'", 500, ""},  // header block never ended
        {"printf 'Content-Type: text/plain\\nContent-Length: 100\\n\\nshort'", 500, ""},
        {"printf 'X-Only: 1\\n\\nbody'", 500, ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        program("app/s.cgi", std::string("#!/bin/sh\n") + rows[i].script + "\n");
        // A fresh connection for each row, because the previous row's done and out would otherwise
        // end the wait at once and mix the replies.
        c = loop_connection();
        parsed_reply r = request("/app/s.cgi");
        EXPECT_EQ(r.code, rows[i].code) << rows[i].script << "\n" << c.out;
        EXPECT_EQ(r["location"], rows[i].location) << rows[i].script;
        EXPECT_EQ(r["connection"], "close") << rows[i].script;
    }
}

TEST_F(CgiRun, ProgramsThatCannotRunGet500) {
    // Without execute permission here, and with a shebang naming a missing interpreter below, the
    // program cannot start; both become 500.
    program("app/noexec.cgi", "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(request("/app/noexec.cgi").code, 500);
    c = loop_connection();
    program("app/nointerp.php", "#!/nonexistent/interpreter\n");
    EXPECT_EQ(request("/app/nointerp.php").code, 500);
}

TEST_F(CgiRun, HeadGetsTheHeadOnly) {
    program("app/h.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nfive!'\n");
    parsed_reply r = request("/app/h.cgi", "HEAD");
    EXPECT_EQ(r.code, 200);
    // The length counts the five bytes of five!, although HEAD sends no body.
    EXPECT_EQ(r["content-length"], "5");
    EXPECT_EQ(r.body, "");
}

// A program's page is framed only as the web root's pages are, unless the
// program says otherwise itself; its own answer is never doubled.
TEST_F(CgiRun, ProgramPagesCarryTheFramePolicyUnlessTheySetTheirOwn) {
    struct row {
        const char* fields;
        const char* frame_options;
        const char* policy;
    };
    // With no framing field from the program, both SAMEORIGIN and frame-ancestors 'self' are
    // added. A program's X-Frame-Options, in either letter case, or its Content-Security-Policy
    // suppresses both added fields.
    const row rows[] = {
        {"", "SAMEORIGIN", "frame-ancestors 'self'"},
        {"X-Frame-Options: DENY\\n", "DENY", ""},
        {"x-frame-options: DENY\\n", "DENY", ""},
        {"Content-Security-Policy: frame-ancestors https://x.example\\n", "", "frame-ancestors https://x.example"},
    };
    for (const auto& r : rows) {
        program("app/f.cgi", std::string("#!/bin/sh\nprintf 'Content-Type: text/html\\n") + r.fields + "\\nhi'\n");
        c = loop_connection();
        parsed_reply got = request("/app/f.cgi");
        EXPECT_EQ(got.code, 200) << c.out;
        EXPECT_EQ(got["x-frame-options"], r.frame_options) << c.out;
        EXPECT_EQ(got["content-security-policy"], r.policy) << c.out;
        // SAMEORIGIN appears anywhere in the raw output only when it was added, so a program's own
        // value is never sent next to a second one.
        EXPECT_EQ(c.out.find("SAMEORIGIN") != std::string::npos, std::string(r.frame_options) == "SAMEORIGIN");
    }
}

TEST_F(CgiRun, HangingProgramIsKilledAtTheLimit) {
    static const cgi::config one_second{.time_limit_s = 1};
    cgi::configure(one_second);
    // The program starts a header block and never ends it, so only the one-second limit ends the
    // exchange.
    program("app/hang.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n'\nsleep 30\n");
    parsed_reply r = request("/app/hang.cgi");
    EXPECT_EQ(r.code, 500);
    // After the kill, the slot no longer holds the runner's job.
    EXPECT_FALSE(cgi_owns_reply(slot));
}

TEST_F(CgiRun, OutputLargerThanThePipeAndLargerThanCollected) {
    program("app/big.cgi",
            "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
            "head -c \"$QUERY_STRING\" /dev/zero | tr '\\0' x\n");
    // Beyond a pipe buffer, still sent with its length.
    parsed_reply r = request("/app/big.cgi", "GET", {}, {}, "HTTP/1.1", {}, "300000");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r["content-length"], "300000");
    EXPECT_EQ(r.body, std::string(300000, 'x'));

    // Beyond what is collected: streamed in chunks to an HTTP/1.1 client...
    c = loop_connection();
    // 3000000 bytes goes beyond what is collected, so the reply has no Content-Length, and dechunk
    // must find the final chunk.
    r = request("/app/big.cgi", "GET", {}, {}, "HTTP/1.1", {}, "3000000");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r["transfer-encoding"], "chunked");
    EXPECT_FALSE(r.has("content-length"));
    bool complete = false;
    EXPECT_EQ(parsed_reply::dechunk(r.body, complete).size(), 3000000u);
    EXPECT_TRUE(complete);

    // ...and up to the close to an HTTP/1.0 one.
    c = loop_connection();
    // An HTTP/1.0 client gets no chunked coding, so the body runs without a length until the
    // connection closes.
    r = request("/app/big.cgi", "GET", {}, {}, "HTTP/1.0", {}, "3000000");
    EXPECT_EQ(r.code, 200);
    EXPECT_FALSE(r.has("transfer-encoding"));
    EXPECT_EQ(r.body.size(), 3000000u);
}

TEST_F(CgiRun, LargeRequestBodyReachesTheProgram) {
    program("app/count.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nwc -c | tr -d ' '\n");
    // 1 << 20 is 1048576 bytes. wc -c counts what arrived, so that number followed by a newline
    // shows the whole body reached the program.
    parsed_reply r = request("/app/count.cgi", "POST", std::string(1 << 20, 'b'));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, std::to_string(1 << 20) + "\n");

    // A program that never reads its input still answers.
    c = loop_connection();
    program("app/ignore.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nok'\n");
    // The program exits without reading its input, and the reply still comes through intact.
    r = request("/app/ignore.cgi", "POST", std::string(1 << 20, 'b'));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "ok");
}

TEST_F(CgiRun, ClosedConnectionKillsTheProgram) {
    program("app/slow.cgi", "#!/bin/sh\nsleep 30\n");
    net::http_message m;
    m.method = "GET";
    m.uri = "/app/slow.cgi";
    m.target = m.uri;
    m.proto = "HTTP/1.1";
    // Served directly rather than through request(), so the test can end the exchange while the
    // program is still sleeping.
    serve_path(slot, c, m, m.uri, www, false);
    EXPECT_TRUE(cgi_owns_reply(slot));
    int spins = 0;  // let the program start
    // Three short passes of the loop give the child time to start before the close.
    run_loop_until([&spins] { return ++spins > 3; });
    slot.reset();  // the connection's close step
    EXPECT_FALSE(cgi_owns_reply(slot));
    run_loop_until([] { return cgi::running_programs() == 0; });
    EXPECT_EQ(cgi::running_programs(), 0u);
    EXPECT_EQ(c.out, "");  // nothing is written to a closed connection
}

// A client whose queue stays full: the program's output is not read on
// until the connection tells of the drain, and then flows to the end.
TEST_F(CgiRun, SlowClientIsWaitedForUntilItsQueueDrains) {
    struct full_queue_connection : loop_connection {
        std::size_t held = 0;
        // queued() reports held, so the runner sees a queue above net::high_mark until the test
        // sets it to 0.
        std::size_t queued() const override { return held; }
    } slow;
    program("app/big.cgi",
            "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
            "head -c \"$QUERY_STRING\" /dev/zero | tr '\\0' x\n");
    slow.held = net::high_mark + 1;
    net::http_message m;
    m.method = "GET";
    m.uri = "/app/big.cgi";
    m.target = "/app/big.cgi?3000000";
    m.query = "3000000";
    m.has_query = true;
    m.proto = "HTTP/1.1";
    serve_path(slot, slow, m, m.uri, www, false);
    // Output stops growing while the queue is full.
    std::size_t seen = 0;
    int still = 0;
    // The wait ends once the output has stayed the same size for more than ten passes in a row;
    // still counts those passes, and any growth resets it to 0.
    run_loop_until([&] {
        still = slow.out.size() == seen ? still + 1 : 0;
        seen = slow.out.size();
        return still > 10;
    });
    EXPECT_FALSE(slow.done);
    EXPECT_LT(slow.out.size(), std::size_t{3000000});
    slow.held = 0;
    // held is cleared first, so the runner finds the queue drained when cgi_drained resumes it.
    // The output then runs to a complete chunked body.
    cgi_drained(slot);
    run_loop_until([&] { return slow.done; });
    EXPECT_TRUE(slow.done);
    bool complete = false;
    EXPECT_EQ(parsed_reply::dechunk(parsed_reply::from(slow.out).body, complete).size(), 3000000u);
    EXPECT_TRUE(complete);
}

}  // namespace
