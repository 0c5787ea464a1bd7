// The mirror's accounts, launchers and fourteen-day usage plot under each measurement.
#include "mobile/src/tests/mirror_fixture.h"

#include <QQmlExpression>

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
namespace samples = mirrored_samples;

// Every window in these tests ends here: fourteen days back inclusive, so 2025-03-01 to
// 2025-03-14. The same day is spelled out as text in instant_activity and in the day() calls, so
// moving this constant alone would leave the activity ending on a different day from the accounts'
// points.
QDate const last_day(2025, 3, 14);
// The largest quint64 value, 2^64 - 1, as decimal text. Two of these can no longer be added in 64
// bits, which is what the saturation test relies on.
QString const largest_count = u"18446744073709551615"_s;

// A ready account whose own points end on `last_day`.
Mirrored_account usage_account(int n)
{
    // The account's own total is 14 times 10 plus 91, the sum of 0 to 13, which gives 231. Tests
    // that expect the mirror to fall back on the accounts' own points look for 231 for one account
    // and 462 for two.
    Mirrored_account account = samples::account(n);
    account.usage.points = samples::usage_points(last_day.addDays(-13), 14, 10);
    account.usage.period_tokens = 14 * 10 + 91;
    return account;
}

// State 2 is the one the mirror words as "ready" (see the usage_state_words case). Tests that care
// about launcher visibility pass their own list instead of the default pair.
Mirrored_accounts_launchers ready(QList<Mirrored_account> const& accounts,
    QList<Mirrored_launcher> const& launchers = { samples::launcher(1), samples::launcher(2) })
{
    Mirrored_accounts_launchers value;
    value.state = 2;
    value.accounts = accounts;
    value.launchers = launchers;
    return value;
}

// Tokens travel as decimal text rather than a number, so a test can hand over counts that do not
// fit in 64 bits.
QVariantMap day(QString const& date, QString const& tokens)
{
    return { { u"date"_s, date }, { u"tokens"_s, tokens } };
}

// A ready activity for `ids` whose instant totals make it usable; account-1 has two days.
QVariantMap instant_activity(QStringList const& ids)
{
    // The totals agree with the two days below, 100 + 200 = 300, with both records available and
    // nothing left unaccounted. The edge cases copy this map and change single totals, because
    // these figures decide whether the activity is usable and whether it is an estimate.
    QVariantMap combined { { u"instant_tokens"_s, u"300"_s }, { u"accounting_tokens"_s, u"0"_s },
        { u"source_calendar_tokens"_s, u"0"_s }, { u"unavailable_tokens"_s, u"0"_s },
        { u"available_records"_s, u"2"_s }, { u"record_count"_s, u"2"_s },
        { u"source_calendars"_s, QVariantMap {} } };
    // Only account-1 has a source, even when `ids` names more accounts, so a second selected
    // account shows what happens to one without any days.
    QVariantMap sources { { u"account-1"_s,
        QVariantMap { { u"days"_s,
            QVariantList { day(u"2025-03-13"_s, u"100"_s), day(u"2025-03-14"_s, u"200"_s) } } } } };
    // The ids are passed on in the caller's order. That order matters, since the mirror compares
    // the list with the sorted ids of the plotted accounts.
    return { { u"status"_s, u"ready"_s }, { u"selected_account_ids"_s, ids },
        { u"projection_end_date"_s, u"2025-03-14"_s },
        { u"display_timezone"_s, u"Europe/Berlin"_s }, { u"estimated"_s, false },
        { u"estimate_reason"_s, QString() }, { u"combined"_s, combined },
        { u"sources"_s, sources } };
}

