// The mirror's accounts, launchers and the fourteen-day usage plot.
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/decimal_text.h"

#include <QDate>
#include <QHash>
#include <QPointer>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

constexpr int plotted_days = 14;

// Desktop counters are 64-bit; a day sum beyond that shows as the largest count rather than
// wrapping to a small one.
quint64 saturating_add(quint64 left, quint64 right)
{
    quint64 constexpr largest = std::numeric_limits<quint64>::max();
    // Comparing with largest - left avoids the overflow itself: with left 5 below the maximum,
    // right 5 gives the maximum exactly and right 6 is clamped to it.
    return right > largest - left ? largest : left + right;
}

quint64 decimal_value(QVariant const& value)
{
    bool ok = false;
    quint64 const number = value.toString().toULongLong(&ok);
    return ok ? number : 0;
}

// Whether a text of decimal digits stands for a number other than 0, however long it is.
bool decimal_is_nonzero(QVariant const& value)
{
    QString const text = value.toString();
    if (text.isEmpty())
        return false;
    bool nonzero = false;
    for (QChar const c : text) {
        if (c < u'0' || c > u'9')
            return false;
        // The loop goes on after a nonzero digit, so "12x" is still refused; "000" gives false,
        // and a number too long for 64 bits still gives true.
        nonzero = nonzero || c != u'0';
    }
    return nonzero;
}

// Replaces the account's usage by one point per day of the window that ends on `end`, oldest
// first, and returns the exact sum of its tokens in decimal digits.
QString fill_usage_window(
    Mirrored_account& account, QHash<QDate, quint64> const& tokens_by_day, QDate end)
{
    Mirrored_usage& usage = account.usage;
    usage.state = u"ready"_s;
    usage.points.clear();
    usage.period_tokens = 0;
    // Two sums run side by side: period_tokens is 64-bit and sticks at the maximum, while total is
    // kept as digits and stays exact.
    QString total = u"0"_s;
    // Counts back from 13 to 0, so an end on the 14th gives the 1st to the 14th. A day without an
    // entry still gets a point with 0 tokens, which keeps the series at plotted_days points.
    for (int back = plotted_days - 1; back >= 0; --back) {
        QDate const day = end.addDays(-back);
        quint64 const tokens = tokens_by_day.value(day, 0);
        usage.points.append(Mirrored_usage_point { day, tokens });
        usage.period_tokens = saturating_add(usage.period_tokens, tokens);
        total = add_decimal_digits(total, QString::number(tokens));
    }
    return total;
}

// Both ends are included: for an end on the 20th, the 7th is the oldest day accepted and the 6th
// is out.
bool in_window(QDate date, QDate end)
{
    return date.isValid() && date <= end && date >= end.addDays(-(plotted_days - 1));
}

} // namespace

QString Corvantic_mobile_mirror::usage_state() const
{
    switch (m_accounts_launchers_state) {
    case 0:
        return u"unsupported"_s;
    case 2:
        return u"ready"_s;
    default:
        return u"unavailable"_s;
    }
}

QString Corvantic_mobile_mirror::usage_error() const
{
    return m_usage_error;
}

QString Corvantic_mobile_mirror::usage_measurement() const
{
    return m_usage_measurement;
}

// Accepts "instant", "accounting" or a text starting with "calendar:"; other text leaves the
// current measurement and plot as they are. The plot is republished before the signal, so
// listeners already find it in the new measurement.
void Corvantic_mobile_mirror::set_usage_measurement(QString const& measurement)
{
    if (measurement == m_usage_measurement)
        return;
    if (measurement != u"instant"_s && measurement != u"accounting"_s
        && !measurement.startsWith(u"calendar:"_s))
        return;
    m_usage_measurement = measurement;
    publish_usage_plot();
    Q_EMIT usage_activity_changed();
}

QVariantList Corvantic_mobile_mirror::selected_repository_launchers() const
{
    if (selected_repository_record() == nullptr)
        return {};
    QVariantList launchers;
    for (Mirrored_launcher const& launcher : m_launchers) {
        if (!launcher.visible)
            continue;
        launchers.append(QVariantMap {
            { u"launcher_id"_s, launcher.launcher_id },
            { u"account_id"_s, launcher.account_id },
            { u"name"_s, launcher.name_display },
            { u"icon_key"_s, launcher.icon_key },
            { u"presentation_light_source"_s, launcher.presentation_light_source },
            { u"presentation_dark_source"_s, launcher.presentation_dark_source },
            { u"account_accent"_s, launcher.account_accent },
        });
    }
    return launchers;
}

