#include "webkvd/cgi/cgi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "webkvd/cgi/cgi_env.hpp"
#include "webkvd/cgi/cgi_head.hpp"
#include "webkvd/cgi/settings.hpp"
#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/reply.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/process/process.hpp"

namespace cgi {

namespace {

using clock = net::mono_clock;  // read through net::now()

constexpr unsigned ms_per_s = 1000;
// A header block longer than this is garbage.
constexpr std::size_t max_program_head_bytes = 64 * 1024;
// Output up to this size is collected and sent with its Content-Length, so
// that a program failing part-way still gets a clean 500; beyond it the body
// is streamed.
constexpr std::size_t collected_reply_bytes = 1024 * 1024;
constexpr std::size_t read_piece_bytes = 64 * 1024;
constexpr int reads_per_wakeup = 4;
// Programs running at once; a device has little memory to spare.
// A program that could not be started is a fault of the device, shown at
// the default level; the client gets its 500 as before.
constexpr int failure_notice_level = 3;
constexpr const char* program_not_started_format = "client %s: CGI program %s not started: %s\n";

constexpr std::string_view content_length_field = "Content-Length: ";
constexpr std::string_view chunked_field = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view connection_close = "Connection: close\r\n\r\n";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view http_1_1 = "HTTP/1.1";

enum class framing { collected, length, chunked, until_close };

// A running program and our ends of its pipes.
struct child {
    pid_t pid = -1;
    int stdin_fd = -1;   // write end, non-blocking
    int stdout_fd = -1;  // read end, non-blocking
};

struct job {
    int id = 0;
    net::connection* conn = nullptr;
    child proc;
    clock::time_point deadline;
    bool head_only = false;
    bool client_takes_chunks = false;

    std::string body;  // request body still to be written to the program
    std::size_t body_off = 0;

    std::string out;  // output not yet sent: the head so far, then a collected body
    bool head_parsed = false;
    program_head head;
    framing mode = framing::collected;
    std::uint64_t body_seen = 0;  // body bytes read from the program
    bool reply_started = false;   // a head has gone to the client