// Evidence for accounts 1 and 2 ending on `last_day`: 3000 tokens a day combined, and for
// account 1 two points on the last day, the later one 7.
Mirrored_combined_usage accounting_evidence()
{
    // The defaults describe usable evidence for both accounts. Tests change one field at a time,
    // so a new default here can alter what several cases prove.
    Mirrored_combined_usage combined;
    combined.status = u"ready"_s;
    combined.selected_account_ids = { u"account-1"_s, u"account-2"_s };
    combined.projection_end_date = last_day;
    combined.estimated = false;
    combined.date_attribution_explanation = u"Counted on completion."_s;
    // Twenty-one days are supplied, but only the last fourteen lie in the window, so the expected
    // combined total is 14 * 3000 = 42,000 and not 63,000.
    for (int back = 20; back >= 0; --back)
        combined.points.append(Mirrored_usage_point { last_day.addDays(-back), 3000 });
    // The 999 falls on 2025-02-22, before the window, and must not be counted. Of the two points
    // on the last day the later one replaces the earlier, so account 1 comes to 7, not 5, 12 or
    // 1006. Account 2 has no entry on purpose.
    combined.source_points.insert(u"account-1"_s,
        { Mirrored_usage_point { last_day.addDays(-20), 999 }, Mirrored_usage_point { last_day, 5 },
            Mirrored_usage_point { last_day, 7 } });
    return combined;
}

// The helpers are public because the lambdas held in Usage_case are not members of the fixture and
// reach them through a reference.
class Mirror_usage : public Mirror_fixture {
public:
    // Assigns the property from a script expression, the way QML would, and reports a failed
    // assignment as a test failure. The word is pasted into a quoted string, so it must not
    // contain quotes or backslashes. The fatal assertion only leaves this helper; the calling test
    // goes on.
    void measure(QString const& measurement)
    {
        QQmlExpression expression(m_engine.rootContext(), nullptr,
            u"corvantic_mirror.usage_measurement = \"%1\""_s.arg(measurement));
        expression.evaluate();
        ASSERT_FALSE(expression.hasError()) << expression.error().toString().toStdString();
    }
    // Returns the list by value, so a result kept in a variable still shows the plot as it was
    // before a later signal. The cast is unchecked and depends on the mirror handing out this
    // controller type.
    QList<Mirrored_account> plotted()
    {
        return static_cast<Corvantic_mobile_usage_plot_controller*>(m_mirror->usage_plot())
            ->accounts();
    }
    // Gives the live model rather than a copy, so what it reports changes with each signal the
    // source emits. The downcast is unchecked here too.
    Corvantic_mobile_account_model& accounts()
    {
        return *static_cast<Corvantic_mobile_account_model*>(m_mirror->account_model());
    }
};

TEST_F(Mirror_usage, instant_activity_plots_fourteen_days_per_plotted_account)
{
    // The accounts go first and the evidence second, because a new accounts list discards evidence
    // that arrived earlier unless it was an error.
    Q_EMIT source().accounts_launchers_changed(ready({ usage_account(1), usage_account(2) }));
    Q_EMIT source().usage_activity_changed(instant_activity({ u"account-1"_s, u"account-2"_s }));
    // The probe is bound before the measurement changes, so the values read from it below also
    // show that the bindings were notified.
    auto const probe = bind({ u"usage_measurement"_s,
        u"tokens: corvantic_mirror.account_model.combined_usage_tokens_text"_s,
        u"explanation: corvantic_mirror.account_model.combined_usage_date_explanation"_s });
    measure(u"instant"_s);

    EXPECT_EQ(probe->property("usage_measurement").toString(), u"instant"_s);
    QList<Mirrored_account> const accounts = plotted();
    ASSERT_EQ(accounts.size(), 2);
    for (Mirrored_account const& account : accounts) {
        // Fatal, because the loop below and the checks after it index up to 13.
        ASSERT_EQ(account.usage.points.size(), 14) << account.account_id.toStdString();
        EXPECT_EQ(account.usage.state, u"ready"_s);
        // Index 0 is 2025-03-01 and index 13 is 2025-03-14, so days without any activity must
        // still have a point.
        for (int i = 0; i < 14; ++i)
            EXPECT_EQ(account.usage.points[i].date, last_day.addDays(i - 13));
    }
    // Indexes 12 and 13 are the 13th and 14th of March, the two days account-1 has in the
    // activity.
    EXPECT_EQ(accounts[0].usage.points[12].tokens, 100u);
    EXPECT_EQ(accounts[0].usage.points[13].tokens, 200u);
    EXPECT_EQ(accounts[0].usage.period_tokens, 300u);
    // Account-2 was selected but has no source, so it is plotted as a ready account with fourteen
    // zero days instead of being dropped.
    EXPECT_EQ(accounts[1].usage.period_tokens, 0u);
    EXPECT_EQ(probe->property("tokens").toString(), u"300"_s);
    EXPECT_EQ(probe->property("explanation").toString(),
        u"Proved token increments in Europe/Berlin. Accounting history: 0 tokens; dated "
        u"instants: 300; provider dates: 0; without daily evidence: 0."_s);
}

