// The whole request path without sockets: the input is what a client sends
// on one connection.  It goes through the connection layer's own session
// (framing, limits, body modes, pipelining) and on to http_event_handler
// (accept, head, body pieces or whole request, close), and the replies go
// back out through the session (recorded, shaped, the close modes).  A
// small store daemon runs on a thread; no backend route exists, so proxied
// requests are refused.  Trusted origins and allowed host names are set.  The web root and the upload directory are private
// temporary directories; the scripts directory is empty.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "store/conn.hpp"
#include "support/fake_connection.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/main/config.hpp"
#include "webkvd/main/registry.hpp"
#include "webkvd/main/server.hpp"
#include "webkvd/net/session.hpp"
#include "webkvd/router/router.hpp"

namespace {

constexpr int store_header = 16;
constexpr int store_len_digits = 7;
constexpr int store_backlog = 16;
constexpr int store_poll_ms = 1000;
constexpr std::size_t max_piece = 61;  // largest piece of a cut delivery

// ---- fake store ---------------------------------------------------------------

bool read_all(int fd, char* buf, std::size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, store_poll_ms) <= 0) return false;
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_frame(int fd, const std::string& payload) {
    char head[store_header + 1];
    std::snprintf(head, sizeof head, "magicv1 %0*zu ", store_len_digits, payload.size());
    std::string out = std::string(head, store_header) + payload;
    (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// Answers list requests with two entries and the end marker, every other
// request with a short acknowledgement.
void serve_store_connection(int fd) {
    std::string payload;
    for (;;) {
        char head[store_header + 1] = {};
        if (!read_all(fd, head, store_header)) break;
        head[store_header - 1] = '\0';
        long len = std::strtol(head + store_header - 1 - store_len_digits, nullptr, 10);
        if (len < 0 || len > 1 << 20) break;
        payload.assign(static_cast<std::size_t>(len), '\0');
        if (len > 0 && !read_all(fd, payload.data(), payload.size())) break;
        if (payload.rfind("list ", 0) == 0) {
            std::string prefix = payload.substr(5, payload.find_first_of(" \n", 5) - 5);
            write_frame(fd, "list " + prefix + "a 1\n");
            write_frame(fd, "list " + prefix + "b \"two\"\n");
            write_frame(fd, "__end__\n");
        } else {
            write_frame(fd, "ok\n");
        }
    }
    close(fd);
}

void run_store(int listener) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        serve_store_connection(fd);
    }
}

std::string make_temp_dir(const char* name) {
    std::string templ = std::string("/tmp/") + name + ".XXXXXX";
    char* made = mkdtemp(templ.data());
    if (made == nullptr) std::abort();
    return templ;
}

void write_file(const std::string& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string upload_path;

void set_up() {
    std::string root = make_temp_dir("fuzz-www");
    write_file(root + "/index.html", "<html>index</html>\n");
    write_file(root + "/a.txt", "plain text\n");
    mkdir((root + "/sub").c_str(), 0755);
    write_file(root + "/sub/b.css", "body{}\n");
    upload_path = make_temp_dir("fuzz-upload");
    std::string scripts = make_temp_dir("fuzz-scripts");
    std::string sock = make_temp_dir("fuzz-store") + "/sock";
    setenv("WEBKVD_UPLOAD_DIR", upload_path.c_str(), 1);
    setenv("WEBKVD_SCRIPTS_DIR", scripts.c_str(), 1);
    setenv("LARKD_SOCKET", sock.c_str(), 1);
    // The access lists are set so that their checks are fuzzed too; "x" is
    // the Host of most seeds.
    setenv("WEBKVD_TRUSTED_ORIGINS", "http://trusted.lan:8080,https://[::1]", 1);
    setenv("WEBKVD_ALLOWED_HOSTS", "x,device.lan", 1);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, store_backlog) != 0)
        std::abort();
    std::thread(run_store, listener).detach();

    server_config options = config_defaults();
    options.log_level = 99;  // no notice lines
    std::strncpy(options.www_root, root.c_str(), sizeof options.www_root - 1);
    // The variables set above reach the modules as in the server: through
    // the registry's one reading of the environment.
    env_record env;
    env_failure refused;
    if (!env_read(env_from_process, nullptr, env, refused)) std::abort();
    // The modules keep their parts by reference: the record lives on.
    static const webkvd_config cfg = config_build(options, env, refused);
    configure_modules(cfg);
    log_stream = std::fopen("/dev/null", "w");
}

