/*
 * Checks one locator round from its first query to the selection of a candidate, with the time
 * passed in by each call. A round hands out query datagrams on a schedule, turns matching replies
 * into candidates, and then takes one outcome for each candidate until one is selected. The plain
 * tests build their own rounds to probe the schedule, the limits and the settings. The
 * Started_round tests begin after the first query and look at replies and outcomes. Most refusals
 * are compared as whole errors, so the wording and the named field are part of what is checked.
 */
#include "companion/locator/locator_datagrams.h"
#include "companion/locator/locator_round.h"
#include "companion/protocol/protocol_basics.h"

#include <gtest/gtest.h>
#include <limits>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

QString const installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const other_installation = u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"_s;
QString const initial_nonce = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;
// Three queries, eight candidates, a first retry gap of 250 ms that may grow to 1000 ms, and a
// length of 5000 ms. Started at 1000, the round covers 1000 to 5999, and its queries fall due at
// 1000, 1250 and 1750.
Locator_round_limits const transport_limits{3, 8, 250, 1000, 5000};
std::int64_t const started = 1000;
std::int64_t const largest = std::numeric_limits<std::int64_t>::max();

Locator_interface const home{
    u"wlan0"_s, QHostAddress(u"192.168.1.23"_s), 24, QHostAddress(u"192.168.1.255"_s), true, true};
// On the same subnet as home but with another local address, so one desktop can be reached through
// both.
Locator_interface const second_home{
    u"eth0"_s, QHostAddress(u"192.168.1.24"_s), 24, QHostAddress(u"192.168.1.255"_s), true, true};
QHostAddress const desktop(u"192.168.1.40"_s);

// Encodes a good reply by default; a test passes another nonce, port or id to make a single part
// differ.
QByteArray reply(QString const& nonce, std::uint16_t port = 47001, QString const& id = installation)
{
    return encode_locator_reply({id, nonce, port}, nullptr);
}

// Builds by hand the candidate expected for a reply: the host is the datagram's source, the port
// comes from the reply, and the local address is that of the receiving interface.
Locator_candidate candidate(char const* host, int port, Locator_interface const& interface = home)
{
    QUrl endpoint;
    endpoint.setScheme(u"wss"_s);
    endpoint.setHost(QString::fromLatin1(host));
    endpoint.setPort(port);
    endpoint.setPath(u"/companion"_s);
    return {endpoint, interface.local_address};
}

// A round of the transport's shape that has sent its first query.
class Started_round : public testing::Test {
protected:
    // The replies below quote initial_nonce, which this first query carries. If the assertion
    // fails, the test body is not run.
    void SetUp() override { ASSERT_TRUE(round.query_due(started, nullptr).has_value()); }

    // Expects the reply to be admitted. On a refusal it reports the error text and returns an
    // empty candidate, so the test goes on without reading a missing value.
    Locator_candidate admit(QByteArray const& datagram, QHostAddress const& source = desktop,
                            Locator_interface const& interface = home,
                            std::int64_t now = started + 10)
    {
        auto const result = round.admit_reply(datagram, source, interface, now);
        EXPECT_TRUE(result.ok()) << result.error.message.toStdString();
        return result.value.value_or(Locator_candidate{});
    }

    // Expects a refusal and returns the error, so that the caller can compare all of it or just
    // its code.
    Locator_error refusal(QByteArray const& datagram, QHostAddress const& source = desktop,
                          Locator_interface const& interface = home,
                          std::int64_t now = started + 10)
    {
        auto const result = round.admit_reply(datagram, source, interface, now);
        EXPECT_FALSE(result.value.has_value());
        return result.error;
    }

    Locator_round round{installation, initial_nonce, started, transport_limits};
};

