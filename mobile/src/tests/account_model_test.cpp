/*
 * Drives the account model as a view does: lists go in through its setters, and the rows are read
 * back through their roles and the combined usage through its getters. The fixture gives each test
 * a fresh model, so expected numbers are written once in English form and converted by
 * in_locale(). Order matters where evidence is involved: replacing the accounts drops it, so it is
 * set after the rows. The plotted choices, in contrast, survive a replacement as long as their
 * accounts stay plottable. The last test feeds the model from a decoded publication instead of
 * hand-made rows.
 */
#include "companion/tests/protocol/usage/usage_publication_sample.h"
#include "mobile/src/corvantic_mobile_account_model.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"
#include "mobile/src/usage_value_mapping.h"

#include <QAbstractItemModelTester>
#include <QLocale>
#include <QSignalSpy>
#include <QStringList>

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Model = Corvantic_mobile_account_model;
using Roles = Model::Roles;
using mirrored_samples::account;
using mirrored_samples::launcher;
using mirrored_samples::ready_quota;

// Expected in two situations: when the model itself adds up more than one account with tokens, and
// when matching evidence is estimated but brings no reason of its own.
QString const overlap_reason =
    u"Some profile histories may overlap; only confirmed copies were removed."_s;
// Expected whenever no matching evidence supplies an explanation, even when there is no total to
// explain.
QString const date_unavailable =
    u"Date attribution is unavailable. Source dates may use different conventions."_s;

// Changes only the tokens and the usage state of sample account `n`. The account id stays that of
// account(n), which is how ids_of() can name the same account in evidence.
Mirrored_account account_with_tokens(int n, quint64 tokens, QString const& state = u"ready"_s)
{
    auto made = account(n);
    made.usage.period_tokens = tokens;
    made.usage.state = state;
    return made;
}

