// A map from a 64-bit key (a call id, a pid, a job's number) to a small
// value, in one array: no allocation per entry, so that a call's records
// cost no more than a probe or two.  Open addressing with linear probing,
// grown by doubling before it is half full; a failed growth is reported
// instead of thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// A 64-bit finaliser mix for the tables of calls and jobs: ids chosen by
// browsers, pids and connection addresses all cluster, so spread them over
// the whole table.
inline std::uint64_t spread_key(std::uint64_t x) {
    constexpr unsigned shift = 33;
    constexpr std::uint64_t first_multiplier = 0xff51afd7ed558ccdULL;
    constexpr std::uint64_t second_multiplier = 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> shift;
    x *= first_multiplier;
    x ^= x >> shift;
    x *= second_multiplier;
    x ^= x >> shift;
    return x;
}

template <class V>
class id_map {
public:
    id_map() = default;
    id_map(const id_map&) = delete;
    id_map& operator=(const id_map&) = delete;

    // The value of key, or null.
    V* find(std::uint64_t key) {
        if (count_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = next(i)) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].key == key) return &slots_[i].value;
        }
    }
    const V* find(std::uint64_t key) const { return const_cast<id_map*>(this)->find(key); }

    // Enters or replaces key's value.  False, changing nothing, when the
    // table cannot grow.
    bool put(std::uint64_t key, const V& value) {
        if (V* v = find(key)) {
            *v = value;
            return true;
        }
        if (!room_for_one()) return false;
        put_new(key, value);
        return true;
    }

    // Enters key, which the map does not hold, once room_for_one() has
    // said yes: one probe run, without the look-up that put() makes first.
    void put_new(std::uint64_t key, const V& value) {
        std::size_t i = home(key);
        while (slots_[i].used) i = next(i);
        slots_[i] = slot{key, value, true};
        ++count_;
    }

    // Makes room for one more entry now, so that the next put of a new key
    // cannot fail.  False when the table cannot grow.
    bool room_for_one() { return (count_ + 1) * max_load_divisor <= capacity_ || grow(); }

    void erase(std::uint64_t key) {
        const std::size_t i = locate(key);
        if (i != npos) erase_at(i);
    }

    // Removes key only while its value is value (a later entry may have
    // taken the key over): one probe run for the look and the removal.
    void erase_if_value(std::uint64_t key, const V& value) {
        const std::size_t i = locate(key);
        if (i != npos && slots_[i].value == value) erase_at(i);
    }

    void clear() {
        slots_.reset();
        capacity_ = 0;
        count_ = 0;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // fn(key, value) for every entry; fn must not change the map.
    template <class Fn>
    void each(Fn&& fn) {
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i].used) fn(slots_[i].key, slots_[i].value);
    }

private:
    struct slot {
        std::uint64_t key = 0;
        V value{};
        bool used = false;
    };
    static constexpr std::size_t first_capacity = 64;
    static constexpr std::size_t max_load_divisor = 2;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The slot of key, or npos.
    std::size_t locate(std::uint64_t key) const {
        if (count_ == 0) return npos;
        for (std::size_t i = home(key);; i = next(i)) {
            if (!slots_[i].used) return npos;
            if (slots_[i].key == key) return i;
        }
    }

    void erase_at(std::size_t i) {
        // Backward-shift deletion: later entries of the probe run move into
        // the hole when their home lies at or before it (no tombstones).
        std::size_t hole = i;
        for (std::size_t j = next(hole); slots_[j].used; j = next(j)) {
            const std::size_t dist_j = (j - home(slots_[j].key)) & (capacity_ - 1);
            const std::size_t dist_hole = (j - hole) & (capacity_ - 1);
            if (dist_j >= dist_hole) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = slot{};
        --count_;
    }

    std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>(spread_key(key)) & (capacity_ - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & (capacity_ - 1); }

    bool grow() {
        const std::size_t new_capacity = capacity_ == 0 ? first_capacity : capacity_ * 2;
        std::unique_ptr<slot[]> fresh(new (std::nothrow) slot[new_capacity]);
        if (!fresh) return false;
        std::unique_ptr<slot[]> old = std::move(slots_);
        const std::size_t old_capacity = capacity_;
        slots_ = std::move(fresh);
        capacity_ = new_capacity;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (!old[i].used) continue;
            std::size_t j = home(old[i].key);
            while (slots_[j].used) j = next(j);
            slots_[j] = old[i];
        }
        return true;
    }

    std::unique_ptr<slot[]> slots_;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t count_ = 0;
};