// The order of tests matters: accounting needs no dated activity, so its text is returned before
// the activity status is looked at. publish_dated_usage also hands this text to the account model
// as the explanation of its evidence.
QString Corvantic_mobile_mirror::usage_activity_explanation() const
{
    if (m_usage_measurement == u"accounting"_s)
        return u"Cumulative conversation accounting grouped by completion date; these are not "
               u"daily token increments."_s;
    if (m_usage_activity.value(u"status"_s).toString() != u"ready"_s)
        return u"Dated activity is unavailable. Accounting history and reported quota remain "
               u"accessible."_s;
    // mid(9) cuts off "calendar:", which has nine characters, and leaves the calendar's name.
    QString const head = m_usage_measurement == u"instant"_s
        ? u"Proved token increments in %1."_s.arg(
              m_usage_activity.value(u"display_timezone"_s).toString())
        : u"Provider-recorded dates in %1 retain their native calendar meaning."_s.arg(
              m_usage_measurement.mid(9));
    QVariantMap const combined = m_usage_activity.value(u"combined"_s).toMap();
    QString const tail =
        u" Accounting history: %1 tokens; dated instants: %2; provider dates: "
        u"%3; without daily evidence: %4."_s.arg(combined.value(u"accounting_tokens"_s).toString(),
            combined.value(u"instant_tokens"_s).toString(),
            combined.value(u"source_calendar_tokens"_s).toString(),
            combined.value(u"unavailable_tokens"_s).toString());
    return head + tail;
}

// Takes over a new report of accounts and launchers. The lists are replaced only in state 2; in
// other states the last ones stay stored and the account model is told that accounts are
// unreported. The plot is republished before the last three signals, and the handler stops as soon
// as emitted() returns false.
void Corvantic_mobile_mirror::on_accounts_launchers_changed(
    Mirrored_accounts_launchers const& value)
{
    m_accounts_launchers_state = value.state;
    m_usage_error = value.error_display;
    if (value.state == 2) {
        // The combined figures belonged to the earlier accounts, so they are dropped until
        // on_usage_combined_changed brings new ones. An error status is kept, so that
        // publish_accounting_usage can go on reporting the usage as unavailable.
        if (m_combined_usage.status != u"error"_s)
            m_combined_usage = Mirrored_combined_usage();
        m_accounts = value.accounts;
        m_launchers = value.launchers;
        apply_provider_presentations();
        if (!publish_accounts_launchers())
            return;
    } else {
        m_account_model.set_accounts_unreported();
    }
    publish_usage_plot();
    for (auto const signal : { &Corvantic_mobile_mirror::selected_session_changed,
             &Corvantic_mobile_mirror::accounts_launchers_changed,
             &Corvantic_mobile_mirror::selected_repository_launchers_changed }) {
        if (!emitted(signal))
            return;
    }
}

void Corvantic_mobile_mirror::on_usage_history_changed(
    QList<Mirrored_usage_history_source> const& sources)
{
    m_usage_history_sources.clear();
    // Keyed by account, so if an account appears twice the later source wins.
    // publish_accounts_launchers reads the saved lifetime figures from here.
    for (Mirrored_usage_history_source const& source : sources)
        m_usage_history_sources.insert(source.account_id, source);
    if (m_accounts_launchers_state == 2)
        static_cast<void>(publish_accounts_launchers());
}

void Corvantic_mobile_mirror::on_usage_activity_changed(QVariantMap const& activity)
{
    m_usage_activity = activity;
    publish_usage_plot();
    Q_EMIT usage_activity_changed();
}

void Corvantic_mobile_mirror::on_usage_combined_changed(Mirrored_combined_usage const& combined)
{
    m_combined_usage = combined;
    publish_usage_plot();
}

// The session model gets the presentations in any case, but the stored accounts and launchers are
// rewritten only in state 2; otherwise on_accounts_launchers_changed applies the kept
// presentations when such a report arrives.
void Corvantic_mobile_mirror::on_provider_presentations_changed(
    QList<Mirrored_provider_presentation> const& value)
{
    m_provider_presentations = value;
    m_session_model.set_provider_presentations(value);
    if (m_accounts_launchers_state == 2) {
        apply_provider_presentations();
        if (!publish_accounts_launchers())
            return;
        publish_usage_plot();
    }
    if (!emitted(&Corvantic_mobile_mirror::accounts_launchers_changed))
        return;
    Q_EMIT selected_repository_launchers_changed();
}

void Corvantic_mobile_mirror::on_plotted_changed()
{
    publish_usage_plot();
    QStringList ids;
    for (Mirrored_account const& account : m_account_model.plotted_accounts())
        ids.append(account.account_id);
    m_source.select_usage_history_sources(ids);
}

