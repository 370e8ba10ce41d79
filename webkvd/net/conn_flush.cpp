// Event delivery and the deferred service step.  Whoever delivers an event
// runs service() afterwards, so output a handler queues on its own connection
// needs nothing more; output queued for other connections while handlers run
// is written once the event that caused it has been handled, not a loop pass
// later.
#include <boost/asio/post.hpp>

#include <vector>

#include "webkvd/net/conn.hpp"

namespace net::detail {

namespace {
int dispatch_depth = 0;  // handler calls in progress, all connections
std::vector<conn_ptr> dirty;
bool flush_posted = false;
}  // namespace

void flush_dirty() {
    flush_posted = false;
    while (!dirty.empty()) {
        std::vector<conn_ptr> now;
        now.swap(dirty);
        for (auto& c : now) c->run_deferred();
    }
}

void conn_base::run_deferred() {
    in_dirty_ = false;
    service();
}

void conn_base::deliver(int ev, void* data) {
    if (!events_open() || !handler || accept_owed_) return;
    recount();  // a handler may read the census: this connection's part is current
    ++dispatching_;
    ++dispatch_depth;
    handler(*this, ev, data);
    --dispatch_depth;
    --dispatching_;
}

void conn_base::schedule() {
    if (service_posted_ || is_closed() || dispatching_ > 0) return;
    if (dispatch_depth > 0) {
        if (in_dirty_) return;
        in_dirty_ = true;
        dirty.push_back(shared_from_this());
        if (!flush_posted) {  // in case no completion flushes before the loop goes on
            flush_posted = true;
            asio::post(io(), [] { flush_dirty(); });
        }
        return;
    }
    service_posted_ = true;
    asio::post(io(), [self = shared_from_this()] {
        self->service_posted_ = false;
        self->service();
    });
}

}  // namespace net::detail