// Uploads of one input must not pile up over a run.
void clear_uploads() {
    DIR* d = opendir(upload_path.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

// ---- the connection layer's part ----------------------------------------------------

// The connection's own session behind a recording connection: events go to
// http_event_handler as the connection would hand them; what the handler
// sends, the close modes and the input controls it sets go to the session;
// what the session writes (replies shaped for the client, its own refusals)
// is recorded.
struct session_connection final : fake_connection, net::detail::session_host {
    net::detail::session s{*this, false};
    int is_https;
    std::uint32_t heads = 0;  // request heads handed on

    explicit session_connection(int https) : is_https(https) {
        tls = https != 0;
        if (tls) s.mark_tls();
        s.connected();
    }

    // What the handler sets goes to the session.
    using fake_connection::send;
    void send(std::string_view bytes) override { s.send(bytes); }
    void send(std::string&& bytes) override { s.send(std::move(bytes)); }
    void send_head(int status, std::string_view bytes) override { s.send_head(status, bytes); }
    void send_head(int status, std::string&& bytes) override { s.send_head(status, std::move(bytes)); }
    void close_after_send() override { s.close_after_send(); }
    void close_now() override { s.close_now(); }
    bool closing() const override { return !s.events_open(); }
    void stream_body() override { s.stream_body(); }
    void pause_reading(bool paused) override { s.pause_reading(paused); }
    void hold(bool held) override { s.hold(held); }
    void start_tunnel() override { s.start_tunnel(); }
    void defer_admission() override { s.defer_admission(); }
    bool admit() override {
        s.admit();
        return s.events_open();
    }
    bool has_unread_input() const override { return s.has_unread_input(); }

    // What the session asks of its connection.
    void session_event(int ev, void* data) override {
        if (ev == net::EV_HTTP_HEAD) ++heads;
        http_event_handler(*this, ev, data, is_https);
    }
    void session_write(std::string_view bytes) override { out.append(bytes); }
};

// Bytes as the socket delivers them: all at once, or in pieces whose sizes
// follow from the input, so that heads and chunks are cut anywhere.
struct socket_feed {
    std::string_view rest;
    std::uint32_t seed = 0;
    bool pieces = false;

    std::string_view next() {
        std::size_t n = rest.size();
        if (pieces) {
            seed = seed * 1103515245u + 12345u;
            n = std::min(n, std::size_t{1} + (seed >> 16) % max_piece);
        }
        std::string_view piece = rest.substr(0, n);
        rest.remove_prefix(n);
        return piece;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: bit 0 picks the HTTPS listener, bit 1 delivery in pieces.
    int is_https = data[0] & 1;
    socket_feed feed;
    feed.rest = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    feed.pieces = (data[0] & 2) != 0;
    feed.seed = static_cast<std::uint32_t>(size);
    session_connection c(is_https);
    http_event_handler(c, net::EV_ACCEPT, nullptr, is_https);
    // Fed while the connection would read: a paused session, or a held one
    // with a whole head's worth buffered, reads no more (nothing here
    // resumes it).
    while (!feed.rest.empty() && !c.closing() && c.s.wants_read()) {
        c.s.feed(feed.next());
        c.s.run();
    }
    // Each request is answered at most once in the record the access log reads.
    if (c.s.replies() > c.heads) __builtin_trap();
    http_event_handler(c, net::EV_CLOSE, nullptr, is_https);
    clear_uploads();
    return 0;
}