// Works in two steps: launchers take their label and sources by launcher_id, then each account
// copies them from its representative launcher. The fields are cleared first, so a presentation
// that has gone away, or an account whose representative is not in the list, ends with empty
// values and not with old ones.
void Corvantic_mobile_mirror::apply_provider_presentations()
{
    QHash<QString, Mirrored_provider_presentation> presentations;
    for (Mirrored_provider_presentation const& presentation :
        std::as_const(m_provider_presentations))
        presentations.insert(presentation.launcher_id, presentation);
    QHash<QString, Mirrored_launcher const*> launchers;
    for (Mirrored_launcher& launcher : m_launchers) {
        launcher.presentation_label.clear();
        launcher.presentation_light_source.clear();
        launcher.presentation_dark_source.clear();
        auto const found = presentations.constFind(launcher.launcher_id);
        if (found != presentations.cend()) {
            launcher.presentation_label = found->label;
            launcher.presentation_light_source = found->light_source;
            launcher.presentation_dark_source = found->dark_source;
        }
    }
    // The pointers are taken in a second, const pass, after the loop above has finished writing.
    // m_launchers must not be changed while this hash is in use, or the pointers could dangle.
    for (Mirrored_launcher const& launcher : std::as_const(m_launchers))
        launchers.insert(launcher.launcher_id, &launcher);
    for (Mirrored_account& account : m_accounts) {
        account.presentation_label.clear();
        account.presentation_light_source.clear();
        account.presentation_dark_source.clear();
        Mirrored_launcher const* const launcher =
            launchers.value(account.representative_launcher_id, nullptr);
        if (launcher == nullptr)
            continue;
        account.presentation_label = launcher->presentation_label;
        account.presentation_light_source = launcher->presentation_light_source;
        account.presentation_dark_source = launcher->presentation_dark_source;
    }
}

// Sends the stored launchers and accounts to the models and passes the ids of the plotted accounts
// to the source. Returns false when emitted() did, and a caller with more work to do must then
// return at once.
bool Corvantic_mobile_mirror::publish_accounts_launchers()
{
    m_session_model.set_launchers(m_launchers);
    if (!emitted(&Corvantic_mobile_mirror::selected_repository_sessions_changed))
        return false;
    // A copy, so the label and the saved lifetime figures go to the model without being written
    // into m_accounts. An account whose history source later disappears then keeps no old figures.
    QList<Mirrored_account> accounts = m_accounts;
    for (Mirrored_account& account : accounts) {
        account.history_label = u"Accounting history · completion dates"_s;
        auto const source = m_usage_history_sources.constFind(account.account_id);
        if (source == m_usage_history_sources.cend() || !source->saved_lifetime)
            continue;
        account.saved_lifetime_state = source->saved_lifetime->state;
        account.saved_lifetime_tokens = source->saved_lifetime->total_tokens;
        account.saved_lifetime_cache_date = source->saved_lifetime->cache_stated_date;
    }
    m_account_model.set_accounts_and_quota_providers(accounts, m_launchers);
    QStringList ids;
    // Read back only after the model has the new accounts, since the model decides which of them
    // are plotted.
    for (Mirrored_account const& account : m_account_model.plotted_accounts())
        ids.append(account.account_id);
    m_source.select_usage_history_sources(ids);
    return true;
}

// Works on a copy of the plotted accounts, whose points the two publishing functions fill in. The
// ids are sorted because those functions compare them with the reported selection as lists, where
// the same ids in another order would not match.
void Corvantic_mobile_mirror::publish_usage_plot()
{
    QList<Mirrored_account> plotted = m_account_model.plotted_accounts();
    QStringList plotted_ids;
    for (Mirrored_account const& account : std::as_const(plotted))
        plotted_ids.append(account.account_id);
    std::sort(plotted_ids.begin(), plotted_ids.end());
    if (m_usage_measurement == u"accounting"_s)
        publish_accounting_usage(plotted, plotted_ids);
    else
        publish_dated_usage(plotted, plotted_ids);
}

