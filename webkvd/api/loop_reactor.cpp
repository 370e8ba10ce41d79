#include "webkvd/api/loop_reactor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <limits>
#include <map>
#include <memory>

#include "webkvd/net/conn.hpp"

namespace {

namespace asio = boost::asio;

struct kept_watch {
    explicit kept_watch(asio::io_context& io) : d(io) {}
    asio::posix::stream_descriptor d;
    std::function<void()> ready;  // of the wait in progress; empty when none
    // Counts the waits begun: a cancelled wait's completion, which the loop
    // still delivers, finds a newer count and is passed over.
    unsigned arms = 0;
};

struct kept_table {
    std::map<int, std::unique_ptr<kept_watch>> watches;
    int next_id = 0;
};

kept_table& kept() {
    static auto* t = new kept_table;  // lives as long as the loop, which is never torn down
    return *t;
}

kept_watch* find(int id) {
    auto it = kept().watches.find(id);
    return it == kept().watches.end() ? nullptr : it->second.get();
}

}  // namespace

int loop_reactor::keep(int fd) {
    auto w = std::make_unique<kept_watch>(net::detail::io());
    boost::system::error_code ec;
    w->d.assign(fd, ec);
    if (ec) return no_kept_watch;   // plain watches then, as before
    kept_table& t = kept();
    const int id = t.next_id;
    t.next_id = t.next_id == std::numeric_limits<int>::max() ? 0 : t.next_id + 1;
    t.watches[id] = std::move(w);
    return id;
}

void loop_reactor::arm(int id, std::function<void()> ready) {
    kept_watch* w = find(id);
    if (w == nullptr) return;
    w->ready = std::move(ready);
    const unsigned arm = ++w->arms;
    w->d.async_wait(asio::posix::descriptor_base::wait_read, [id, arm](const boost::system::error_code& ec) {
        kept_watch* at = find(id);
        if (at == nullptr || at->arms != arm || !at->ready) return;
        if (ec == asio::error::operation_aborted) return;
        // Any other error is the socket's to report: the read that follows finds it.
        std::function<void()> fn = std::move(at->ready);
        at->ready = nullptr;
        fn();
    });
}

void loop_reactor::disarm(int id) {
    kept_watch* w = find(id);
    if (w == nullptr) return;
    w->ready = nullptr;
    ++w->arms;
    boost::system::error_code ec;
    w->d.cancel(ec);
}

void loop_reactor::drop(int id) {
    auto it = kept().watches.find(id);
    if (it == kept().watches.end()) return;
    boost::system::error_code ec;
    it->second->d.cancel(ec);
    it->second->d.release();   // the descriptor is the link's: only the loop's record goes
    kept().watches.erase(it);
}

std::size_t loop_reactor::kept_count() { return kept().watches.size(); }