TEST_F(Mirror_usage, counts_beyond_64_bits_saturate_per_account_and_add_up_exactly)
{
    Q_EMIT source().accounts_launchers_changed(ready({ usage_account(1) }));
    // Each day holds the largest quint64, so the account's period total stops at that maximum,
    // while the combined text has to be the exact sum, 36893488147419103230. The activity's own
    // combined total still says 300, so the text must come from adding up the days.
    QVariantMap activity = instant_activity({ u"account-1"_s });
    activity.insert(u"sources"_s,
        QVariantMap { { u"account-1"_s,
            QVariantMap { { u"days"_s,
                QVariantList { day(u"2025-03-13"_s, largest_count),
                    day(u"2025-03-14"_s, largest_count) } } } } });
    Q_EMIT source().usage_activity_changed(activity);
    measure(u"instant"_s);
    ASSERT_EQ(plotted().size(), 1);
    EXPECT_EQ(plotted()[0].usage.period_tokens, std::numeric_limits<quint64>::max());
    EXPECT_EQ(accounts().combined_usage_tokens_text(), u"36893488147419103230"_s);

    // The same limits are now checked on the accounting path, which reads typed points instead of
    // decimal text.
    measure(u"accounting"_s);
    Mirrored_combined_usage combined = accounting_evidence();
    // Narrowed to account-1, because it is the only account plotted in this test.
    combined.selected_account_ids = { u"account-1"_s };
    combined.points = { Mirrored_usage_point { last_day.addDays(-1), ~quint64 {} },
        Mirrored_usage_point { last_day, ~quint64 {} } };
    // The combined text comes from the combined points and the account's period from its source
    // points, so both need the oversized days.
    combined.source_points.insert(u"account-1"_s, combined.points);
    Q_EMIT source().usage_combined_changed(combined);
    ASSERT_EQ(plotted().size(), 1);
    EXPECT_EQ(plotted()[0].usage.period_tokens, std::numeric_limits<quint64>::max());
    EXPECT_EQ(accounts().combined_usage_tokens_text(), u"36893488147419103230"_s);
}

