// What the event-loop driver of a store connection needs from the loop that
// runs it: one-shot descriptor watches, one-shot timers and the loop's clock,
// which every budget reads. The program that
// owns the loop implements it; the store library knows no loop of its own.
#pragma once

#include <functional>

struct store_reactor {
    virtual ~store_reactor() = default;

    // ready() runs once, from the loop, when fd can be read (for_write false)
    // or written. Returns an id for unwatch(). The caller keeps the
    // descriptor and unwatches before closing it.
    virtual int watch(int fd, bool for_write, std::function<void()> ready) = 0;
    // After this the watch's function never runs.
    virtual void unwatch(int id) = 0;

    // A kept watch lives as long as a socket that is waited on again and
    // again: the reactor sets up its record of fd once instead of at each
    // wait.  keep() returns its id, or no_kept_watch when the reactor keeps
    // none (each wait is then a watch() of its own).  arm() waits for
    // readability once: ready() runs once, from the loop, as for watch();
    // one wait at a time.  disarm() ends the wait (its function never runs).
    // drop() ends the watch and any wait of it; the caller drops it before
    // it closes fd, and never makes a kept and a plain watch of one fd at
    // the same time.
    static constexpr int no_kept_watch = -1;
    virtual int keep(int fd) {
        (void)fd;
        return no_kept_watch;
    }
    virtual void arm(int kept, std::function<void()> ready) {
        (void)kept;
        (void)ready;
    }
    virtual void disarm(int kept) { (void)kept; }
    virtual void drop(int kept) { (void)kept; }

    // fire() runs once, from the loop, after at least ms milliseconds.
    virtual int timer(unsigned ms, std::function<void()> fire) = 0;
    // After this the timer's function never runs.
    virtual void cancel_timer(int id) = 0;

    // Monotonic milliseconds since an arbitrary start: the clock the
    // timers run on.
    virtual long long now_ms() = 0;
    // The same clock in microseconds, for timing round trips; a reactor
    // without a finer clock gives its milliseconds.
    virtual long long now_us() { return now_ms() * 1000; }
};