TEST(Locator_round, queries_follow_the_doubling_schedule_until_the_budget_is_spent)
{
    Locator_round round(installation, initial_nonce, started, transport_limits);
    ASSERT_TRUE(round.is_valid());
    EXPECT_EQ(round.next_query_due_ms(), started);

    // Filled with stale values to show that a successful call resets the error.
    Locator_error error{Locator_error_code::unknown_member, u"x"_s, u"x"_s};
    auto const first = round.query_due(1000, &error);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(error, Locator_error{});
    EXPECT_EQ(*first, encode_locator_query({installation, initial_nonce}, nullptr));
    // The first gap is 250 ms, so 1000 + 250 = 1250. The next one doubles to 500 ms and gives
    // 1750.
    EXPECT_EQ(round.next_query_due_ms(), 1250);

    EXPECT_FALSE(round.query_due(1100, &error).has_value());
    EXPECT_EQ(error,
              (Locator_error{Locator_error_code::retry_not_due, u"round"_s,
                             u"locator retry is not due"_s}));
    EXPECT_FALSE(round.query_due(1249, nullptr).has_value());

    auto const second = round.query_due(1250, &error);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(error, Locator_error{});
    auto const second_query = decode_locator_query(*second);
    ASSERT_TRUE(second_query.ok());
    EXPECT_EQ(second_query.value->installation_id, installation);
    // Only the first query uses the nonce given to the constructor; each later one brings a fresh
    // nonce in the canonical form.
    EXPECT_NE(second_query.value->nonce, initial_nonce);
    EXPECT_TRUE(is_canonical_identity(second_query.value->nonce));
    EXPECT_EQ(round.next_query_due_ms(), 1750);

    auto const third = round.query_due(1750, nullptr);
    ASSERT_TRUE(third.has_value());
    auto const third_query = decode_locator_query(*third);
    ASSERT_TRUE(third_query.ok());
    EXPECT_NE(third_query.value->nonce, second_query.value->nonce);
    EXPECT_NE(third_query.value->nonce, initial_nonce);
    // The third query spends the budget of three, so nothing more is due although the round runs
    // on until 6000.
    EXPECT_EQ(round.next_query_due_ms(), std::nullopt);

    // A fourth query would have been due by now, as the next gap is 1000 ms and 1750 + 1000 =
    // 2750. The spent budget is therefore the reason, not the time.
    EXPECT_FALSE(round.query_due(2750, &error).has_value());
    EXPECT_EQ(error,
              (Locator_error{Locator_error_code::query_budget_exhausted, u"round"_s,
                             u"locator query budget is exhausted"_s}));
    // At 6000 the round is over and its budget is spent as well; expiry is the one reported.
    EXPECT_FALSE(round.query_due(6000, &error).has_value());
    EXPECT_EQ(error,
              (Locator_error{Locator_error_code::round_expired, u"round"_s,
                             u"locator round has expired"_s}));
}

TEST(Locator_round, expiry_bounds_the_round_on_both_sides)
{
    struct Case {
        std::int64_t now;
        bool due;
    };
    // The start belongs to the round and the end does not: 1000 and 5999 pass, 999 and 6000 fail.
    // The two extreme times would expose an overflow, since the smallest value minus 1000 does not
    // fit in 64 bits.
    for (Case const c :
         {Case{999, false}, Case{1000, true}, Case{5999, true}, Case{6000, false},
          Case{largest, false}, Case{std::numeric_limits<std::int64_t>::min(), false}}) {
        // A new round for each case, so that a query sent in one cannot delay the next.
        Locator_round round(installation, initial_nonce, started, transport_limits);
        Locator_error error;
        EXPECT_EQ(round.query_due(c.now, &error).has_value(), c.due) << c.now;
        if (!c.due) {
            EXPECT_EQ(error.code, Locator_error_code::round_expired) << c.now;
        }
    }
}

TEST(Locator_round, retry_interval_doubles_up_to_its_cap_and_saturates)
{
    // The gap starts at 3 and doubles to 6; the next doubling would give 12 but is cut to the cap
    // of 10. The calls fall at 0, 3, 9 and 19, which uses four of the five queries.
    Locator_round round(installation, initial_nonce, 0, {5, 1, 3, 10, 1000});
    std::int64_t now = 0;
    for (std::int64_t const expected_gap : {3, 6, 10, 10}) {
        ASSERT_TRUE(round.query_due(now, nullptr).has_value()) << now;
        ASSERT_TRUE(round.next_query_due_ms().has_value());
        EXPECT_EQ(*round.next_query_due_ms() - now, expected_gap);
        now = *round.next_query_due_ms();
    }

    // A due time past the largest value stays at the largest value.
    Locator_round slow(installation, initial_nonce, 100, {2, 1, largest, largest, 1000});
    ASSERT_TRUE(slow.is_valid());
    ASSERT_TRUE(slow.query_due(500, nullptr).has_value());
    // 500 plus the largest value would overflow, so the sum is held at the largest value.
    EXPECT_EQ(slow.next_query_due_ms(), largest);
    Locator_error error;
    // 1099 is the last millisecond of a round that starts at 100 and lasts 1000, so the refusal is
    // about the retry and not about expiry.
    EXPECT_FALSE(slow.query_due(1099, &error).has_value());
    EXPECT_EQ(error.code, Locator_error_code::retry_not_due);
}