void Corvantic_mobile_mirror::publish_accounting_usage(
    QList<Mirrored_account>& plotted, QStringList const& plotted_ids)
{
    Mirrored_combined_usage const& combined = m_combined_usage;
    QDate const end = combined.projection_end_date;
    // Evidence counts only for exactly the plotted accounts and for the end their own points
    // agree with.
    auto const belongs = [&] {
        if (plotted_ids.isEmpty() || plotted_ids != combined.selected_account_ids || !end.isValid())
            return false;
        QDate latest;
        for (Mirrored_account const& account : std::as_const(plotted)) {
            for (Mirrored_usage_point const& point : account.usage.points) {
                if (point.date.isValid() && (!latest.isValid() || point.date > latest))
                    latest = point.date;
            }
        }
        // Accounts without a dated point do not contradict the end; otherwise their newest date
        // must be that end. With points up to the 19th and an end on the 20th, the evidence is
        // refused.
        return !latest.isValid() || latest == end;
    };
    if (!belongs()) {
        // Evidence for another selection, or with a status that is neither ready nor error, is
        // cleared; only an error for exactly this selection is reported as unavailable.
        m_account_model.clear_combined_usage_evidence();
    } else if (combined.status == u"error"_s) {
        m_account_model.set_combined_usage_unavailable(plotted_ids);
    } else if (combined.status != u"ready"_s) {
        m_account_model.clear_combined_usage_evidence();
    } else {
        QString total = u"0"_s;
        // The total comes from the combined points and is added as digits, so it cannot overflow.
        // The points of each account come from source_points instead, which is why the sum
        // returned by fill_usage_window is not used here.
        for (Mirrored_usage_point const& point : combined.points) {
            if (in_window(point.date, end))
                total = add_decimal_digits(total, QString::number(point.tokens));
        }
        for (Mirrored_account& account : plotted) {
            QHash<QDate, quint64> tokens_by_day;
            for (Mirrored_usage_point const& point :
                combined.source_points.value(account.account_id)) {
                if (in_window(point.date, end))
                    tokens_by_day.insert(point.date, point.tokens);
            }
            fill_usage_window(account, tokens_by_day, end);
        }
        m_account_model.set_combined_usage_evidence(plotted_ids, combined.estimated,
            combined.estimate_reason, total, combined.date_attribution_explanation);
    }
    m_usage_plot.set_accounts(
        m_account_model.combined_usage_available() ? plotted : QList<Mirrored_account>());
}

void Corvantic_mobile_mirror::publish_dated_usage(
    QList<Mirrored_account>& plotted, QStringList const& plotted_ids)
{
    QVariantMap const& activity = m_usage_activity;
    QVariantMap const combined = activity.value(u"combined"_s).toMap();
    bool const instant = m_usage_measurement == u"instant"_s;
    QString const calendar = m_usage_measurement.mid(9);
    bool const matches = activity.value(u"status"_s).toString() == u"ready"_s
        && activity.value(u"selected_account_ids"_s).toStringList() == plotted_ids;
    bool usable = false;
    // Instant data is usable in two cases: there are dated tokens, or there is nothing to show,
    // with accounting and unavailable both "0" and either some available records or no records at
    // all. Accounting of "500" with instant tokens of "0" is refused, as a plot of zeros would
    // hide those 500.
    if (matches && instant) {
        usable = decimal_is_nonzero(combined.value(u"instant_tokens"_s))
            || (combined.value(u"accounting_tokens"_s).toString() == u"0"_s
                && combined.value(u"unavailable_tokens"_s).toString() == u"0"_s
                && (decimal_is_nonzero(combined.value(u"available_records"_s))
                    || combined.value(u"record_count"_s).toString() == u"0"_s));
    } else if (matches) {
        // A calendar measurement needs just its own calendar in the combined data; an account that
        // lacks it gets an empty day list and so a window of zero points.
        usable = combined.value(u"source_calendars"_s).toMap().contains(calendar);
    }
    if (!usable) {
        m_account_model.set_combined_usage_unavailable(plotted_ids);
        m_usage_plot.set_accounts({});
        return;
    }
    QDate const end =
        QDate::fromString(activity.value(u"projection_end_date"_s).toString(), Qt::ISODate);
    QVariantMap const sources = activity.value(u"sources"_s).toMap();
    QString total = u"0"_s;
    for (Mirrored_account& account : plotted) {
        QVariantMap const source = sources.value(account.account_id).toMap();
        QVariantList const days = instant
            ? source.value(u"days"_s).toList()
            : source.value(u"source_calendars"_s).toMap().value(calendar).toList();
        QHash<QDate, quint64> tokens_by_day;
        for (QVariant const& value : days) {
            QVariantMap const day = value.toMap();
            // A repeated date replaces the earlier entry and does not add to it. Dates outside the
            // window have no effect, since fill_usage_window looks up only the days it needs.
            tokens_by_day.insert(QDate::fromString(day.value(u"date"_s).toString(), Qt::ISODate),
                decimal_value(day.value(u"tokens"_s)));
        }
        total = add_decimal_digits(total, fill_usage_window(account, tokens_by_day, end));
    }
    // Tokens without daily evidence are missing from the points, so the figure is called an
    // estimate even when the report does not say so, and this reason goes before the reported one.
    // An absent count is not "0" and so has the same effect.
    bool const unaccounted = combined.value(u"unavailable_tokens"_s).toString() != u"0"_s;
    bool const estimated = unaccounted || activity.value(u"estimated"_s).toBool();
    QString const reason = unaccounted ? u"Some accounting has no daily evidence."_s
                                       : activity.value(u"estimate_reason"_s).toString();
    m_account_model.set_combined_usage_evidence(
        plotted_ids, estimated, reason, total, usage_activity_explanation());
    m_usage_plot.set_accounts(plotted);
}

} // namespace corvantic_mobile