    int out_watch = 0, in_watch = 0, limit_timer = 0;
    bool awaiting_drain = false;  // output waits until the client's queue drains
};

struct leftover {
    pid_t pid;
    clock::time_point kill_at;
    bool killed;
};

// The runner's one state object: what runs now and what it leaves behind.
struct runner_state {
    std::map<int, std::unique_ptr<job>> jobs;
    std::vector<leftover> leftovers;  // ended or killed programs not yet reaped
    int next_job_id = 1;
    int quick_reap_timer = 0;         // 0: none pending
    bool reaper_registered = false;   // reap_leftovers is on the loop's tick
    bool sigpipe_ignored = false;
    std::array<char, read_piece_bytes> piece{};  // one read of a program's output
};

runner_state& state() {
    static runner_state s;
    return s;
}

unsigned time_limit_s() { return settings().time_limit_s; }

job* find(int id) {
    auto& all = state().jobs;
    auto it = all.find(id);
    return it == all.end() ? nullptr : it->second.get();
}

// Collects children that have exited; kills those past their time.
void reap_leftovers() {
    auto& all = state().leftovers;
    auto now = net::now();
    for (std::size_t i = 0; i < all.size();) {
        if (process::reap(all[i].pid)) {
            all[i] = all.back();
            all.pop_back();
            continue;
        }
        if (!all[i].killed && now >= all[i].kill_at) {
            process::kill_group(all[i].pid);
            all[i].killed = true;
        }
        ++i;
    }
}

struct fd_pair {
    int fds[2] = {-1, -1};
    ~fd_pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int take(int i) {
        int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Starts path (a #! line picks its interpreter) in its own directory with
// env as its whole environment and pipes on its standard input and output;
// standard error is shared.  Returns 0, or the errno value of the failure.
int start_program(const std::string& path, const std::vector<std::string>& env, child& out) {
    fd_pair in, outp;
    if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(outp.fds, O_CLOEXEC) != 0) return errno;
    if (!set_nonblocking(in.fds[1]) || !set_nonblocking(outp.fds[0])) return errno;
    process::start_spec s;
    s.path = path;
    s.argv = {path};
    s.env = &env;
    s.dir = http::directory_of(path);
    s.stdin_fd = in.fds[0];
    s.stdout_fd = outp.fds[1];
    if (int rc = process::start(process::kind::cgi, s, out.pid); rc != 0) return rc;
    out.stdin_fd = in.take(1);
    out.stdout_fd = outp.take(0);
    return 0;
}

// A program usually exits right after closing its output: look again
// shortly rather than leave it a zombie until the next tick.
constexpr unsigned quick_reap_ms = 20;
constexpr int quick_reap_tries = 10;

void reap_soon(int tries = quick_reap_tries) {
    runner_state& st = state();
    if (st.quick_reap_timer || st.leftovers.empty() || tries <= 0) return;
    st.quick_reap_timer = net::loop::timer(quick_reap_ms, [tries] {
        state().quick_reap_timer = 0;
        reap_leftovers();
        reap_soon(tries - 1);
    });
}

void ensure_reaper() {
    runner_state& st = state();
    if (st.reaper_registered) return;
    st.reaper_registered = true;
    net::loop::on_tick(reap_leftovers);
}

void close_stdin(job& j) {
    if (j.in_watch) net::loop::unwatch(j.in_watch);
    j.in_watch = 0;
    if (j.proc.stdin_fd >= 0) ::close(j.proc.stdin_fd);
    j.proc.stdin_fd = -1;
    j.body.clear();
}

// Frees everything of the job; the program is killed when kill is set,
// and reaped now or on a later tick.
void finish(int id, bool kill) {
    runner_state& st = state();
    auto it = st.jobs.find(id);
    if (it == st.jobs.end()) return;
    job& j = *it->second;
    close_stdin(j);
    if (j.out_watch) net::loop::unwatch(j.out_watch);
    if (j.limit_timer) net::loop::cancel_timer(j.limit_timer);
    if (j.proc.stdout_fd >= 0) ::close(j.proc.stdout_fd);
    if (kill) process::kill_group(j.proc.pid);
    st.leftovers.push_back({j.proc.pid, kill ? net::now() : j.deadline, kill});
    st.jobs.erase(it);
    reap_leftovers();
    reap_soon();
}

// The program failed: a 500 when nothing has been sent yet, else the
// connection is cut so the client sees the reply is incomplete.
void fail(int id) {
    job* j = find(id);
    if (!j) return;
    if (j->conn) {
        if (!j->reply_started) {
            files::send_error(*j->conn, files::status_500, j->head_only);
            j->conn->close_after_send();
        } else {
            j->conn->close_now();
        }
    }
    finish(id, true);
}

std::string reply_head(const job& j, framing mode, std::uint64_t length) {
    std::string h = j.head.status_line;
    h += j.head.fields;
    // A program's page is a page of the web root: framed only as they are.
    if (!j.head.sets_framing) h += files::frame_fields();
    if (mode == framing::collected || mode == framing::length) {
        h += content_length_field;
        h += std::to_string(length);
        h += crlf;
    } else if (mode == framing::chunked) {
        h += chunked_field;
    }
    h += connection_close;
    return h;
}

// Passes body bytes on once the reply streams; offset counts the body
// bytes before them.  A program's own Content-Length caps what is sent.
void send_body(job& j, std::string_view bytes, std::uint64_t offset) {
    if (j.head_only || bytes.empty()) return;
    if (j.mode == framing::length) {
        auto limit = static_cast<std::uint64_t>(j.head.content_length);
        if (offset >= limit) return;
        if (offset + bytes.size() > limit) bytes = bytes.substr(0, static_cast<std::size_t>(limit - offset));
    }
    if (j.mode == framing::chunked)
        j.conn->send_chunk(bytes);
    else
        j.conn->send(bytes);
}

// Switches from collecting to streaming: the head goes out with what was
// collected.
void start_streaming(job& j) {
    if (j.head.content_length >= 0)
        j.mode = framing::length;
    else if (j.client_takes_chunks)
        j.mode = framing::chunked;
    else
        j.mode = framing::until_close;
    http::send_head(*j.conn, http::relayed(j.head.status),
                    reply_head(j, j.mode, static_cast<std::uint64_t>(std::max<std::int64_t>(j.head.content_length, 0))));
    j.reply_started = true;
    std::string collected = std::move(j.out);
    j.out.clear();
    send_body(j, collected, 0);
}

void on_output_end(int id) {
    job* j = find(id);
    if (!j) return;
    if (!j->head_parsed) {
        fail(id);
        return;
    }
    if (j->mode == framing::collected) {
        if (j->head.content_length >= 0) {
            auto want = static_cast<std::uint64_t>(j->head.content_length);
            if (j->body_seen < want) {  // the program promised more than it wrote
                fail(id);
                return;
            }
            if (!j->head_only) j->out.resize(static_cast<std::size_t>(want));
            j->body_seen = want;
        }
        std::string reply = reply_head(*j, framing::collected, j->body_seen);
        if (!j->head_only) reply += j->out;
        http::send_head(*j->conn, http::relayed(j->head.status), std::move(reply));
        j->conn->close_after_send();
    } else if (j->mode == framing::length && j->body_seen < static_cast<std::uint64_t>(j->head.content_length)) {
        j->conn->close_now();
    } else {
        if (j->mode == framing::chunked && !j->head_only) j->conn->send_last_chunk();
        j->conn->close_after_send();
    }
    finish(id, false);
}

// Takes new output; false when the job failed.
bool take_output(job& j, std::string_view bytes) {
    if (!j.head_parsed) {
        j.out.append(bytes);
        std::size_t head_len = 0, body_start = 0;
        if (!find_head_end(j.out, head_len, body_start)) return j.out.size() <= max_program_head_bytes;
        if (head_len > max_program_head_bytes || !parse_program_head(std::string_view(j.out).substr(0, head_len), j.head))
            return false;
        j.head_parsed = true;
        std::string rest = j.out.substr(body_start);
        j.out.clear();
        bytes = rest;
        j.body_seen += rest.size();
        if (!j.head_only) j.out = std::move(rest);
    } else {
        std::uint64_t offset = j.body_seen;
        j.body_seen += bytes.size();
        if (j.mode == framing::collected) {
            if (!j.head_only) j.out.append(bytes);
        } else {
            send_body(j, bytes, offset);
        }
    }
    if (j.mode == framing::collected && !j.head_only && j.out.size() > collected_reply_bytes) start_streaming(j);
    return true;
}

void watch_output(int id);

void on_readable(int id) {
    job* j = find(id);
    if (!j) return;
    j->out_watch = 0;
    std::array<char, read_piece_bytes>& piece = state().piece;
    for (int i = 0; i < reads_per_wakeup; ++i) {
        ssize_t n = ::read(j->proc.stdout_fd, piece.data(), piece.size());
        if (n == 0) {
            on_output_end(id);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(id);
            return;
        }
        if (!take_output(*j, std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
            fail(id);
            return;
        }
    }
    watch_output(id);
}

// Waits for more output, unless the client is too slow to take it now.
void watch_output(int id) {
    job* j = find(id);
    if (!j) return;
    // Above the high mark the connection tells of the drain (cgi_drained).
    if (j->mode != framing::collected && j->conn->queued() > net::high_mark) {
        j->awaiting_drain = true;
        return;
    }
    j->out_watch = net::loop::watch(j->proc.stdout_fd, false, [id] { on_readable(id); });
}

void on_writable(int id) {
    job* j = find(id);
    if (!j) return;
    j->in_watch = 0;
    while (j->body_off < j->body.size()) {
        ssize_t n = ::write(j->proc.stdin_fd, j->body.data() + j->body_off, j->body.size() - j->body_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            j->in_watch = net::loop::watch(j->proc.stdin_fd, true, [id] { on_writable(id); });
            return;
        }
        if (n <= 0) break;  // the program stopped reading: it gets no more
        j->body_off += static_cast<std::size_t>(n);
    }
    close_stdin(*j);
}

void ignore_sigpipe() {
    runner_state& st = state();
    if (st.sigpipe_ignored) return;
    st.sigpipe_ignored = true;
    std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the server
}

// The runner's context of one exchange: the job answering it.
struct cgi_exchange final : exchange_context {
    explicit cgi_exchange(int job_id) : id(job_id) {}
    ~cgi_exchange() override {
        if (job* j = find(id)) {
            j->conn = nullptr;
            finish(id, true);
        }
    }
    int id;
};

}  // namespace

void run(context_slot& slot, net::connection& c, const net::http_message& m, const script& s, bool is_https) {
    bool head_only = files::is_head_request(m);
    if (state().jobs.size() >= max_running_programs) {
        files::send_error(c, files::status_503, head_only);
        c.close_after_send();
        return;
    }
    ignore_sigpipe();
    ensure_reaper();
    child proc;
    if (int err = start_program(s.path, make_environment(c, m, s, is_https), proc); err != 0) {
        notice(failure_notice_level, program_not_started_format, c.peer_address().c_str(), s.script_name.c_str(),
               std::strerror(err));
        files::send_error(c, files::status_500, head_only);
        c.close_after_send();
        return;
    }
    auto j = std::make_unique<job>();
    int id = state().next_job_id++;
    unsigned limit = time_limit_s();
    j->id = id;
    j->conn = &c;
    j->proc = proc;
    j->deadline = net::now() + std::chrono::seconds(limit);
    j->head_only = head_only;
    j->client_takes_chunks = m.proto == http_1_1;
    j->body.assign(m.body);
    state().jobs[id] = std::move(j);
    slot = std::make_unique<cgi_exchange>(id);

    c.hold(true);  // no further request is read while the program answers this one
    find(id)->limit_timer = net::loop::timer(limit * ms_per_s, [id] {
        if (job* k = find(id)) {
            k->limit_timer = 0;
            fail(id);
        }
    });
    on_writable(id);
    watch_output(id);
}

std::size_t running_programs() { return process::running(process::kind::cgi); }

}  // namespace cgi

bool cgi_owns_reply(const context_slot& slot) {
    const auto* x = context_as<cgi::cgi_exchange>(slot);
    return x != nullptr && cgi::find(x->id) != nullptr;
}

void cgi_drained(const context_slot& slot) {
    const auto* x = context_as<cgi::cgi_exchange>(slot);
    cgi::job* j = x != nullptr ? cgi::find(x->id) : nullptr;
    if (j == nullptr || !j->awaiting_drain) return;
    j->awaiting_drain = false;
    cgi::watch_output(x->id);
}
