#include "webkvd/net/clock.hpp"

#include <optional>

namespace net {
namespace {
// The one piece of mutable state the clock needs: set only by unit tests.
std::optional<time_point> frozen;
}  // namespace

time_point now() { return frozen ? *frozen : mono_clock::now(); }

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

void freeze_clock() { frozen = mono_clock::now(); }
void freeze_clock(time_point t) { frozen = t; }
void advance_clock(duration d) {
    if (!frozen) frozen = mono_clock::now();
    *frozen += d;
}
void release_clock() { frozen.reset(); }

}  // namespace net
