// What one feature module keeps for the exchange of a client connection (its
// multipart stream, its store job, its backend link, ...).  The exchange
// record owns at most one such context; destroying it is the module's close
// step, so no module keeps a list of connections of its own.
#pragma once

#include <memory>

struct exchange_context {
    exchange_context() = default;
    exchange_context(const exchange_context&) = delete;
    exchange_context& operator=(const exchange_context&) = delete;
    virtual ~exchange_context() = default;
};

// The exchange's one context slot.
using context_slot = std::unique_ptr<exchange_context>;

// The context in slot when it is a T, else null: a module looks only at its
// own kind of context.
template <class T>
T* context_as(const context_slot& slot) {
    return dynamic_cast<T*>(slot.get());
}
