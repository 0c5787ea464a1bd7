/*
 * Presents the mirrored accounts to views as a flat Qt list model and derives a combined token
 * figure from those that are plotted. New rows go through replace_accounts, which resets the model
 * and drops evidence given for the old rows. The combined figures are worked out on each read:
 * supplied evidence decides while its account ids equal the plotted ones, otherwise the rows' own
 * period totals do. Accounts the user has left out are remembered by id apart from the rows, so
 * that choice survives a refresh.
 */
#include "mobile/src/corvantic_mobile_account_model.h"

#include <QLocale>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

// Stands in when a combined figure is an estimate and no reason was supplied with it.
QString const overlap_reason =
    u"Some profile histories may overlap; only confirmed copies were removed."_s;
QString const date_unavailable =
    u"Date attribution is unavailable. Source dates may use different conventions."_s;

// Decimal digits only, within the unsigned 64-bit range.
std::optional<quint64> read_decimal(QString const& text)
{
    // Empty text is no number, which callers can tell apart from a zero.
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar const c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        auto const digit = static_cast<quint64>(c.unicode() - u'0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly the maximum and passes,
        // while a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Digit by digit, so that no total overflows.
QString add_decimal(QString const& a, QString const& b)
{
    QString sum;
    sum.reserve(std::max(a.size(), b.size()) + 1);
    int carry = 0;
    // Adds from the last digits backwards and goes on while a carry is left. For 95 and 7: 5 + 7
    // writes 2 and carries 1, 9 + 1 writes 0 and carries 1, and the carry writes 1. That is 201,
    // reversed below to 102. Both texts must consist of decimal digits.
    for (qsizetype i = 0; i < a.size() || i < b.size() || carry != 0; ++i) {
        int digit = carry;
        if (i < a.size())
            digit += a.at(a.size() - 1 - i).unicode() - u'0';
        if (i < b.size())
            digit += b.at(b.size() - 1 - i).unicode() - u'0';
        carry = digit / 10;
        sum.append(QChar(u'0' + digit % 10));
    }
    std::reverse(sum.begin(), sum.end());
    return sum;
}

// The unit is chosen from the exact number and the value is then rounded to one decimal: 999 stays
// as it is, 1,500 becomes 1.5 K and 2,340,000 becomes 2.3 M. The decimal sign follows the locale.
QString compact_token_text(quint64 n)
{
    QLocale const locale;
    if (n < 1000)
        return locale.toString(n);
    auto const scaled = [&](double divisor, QString const& unit) {
        return locale.toString(static_cast<double>(n) / divisor, 'f', 1) + unit;
    };
    if (n < 1000000)
        return scaled(1e3, u" K"_s);
    if (n < 1000000000)
        return scaled(1e6, u" M"_s);
    return scaled(1e9, u" B"_s);
}

// A stale quota still counts as reported, but a state without any windows does not, since there
// would be nothing to draw.
bool quota_reported(Mirrored_quota const& quota)
{
    return (quota.state == u"ready" || quota.state == u"stale") && !quota.windows.isEmpty();
}

QVariantList window_maps(QList<Mirrored_quota_window> const& windows)
{
    QVariantList maps;
    maps.reserve(windows.size());
    for (auto const& window : windows) {
        QVariantMap map {
            { u"used_percent"_s, window.used_percent },
            { u"label"_s, window.window_label_display },
            { u"reset_text"_s, window.reset_text_display },
        };
        // Optional values are left out of the map when unset, so a reader has to allow for a
        // missing key and must not expect a zero or an empty text.
        if (window.window_minutes)
            map.insert(u"window_minutes"_s, QString::number(*window.window_minutes));
        if (window.headline)
            map.insert(u"headline"_s, *window.headline);
        maps.append(map);
    }
    return maps;
}

// Stricter than the quota test: stale usage is not ready and does not enter the combined total.
bool usage_ready(Mirrored_account const& account)
{
    return account.usage.state == u"ready";
}

} // namespace

Corvantic_mobile_account_model::Corvantic_mobile_account_model(QObject* parent)
    : QAbstractListModel(parent)
{
}

Corvantic_mobile_account_model::~Corvantic_mobile_account_model() = default;

int Corvantic_mobile_account_model::rowCount(QModelIndex const& parent) const
{
    // A flat list has no children, so any valid parent has zero rows.
    return parent.isValid() ? 0 : count();
}

QVariant Corvantic_mobile_account_model::data(QModelIndex const& index, int role) const
{
    // A stale or foreign index gives an invalid QVariant instead of reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_accounts.size())
        return {};
    auto const& account = m_accounts.at(index.row());
    switch (role) {
    case Roles::usage_row_id:
        return account.usage_row_id;
    case Roles::account_id:
        return account.account_id;
    case Roles::representative_launcher_id:
        return account.representative_launcher_id;
    case Roles::name:
        return account.name_display;
    case Roles::provider_name:
        // A presentation label takes precedence over the provider's own name.
        return account.presentation_label.isEmpty() ? account.provider_name_display
                                                    : account.presentation_label;
    case Roles::icon_key:
        return account.icon_key;
    case Roles::presentation_light_source:
        return account.presentation_light_source;
    case Roles::presentation_dark_source:
        return account.presentation_dark_source;
    case Roles::account_accent:
        return QVariant::fromValue(account.account_accent);
    case Roles::quota_state:
        return account.quota.state;
    case Roles::quota_error:
        return account.quota.error_display;
    case Roles::quota_reported:
        return quota_reported(account.quota);
    case Roles::quota_windows:
        return window_maps(account.quota.windows);
    case Roles::quota_cost:
        return account.quota.cost;
    case Roles::usage_state:
        return account.usage.state;
    case Roles::usage_reconciling:
        return account.usage.reconciling;
    case Roles::usage_coverage_complete:
        return account.usage.coverage_complete;
    case Roles::usage_error:
        return account.usage.error_display;
    case Roles::period_tokens_text:
        // Given whatever the usage state is, so a view has to look at usage_state before relying
        // on the number.
        return compact_token_text(account.usage.period_tokens);
    case Roles::plottable:
        return account.plottable;
    case Roles::plotted:
        // Computed from the set of excluded ids and not stored in the row, which is why
        // set_plotted has to announce this role itself.
        return is_plotted(account);
    case Roles::history_label:
        return account.history_label;
    case Roles::saved_lifetime_state:
        return account.saved_lifetime_state;
    case Roles::saved_lifetime_tokens_text:
        // No saved total stays an empty text, so that it does not look like a total of 0.
        if (account.saved_lifetime_tokens.isEmpty())
            return QString();
        return QLocale().toString(read_decimal(account.saved_lifetime_tokens).value_or(0));
    case Roles::saved_lifetime_cache_date:
        return account.saved_lifetime_cache_date;
    default:
        return {};
    }
}

QHash<int, QByteArray> Corvantic_mobile_account_model::roleNames() const
{
    // Views bind to these names, so renaming one breaks them. A new role needs an entry here and a
    // case in data().
    return {
        { Roles::usage_row_id, QByteArrayLiteral("usage_row_id") },
        { Roles::account_id, QByteArrayLiteral("account_id") },
        { Roles::representative_launcher_id, QByteArrayLiteral("representative_launcher_id") },
        { Roles::name, QByteArrayLiteral("name") },
        { Roles::provider_name, QByteArrayLiteral("provider_name") },
        { Roles::icon_key, QByteArrayLiteral("icon_key") },
        { Roles::presentation_light_source, QByteArrayLiteral("presentation_light_source") },
        { Roles::presentation_dark_source, QByteArrayLiteral("presentation_dark_source") },
        { Roles::account_accent, QByteArrayLiteral("account_accent") },
        { Roles::quota_state, QByteArrayLiteral("quota_state") },
        { Roles::quota_error, QByteArrayLiteral("quota_error") },
        { Roles::quota_reported, QByteArrayLiteral("quota_reported") },
        { Roles::quota_windows, QByteArrayLiteral("quota_windows") },
        { Roles::quota_cost, QByteArrayLiteral("quota_cost") },
        { Roles::usage_state, QByteArrayLiteral("usage_state") },
        { Roles::usage_reconciling, QByteArrayLiteral("usage_reconciling") },
        { Roles::usage_coverage_complete, QByteArrayLiteral("usage_coverage_complete") },
        { Roles::usage_error, QByteArrayLiteral("usage_error") },
        { Roles::period_tokens_text, QByteArrayLiteral("period_tokens_text") },
        { Roles::plottable, QByteArrayLiteral("plottable") },
        { Roles::plotted, QByteArrayLiteral("plotted") },
        { Roles::history_label, QByteArrayLiteral("history_label") },
        { Roles::saved_lifetime_state, QByteArrayLiteral("saved_lifetime_state") },
        { Roles::saved_lifetime_tokens_text, QByteArrayLiteral("saved_lifetime_tokens_text") },
        { Roles::saved_lifetime_cache_date, QByteArrayLiteral("saved_lifetime_cache_date") },
    };
}

// Fills in missing row ids and prunes the excluded accounts before the rows are swapped. The
// pruning has to come first, because replace_accounts emits signals whose receivers may ask at
// once which rows are plotted.
void Corvantic_mobile_account_model::set_accounts(QList<Mirrored_account> accounts)
{
    QSet<QString> plottable_ids;
    for (auto& account : accounts) {
        // set_plotted finds rows by usage_row_id, so an account that came without one is given its
        // account id.
        if (account.usage_row_id.isEmpty())
            account.usage_row_id = account.account_id;
        if (account.plottable && !account.account_id.isEmpty())
            plottable_ids.insert(account.account_id);
    }
    // A choice outlives refreshes only for accounts that stay plottable.
    m_unplotted_account_ids.intersect(plottable_ids);
    replace_accounts(std::move(accounts));
}

// Makes every account plottable and appends a row for each launcher that has a quota but no
// account. Two accounts and three launchers, one tied to an account, one without a quota and one
// with only a quota, give three rows.
void Corvantic_mobile_account_model::set_accounts_and_quota_providers(
    QList<Mirrored_account> accounts, QList<Mirrored_launcher> const& launchers)
{
    for (auto& account : accounts) {
        account.usage_row_id = account.account_id;
        account.plottable = true;
    }
    for (auto const& launcher : launchers) {
        if (!launcher.account_id.isEmpty() || !launcher.quota)
            continue;
        // account_id is left empty, so set_plotted ignores such a row. The launcher id identifies
        // it instead.
        Mirrored_account provider;
        provider.usage_row_id = launcher.launcher_id;
        provider.representative_launcher_id = launcher.launcher_id;
        provider.name_display = launcher.name_display;
        provider.icon_key = launcher.icon_key;
        provider.presentation_light_source = launcher.presentation_light_source;
        provider.presentation_dark_source = launcher.presentation_dark_source;
        provider.account_accent = launcher.account_accent;
        provider.provider_name_display = u"Quota provider"_s;
        provider.quota = *launcher.quota;
        // Keeps the row out of the combined total, to which it has no usage to add.
        provider.plottable = false;
        provider.usage.state = u"absent"_s;
        accounts.append(std::move(provider));
    }
    set_accounts(std::move(accounts));
}

// Empties the list without going through set_accounts, which would intersect the excluded ids with
// nothing and lose them. This way the user's choices are still there when accounts are reported
// again.
void Corvantic_mobile_account_model::set_accounts_unreported()
{
    replace_accounts({});
}

void Corvantic_mobile_account_model::replace_accounts(QList<Mirrored_account> accounts)
{
    beginResetModel();
    m_accounts = std::move(accounts);
    // State 0 means no evidence, 1 a supplied total and 2 a combined total known to be
    // unavailable. It is cleared inside the reset, so views that read again on the reset do not
    // see evidence for the old rows. The estimated flag and date explanation can keep old values,
    // because they are read only in state 1.
    m_evidence_state = 0;
    m_evidence_account_ids.clear();
    m_evidence_estimate_reason.clear();
    m_evidence_tokens.clear();
    endResetModel();
    // Emitted after the reset has ended, so receivers already see the new rows. It is sent even
    // when the number of rows is the same.
    Q_EMIT count_changed();
    Q_EMIT summary_changed();
}

QList<Mirrored_account> Corvantic_mobile_account_model::plotted_accounts() const
{
    QList<Mirrored_account> plotted;
    for (auto const& account : m_accounts) {
        if (is_plotted(account))
            plotted.append(account);
    }
    return plotted;
}

// Counts rows that come from launchers as well as accounts, whether they are plotted or not.
int Corvantic_mobile_account_model::metered_count() const
{
    return static_cast<int>(std::count_if(m_accounts.cbegin(), m_accounts.cend(),
        [](Mirrored_account const& account) { return quota_reported(account.quota); }));
}

// Stores a total worked out elsewhere, together with the accounts it covers. If the user then
// leaves one out, the evidence is kept but ignored, and it applies again once the plotted ids are
// the same as before. The total stays text, so it may exceed 64 bits.
void Corvantic_mobile_account_model::set_combined_usage_evidence(QList<QString> account_ids,
    bool estimated, QString estimate_reason, QString tokens, QString date_explanation)
{
    // evidence_matches compares sorted lists, so the caller may pass the ids in any order.
    std::sort(account_ids.begin(), account_ids.end());
    m_evidence_account_ids = std::move(account_ids);
    m_evidence_estimated = estimated;
    m_evidence_estimate_reason = std::move(estimate_reason);
    m_evidence_tokens = std::move(tokens);
    m_evidence_date_explanation = std::move(date_explanation);
    m_evidence_state = 1;
    Q_EMIT summary_changed();
}

void Corvantic_mobile_account_model::clear_combined_usage_evidence()
{
    // With nothing stored there is no change to announce.
    if (m_evidence_state == 0)
        return;
    m_evidence_state = 0;
    m_evidence_account_ids.clear();
    m_evidence_estimate_reason.clear();
    m_evidence_tokens.clear();
    Q_EMIT summary_changed();
}

// Records that no combined total exists for exactly these accounts. While they are the plotted
// ones, this overrides rows that are all ready.
void Corvantic_mobile_account_model::set_combined_usage_unavailable(QList<QString> account_ids)
{
    std::sort(account_ids.begin(), account_ids.end());
    m_evidence_account_ids = std::move(account_ids);
    m_evidence_estimated = false;
    m_evidence_state = 2;
    m_evidence_estimate_reason.clear();
    m_evidence_tokens.clear();
    Q_EMIT summary_changed();
}

bool Corvantic_mobile_account_model::combined_usage_available() const
{
    auto const plotted = plotted_accounts();
    if (plotted.isEmpty())
        return false;
    // Matching evidence settles the question in either direction, even if some rows are not ready
    // yet.
    if (m_evidence_state != 0 && evidence_matches())
        return m_evidence_state == 1;
    // Without matching evidence a single plotted account that is not ready makes the total
    // unavailable, so no partial sum is shown as the whole.
    return std::all_of(plotted.cbegin(), plotted.cend(), usage_ready);
}

bool Corvantic_mobile_account_model::combined_usage_estimated() const
{
    if (!combined_usage_available())
        return false;
    if (m_evidence_state == 1 && evidence_matches())
        return m_evidence_estimated;
    // No matching evidence at this point, so the answer comes from the rows. Overlap needs at
    // least two accounts with tokens: 500, 0 and 300 make an estimate, 500 and 0 do not.
    auto const plotted = plotted_accounts();
    auto const counted =
        std::count_if(plotted.cbegin(), plotted.cend(), [](Mirrored_account const& account) {
            return usage_ready(account) && account.usage.period_tokens != 0;
        });
    return counted > 1;
}

QString Corvantic_mobile_account_model::combined_usage_estimate_reason() const
{
    if (!combined_usage_estimated())
        return {};
    return m_evidence_estimate_reason.isEmpty() ? overlap_reason : m_evidence_estimate_reason;
}

QString Corvantic_mobile_account_model::combined_usage_date_explanation() const
{
    // The availability test matters when nothing is plotted: evidence for an empty id list would
    // match, yet there is no total whose dates could be explained.
    if (m_evidence_state == 1 && combined_usage_available() && evidence_matches())
        return m_evidence_date_explanation;
    return date_unavailable;
}

QString Corvantic_mobile_account_model::combined_usage_tokens_text() const
{
    if (!combined_usage_available())
        return {};
    QString total = u"0"_s;
    if (m_evidence_state == 1 && evidence_matches()) {
        total = m_evidence_tokens;
    } else {
        // Added as text, because the sum of several 64-bit counts may not fit into 64 bits.
        for (auto const& account : plotted_accounts()) {
            if (usage_ready(account))
                total = add_decimal(total, QString::number(account.usage.period_tokens));
        }
    }
    // A total within 64 bits is grouped by the locale, as 1,234,567 in English. A larger one is
    // returned as plain digits.
    if (auto const value = read_decimal(total))
        return QLocale().toString(*value);
    return total;
}

// The argument is compared with usage_row_id, while the choice is stored under the account id of
// the row found. Unknown rows, rows that are not plottable and rows without an account id are
// ignored.
void Corvantic_mobile_account_model::set_plotted(QString const& account_id, bool plotted)
{
    auto const row = std::find_if(m_accounts.cbegin(), m_accounts.cend(),
        [&](Mirrored_account const& account) { return account.usage_row_id == account_id; });
    if (row == m_accounts.cend() || !row->plottable || row->account_id.isEmpty())
        return;
    QString const id = row->account_id;
    bool const unplotted = m_unplotted_account_ids.contains(id);
    // The set holds exclusions, so plotting removes an id and leaving out inserts it. A call that
    // changes nothing returns before any signal.
    if (plotted && unplotted)
        m_unplotted_account_ids.remove(id);
    else if (!plotted && !unplotted)
        m_unplotted_account_ids.insert(id);
    else
        return;
    // Only this role of the row changed, so a targeted dataChanged is enough and views keep their
    // state, which a model reset would not allow.
    for (qsizetype i = 0; i < m_accounts.size(); ++i) {
        if (m_accounts.at(i).account_id == id) {
            auto const changed = index(static_cast<int>(i));
            Q_EMIT dataChanged(changed, changed, { Roles::plotted });
            break;
        }
    }
    Q_EMIT plotted_changed();
    // The combined figures depend on which rows are plotted, so they have to be read again as
    // well.
    Q_EMIT summary_changed();
}

// Only exclusions are stored, so an account seen for the first time is plotted without further
// action.
bool Corvantic_mobile_account_model::is_plotted(Mirrored_account const& account) const
{
    return account.plottable && !m_unplotted_account_ids.contains(account.account_id);
}

// Both lists are sorted, so row order does not matter, but the ids must agree exactly: evidence
// for two accounts does not match when one or three are plotted.
bool Corvantic_mobile_account_model::evidence_matches() const
{
    QList<QString> ids;
    for (auto const& account : m_accounts) {
        if (is_plotted(account))
            ids.append(account.account_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids == m_evidence_account_ids;
}

} // namespace corvantic_mobile
