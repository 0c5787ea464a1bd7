/*
 * Checks how the request guard decides whether a desktop should answer a locator query, using
 * made-up times in milliseconds instead of a real clock. The tests feed it numbered queries from
 * numbered hosts and compare the returned code, then the counts of remembered queries and sources.
 * Each test gets a fresh guard from the fixture, so the order of calls matters only within a test,
 * where every admission depends on the records left by earlier ones.
 */
#include "companion/locator/locator_request_guard.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Locator_error_code;

QString const own_installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
// Two queries per source in a window of 10 s, four tracked sources, sixteen remembered queries and
// a replay window of 30 s.
Locator_responder_limits const limits{2, 4, 16, 10000, 30000};

// Pads n to twelve decimal digits, so nonce(1) ends in 000000000001 and keeps the lower-case
// identity form the guard accepts.
QString nonce(int n)
{
    return u"7c9e6679-7425-40de-944b-%1"_s.arg(n, 12, 10, QLatin1Char('0'));
}

Locator_query query(int n)
{
    return {own_installation, nonce(n)};
}

QHostAddress host(int n)
{
    return QHostAddress(u"192.168.1.%1"_s.arg(n));
}

class Guard : public testing::Test {
protected:
    Code admit(int query_number, QHostAddress const& source, std::int64_t now)
    {
        return guard.admit(query(query_number), source, own_installation, now);
    }

    Locator_request_guard guard{limits};
};

TEST_F(Guard, answers_each_query_once_within_the_replay_window)
{
    EXPECT_EQ(admit(1, host(10), 0), Code::none);
    EXPECT_EQ(admit(1, host(10), 100), Code::duplicate_query);
    EXPECT_EQ(admit(1, host(11), 100), Code::none); // another source may use the same nonce
    EXPECT_EQ(guard.tracked_query_count(), 2);
    EXPECT_EQ(guard.tracked_source_count(), 2);
    // A refused duplicate does not use up the source's window.
    EXPECT_EQ(admit(2, host(10), 200), Code::none);
    // Once the nonce is forgotten, it counts as new again.
    EXPECT_EQ(admit(1, host(10), 30000), Code::none);
}

TEST_F(Guard, limits_each_source_per_window)
{
    EXPECT_EQ(admit(1, host(10), 0), Code::none);
    EXPECT_EQ(admit(2, host(10), 1000), Code::none);
    EXPECT_EQ(admit(3, host(10), 2000), Code::source_rate_limited);
    EXPECT_EQ(admit(4, host(10), 9999), Code::source_rate_limited);
    EXPECT_EQ(admit(5, host(20), 9999), Code::none); // other sources are not affected
    // Ten seconds after the last refusal the source is forgotten and starts afresh.
    EXPECT_EQ(admit(6, host(10), 19999), Code::none);
    // Queries 6 and 7 fill the window that began at 19999. If windows began at multiples of 10 s,
    // query 7 would open a new one at 20000 and query 8 would pass.
    EXPECT_EQ(admit(7, host(10), 20000), Code::none);
    EXPECT_EQ(admit(8, host(10), 20001), Code::source_rate_limited);
}

TEST_F(Guard, a_busy_source_gets_a_new_window_after_its_length)
{
    // A source that keeps sending stays tracked, and its window restarts after 10 s.
    EXPECT_EQ(admit(1, host(10), 0), Code::none);
    EXPECT_EQ(admit(2, host(10), 5000), Code::none);
    EXPECT_EQ(admit(3, host(10), 9000), Code::source_rate_limited);
    // The last query came only 1000 ms earlier, so the source is still tracked; it is the window
    // opened at 0 that has run its 10000 ms.
    EXPECT_EQ(admit(4, host(10), 10000), Code::none);
    EXPECT_EQ(guard.tracked_source_count(), 1);
}

