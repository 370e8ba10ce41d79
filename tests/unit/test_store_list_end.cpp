// Where a list stream ends: only a payload that is no entry, or whose key or
// value is the end marker itself. Keys and values that hold the marker among
// other text are ordinary entries.
#include <gtest/gtest.h>

#include <string>

#include "store/frame.hpp"

namespace {

TEST(StoreListEnd, Payloads) {
    struct row {
        std::string payload;
        bool end;
    } rows[] = {
        // What daemons send to close a stream.
        {"list __end__\n", true},
        {"list __end__", true},
        {"__end__", true},
        {"__end__\n", true},
        {"x __end__ __end__\n", true},
        // The marker as the whole key or the whole value.
        {"list __end__ 5\n", true},
        {"list __end__ \n", true},
        {"list k __end__\n", true},
        {"list k __end__", true},
        // No entry shape: no key, or no space after it, or an empty key.
        {"list x__end__y\n", true},
        {"list  x__end__\n", true},
        {"garbage__end__", true},
        // Entries holding the marker among other text.
        {"list b x__end__\n", false},
        {"list key x__end__y\n", false},
        {"list k__end__ v\n", false},
        {"list __end__x 1\n", false},
        {"list k __end__ and more\n", false},
        {"list k __end__\n\n", false},
        {"list k  __end__\n", false},
        {"list __end__x \n", false},
        {"__end__ k v\n", false},
        // No marker at all.
        {"list a 1\n", false},
        {"list __en d__\n", false},
        {"", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(store_is_end(r.payload.c_str()), r.end) << r.payload;
        EXPECT_EQ(store_is_end(r.payload.data(), static_cast<int>(r.payload.size())), r.end) << r.payload;
    }
}

TEST(StoreListEnd, EndsThatAreEntriesOfTheData) {
    // The daemon's own end frame is no entry; a key or value that is the
    // marker is one, and the daemon's stream goes on after it.
    struct row {
        std::string payload;
        bool entry;
    } rows[] = {
        {"list __end__\n", false},
        {"__end__", false},
        {"list x__end__y\n", false},
        {"list  x__end__\n", false},
        {"list __end__ 5\n", true},
        {"list __end__ \n", true},
        {"list k __end__\n", true},
        {"list k __end__", true},
        {"x __end__ __end__\n", true},
        {"list b x__end__\n", false},
        {"list a 1\n", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(store_end_is_entry(r.payload.c_str()), r.entry) << r.payload;
        EXPECT_EQ(store_end_is_entry(r.payload.data(), static_cast<int>(r.payload.size())), r.entry) << r.payload;
    }
}

TEST(StoreListEnd, LengthCoversBytesAfterANul) {
    const std::string after_nul("list\0__end__", 12);
    EXPECT_FALSE(store_is_end(after_nul.c_str()));   // as a terminated string: "list"
    EXPECT_TRUE(store_is_end(after_nul.data(), static_cast<int>(after_nul.size())));
    const std::string entry("list k v\0__end__", 16);
    EXPECT_FALSE(store_is_end(entry.data(), static_cast<int>(entry.size())));
}

}  // namespace