TEST(Locator_round, invalid_rounds_refuse_every_operation)
{
    // Copies the valid limits and applies one change, so each case below differs from a working
    // round in one respect.
    auto limits = [](auto change) {
        Locator_round_limits l = transport_limits;
        change(l);
        return l;
    };
    struct Case {
        char const* label;
        QString installation_id;
        QString nonce;
        std::int64_t started_ms;
        Locator_round_limits limits;
    };
    // The round's end must fit too: a start of largest - 10 with a length of 11 ends one past the
    // largest time.
    Case const cases[] = {
        {"no queries", installation, initial_nonce, started,
         limits([](auto& l) { l.max_queries = 0; })},
        {"65 queries", installation, initial_nonce, started,
         limits([](auto& l) { l.max_queries = 65; })},
        {"no candidates", installation, initial_nonce, started,
         limits([](auto& l) { l.max_candidates = 0; })},
        {"65 candidates", installation, initial_nonce, started,
         limits([](auto& l) { l.max_candidates = 65; })},
        {"no initial retry", installation, initial_nonce, started,
         limits([](auto& l) { l.initial_retry_ms = 0; })},
        {"cap below the initial retry", installation, initial_nonce, started,
         limits([](auto& l) { l.max_retry_ms = 249; })},
        {"no duration", installation, initial_nonce, started,
         limits([](auto& l) { l.round_duration_ms = 0; })},
        {"end past the largest time", installation, initial_nonce, largest - 10,
         limits([](auto& l) { l.round_duration_ms = 11; })},
        {"upper-case installation", installation.toUpper(), initial_nonce, started,
         transport_limits},
        {"empty nonce", installation, QString(), started, transport_limits},
    };
    Locator_error const invalid{Locator_error_code::invalid_settings, u"round"_s,
                                u"locator round settings are invalid"_s};
    for (Case const& c : cases) {
        Locator_round round(c.installation_id, c.nonce, c.started_ms, c.limits);
        EXPECT_FALSE(round.is_valid()) << c.label;
        Locator_error error;
        // Asked at the start time, when a valid round would hand out its first query, so only the
        // settings can be the cause.
        EXPECT_FALSE(round.query_due(c.started_ms, &error).has_value()) << c.label;
        EXPECT_EQ(error, invalid) << c.label;
        auto const admitted = round.admit_reply(reply(c.nonce), desktop, home, c.started_ms);
        EXPECT_EQ(admitted.error, invalid) << c.label;
        // This candidate was not admitted, yet the calls below return invalid_settings and not
        // candidate_unknown: the settings are checked first.
        Locator_candidate const some = candidate("192.168.1.40", 47001);
        EXPECT_EQ(round.record_authentication(some, true, installation, c.started_ms),
                  Locator_error_code::invalid_settings)
            << c.label;
        EXPECT_EQ(round.record_candidate_failure(some, c.started_ms),
                  Locator_error_code::invalid_settings)
            << c.label;
        EXPECT_EQ(round.next_query_due_ms(), std::nullopt) << c.label;
    }
    // The round's end may be the largest time itself.
    EXPECT_TRUE(Locator_round(installation, initial_nonce, largest - 10,
                              limits([](auto& l) { l.round_duration_ms = 10; }))
                    .is_valid());
    // A negative start is allowed, and -5 + largest still fits. A check written as largest -
    // started_ms would overflow here.
    EXPECT_TRUE(Locator_round(installation, initial_nonce, -5,
                              limits([](auto& l) { l.round_duration_ms = largest; }))
                    .is_valid());
}