TEST_F(Mirror_usage, accounts_reach_the_models_with_presentations_and_saved_lifetimes)
{
    Mirrored_provider_presentation presentation = samples::provider_presentation(1);
    presentation.light_source = u"data:image/png;base64,LIGHT"_s;
    // Presentations and history arrive before any account does, so the mirror has to keep them and
    // apply them when the accounts come.
    Q_EMIT source().provider_presentations_changed({ presentation });
    Q_EMIT source().usage_history_changed({ samples::usage_history_source(1) });
    // Drops the calls recorded during setup, so the single selection counted below belongs to the
    // accounts signal.
    source().clear_calls();
    Mirrored_account first = usage_account(1);
    // A value carried by the account itself must be replaced by the one from the provider
    // presentation.
    first.presentation_light_source = u"stale"_s;
    Q_EMIT source().accounts_launchers_changed(ready({ first, usage_account(2) }));

    Mirrored_account const shown = accounts().accounts().at(0);
    EXPECT_EQ(shown.presentation_light_source, u"data:image/png;base64,LIGHT"_s);
    // No presentation was sent for the second account, so its source stays empty.
    EXPECT_EQ(accounts().accounts().at(1).presentation_light_source, QString());
    EXPECT_EQ(shown.history_label, u"Accounting history · completion dates"_s);
    EXPECT_EQ(shown.saved_lifetime_tokens, u"987654321"_s);
    // History was sent for account-1 only; the other account must keep the lifetime total it
    // arrived with.
    EXPECT_EQ(
        accounts().accounts().at(1).saved_lifetime_tokens, usage_account(2).saved_lifetime_tokens);
    // One accounts signal must ask for history exactly once, with all plotted ids in one call, not
    // once per account.
    auto const selections = source().calls_of(u"select_usage_history_sources"_s);
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0].arguments.at(0).toStringList(),
        QStringList({ u"account-1"_s, u"account-2"_s }));

    // Taking an account off the plot narrows the history selection to the accounts that remain,
    // again in a single call.
    source().clear_calls();
    accounts().set_plotted(u"account-1"_s, false);
    auto const after = source().calls_of(u"select_usage_history_sources"_s);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].arguments.at(0).toStringList(), QStringList({ u"account-2"_s }));

    // Accounts that are not ready keep the last ready lists but leave the model unreported.
    auto const probe = bind({ u"usage_state"_s, u"usage_error"_s });
    // State 1 is not ready, so the error text is shown and the model is emptied.
    Mirrored_accounts_launchers unavailable;
    unavailable.state = 1;
    unavailable.error_display = u"The desktop cannot read its accounts."_s;
    Q_EMIT source().accounts_launchers_changed(unavailable);
    EXPECT_EQ(probe->property("usage_state").toString(), u"unavailable"_s);
    EXPECT_EQ(
        probe->property("usage_error").toString(), u"The desktop cannot read its accounts."_s);
    EXPECT_EQ(accounts().count(), 0);
    // A history update runs while the accounts are unavailable. It must not bring the kept
    // accounts back into the model.
    Q_EMIT source().usage_history_changed({});
    EXPECT_EQ(accounts().count(), 0);
}

// The name becomes the test's suffix through the naming lambda at the end of the suite, so it must
// be unique and use only letters, digits and underscores.
struct Usage_case {
    char const* name;
    std::function<void(Mirror_usage&)> run;
};

// Each case gets a fixture of its own, so measurement, accounts and evidence never carry over from
// one case to the next.
class Mirror_usage_edges : public Mirror_usage,
                           public ::testing::WithParamInterface<Usage_case> { };

