#include "webkvd/api/store_loop.hpp"

#include "webkvd/api/client_share.hpp"
#include "webkvd/api/loop_reactor.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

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

namespace {

void finish(std::unique_ptr<api_job> j);

// The API's context of one exchange.  Destroying it is the client's close:
// the job ends, or goes on without its client when its work must be done.
struct api_exchange final : exchange_context {
    std::unique_ptr<api_job> job;
    ~api_exchange() override {
        if (!job) return;
        job->slot = nullptr;
        if (!job->outlives_client()) {
            finish(std::move(job));
            return;
        }
        orphans.push_back(std::move(job));
        orphans.back()->client_gone();
    }
};

}  // namespace

void api_job_start(context_slot& slot, net::connection& c, std::unique_ptr<api_job> j) {
    api_job& raw = *j;
    raw.group = client_group(c.peer_address());
    raw.slot = &slot;
    slot.reset();
    auto x = std::make_unique<api_exchange>();
    x->job = std::move(j);
    slot = std::move(x);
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

void api_job_end(api_job& j) {
    if (j.slot == nullptr) return;
    auto* x = context_as<api_exchange>(*j.slot);
    if (x == nullptr || x->job.get() != &j) return;
    // Out of the exchange first: the job's destructor may run code that looks at it.
    std::unique_ptr<api_job> owned = std::move(x->job);
    context_slot* slot = std::exchange(owned->slot, nullptr);
    slot->reset();
    finish(std::move(owned));
}

void api_orphan_end(api_job& j) {
    auto it = std::find_if(orphans.begin(), orphans.end(), [&j](const auto& o) { return o.get() == &j; });
    if (it == orphans.end()) return;
    std::unique_ptr<api_job> owned = std::move(*it);
    orphans.erase(it);
    finish(std::move(owned));
}

std::size_t api_turns_taken() { return turns_taken; }
std::size_t api_turns_of(const std::string& group) { return turns_by_group.held(group); }

void api_connection_drained(context_slot& slot) {
    if (auto* x = context_as<api_exchange>(slot); x != nullptr && x->job) x->job->drained();
}
