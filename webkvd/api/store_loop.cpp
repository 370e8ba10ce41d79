#include "webkvd/api/store_loop.hpp"

#include <unordered_map>

namespace {

class loop_reactor final : public store_reactor {
public:
    int watch(int fd, bool for_write, std::function<void()> ready) override {
        return net::loop::watch(fd, for_write, std::move(ready));
    }
    void unwatch(int id) override { net::loop::unwatch(id); }
    int timer(unsigned ms, std::function<void()> fire) override { return net::loop::timer(ms, std::move(fire)); }
    void cancel_timer(int id) override { net::loop::cancel_timer(id); }
};

std::unordered_map<net::connection*, std::unique_ptr<api_job>>& jobs() {
    static std::unordered_map<net::connection*, std::unique_ptr<api_job>> all;
    return all;
}

}  // namespace

store_reactor& api_reactor() {
    static loop_reactor r;
    return r;
}

api_job* api_job_start(net::connection& c, std::unique_ptr<api_job> j) {
    api_job* raw = j.get();
    jobs()[&c] = std::move(j);
    return raw;
}

void api_job_end(net::connection& c) {
    auto it = jobs().find(&c);
    if (it == jobs().end()) return;
    // Out of the table first: the job's destructor may run code that looks it up.
    std::unique_ptr<api_job> j = std::move(it->second);
    jobs().erase(it);
}

std::size_t api_job_count() { return jobs().size(); }

void api_connection_drained(net::connection& c) {
    auto it = jobs().find(&c);
    if (it != jobs().end()) it->second->drained();
}

void api_connection_closed(net::connection& c) { api_job_end(c); }