// Every test runs once under English (US) and once under German number forms, and under Qt's
// model tester, which fails the test at the first broken rule.
class Account_model : public ::testing::TestWithParam<QLocale::Language> {
protected:
    void SetUp() override
    {
        // The default locale belongs to the whole process, so it is set before the model is built
        // and before any text is formatted.
        QLocale::setDefault(GetParam() == QLocale::German
                ? QLocale(QLocale::German, QLocale::Germany)
                : QLocale(QLocale::English, QLocale::UnitedStates));
        model = std::make_unique<Model>();
        tester = std::make_unique<QAbstractItemModelTester>(
            model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // The tester watches the model through a plain pointer and therefore goes first. Putting the C
    // locale back keeps this test's number forms out of tests that run later in the same process.
    void TearDown() override
    {
        tester.reset();
        model.reset();
        QLocale::setDefault(QLocale::c());
    }

    // A number written in the English (US) form ("1,234.5"), as the locale of the test writes
    // it: German swaps the group and decimal signs.
    [[nodiscard]] static QString in_locale(QString text)
    {
        if (GetParam() != QLocale::German)
            return text;
        for (QChar& c : text) {
            if (c == u',')
                c = u'.';
            else if (c == u'.')
                c = u',';
        }
        return text;
    }

    [[nodiscard]] QVariant role(int row, int role) const { return model->index(row).data(role); }
    // Keeps the model's own order, so comparisons with a list check the order of the plotted
    // accounts as well as their ids.
    [[nodiscard]] QList<QString> plotted_ids() const
    {
        QList<QString> ids;
        for (auto const& plotted : model->plotted_accounts())
            ids.append(plotted.account_id);
        return ids;
    }

    // Declared before the tester, so that even without TearDown() the tester would be destroyed
    // first.
    std::unique_ptr<Model> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// The name function gives readable endings, such as "/german", in place of a running index;
// GoogleTest requires them to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Locales, Account_model,
    ::testing::Values(QLocale::English, QLocale::German),
    [](auto const& locale) { return locale.param == QLocale::German ? "german" : "english"; });

// 257 is Qt::UserRole + 1. The position in this list is the role number, so the 25 names cover 257
// to 281, and inserting a name in the middle would move every later role.
TEST_P(Account_model, names_its_roles_from_257)
{
    QList<QByteArray> const names { "usage_row_id", "account_id", "representative_launcher_id",
        "name", "provider_name", "icon_key", "presentation_light_source",
        "presentation_dark_source", "account_accent", "quota_state", "quota_error",
        "quota_reported", "quota_windows", "quota_cost", "usage_state", "usage_reconciling",
        "usage_coverage_complete", "usage_error", "period_tokens_text", "plottable", "plotted",
        "history_label", "saved_lifetime_state", "saved_lifetime_tokens_text",
        "saved_lifetime_cache_date" };
    auto const roles = model->roleNames();
    ASSERT_EQ(roles.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(roles.value(257 + i), names[i]) << 257 + i;

    model->set_accounts({ account(1) });
    // 256 and 282 lie just outside the range on either side and must yield no value even though
    // the row exists. The third check asks with a good role for a row past the end.
    EXPECT_FALSE(role(0, 256).isValid());
    EXPECT_FALSE(role(0, 282).isValid());
    EXPECT_FALSE(model->data(model->index(0).sibling(1, 0), 257).isValid());
}

// The unit follows from the unrounded number: below a thousand plain digits, then K, M and B with
// one decimal. That is why 999'999 stays in K although it rounds to a full million. B is the
// largest unit, so the greatest 64-bit value keeps a long grouped number in front of it.
TEST_P(Account_model, writes_period_tokens_compactly)
{
    struct Case {
        quint64 tokens;
        QString text; // English (US) form
    };
    QList<Case> const cases {
        { 0, u"0"_s },
        { 999, u"999"_s },
        { 1'000, u"1.0 K"_s },
        { 1'500, u"1.5 K"_s },
        // The locale rounds 999.999 up to four digits of thousands.
        { 999'999, u"1,000.0 K"_s },
        { 1'000'000, u"1.0 M"_s },
        { 1'234'567, u"1.2 M"_s },
        { 999'999'999, u"1,000.0 M"_s },
        { 5'000'000'000, u"5.0 B"_s },
        { std::numeric_limits<quint64>::max(), u"18,446,744,073.7 B"_s },
    };
    QList<Mirrored_account> accounts;
    for (auto const& c : cases)
        accounts.append(account_with_tokens(static_cast<int>(accounts.size()), c.tokens));
    model->set_accounts(accounts);
    for (int row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].tokens);
        EXPECT_EQ(role(row, Roles::period_tokens_text).toString(), in_locale(cases[row].text));
    }
}

// The saved total arrives as text. Empty text stays empty, so "nothing saved" can be told from a
// zero, while text that is not an unsigned 64-bit number reads as 0: 18446744073709551615 is the
// last value that fits, and one more already gives 0.
TEST_P(Account_model, groups_saved_lifetime_tokens_and_reads_bad_text_as_zero)
{
    struct Case {
        QString stored;
        QString text; // English (US) form
    };
    QList<Case> const cases {
        { QString(), QString() },
        { u"7"_s, u"7"_s },
        { u"1234567"_s, u"1,234,567"_s },
        { u"18446744073709551615"_s, u"18,446,744,073,709,551,615"_s },
        { u"18446744073709551616"_s, u"0"_s },
        { u"12x"_s, u"0"_s },
        { u"-5"_s, u"0"_s },
    };
    QList<Mirrored_account> accounts;
    for (auto const& c : cases) {
        auto made = account(static_cast<int>(accounts.size()));
        made.saved_lifetime_tokens = c.stored;
        accounts.append(made);
    }
    model->set_accounts(accounts);
    for (int row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].stored.toStdString());
        EXPECT_EQ(
            role(row, Roles::saved_lifetime_tokens_text).toString(), in_locale(cases[row].text));
    }
}

TEST_P(Account_model, reads_an_account_row)
{
    auto made = account_with_tokens(1, 14'000);
    made.usage.reconciling = true;
    made.usage.error_display = u"Usage is late."_s;
    made.quota.error_display = u"Quota is late."_s;
    // Takes the optional fields out of the second window only, so one row shows both forms. The
    // map compared below has no such keys at all; a key holding an empty value would not be equal.
    made.quota.windows[1].window_minutes.reset();
    made.quota.windows[1].headline.reset();
    model->set_accounts({ made });

    EXPECT_EQ(role(0, Roles::usage_row_id).toString(), made.account_id);
    EXPECT_EQ(role(0, Roles::representative_launcher_id).toString(), u"launcher-1"_s);
    EXPECT_EQ(role(0, Roles::name).toString(), u"Work 1"_s);
    EXPECT_EQ(role(0, Roles::account_accent).value<QColor>(), QColor(0xd9, 0x77, 0x57));
    EXPECT_EQ(role(0, Roles::quota_state).toString(), u"ready"_s);
    EXPECT_EQ(role(0, Roles::quota_error).toString(), u"Quota is late."_s);
    EXPECT_TRUE(role(0, Roles::quota_reported).toBool());
    EXPECT_EQ(role(0, Roles::quota_cost).toMap(), made.quota.cost);
    EXPECT_EQ(role(0, Roles::usage_state).toString(), u"ready"_s);
    EXPECT_TRUE(role(0, Roles::usage_reconciling).toBool());
    EXPECT_TRUE(role(0, Roles::usage_coverage_complete).toBool());
    EXPECT_EQ(role(0, Roles::usage_error).toString(), u"Usage is late."_s);
    EXPECT_EQ(role(0, Roles::period_tokens_text).toString(), in_locale(u"14.0 K"_s));
    EXPECT_TRUE(role(0, Roles::plottable).toBool());
    EXPECT_TRUE(role(0, Roles::plotted).toBool());
    EXPECT_EQ(role(0, Roles::history_label).toString(), u"Last 14 days"_s);
    EXPECT_EQ(role(0, Roles::saved_lifetime_state).toString(), u"ready"_s);
    EXPECT_EQ(role(0, Roles::saved_lifetime_cache_date).toString(), u"2025-03-14"_s);

    // A window's minutes and headline appear only when set.
    QVariantList const windows { QVariantMap { { u"used_percent"_s, 37.5 },
                                     { u"label"_s, u"5 hours"_s },
                                     { u"reset_text"_s, u"Resets at 14:00"_s },
                                     { u"window_minutes"_s, u"300"_s }, { u"headline"_s, true } },
        QVariantMap { { u"used_percent"_s, 12.0 }, { u"label"_s, u"7 days"_s },
            { u"reset_text"_s, u"Resets Monday"_s } } };
    EXPECT_EQ(role(0, Roles::quota_windows).toList(), windows);

    // The presentation label names the provider when there is one.
    EXPECT_EQ(role(0, Roles::provider_name).toString(), u"Provider"_s);
    // With the label gone, the role falls back to the provider's own display name.
    made.presentation_label.clear();
    made.provider_name_display = u"Anthr"_s;
    model->set_accounts({ made });
    EXPECT_EQ(role(0, Roles::provider_name).toString(), u"Anthr"_s);
}

// A quota counts as reported when two things hold: its state is "ready" or "stale", and it has at
// least one window. Windows alone do not help a "loading" or "unavailable" quota, so two of the
// seven rows are metered.
TEST_P(Account_model, counts_rows_whose_quota_is_reported)
{
    struct Case {
        QString state;
        bool windows;
        bool reported;
    };
    QList<Case> const cases { { u"ready"_s, true, true }, { u"stale"_s, true, true },
        { u"ready"_s, false, false }, { u"stale"_s, false, false }, { u"loading"_s, true, false },
        { u"unavailable"_s, true, false }, { u"absent"_s, false, false } };
    QList<Mirrored_account> accounts;
    for (auto const& c : cases) {
        auto made = account(static_cast<int>(accounts.size()));
        made.quota.state = c.state;
        if (!c.windows)
            made.quota.windows.clear();
        accounts.append(made);
    }
    model->set_accounts(accounts);
    EXPECT_EQ(model->count(), cases.size());
    EXPECT_EQ(model->metered_count(), 2);
    for (int row = 0; row < cases.size(); ++row)
        EXPECT_EQ(role(row, Roles::quota_reported).toBool(), cases[row].reported) << row;
}

TEST_P(Account_model, adds_a_row_for_each_launcher_that_reports_a_quota_without_an_account)
{
    auto named = account(1);
    // Both values are deliberately at odds with what the desktop's list means: this setter must
    // replace the row id with the account id and make the account plottable.
    named.usage_row_id = u"stale-row"_s;
    named.plottable = false;

    // Of the three launchers only this one has a quota and no account. Launcher 8 already belongs
    // to an account and launcher 9 has no quota, so neither may add a row. Passing launcher 8
    // first also shows that a skipped entry leaves no gap.
    auto provider = launcher(7);
    provider.account_id.clear();
    provider.quota = ready_quota(provider.launcher_id);
    auto with_account = launcher(8);
    with_account.quota = ready_quota(with_account.launcher_id);
    auto without_quota = launcher(9);
    without_quota.account_id.clear();

    model->set_accounts_and_quota_providers({ named }, { with_account, provider, without_quota });

    ASSERT_EQ(model->count(), 2);
    // The desktop's accounts are its rows and all of them plottable.
    EXPECT_EQ(role(0, Roles::usage_row_id).toString(), named.account_id);
    EXPECT_TRUE(role(0, Roles::plottable).toBool());

    // A row without an account is identified by its launcher id instead, and that id also serves
    // as the representative launcher.
    EXPECT_EQ(role(1, Roles::usage_row_id).toString(), provider.launcher_id);
    EXPECT_EQ(role(1, Roles::representative_launcher_id).toString(), provider.launcher_id);
    EXPECT_EQ(role(1, Roles::account_id).toString(), QString());
    EXPECT_EQ(role(1, Roles::name).toString(), u"Agent 7"_s);
    EXPECT_EQ(role(1, Roles::provider_name).toString(), u"Quota provider"_s);
    EXPECT_EQ(role(1, Roles::icon_key).toString(), provider.icon_key);
    EXPECT_EQ(
        role(1, Roles::presentation_light_source).toString(), provider.presentation_light_source);
    EXPECT_EQ(
        role(1, Roles::presentation_dark_source).toString(), provider.presentation_dark_source);
    EXPECT_EQ(role(1, Roles::account_accent).value<QColor>(), provider.account_accent);
    EXPECT_TRUE(role(1, Roles::quota_reported).toBool());
    EXPECT_FALSE(role(1, Roles::plottable).toBool());
    EXPECT_FALSE(role(1, Roles::plotted).toBool());
    EXPECT_EQ(role(1, Roles::usage_state).toString(), u"absent"_s);
    // Having no usage reads as "0" for the period, but the saved lifetime text stays empty.
    EXPECT_EQ(role(1, Roles::period_tokens_text).toString(), u"0"_s);
    EXPECT_EQ(role(1, Roles::history_label).toString(), QString());
    EXPECT_EQ(role(1, Roles::saved_lifetime_tokens_text).toString(), QString());
    EXPECT_EQ(model->metered_count(), 2);
    EXPECT_EQ(plotted_ids(), QList<QString> { named.account_id });

    // Not plottable: the switch does nothing.
    QSignalSpy plotted_changed(model.get(), &Model::plotted_changed);
    model->set_plotted(provider.launcher_id, false);
    EXPECT_EQ(plotted_changed.count(), 0);
}

// The model remembers the ids that were taken out of the plot, not the ones that are in it. An
// account it has not seen, or has forgotten, is therefore plotted by default.
TEST_P(Account_model, keeps_unplotted_ids_while_the_accounts_stay_plottable)
{
    auto const first = account(1);
    auto const second = account(2);
    model->set_accounts({ first, second });
    model->set_plotted(first.account_id, false);
    EXPECT_EQ(plotted_ids(), QList<QString> { second.account_id });

    // A refresh that still has it keeps the choice.
    model->set_accounts({ second, first });
    EXPECT_FALSE(role(1, Roles::plotted).toBool());
    EXPECT_EQ(plotted_ids(), QList<QString> { second.account_id });

    // Unreported accounts keep it too.
    model->set_accounts_unreported();
    EXPECT_EQ(model->count(), 0);
    model->set_accounts({ first });
    EXPECT_FALSE(role(0, Roles::plotted).toBool());

    // A list without it forgets it.
    model->set_accounts({ second });
    model->set_accounts({ first, second });
    EXPECT_EQ(plotted_ids(), (QList<QString> { first.account_id, second.account_id }));

    // So does one where it is no longer plottable.
    model->set_plotted(first.account_id, false);
    auto unplottable = first;
    unplottable.plottable = false;
    model->set_accounts({ unplottable, second });
    model->set_accounts({ first, second });
    EXPECT_TRUE(role(0, Roles::plotted).toBool());

    // And an empty list forgets every one.
    model->set_plotted(first.account_id, false);
    model->set_plotted(second.account_id, false);
    model->set_accounts({});
    model->set_accounts({ first, second });
    EXPECT_EQ(plotted_ids(), (QList<QString> { first.account_id, second.account_id }));
}

TEST_P(Account_model, set_plotted_signals_only_a_change)
{
    auto const first = account(1);
    auto second = account(2);
    // Makes the row id differ from the account id, so that a lookup by the wrong one shows up
    // below.
    second.usage_row_id = u"row-2"_s;
    model->set_accounts({ first, second });

    QStringList events;
    QObject::connect(model.get(), &Model::dataChanged, model.get(),
        [&](QModelIndex const& top_left, QModelIndex const& bottom_right, QList<int> const& roles) {
            // Records the row range and the role, or -1 unless exactly one role is named, so a
            // signal that covers too much fails the comparison. 277 is the "plotted" role: 257
            // plus its position 20 in the name list.
            events << u"data %1-%2 %3"_s.arg(top_left.row())
                          .arg(bottom_right.row())
                          .arg(roles.size() == 1 ? roles[0] : -1);
        });
    QObject::connect(
        model.get(), &Model::plotted_changed, model.get(), [&] { events << u"plotted"_s; });
    QObject::connect(
        model.get(), &Model::summary_changed, model.get(), [&] { events << u"summary"_s; });

    model->set_plotted(first.account_id, true);
    EXPECT_TRUE(events.isEmpty());

    model->set_plotted(first.account_id, false);
    // The row's data changes first, then the plotted set and then the summary, so a listener to
    // the later signals already finds the new state in the row.
    EXPECT_EQ(events, (QStringList { u"data 0-0 277"_s, u"plotted"_s, u"summary"_s }));
    EXPECT_FALSE(role(0, Roles::plotted).toBool());
    events.clear();

    model->set_plotted(first.account_id, false);
    EXPECT_TRUE(events.isEmpty());

    model->set_plotted(first.account_id, true);
    EXPECT_EQ(events, (QStringList { u"data 0-0 277"_s, u"plotted"_s, u"summary"_s }));
    events.clear();

    // Rows are found by their usage row id.
    model->set_plotted(second.account_id, false);
    EXPECT_TRUE(events.isEmpty());
    model->set_plotted(u"row-2"_s, false);
    EXPECT_EQ(events, (QStringList { u"data 1-1 277"_s, u"plotted"_s, u"summary"_s }));
    events.clear();

    // Unknown and nameless rows do nothing.
    auto nameless = account(3);
    nameless.account_id.clear();
    model->set_accounts({ nameless });
    // Replacing the accounts emits a summary signal of its own, which must not count against the
    // calls below.
    events.clear();
    model->set_plotted(u"unknown"_s, false);
    model->set_plotted(nameless.usage_row_id, false);
    EXPECT_TRUE(events.isEmpty());
}

// Even an identical list counts as a replacement: both signals are emitted, and the evidence goes
// although its account is still there. The total then changes from the evidence's "5" to the
// 14,000 that the row itself holds.
TEST_P(Account_model, replacing_rows_signals_count_then_summary_and_drops_evidence)
{
    model->set_accounts({ account_with_tokens(1, 14'000) });
    model->set_combined_usage_evidence(
        { account(1).account_id }, false, QString(), u"5"_s, u"Dated by the desktop."_s);
    EXPECT_EQ(model->combined_usage_tokens_text(), u"5"_s);

    QStringList events;
    QObject::connect(
        model.get(), &Model::count_changed, model.get(), [&] { events << u"count"_s; });
    QObject::connect(
        model.get(), &Model::summary_changed, model.get(), [&] { events << u"summary"_s; });
    model->set_accounts({ account_with_tokens(1, 14'000) });
    EXPECT_EQ(events, (QStringList { u"count"_s, u"summary"_s }));
    EXPECT_EQ(model->combined_usage_tokens_text(), in_locale(u"14,000"_s));
    EXPECT_EQ(model->combined_usage_date_explanation(), date_unavailable);

    // Nothing to clear: nothing emitted.
    events.clear();
    model->clear_combined_usage_evidence();
    EXPECT_TRUE(events.isEmpty());
    // Marking the usage unavailable is stored like evidence. Setting the mark emits one summary
    // signal and clearing it another, hence two in the second comparison, after which the ready
    // row counts again.
    model->set_combined_usage_unavailable({ account(1).account_id });
    EXPECT_EQ(events, QStringList { u"summary"_s });
    model->clear_combined_usage_evidence();
    EXPECT_EQ(events, (QStringList { u"summary"_s, u"summary"_s }));
    EXPECT_TRUE(model->combined_usage_available());
}

// One situation and the five answers expected for it. The rows come first, then the choices in
// `unplotted`, then `evidence`, which is empty when the rows alone decide.
struct Combined_case {
    char const* label;
    QList<Mirrored_account> accounts;
    QList<int> unplotted; // rows taken out of the plot
    std::function<void(Model&)> evidence;
    bool available;
    bool estimated;
    QString reason;
    QString tokens; // English (US) form
    QString date_explanation;
};

// Keeps the order given, so evidence can name the plotted accounts in another order than the rows
// do.
QList<QString> ids_of(std::initializer_list<int> numbers)
{
    QList<QString> ids;
    for (int n : numbers)
        ids.append(account(n).account_id);
    return ids;
}

// Returns a function, because the table below is built before any model exists. Everything is
// captured by value, since the arguments are gone by the time the test calls it.
auto evidence(QList<QString> ids, bool estimated, QString reason, QString tokens)
{
    return [=](Model& model) {
        model.set_combined_usage_evidence(
            ids, estimated, reason, tokens, u"Dated by the desktop."_s);
    };
}

auto unavailable(QList<QString> ids)
{
    return [=](Model& model) { model.set_combined_usage_unavailable(ids); };
}

// Without matching evidence the plotted rows decide: there must be at least one and all must be
// ready. Their tokens are added, and the sum is an estimate once two of them have any: 1'500 +
// 10'845 gives 12,345, estimated, while 0 + 9 gives an exact 9. Evidence counts only when its ids
// are exactly the plotted ones. Naming one of two plotted accounts leaves the rows' 14'000 +
// 14'000 = 28,000, and naming an account taken out of the plot leaves 14,000. Evidence too large
// for 64 bits is shown as the digits it came with.
QList<Combined_case> const combined_cases {
    { "no plotted account", { account_with_tokens(1, 14'000) }, { 0 }, {}, false, false, {}, {},
        date_unavailable },
    { "no accounts", {}, {}, {}, false, false, {}, {}, date_unavailable },
    { "one ready", { account_with_tokens(1, 1'500) }, {}, {}, true, false, {}, u"1,500"_s,
        date_unavailable },
    { "two ready", { account_with_tokens(1, 1'500), account_with_tokens(2, 10'845) }, {}, {}, true,
        true, overlap_reason, u"12,345"_s, date_unavailable },
    { "two ready, one without tokens", { account_with_tokens(1, 0), account_with_tokens(2, 9) }, {},
        {}, true, false, {}, u"9"_s, date_unavailable },
    { "the second taken out", { account_with_tokens(1, 7), account_with_tokens(2, 9) }, { 1 }, {},
        true, false, {}, u"7"_s, date_unavailable },
    { "one not ready", { account_with_tokens(1, 7), account_with_tokens(2, 9, u"loading"_s) }, {},
        {}, false, false, {}, {}, date_unavailable },
    // Evidence for exactly the plotted accounts, in any order, replaces what the rows say.
    { "matching evidence", { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        evidence(ids_of({ 2, 1 }), false, {}, u"12345"_s), true, false, {}, u"12,345"_s,
        u"Dated by the desktop."_s },
    { "matching estimated evidence with a reason",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        evidence(ids_of({ 1, 2 }), true, u"Profiles overlap."_s, u"12345"_s), true, true,
        u"Profiles overlap."_s, u"12,345"_s, u"Dated by the desktop."_s },
    { "matching estimated evidence without a reason", { account_with_tokens(1, 14'000) }, {},
        evidence(ids_of({ 1 }), true, {}, u"3"_s), true, true, overlap_reason, u"3"_s,
        u"Dated by the desktop."_s },
    { "matching evidence over rows not ready",
        { account_with_tokens(1, 7, u"loading"_s), account_with_tokens(2, 14'000) }, {},
        evidence(ids_of({ 1, 2 }), false, {}, u"99"_s), true, false, {}, u"99"_s,
        u"Dated by the desktop."_s },
    { "matching evidence beyond 64 bits", { account_with_tokens(1, 14'000) }, {},
        evidence(ids_of({ 1 }), false, {}, u"99999999999999999999"_s), true, false, {},
        u"99999999999999999999"_s, u"Dated by the desktop."_s },
    { "evidence for other accounts",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        evidence(ids_of({ 1 }), false, {}, u"5"_s), true, true, overlap_reason, u"28,000"_s,
        date_unavailable },
    { "evidence naming an unplotted account",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, { 1 },
        evidence(ids_of({ 1, 2 }), false, {}, u"5"_s), true, false, {}, u"14,000"_s,
        date_unavailable },
    { "unavailable for the plotted accounts",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        unavailable(ids_of({ 1, 2 })), false, false, {}, {}, date_unavailable },
    { "unavailable for other accounts",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        unavailable(ids_of({ 2 })), true, true, overlap_reason, u"28,000"_s, date_unavailable },
    { "evidence then cleared", { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) },
        {},
        [](Model& model) {
            // Clearing has to bring back the sum of the rows, not leave the total unavailable.
            evidence(ids_of({ 1, 2 }), false, {}, u"5"_s)(model);
            model.clear_combined_usage_evidence();
        },
        true, true, overlap_reason, u"28,000"_s, date_unavailable },
    { "unavailable then evidence",
        { account_with_tokens(1, 14'000), account_with_tokens(2, 14'000) }, {},
        [](Model& model) {
            // The later call wins: evidence for the same accounts lifts the unavailable mark.
            unavailable(ids_of({ 1, 2 }))(model);
            evidence(ids_of({ 1, 2 }), true, {}, u"5"_s)(model);
        },
        true, true, overlap_reason, u"5"_s, u"Dated by the desktop."_s },
};

TEST_P(Account_model, combines_the_usage_of_the_plotted_accounts)
{
    for (auto const& c : combined_cases) {
        SCOPED_TRACE(c.label);
        // All cases share one model and reuse the same sample ids. The empty list makes it forget
        // the accounts an earlier case took out of the plot; passing the new list straight away
        // would keep those choices.
        model->set_accounts({});
        model->set_accounts(c.accounts);
        for (int row : c.unplotted)
            model->set_plotted(c.accounts[row].account_id, false);
        // Comes last because set_accounts() drops evidence. The check is needed, since calling an
        // empty std::function throws.
        if (c.evidence)
            c.evidence(*model);
        EXPECT_EQ(model->combined_usage_available(), c.available);
        EXPECT_EQ(model->combined_usage_estimated(), c.estimated);
        EXPECT_EQ(model->combined_usage_estimate_reason(), c.reason);
        EXPECT_EQ(model->combined_usage_tokens_text(), in_locale(c.tokens));
        EXPECT_EQ(model->combined_usage_date_explanation(), c.date_explanation);
        // QML reads the same through the properties.
        EXPECT_EQ(model->property("combined_usage_tokens_text").toString(), in_locale(c.tokens));
        EXPECT_EQ(model->property("combined_usage_available").toBool(), c.available);
    }
}

// Two times 18446744073709551615 must not wrap round to 18446744073709551614. Beyond 64 bits the
// digits come without group signs, so the first text is the same in both locales and is not passed
// through in_locale().
TEST_P(Account_model, adds_totals_beyond_64_bits_as_plain_digits)
{
    auto constexpr largest = std::numeric_limits<quint64>::max();
    model->set_accounts({ account_with_tokens(1, largest), account_with_tokens(2, largest) });
    EXPECT_EQ(model->combined_usage_tokens_text(), u"36893488147419103230"_s);

    // One less than the largest, once more: still within 64 bits, so grouped.
    model->set_accounts({ account_with_tokens(1, largest - 1), account_with_tokens(2, 1) });
    EXPECT_EQ(model->combined_usage_tokens_text(), in_locale(u"18,446,744,073,709,551,615"_s));
}

// The desktop's two-account publication, mapped as the transport maps it.
TEST_P(Account_model, shows_a_mapped_publication)
{
    namespace sample = corvantic::companion::usage_sample;
    auto const decoded = sample::ready_publication().decode();
    // Stops the test with the decoder's message, since the value is dereferenced next.
    ASSERT_TRUE(decoded.value) << decoded.error.message.toStdString();
    auto const mapped = map_companion_usage_value(*decoded.value, 2);
    model->set_accounts_and_quota_providers(mapped.accounts, mapped.launchers);

    // The two accounts, then the launcher that reports a quota without an account.
    ASSERT_EQ(model->count(), 3);
    EXPECT_EQ(role(0, Roles::usage_row_id).toString(), sample::account_id('1'));
    EXPECT_EQ(role(1, Roles::usage_row_id).toString(), sample::account_id('2'));
    EXPECT_EQ(role(2, Roles::usage_row_id).toString(), u"codex"_s);
    EXPECT_EQ(role(2, Roles::provider_name).toString(), u"Quota provider"_s);
    // The launcher gets its row while its quota is still loading: having a quota is enough for a
    // row, but not for the metered count below.
    EXPECT_EQ(role(2, Roles::quota_state).toString(), u"loading"_s);
    EXPECT_EQ(role(0, Roles::period_tokens_text).toString(), in_locale(u"14.0 K"_s));
    EXPECT_EQ(role(0, Roles::quota_windows).toList().size(), 1);
    EXPECT_EQ(model->metered_count(), 1);
    EXPECT_EQ(plotted_ids(), (QList<QString> { sample::account_id('1'), sample::account_id('2') }));
    // The second account's usage is not ready yet.
    EXPECT_FALSE(model->combined_usage_available());

    // Taking out the account that is not ready leaves a single ready one, so a total appears, and
    // it is exact. The same tokens read "14.0 K" in the row and "14,000" in the summary.
    model->set_plotted(sample::account_id('2'), false);
    EXPECT_TRUE(model->combined_usage_available());
    EXPECT_FALSE(model->combined_usage_estimated());
    EXPECT_EQ(model->combined_usage_tokens_text(), in_locale(u"14,000"_s));
}

} // namespace
} // namespace corvantic_mobile
