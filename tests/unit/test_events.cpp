// The change feed's logic without a store: the diff of listings and writes,
// the change log's budget and resume rule, the per-key merge of a slow
// reader's backlog, the request's prefix list and event id, and a stream's
// heartbeat on the injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_connection.hpp"
#include "support/fake_exchange.hpp"
#include "webkvd/events/backlog.hpp"
#include "webkvd/events/change_log.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/events/feed_state.hpp"
#include "webkvd/events/wire.hpp"
#include "webkvd/net/clock.hpp"

namespace {

// Exercises the change feed's parts directly. feed_state turns listings and writes into numbered
// logged_change records, change_log keeps those records under a byte budget for resumes, and
// stream_backlog merges a slow reader's pending event text per key. The wire functions parse the
// request's prefix list and event ids and format event text. Listing tests call listing_started
// before listing_done, so a write made between the two can be told apart from the listing's older
// view. The stream test configures the feed and freezes the clock, so heartbeats come only from
// advance_clock and events_tick.
constexpr std::uint64_t first_id = 1000;
// 1 MiB, a budget that none of these tests reaches, for the budgets a test does not examine.
constexpr std::size_t roomy = 1 << 20;

// A change as the tables write it: "key=value", or "-key" for a removal.
std::vector<std::string> shown(const std::vector<logged_change>& changes) {
    std::vector<std::string> out;
    for (const logged_change& c : changes) {
        std::string text;
        if (c.removed) text.append("-");
        text.append(c.key);
        if (!c.removed) text.append("=").append(c.value);
        out.push_back(std::move(text));
    }
    return out;
}

// One step of a feed's life: a listing of a prefix (complete or cut), or a
// write; and the changes it must yield.
struct step {
    // list and cut_list differ only in the completeness flag passed to listing_done.
    enum kind { list, cut_list, write, write_while_listing } what;
    std::string prefix_or_key;
    // The listing; for a write, the key and value first, and for a write
    // during a listing what that listing read after it.
    std::vector<listed_entry> entries;
    std::vector<std::string> expected;
};

struct diff_case {
    const char* name;
    std::vector<step> steps;
};

TEST(EventsFeedState, ListingsAndWritesYieldTheChanges) {
    // The first listing of a prefix yields nothing. Later listings yield new, changed and missing
    // keys, but a cut listing cannot prove a key gone, so it removes nothing. A write with an
    // empty value is a removal: it yields nothing for a key not held, and a key under no tracked
    // prefix is ignored.
    const std::vector<diff_case> cases = {
        {"the first listing only brings keys into view",
         {{step::list, "a.", {{"a.1", "x"}, {"a.2", "y"}}, {}}}},
        {"later listings: new, changed and removed keys",
         {{step::list, "a.", {{"a.1", "x"}, {"a.2", "y"}}, {}},
          {step::list, "a.", {{"a.1", "x2"}, {"a.3", "z"}}, {"a.1=x2", "a.3=z", "-a.2"}},
          {step::list, "a.", {{"a.1", "x2"}, {"a.3", "z"}}, {}}}},
        {"a cut listing removes nothing",
         {{step::list, "a.", {{"a.1", "x"}, {"a.2", "y"}}, {}},
          {step::cut_list, "a.", {{"a.1", "x9"}}, {"a.1=x9"}}}},
        {"writes under a tracked prefix, and only new values",
         {{step::list, "a.", {{"a.1", "x"}}, {}},
          {step::write, "", {{"a.1", "x"}}, {}},
          {step::write, "", {{"a.1", "y"}}, {"a.1=y"}},
          {step::write, "", {{"a.2", "n"}}, {"a.2=n"}},
          {step::write, "", {{"a.2", ""}}, {"-a.2"}},
          {step::write, "", {{"a.9", ""}}, {}},
          {step::write, "", {{"b.1", "v"}}, {}}}},
        {"a write during a listing wins over what the listing read",
         {{step::list, "a.", {{"a.1", "x"}, {"a.2", "y"}}, {}},
          {step::write_while_listing, "a.", {{"a.1", "new"}, {"a.1", "x"}, {"a.2", "y"}}, {"a.1=new"}},
          {step::write_while_listing, "a.", {{"a.2", ""}, {"a.1", "new"}, {"a.2", "y"}}, {"-a.2"}}}},
        {"an overlapping prefix's first listing: a key both hold is compared, others come into view",
         {{step::list, "a.", {{"a.b.1", "x"}, {"a.c", "y"}}, {}},
          {step::list, "a.b.", {{"a.b.1", "x2"}, {"a.b.2", "n"}}, {"a.b.1=x2", "a.b.2=n"}}}},
        {"the store's word for every key holds every key",
         {{step::list, "__all__", {{"a", "1"}, {"b", "2"}}, {}},
          {step::write, "", {{"zz", "3"}}, {"zz=3"}},
          {step::list, "__all__", {{"a", "1"}}, {"-b", "-zz"}}}},
    };
    for (const diff_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, with ids starting after first_id and no budget in reach.
        feed_state st(first_id, roomy, roomy);
        for (const step& s : c.steps) {
            std::vector<logged_change> out;
            switch (s.what) {
            case step::list:
            case step::cut_list:
                st.listing_started();
                st.listing_done(s.prefix_or_key, s.entries, s.what == step::list, out);
                break;
            case step::write: st.write(s.entries[0].first, s.entries[0].second, out); break;
            case step::write_while_listing: {
                // The listing read the store before the write; it must not undo it.
                st.listing_started();
                st.write(s.entries[0].first, s.entries[0].second, out);
                std::vector<logged_change> from_listing;
                st.listing_done(s.prefix_or_key, {s.entries.begin() + 1, s.entries.end()}, true, from_listing);
                // The listing's old values would undo the write, so it must yield nothing; only
                // the write's change appears in out.
                EXPECT_TRUE(from_listing.empty()) << shown(from_listing).size();
                break;
            }
            }
            EXPECT_EQ(shown(out), s.expected);
        }
    }
}

TEST(EventsFeedState, IdsCountUpAndUntrackingForgetsOnlyUncoveredKeys) {
    feed_state st(first_id, roomy, roomy);
    std::vector<logged_change> out;
    st.listing_started();
    st.listing_done("a.", {{"a.1", "x"}, {"a.b.1", "y"}}, true, out);
    // tracked_since gives the last id at the time the prefix came into view; nothing had been
    // logged yet, so it is first_id.
    EXPECT_EQ(st.tracked_since("a."), first_id);
    st.listing_started();
    st.listing_done("a.b.", {{"a.b.1", "y"}}, true, out);
    st.write("a.1", "x2", out);
    st.write("a.b.1", "y2", out);
    ASSERT_EQ(out.size(), 2u);
    // Ids count up from one past first_id, one for each logged change.
    EXPECT_EQ(out[0].id, first_id + 1);
    EXPECT_EQ(out[1].id, first_id + 2);
    EXPECT_EQ(st.log().last_id(), first_id + 2);
    st.untrack("a.");
    EXPECT_EQ(st.keys(), 1u);  // a.b.1 is still followed through "a.b."
    st.untrack("a.b.");
    EXPECT_EQ(st.keys(), 0u);
    // With the last prefix untracked, no held bytes remain.
    EXPECT_EQ(st.bytes(), 0u);
}

TEST(EventsFeedState, HeldKeysStayWithinTheBudget) {
    const std::size_t budget = 10;
    feed_state st(first_id, roomy, budget);
    std::vector<logged_change> out;
    st.listing_started();
    // "k1"+"aaa" = 5 bytes, "k2"+"bbb" = 5, "k3"+"ccc" would pass the budget.
    st.listing_done("k", {{"k1", "aaa"}, {"k2", "bbb"}, {"k3", "ccc"}}, true, out);
    EXPECT_EQ(st.bytes(), budget);
    EXPECT_EQ(st.keys(), 2u);
    st.write("k1", "aaaa", out);  // would grow past the budget: not taken
    EXPECT_TRUE(out.empty());
    // k1 plus a is 3 bytes, bringing the total to 8, so the write is taken.
    st.write("k1", "a", out);
    EXPECT_EQ(shown(out), std::vector<std::string>{"k1=a"});
}

TEST(EventsChangeLog, HoldsTheChangesSinceAnIdWhileTheyFitItsBudget) {
    const logged_change sample{0, "k", "v", false};
    // The cost of one small change, so each budget below is written as a whole number of changes.
    const std::size_t one = change_log::cost(sample);
    struct row {
        const char* name;
        std::size_t budget;
        int appends;
        std::uint64_t after;
        bool holds;
    };
    // after is the last id a reader saw. With two changes' room and three appends, first_id+1 is
    // dropped, so a reader at first_id cannot resume, while one at first_id+1 needs only +2 and
    // +3. An id above the last given, one below first_id, or a log too small for one change also
    // fails.
    const row rows[] = {
        {"nothing missed", 3 * one, 2, first_id + 2, true},
        {"every change held", 3 * one, 2, first_id, true},
        {"the oldest dropped", 2 * one, 3, first_id, false},
        {"the rest still held", 2 * one, 3, first_id + 1, true},
        {"an id not given out", 3 * one, 2, first_id + 3, false},
        {"an id of an earlier run", 3 * one, 2, first_id - 1, false},
        {"a change over the budget alone", one - 1, 1, first_id, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        change_log log(first_id, r.budget);
        for (int i = 0; i < r.appends; ++i) log.append("k", "v", false);
        EXPECT_EQ(log.holds_since(r.after), r.holds);
        // Whatever was appended, the log's bytes stay within its budget.
        EXPECT_LE(log.bytes(), r.budget);
    }
    change_log log(first_id, roomy);
    for (const char* k : {"a", "b", "c"}) log.append(k, "v", false);
    std::string since;
    // Only ids after the given one are visited: a got first_id+1, so b and c follow it.
    log.for_each_since(first_id + 1, [&](const logged_change& c) { since += c.key; });
    EXPECT_EQ(since, "bc");
}

TEST(EventsBacklog, MergesPerKeyAndKeepsIdOrder) {
    struct put {
        const char* key;
        std::uint64_t id;
        const char* text;
    };
    struct row {
        const char* name;
        std::vector<put> puts;
        std::string taken;
    };
    const std::vector<row> rows = {
        {"distinct keys in order", {{"a", 1, "A1"}, {"b", 2, "B2"}}, "A1B2"},
        {"the latest of a key wins", {{"a", 1, "A1"}, {"a", 2, "A2"}}, "A2"},
        // A reader that stops after A3 resumes from id 3: B2 must come before.
        {"a newer event moves behind the others", {{"a", 1, "A1"}, {"b", 2, "B2"}, {"a", 3, "A3"}}, "B2A3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stream_backlog b;
        for (const put& p : r.puts) b.put(p.key, p.id, p.text);
        // bytes counts the event text held; a newer text for a key replaces the old one, so A2
        // alone holds two bytes.
        EXPECT_EQ(b.bytes(), r.taken.size());
        EXPECT_EQ(b.take_all(), r.taken);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.bytes(), 0u);
    }
}

TEST(EventsWire, PrefixListsAsTheDataApiReadsThem) {
    std::string many;
    // One more distinct prefix than max_stream_prefixes, enough to reach too_many.
    for (std::size_t i = 0; i <= max_stream_prefixes; ++i) many.append("p").append(std::to_string(i)).append(",");
    struct row {
        std::string text;
        prefix_list_error error;
        std::vector<std::string> prefixes;
    };
    // Empty items and repeats are dropped and the first-seen order kept. An empty text is an
    // error, while one of only commas is not. 4090 bytes is accepted and 4091 rejected.
    const std::vector<row> rows = {
        {"a,b", prefix_list_error::none, {"a", "b"}},
        {",a,,b,a,", prefix_list_error::none, {"a", "b"}},
        {",,,", prefix_list_error::none, {}},
        {"", prefix_list_error::empty_or_too_long, {}},
        {std::string(4090, 'k'), prefix_list_error::none, {std::string(4090, 'k')}},
        {std::string(4091, 'k'), prefix_list_error::empty_or_too_long, {}},
        {many, prefix_list_error::too_many, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 20));
        std::vector<std::string> got;
        EXPECT_EQ(parse_prefix_list(r.text, got), r.error);
        if (r.error == prefix_list_error::none) {
            EXPECT_EQ(got, r.prefixes);
        }
    }
}

TEST(EventsWire, EventIdsAndEventTexts) {
    EXPECT_EQ(parse_event_id("0"), 0u);
    // The full unsigned 64-bit range parses, while one past it, a sign, a trailing space, hex and
    // an exponent do not.
    EXPECT_EQ(parse_event_id("18446744073709551615"), 18446744073709551615u);
    for (const char* bad : {"", "18446744073709551616", "-1", "1 ", "0x10", "1e3"})
        EXPECT_FALSE(parse_event_id(bad).has_value()) << bad;

    EXPECT_EQ(change_event({7, "k\"1", "v\n", false}),
              "event: change\ndata: {\"key\":\"k\\\"1\",\"value\":\"v\\u000a\"}\nid: 7\n\n");
    EXPECT_EQ(change_event({8, "k", "", true}), "event: remove\ndata: {\"key\":\"k\"}\nid: 8\n\n");
    std::string snap;
    begin_snapshot(snap);
    add_snapshot_entry(snap, "a", "1", true);
    add_snapshot_entry(snap, "b", "\x01", false);
    // end_snapshot closes the entries into one JSON object and adds the given id.
    end_snapshot(snap, 9);
    EXPECT_EQ(snap, "event: snapshot\ndata: {\"a\":\"1\",\"b\":\"\\u0001\"}\nid: 9\n\n");
}

TEST(EventsStream, QuietStreamBeatsOnTheClockAndCountsWhileOpen) {
    events_settings s;
    s.first_id = first_id;
    events_configure(s);
    net::freeze_clock();
    fake_exchange c;
    net::http_message m;
    m.method = "GET";
    // No prefix: a stream that needs no store.
    events_request(c.x, c, m, ",,,");
    EXPECT_TRUE(c.held);
    EXPECT_EQ(events_counters_now().streams_open, 1u);
    const std::string after_snapshot = c.out;
    // With no prefixes, the snapshot has no entries and carries first_id as its id.
    EXPECT_NE(after_snapshot.find("event: snapshot\ndata: {}\nid: 1000\n\n"), std::string::npos);
    struct beat {
        int advance_s;
        bool comment;
    };
    // A heartbeat is due only after a full events_heartbeat_s of quiet. One second short writes
    // nothing, the next second writes heartbeat_text, and the count restarts from that beat.
    const beat beats[] = {{events_heartbeat_s - 1, false}, {1, true}, {events_heartbeat_s - 1, false}, {1, true}};
    std::string expected = after_snapshot;
    for (const beat& b : beats) {
        net::advance_clock(std::chrono::seconds(b.advance_s));
        events_tick(c.x);
        if (b.comment) expected += heartbeat_text;
        EXPECT_EQ(c.out, expected);
    }
    c.x.context.reset();  // the connection closes
    EXPECT_EQ(events_counters_now().streams_open, 0u);
    net::release_clock();
}

}  // namespace