TEST_F(Started_round, replies_become_candidates_with_a_wss_endpoint)
{
    Locator_candidate const first = admit(reply(initial_nonce));
    // The address is taken from the datagram's source and the port from the reply.
    EXPECT_EQ(first.endpoint.toString(), u"wss://192.168.1.40:47001/companion");
    EXPECT_EQ(first.local_address, home.local_address);

    // A reply to a later query of the same round counts as well.
    ASSERT_TRUE(round.query_due(started + 250, nullptr).has_value());
    auto const later = round.query_due(started + 750, nullptr);
    ASSERT_TRUE(later.has_value());
    // Later nonces are generated inside the round, so the test reads this one back from the query
    // it was sent in.
    QString const third_nonce = decode_locator_query(*later).value->nonce;
    // The helper's default time is started + 10, earlier than the third query at started + 750.
    // The reply is still admitted, so its time is checked against the round and not against the
    // query it answers.
    Locator_candidate const other =
        admit(reply(third_nonce, 47002), QHostAddress(u"192.168.1.41"_s));
    EXPECT_EQ(other, candidate("192.168.1.41", 47002));
}

TEST_F(Started_round, refused_replies_say_why)
{
    // A well-formed nonce that no query of this round carried.
    EXPECT_EQ(refusal(reply(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"_s)),
              (Locator_error{Locator_error_code::nonce_mismatch, u"nonce"_s,
                             u"locator reply belongs to another round"_s}));
    EXPECT_EQ(refusal(reply(initial_nonce, 47001, other_installation)),
              (Locator_error{Locator_error_code::installation_mismatch, u"installation_id"_s,
                             u"locator reply names another installation"_s}));
    EXPECT_EQ(refusal(reply(initial_nonce), QHostAddress(u"10.0.0.9"_s)),
              (Locator_error{Locator_error_code::source_outside_private_lan, u"source"_s,
                             u"locator reply source is outside Private LAN scope"_s}));
    EXPECT_EQ(refusal(reply(initial_nonce), QHostAddress()).code,
              Locator_error_code::source_outside_private_lan);
    // The source still matches the subnet; that the interface is down is enough to refuse the
    // reply.
    Locator_interface down = home;
    down.is_up = false;
    EXPECT_EQ(refusal(reply(initial_nonce), desktop, down).code,
              Locator_error_code::source_outside_private_lan);
    // Decoding failures pass through unchanged.
    EXPECT_EQ(
        refusal(encode_locator_query({installation, initial_nonce}, nullptr)),
        decode_locator_reply(encode_locator_query({installation, initial_nonce}, nullptr)).error);
    // A run of spaces is no reply either, but the size is what gets reported.
    EXPECT_EQ(refusal(QByteArray(513, ' ')).code, Locator_error_code::datagram_too_large);

    Locator_error const outside{Locator_error_code::round_expired, u"round"_s,
                                u"locator reply arrived outside the round"_s};
    // The reply is good apart from its time, so these two lines pin the ends: one millisecond
    // before the start, and the first millisecond after the last valid one.
    EXPECT_EQ(refusal(reply(initial_nonce), desktop, home, started - 1), outside);
    EXPECT_EQ(refusal(reply(initial_nonce), desktop, home, started + 5000), outside);
    // Nothing was admitted by the refusals.
    admit(reply(initial_nonce), desktop, home, started + 4999);
}

TEST_F(Started_round, the_same_endpoint_counts_once_per_local_address)
{
    Locator_candidate const first = admit(reply(initial_nonce));
    EXPECT_EQ(refusal(reply(initial_nonce)),
              (Locator_error{Locator_error_code::candidate_already_admitted, u"candidate"_s,
                             u"locator candidate was already admitted"_s}));
    Locator_candidate const through_second = admit(reply(initial_nonce), desktop, second_home);
    EXPECT_NE(first, through_second);
    EXPECT_EQ(through_second.local_address, second_home.local_address);
    // Another port is another endpoint.
    admit(reply(initial_nonce, 47002));
}

// Hosts 100 to 107 take the eight places in transport_limits, so a ninth is refused. The repeat of
// host 100 gets its own code because known candidates are looked up before the budget is checked.
TEST_F(Started_round, candidates_are_bounded)
{
    for (int i = 0; i < 8; ++i)
        admit(reply(initial_nonce), QHostAddress(u"192.168.1.%1"_s.arg(100 + i)));
    EXPECT_EQ(refusal(reply(initial_nonce), QHostAddress(u"192.168.1.200"_s)),
              (Locator_error{Locator_error_code::candidate_budget_exhausted, u"round"_s,
                             u"locator candidate budget is exhausted"_s}));
    // A repeat is still named as such.
    EXPECT_EQ(refusal(reply(initial_nonce), QHostAddress(u"192.168.1.100"_s)).code,
              Locator_error_code::candidate_already_admitted);
}

TEST_F(Started_round, outcomes_are_recorded_once_per_admitted_candidate)
{
    Locator_candidate const first = admit(reply(initial_nonce));
    Locator_candidate const second = admit(reply(initial_nonce), QHostAddress(u"192.168.1.41"_s));
    // Has the same form as the admitted candidates, but no reply from this host was taken in.
    Locator_candidate const stranger = candidate("192.168.1.99", 47001);

    EXPECT_EQ(round.record_authentication(stranger, true, installation, started + 20),
              Locator_error_code::candidate_unknown);
    EXPECT_EQ(round.record_candidate_failure(stranger, started + 20),
              Locator_error_code::candidate_unknown);
    // A late outcome is refused without marking the candidate as tried, which is why the same
    // failure can be recorded in the next call.
    EXPECT_EQ(round.record_candidate_failure(first, started + 5000),
              Locator_error_code::round_expired);

    EXPECT_EQ(round.record_candidate_failure(first, started + 20), Locator_error_code::none);
    // Failures and authentications share one outcome per candidate, so neither can follow the
    // failure already recorded.
    EXPECT_EQ(round.record_candidate_failure(first, started + 21),
              Locator_error_code::candidate_already_tried);
    EXPECT_EQ(round.record_authentication(first, true, installation, started + 22),
              Locator_error_code::candidate_already_tried);

    // A rejected or mismatched candidate counts as tried.
    EXPECT_EQ(round.record_authentication(second, false, installation, started + 30),
              Locator_error_code::authentication_rejected);
    // A later success cannot overturn the rejection.
    EXPECT_EQ(round.record_authentication(second, true, installation, started + 31),
              Locator_error_code::candidate_already_tried);
    Locator_candidate const third = admit(reply(initial_nonce), QHostAddress(u"192.168.1.42"_s));
    // The authentication was accepted, but by a desktop that names another installation, so the
    // candidate is not selected.
    EXPECT_EQ(round.record_authentication(third, true, other_installation, started + 40),
              Locator_error_code::installation_mismatch);
    EXPECT_EQ(round.selected_candidate(), std::nullopt);
}

TEST_F(Started_round, selection_ends_admission_and_querying)
{
    Locator_candidate const first = admit(reply(initial_nonce));
    Locator_candidate const second = admit(reply(initial_nonce), QHostAddress(u"192.168.1.41"_s));
    ASSERT_TRUE(round.next_query_due_ms().has_value());

    EXPECT_EQ(round.record_authentication(first, true, installation, started + 20),
              Locator_error_code::none);
    EXPECT_EQ(round.selected_candidate(), first);
    // Two of the three queries are still unspent; it is the selection that clears the due time.
    EXPECT_EQ(round.next_query_due_ms(), std::nullopt);

    Locator_error const already{Locator_error_code::candidate_already_selected, u"round"_s,
                                u"locator round already selected a candidate"_s};
    EXPECT_EQ(refusal(reply(initial_nonce), QHostAddress(u"192.168.1.42"_s)), already);
    // Selection is checked before the round's time.
    EXPECT_EQ(refusal(reply(initial_nonce), desktop, home, started + 9000), already);
    // The second candidate is still untried, but once one is selected no other outcome is taken.
    EXPECT_EQ(round.record_authentication(second, true, installation, started + 21),
              Locator_error_code::candidate_already_selected);
    EXPECT_EQ(round.record_candidate_failure(second, started + 21),
              Locator_error_code::candidate_already_selected);
    // Queries do not look at the selection.
    EXPECT_TRUE(round.query_due(started + 250, nullptr).has_value());
    // The refused outcomes and the extra query left the selection as it was. A caller that wants
    // to stop sending has to go by next_query_due_ms(), because query_due() still hands out a
    // query.
    EXPECT_EQ(round.selected_candidate(), first);
}

} // namespace
} // namespace corvantic::companion
