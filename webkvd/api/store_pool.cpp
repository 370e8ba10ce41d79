#include "webkvd/api/store_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <deque>

#include "webkvd/api/store_loop.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"

namespace {

struct idle_link {
    int fd;
    int watch;  // its kept watch on api_reactor(), or store_reactor::no_kept_watch
    net::time_point until;
};

// Idle links, oldest first; links are taken from the back, where the most
// recently used wait, so that the oldest run out their time.
struct store_pool {
    std::deque<idle_link> links;
    bool sweeping = false;  // a sweep timer is set
    int sweep_timer = 0;
};

store_pool pool;

// A sweep comes this long after the oldest link's time, so that it finds
// that link past due.
constexpr auto sweep_grace = std::chrono::milliseconds{10};

// Readable while idle: the daemon closed it (end of stream, reset) or sent
// bytes nobody asked for; either way it is not in step any more.
bool stale(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// The watch goes first: the loop must not keep a record of a closed descriptor.
void close_link(const idle_link& l) {
    if (l.watch != store_reactor::no_kept_watch) api_reactor().drop(l.watch);
    ::close(l.fd);
}

void arm_sweep();

// Closes the links past their time; idle links must not keep daemon
// connections open when no request comes to take them.
void sweep() {
    pool.sweeping = false;
    const net::time_point now = net::now();
    while (!pool.links.empty() && now > pool.links.front().until) {
        close_link(pool.links.front());
        pool.links.pop_front();
    }
    arm_sweep();
}

void arm_sweep() {
    if (pool.sweeping || pool.links.empty()) return;
    const auto left = pool.links.front().until - net::now() + sweep_grace;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pool.sweeping = true;
    pool.sweep_timer = net::loop::timer(ms > 0 ? static_cast<unsigned>(ms) : 0U, [] { sweep(); });
}

}  // namespace

bool store_pool_lend(store_loop_conn& c) {
    if (c.busy()) return false;
    const net::time_point now = net::now();
    while (!pool.links.empty()) {
        const idle_link l = pool.links.back();
        pool.links.pop_back();
        if (now > l.until || stale(l.fd)) {
            close_link(l);
            continue;
        }
        c.adopt(l.fd, l.watch);
        return true;
    }
    return false;
}

void store_pool_return(store_loop_conn& c) {
    int watch = store_reactor::no_kept_watch;
    const int fd = c.release(watch);
    if (fd < 0) {
        c.close();
        return;
    }
    pool.links.push_back({fd, watch, net::now() + idle_store_link_time});
    while (pool.links.size() > max_idle_store_links) {
        close_link(pool.links.front());
        pool.links.pop_front();
    }
    arm_sweep();
}

std::size_t store_pool_idle() { return pool.links.size(); }

void store_pool_clear() {
    for (const idle_link& l : pool.links) close_link(l);
    pool.links.clear();
    if (pool.sweeping) net::loop::cancel_timer(pool.sweep_timer);
    pool.sweeping = false;
}
