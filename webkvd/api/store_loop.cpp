#include "webkvd/api/store_loop.hpp"

#include "webkvd/api/client_share.hpp"
#include "webkvd/api/loop_reactor.hpp"

#include <algorithm>
#include <deque>
#include <vector>
#include <unordered_map>

namespace {

std::unordered_map<net::connection*, std::unique_ptr<api_job>>& jobs() {
    static std::unordered_map<net::connection*, std::unique_ptr<api_job>> all;
    return all;
}

// Jobs that go on after their client closed.
std::vector<std::unique_ptr<api_job>> orphans;

std::size_t turns_taken = 0;
share_counter turns_by_group;
// Jobs waiting for a turn, oldest first; a job leaves it when it ends.
std::deque<api_job*> turn_queue;

bool may_take_turn(const api_job& j) {
    return turns_taken < max_store_conns && turns_by_group.held(j.group) < store_turns_per_client();
}

void begin_with_turn(api_job& j) {
    j.waiting = false;
    j.has_turn = true;
    ++turns_taken;
    turns_by_group.take(j.group);
    j.begin();
}

// A turn was given back: the oldest waiting job whose client is within its
// share takes it.  A job may end others from begin(), so the walk starts
// again after each.
void next_turn() {
    while (turns_taken < max_store_conns) {
        auto it = std::find_if(turn_queue.begin(), turn_queue.end(), [](const api_job* j) { return may_take_turn(*j); });
        if (it == turn_queue.end()) return;
        api_job* j = *it;
        turn_queue.erase(it);
        begin_with_turn(*j);
    }
}

}  // namespace

store_reactor& api_reactor() {
    static loop_reactor r;
    return r;
}

std::size_t store_turns_per_client() { return per_client_share(max_store_conns); }

void api_job_start(net::connection& c, std::unique_ptr<api_job> j) {
    api_job& raw = *j;
    raw.group = client_group(c.peer_address());
    jobs()[&c] = std::move(j);
    if (may_take_turn(raw)) {
        begin_with_turn(raw);
        return;
    }
    raw.waiting = true;
    turn_queue.push_back(&raw);
}

namespace {

// Lets go of a job already out of the tables, and of its turn.
void finish(std::unique_ptr<api_job> j) {
    if (j->waiting) std::erase(turn_queue, j.get());
    if (!j->has_turn) return;
    const std::string group = std::move(j->group);
    j.reset();  // its store connection is closed before another opens
    --turns_taken;
    turns_by_group.give(group);
    next_turn();
}

}  // namespace

void api_job_end(net::connection& c) {
    auto it = jobs().find(&c);
    if (it == jobs().end()) return;
    // Out of the table first: the job's destructor may run code that looks it up.
    std::unique_ptr<api_job> j = std::move(it->second);
    jobs().erase(it);
    finish(std::move(j));
}

void api_orphan_end(api_job& j) {
    auto it = std::find_if(orphans.begin(), orphans.end(), [&j](const auto& o) { return o.get() == &j; });
    if (it == orphans.end()) return;
    std::unique_ptr<api_job> owned = std::move(*it);
    orphans.erase(it);
    finish(std::move(owned));
}

std::size_t api_job_count() { return jobs().size(); }
std::size_t api_turns_taken() { return turns_taken; }
std::size_t api_turns_of(const std::string& group) { return turns_by_group.held(group); }

void api_connection_drained(net::connection& c) {
    auto it = jobs().find(&c);
    if (it != jobs().end()) it->second->drained();
}

void api_connection_closed(net::connection& c) {
    auto it = jobs().find(&c);
    if (it == jobs().end()) return;
    if (!it->second->outlives_client()) {
        api_job_end(c);
        return;
    }
    orphans.push_back(std::move(it->second));
    jobs().erase(it);
    orphans.back()->client_gone();
}
