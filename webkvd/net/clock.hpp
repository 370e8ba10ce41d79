// The loop's one clock.  Every deadline of the server (time-outs, the pool,
// pending calls, the access-check cache, store budgets, CGI limits) reads it,
// so that unit tests can set and advance time instead of sleeping.
#pragma once

#include <chrono>

namespace net {

using mono_clock = std::chrono::steady_clock;
using time_point = mono_clock::time_point;
using duration = mono_clock::duration;

// Monotonic time: the system's, or the test's while one is frozen.
time_point now();

// Milliseconds of now() since an arbitrary start; for code that keeps plain
// integers (store budgets).
long long now_ms();

// Unit tests only: freeze the clock at the current time (or at t), move it on,
// and go back to the system's clock.  Timers of the loop keep real time.
void freeze_clock();
void freeze_clock(time_point t);
void advance_clock(duration d);
void release_clock();

}  // namespace net