TEST_P(Mirror_usage_edges, hold)
{
    // A fatal assertion inside the lambda ends only the lambda, so nothing that depends on its
    // success should follow this call.
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Usage, Mirror_usage_edges,
    ::testing::Values(Usage_case { "accounting_without_plotted_accounts_plots_nothing",
                          [](Mirror_usage& f) {
                              // Ready, but with an empty account list: the evidence names two
                              // accounts and neither is there to plot.
                              Q_EMIT f.source().accounts_launchers_changed(ready({}));
                              Q_EMIT f.source().usage_combined_changed(accounting_evidence());
                              EXPECT_TRUE(f.plotted().isEmpty());
                              EXPECT_FALSE(f.accounts().combined_usage_available());
                          } },
        Usage_case { "dated_activity_for_no_accounts_matches_and_plots_nothing",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(ready({ usage_account(1) }));
                // With its only account unplotted, the set of plotted ids is empty and equals the
                // activity's empty selection. That match alone must not make usage available.
                f.accounts().set_plotted(u"account-1"_s, false);
                Q_EMIT f.source().usage_activity_changed(instant_activity({}));
                f.measure(u"instant"_s);
                EXPECT_TRUE(f.plotted().isEmpty());
                EXPECT_FALSE(f.accounts().combined_usage_available());
            } },
        Usage_case { "plotted_ids_are_sorted_before_they_are_compared",
            [](Mirror_usage& f) {
                // The accounts arrive as 2, 1 while the activity names 1, 2. They match because
                // the mirror sorts its own plotted ids first.
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(2), usage_account(1) }));
                Q_EMIT f.source().usage_activity_changed(
                    instant_activity({ u"account-1"_s, u"account-2"_s }));
                f.measure(u"instant"_s);
                EXPECT_EQ(f.plotted().size(), 2);
                EXPECT_TRUE(f.accounts().combined_usage_available());
                // The activity's list is not sorted in turn, so the same two ids in the order 2, 1
                // count as a different selection and the plot is emptied.
                Q_EMIT f.source().usage_activity_changed(
                    instant_activity({ u"account-2"_s, u"account-1"_s }));
                EXPECT_TRUE(f.plotted().isEmpty());
                EXPECT_FALSE(f.accounts().combined_usage_available());
            } },
        Usage_case { "the_later_point_of_a_day_counts_and_days_outside_the_window_do_not",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1), usage_account(2) }));
                Q_EMIT f.source().usage_combined_changed(accounting_evidence());
                QList<Mirrored_account> const accounts = f.plotted();
                ASSERT_EQ(accounts.size(), 2);
                EXPECT_EQ(accounts[0].usage.points.size(), 14);
                EXPECT_EQ(accounts[0].usage.points.last().tokens, 7u);
                // Only the later point of the last day remains: the 5 is replaced and the 999 lies
                // outside the window.
                EXPECT_EQ(accounts[0].usage.period_tokens, 7u);
                EXPECT_EQ(accounts[1].usage.points.size(), 14);
                EXPECT_EQ(accounts[1].usage.period_tokens, 0u);
                EXPECT_EQ(accounts[1].usage.state, u"ready"_s);
                // The combined figure is 14 * 3000 from the combined points; the per-account
                // sources would give just 7.
                EXPECT_EQ(f.accounts().combined_usage_tokens_text(), u"42,000"_s);
                EXPECT_EQ(
                    f.accounts().combined_usage_date_explanation(), u"Counted on completion."_s);
            } },
        Usage_case { "accounting_evidence_ending_after_the_accounts_points_is_cleared",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1), usage_account(2) }));
                Mirrored_combined_usage combined = accounting_evidence();
                // The evidence now ends on 2025-03-15, a day past the accounts' last point, so it
                // does not describe the same window.
                combined.projection_end_date = last_day.addDays(1);
                Q_EMIT f.source().usage_combined_changed(combined);
                // Without evidence the model sums the accounts' own periods.
                EXPECT_EQ(f.accounts().combined_usage_tokens_text(), u"462"_s);
                EXPECT_EQ(f.plotted().size(), 2);
                // The plot falls back to the account's own points, 14 * 10 + 91 = 231, and not to
                // the 7 from the evidence.
                EXPECT_EQ(f.plotted()[0].usage.period_tokens, 231u);
            } },
        Usage_case { "accounting_evidence_in_error_marks_usage_unavailable",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1), usage_account(2) }));
                Mirrored_combined_usage combined = accounting_evidence();
                // Unlike evidence that is merely cleared, an error does not fall back to the
                // accounts' own sums; nothing is plotted at all.
                combined.status = u"error"_s;
                Q_EMIT f.source().usage_combined_changed(combined);
                EXPECT_FALSE(f.accounts().combined_usage_available());
                EXPECT_TRUE(f.plotted().isEmpty());
                // An error outlives new accounts; other evidence does not.
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1), usage_account(2) }));
                EXPECT_FALSE(f.accounts().combined_usage_available());
                // Fresh evidence without an error replaces the error at once, with no new accounts
                // signal needed.
                Q_EMIT f.source().usage_combined_changed(accounting_evidence());
                EXPECT_EQ(f.accounts().combined_usage_tokens_text(), u"42,000"_s);
                // The same accounts signal that left the error in place drops good evidence, so
                // the text returns to 2 * 231 = 462.
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1), usage_account(2) }));
                EXPECT_EQ(f.accounts().combined_usage_tokens_text(), u"462"_s);
            } },
        Usage_case { "instant_totals_decide_whether_the_activity_is_usable",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(ready({ usage_account(1) }));
                QVariantMap activity = instant_activity({ u"account-1"_s });
                QVariantMap combined = activity.value(u"combined"_s).toMap();
                // No tokens and no records at all still count as usable: there is simply nothing
                // to show, and the account stays plotted.
                combined.insert(u"instant_tokens"_s, u"0"_s);
                combined.insert(u"available_records"_s, u"0"_s);
                combined.insert(u"record_count"_s, u"0"_s);
                activity.insert(u"combined"_s, combined);
                Q_EMIT f.source().usage_activity_changed(activity);
                f.measure(u"instant"_s);
                EXPECT_TRUE(f.accounts().combined_usage_available());
                EXPECT_EQ(f.plotted().size(), 1);
                // Now 12 tokens exist in the accounting history and none have a dated instant, so
                // an instant plot would hide them and the activity becomes unusable.
                combined.insert(u"accounting_tokens"_s, u"12"_s);
                activity.insert(u"combined"_s, combined);
                Q_EMIT f.source().usage_activity_changed(activity);
                EXPECT_FALSE(f.accounts().combined_usage_available());
                EXPECT_TRUE(f.plotted().isEmpty());
                // This count is above the quint64 maximum of 18446744073709551615. It must still
                // be read as more than zero, which makes the activity usable again although the 12
                // accounting tokens remain.
                combined.insert(u"instant_tokens"_s, u"99999999999999999999"_s);
                activity.insert(u"combined"_s, combined);
                Q_EMIT f.source().usage_activity_changed(activity);
                EXPECT_TRUE(f.accounts().combined_usage_available());
            } },
        Usage_case { "unaccounted_tokens_make_the_evidence_an_estimate",
            [](Mirror_usage& f) {
                Q_EMIT f.source().accounts_launchers_changed(ready({ usage_account(1) }));
                QVariantMap activity = instant_activity({ u"account-1"_s });
                QVariantMap combined = activity.value(u"combined"_s).toMap();
                // Four tokens without daily evidence are enough to mark the usage as estimated,
                // even though the activity's own `estimated` flag is false.
                combined.insert(u"unavailable_tokens"_s, u"4"_s);
                activity.insert(u"combined"_s, combined);
                // With that flag false this reason must not be shown; the mirror gives its own
                // text instead.
                activity.insert(u"estimate_reason"_s, u"Not this one."_s);
                Q_EMIT f.source().usage_activity_changed(activity);
                f.measure(u"instant"_s);
                EXPECT_TRUE(f.accounts().combined_usage_estimated());
                EXPECT_EQ(f.accounts().combined_usage_estimate_reason(),
                    u"Some accounting has no daily evidence."_s);
            } },
        Usage_case { "measurement_words_are_exact",
            [](Mirror_usage& f) {
                QSignalSpy changed(&f.mirror(), &Corvantic_mobile_mirror::usage_activity_changed);
                // The first word has the wrong case, the second lacks its colon and the third is
                // already the current measurement, so none of them may change the value or send a
                // signal.
                for (QString const& ignored : { u"Instant"_s, u"calendar"_s, u"accounting"_s })
                    f.mirror().set_usage_measurement(ignored);
                EXPECT_EQ(changed.count(), 0);
                EXPECT_EQ(f.mirror().usage_measurement(), u"accounting"_s);

                Q_EMIT f.source().accounts_launchers_changed(ready({ usage_account(1) }));
                QVariantMap activity = instant_activity({ u"account-1"_s });
                QVariantMap combined = activity.value(u"combined"_s).toMap();
                // The calendar's name is a default QString, so the measurement that selects it is
                // the prefix and colon with nothing after them.
                combined.insert(u"source_calendars"_s, QVariantMap { { QString(), true } });
                activity.insert(u"combined"_s, combined);
                activity.insert(u"sources"_s,
                    QVariantMap { { u"account-1"_s,
                        QVariantMap { { u"source_calendars"_s,
                            QVariantMap { { QString(),
                                QVariantList { day(u"2025-03-10"_s, u"40"_s) } } } } } } });
                Q_EMIT f.source().usage_activity_changed(activity);
                f.measure(u"calendar:"_s);
                // The spy was still at zero after the ignored words, so the accounts, activity and
                // measurement steps together account for exactly two signals.
                EXPECT_EQ(changed.count(), 2);
                EXPECT_EQ(f.mirror().usage_measurement(), u"calendar:"_s);
                ASSERT_EQ(f.plotted().size(), 1);
                // Index 9 is 2025-03-10, nine days after the window starts on the 1st.
                EXPECT_EQ(f.plotted()[0].usage.points[9].tokens, 40u);
                // The two spaces after "in" are where the calendar's name would stand. They belong
                // to the expected text and must not be tidied away.
                EXPECT_EQ(f.mirror().usage_activity_explanation(),
                    u"Provider-recorded dates in  retain their native calendar meaning. Accounting "
                    u"history: 0 tokens; dated instants: 300; provider dates: 0; without daily "
                    u"evidence: 0."_s);
                // A calendar the activity does not contain is accepted as a measurement, unlike
                // the ignored words above, and leaves nothing to plot.
                f.measure(u"calendar:lunar"_s);
                EXPECT_TRUE(f.plotted().isEmpty());
            } },
        Usage_case { "explanations_follow_the_measurement",
            [](Mirror_usage& f) {
                // Nothing has been emitted yet, so this is the text for the measurement the mirror
                // starts with.
                EXPECT_EQ(f.mirror().usage_activity_explanation(),
                    u"Cumulative conversation accounting grouped by completion date; these are "
                    u"not daily token increments."_s);
                // Selecting instants without any activity is allowed; the explanation then says
                // that dated activity is unavailable.
                f.measure(u"instant"_s);
                EXPECT_EQ(f.mirror().usage_activity_explanation(),
                    u"Dated activity is unavailable. Accounting history and reported quota "
                    u"remain accessible."_s);
            } },
        Usage_case { "usage_state_words",
            [](Mirror_usage& f) {
                auto const probe = f.bind({ u"usage_state"_s });
                // The word before any accounts signal is the same as for state 0.
                EXPECT_EQ(probe->property("usage_state").toString(), u"unsupported"_s);
                // State 7 stands for a number the mirror has no word for and must read as
                // unavailable, never as ready. The order makes each signal change the word, so a
                // probe that was not notified would fail.
                for (auto const& [state, word] :
                    { std::pair { 2, "ready" }, std::pair { 7, "unavailable" },
                        std::pair { 0, "unsupported" }, std::pair { 1, "unavailable" } }) {
                    Mirrored_accounts_launchers value;
                    value.state = state;
                    Q_EMIT f.source().accounts_launchers_changed(value);
                    EXPECT_EQ(probe->property("usage_state").toString(), QString::fromLatin1(word))
                        << state;
                }
            } },
        Usage_case { "launchers_of_the_selected_repository",
            [](Mirror_usage& f) {
                auto const probe = f.bind({ u"selected_repository_launchers"_s });
                Mirrored_launcher hidden = samples::launcher(2);
                hidden.visible = false;
                Q_EMIT f.source().accounts_launchers_changed(
                    ready({ usage_account(1) }, { samples::launcher(1), hidden }));
                // The repository is selected before it has been published, so there are no
                // launchers to offer yet.
                f.mirror().select_repository(samples::repository(1).repository_id);
                EXPECT_TRUE(probe->property("selected_repository_launchers").toList().isEmpty());
                f.publish_repositories({ samples::repository(1) });
                // Selected again now that the repository is known; only from here on may its
                // launchers appear.
                f.mirror().select_repository(samples::repository(1).repository_id);
                QVariantList const launchers =
                    probe->property("selected_repository_launchers").toList();
                // Two launchers were sent, and the one that is not visible is left out.
                ASSERT_EQ(launchers.size(), 1);
                QVariantMap const launcher = launchers[0].toMap();
                // QVariantMap returns its keys in sorted order, so the expected list must stay
                // alphabetical. The comparison is exact: a key added to or removed from what QML
                // receives fails here.
                EXPECT_EQ(launcher.keys(),
                    QStringList({ u"account_accent"_s, u"account_id"_s, u"icon_key"_s,
                        u"launcher_id"_s, u"name"_s, u"presentation_dark_source"_s,
                        u"presentation_light_source"_s }));
                EXPECT_EQ(launcher.value(u"name"_s).toString(), u"Agent 1"_s);
                EXPECT_EQ(
                    launcher.value(u"account_accent"_s).value<QColor>(), QColor(0xd9, 0x77, 0x57));
            } }),
    [](auto const& row) { return std::string(row.param.name); });

} // namespace
} // namespace corvantic_mobile::testing
