// The silent clients' records, their epoll set and their time-out.
#include "webkvd/net/quiet_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

namespace {
// Clients woken per turn of the loop: a flood of first requests does not
// hold up the connections already served.
constexpr std::size_t wakes_per_turn = 64;
// Reported once, whether it is data, the client's close or a failure: the
// record is then handed on, and the set never needs to be told to forget the
// descriptor (closing it does that).
constexpr std::uint32_t watched_events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr unsigned index_shift = 32;

// The epoll word of a record: its index and its descriptor, so that a report
// is matched to the record it was made for.
std::uint64_t tag(std::uint32_t at, int fd) {
    return (static_cast<std::uint64_t>(at) << index_shift) | static_cast<std::uint32_t>(fd);
}
}  // namespace

bool quiet_set::open() {
    if (set_fd_ >= 0) return true;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    if (!set_wait_.watch(io(), fd, [](void* self) { static_cast<quiet_set*>(self)->on_ready(); }, this)) {
        ::close(fd);
        return false;
    }
    set_fd_ = fd;
    set_wait_.start();  // empty: not readable
    return true;
}

bool quiet_set::add(int fd, const tcp::endpoint& peer, const listener_info& from, address_slot& slot,
                    mono_clock::time_point now) {
    if (!open()) return false;
    const bool reuse = free_ != none;
    if (!reuse && records_.size() >= none) return false;
    const std::uint32_t at = reuse ? free_ : static_cast<std::uint32_t>(records_.size());
    epoll_event ev{};
    ev.events = watched_events;
    ev.data.u64 = tag(at, fd);
    if (::epoll_ctl(set_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    if (!reuse) records_.emplace_back();
    record& r = records_[at];
    if (reuse) free_ = r.next;
    r.fd = fd;
    r.since = now;
    r.peer = peer;
    r.from = &from;
    r.slot.emplace(std::move(slot));
    r.next = none;
    r.prev = tail_;
    if (tail_ != none)
        records_[tail_].next = at;
    else
        head_ = at;
    tail_ = at;
    ++live_;
    return true;
}

void quiet_set::unlink(std::uint32_t at) {
    record& r = records_[at];
    if (r.prev != none)
        records_[r.prev].next = r.next;
    else
        head_ = r.next;
    if (r.next != none)
        records_[r.next].prev = r.prev;
    else
        tail_ = r.prev;
    r.fd = -1;
    r.slot.reset();
    r.from = nullptr;
    r.prev = none;
    r.next = free_;
    free_ = at;
    --live_;
}

// Takes the ready ones, one batch per turn: a full batch goes on after the
// work already due (a queued turn: what is left is still ready), a shorter
// one has emptied the set's ready list and waits for it to report again.
void quiet_set::on_ready() {
    std::array<epoll_event, wakes_per_turn> ready;
    int n;
    do n = ::epoll_wait(set_fd_, ready.data(), static_cast<int>(ready.size()), 0);
    while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t t = ready[static_cast<std::size_t>(i)].data.u64;
        const auto at = static_cast<std::uint32_t>(t >> index_shift);
        if (at < records_.size() && records_[at].fd >= 0 && tag(at, records_[at].fd) == t) wake(at);
    }
    if (n == static_cast<int>(ready.size()))
        asio::post(io(), [this] { on_ready(); });
    else
        set_wait_.start();
}

void quiet_set::wake(std::uint32_t at) {
    record& r = records_[at];
    const int fd = r.fd;
    const tcp::endpoint peer = r.peer;
    const listener_info& from = *r.from;
    address_slot slot = std::move(*r.slot);
    unlink(at);
    wake_(fd, peer, from, std::move(slot));
}

void quiet_set::expire(mono_clock::time_point now, mono_clock::duration limit) {
    while (head_ != none && now - records_[head_].since > limit) {
        record& r = records_[head_];
        if (drop_log_on()) log_drop(loop::drop::idle_timeout, r.peer.address().to_string(), {});
        ::close(r.fd);
        unlink(head_);
    }
}

}  // namespace net::detail