TEST_F(Guard, tracked_sources_and_queries_are_bounded)
{
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(admit(i, host(i), i), Code::none);
    EXPECT_EQ(admit(5, host(5), 5), Code::responder_capacity_exhausted);
    EXPECT_EQ(guard.tracked_source_count(), 4);

    // Sixteen remembered queries fill the replay list; the sources' counts stay unraised.
    Locator_request_guard roomy({100, 100, 16, 10000, 30000});
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(roomy.admit(query(i), host(i), own_installation, 10), Code::none);
    // The new source is recorded before the full replay list refuses its query, which is why the
    // counts below are 16 and 17.
    EXPECT_EQ(roomy.admit(query(17), host(17), own_installation, 10),
              Code::responder_capacity_exhausted);
    EXPECT_EQ(roomy.tracked_query_count(), 16);
    EXPECT_EQ(roomy.tracked_source_count(), 17); // the new source was kept
    // After the replay window the list empties again.
    EXPECT_EQ(roomy.admit(query(17), host(17), own_installation, 30010), Code::none);
    EXPECT_EQ(roomy.tracked_query_count(), 1);
}

// The step back to 4000 drops both nonces and the source's count. Otherwise nonce 1 would be a
// duplicate, and the source, with two queries used, would be at its limit.
TEST_F(Guard, records_from_the_future_are_forgotten)
{
    EXPECT_EQ(admit(1, host(10), 5000), Code::none);
    EXPECT_EQ(admit(2, host(10), 5001), Code::none);
    // The clock went back: nothing recorded later than now is kept.
    EXPECT_EQ(admit(1, host(10), 4000), Code::none);
    EXPECT_EQ(guard.tracked_query_count(), 1);
    EXPECT_EQ(guard.tracked_source_count(), 1);
}

TEST_F(Guard, sources_differ_by_scope)
{
    Locator_request_guard guard_v6({1, 4, 16, 10000, 30000});
    // The %1 and %2 here are literal scope ids, not places for arg(): one link-local address seen
    // on two interfaces.
    QHostAddress const a(u"fe80::2%1"_s);
    QHostAddress const b(u"fe80::2%2"_s);
    EXPECT_EQ(guard_v6.admit(query(1), a, own_installation, 0), Code::none);
    EXPECT_EQ(guard_v6.admit(query(1), b, own_installation, 0), Code::none);
    EXPECT_EQ(guard_v6.admit(query(2), a, own_installation, 0), Code::source_rate_limited);
}

TEST_F(Guard, refuses_other_installations_and_invalid_inputs)
{
    EXPECT_EQ(guard.admit({u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"_s, nonce(1)}, host(10),
                          own_installation, 0),
              Code::installation_mismatch);
    EXPECT_EQ(admit(1, host(10), -1), Code::invalid_settings);
    EXPECT_EQ(admit(1, QHostAddress(), 0), Code::invalid_settings);
    EXPECT_EQ(guard.admit({own_installation, nonce(1).toUpper()}, host(10), own_installation, 0),
              Code::invalid_settings);
    // This is the desktop's own identity in upper case. The form is judged before the comparison,
    // so the code is not installation_mismatch.
    EXPECT_EQ(guard.admit({own_installation.toUpper(), nonce(1)}, host(10), own_installation, 0),
              Code::invalid_settings);
    EXPECT_EQ(guard.admit(query(1), host(10), u"desktop"_s, 0), Code::invalid_settings);
    // None of the refusals above left a record behind.
    EXPECT_EQ(guard.tracked_source_count(), 0);
    EXPECT_EQ(guard.tracked_query_count(), 0);

    // The unary plus turns each lambda into a plain function pointer, which gives the list one
    // element type that auto can deduce.
    for (auto change : {+[](Locator_responder_limits& l) { l.max_queries_per_source_window = 0; },
                        +[](Locator_responder_limits& l) { l.max_tracked_sources = 0; },
                        +[](Locator_responder_limits& l) { l.max_tracked_queries = 0; },
                        +[](Locator_responder_limits& l) { l.source_window_ms = 0; },
                        +[](Locator_responder_limits& l) { l.query_replay_window_ms = -1; }}) {
        Locator_responder_limits invalid = limits;
        change(invalid);
        Locator_request_guard refusing(invalid);
        EXPECT_FALSE(refusing.is_valid());
        EXPECT_EQ(refusing.admit(query(1), host(10), own_installation, 0), Code::invalid_settings);
    }
    EXPECT_TRUE(guard.is_valid());
}

} // namespace
} // namespace corvantic::companion
