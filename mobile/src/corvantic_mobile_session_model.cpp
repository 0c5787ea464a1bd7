/*
 * Turns the mirrored sessions into sorted list rows for QML and answers each role from the session
 * together with separately held launcher, provider, repository and presentation data. set_sessions
 * filters and orders the rows and stamps the moment they were set; ages are read as the stored
 * value plus the time since that stamp. refresh_liveness compares each row's stored liveness step
 * with the current one, announces the changes and arms one single-shot timer for the next. The
 * other setters replace their lookup table first and then announce the rows that read from it.
 * m_sessions, m_card_keys and m_liveness are parallel lists, so a row number must mean the same
 * session in all three.
 */
#include "mobile/src/corvantic_mobile_session_model.h"

#include "companion/protocol/session_wire_names.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;

namespace {

// Ages reach QML as JavaScript numbers: beyond 2^53 - 1 they would no longer be exact.
constexpr qint64 k_largest_exact_age_ms = (qint64 { 1 } << 53) - 1;

// Decides from the readiness map whether a running session has a result waiting. The map must
// carry version 1, a true eligible flag and a non-empty result_token; a missing key converts to 0,
// false or an empty string and so fails the test. Several helpers below let this state override
// the reported phase and attention.
bool awaiting_readiness(Mirrored_session const& session)
{
    if (session.lifecycle != Session_lifecycle::running)
        return false;
    bool version_ok = false;
    int const version = session.readiness.value(u"version"_s).toInt(&version_ok);
    return version_ok && version == 1 && session.readiness.value(u"eligible"_s).toBool()
        && !session.readiness.value(u"result_token"_s).toString().isEmpty();
}

// The attended flag counts only while the readiness map as a whole is accepted, so a leftover flag
// on a stopped session has no effect.
bool attended(Mirrored_session const& session)
{
    return awaiting_readiness(session) && session.readiness.value(u"attended"_s).toBool();
}

// The phase alone is not enough: some evidence, inferred or confirmed, has to back it.
bool awaiting_input(Mirrored_session const& session)
{
    return session.lifecycle == Session_lifecycle::running
        && session.phase == Session_phase::awaiting_input
        && session.phase_evidence != Session_evidence::none;
}

// Inferred attention is left out, and so is a session awaiting readiness, so one session is never
// counted both as ready and as needing attention.
bool confirmed_attention(Mirrored_session const& session)
{
    return session.attention && session.attention_evidence == Session_evidence::confirmed
        && !awaiting_readiness(session);
}

// The lifecycle is asked before the reported group, so a running session is live even if its group
// says resumable. A group other than the two known ones falls into ended.
QString group_of(Mirrored_session const& session)
{
    if (session_lifecycle_is_running(session.lifecycle))
        return u"live"_s;
    if (session.session_group == "resumable"_L1 || session.session_group == "non_resumable"_L1)
        return session.session_group;
    return u"ended"_s;
}

// Sort rank of the groups. The tests must stay in step with group_of, otherwise rows of one
// displayed group would no longer lie next to each other.
int group_rank(Mirrored_session const& session)
{
    if (session_lifecycle_is_running(session.lifecycle))
        return 0;
    if (session.session_group == "resumable"_L1)
        return 1;
    if (session.session_group == "non_resumable"_L1)
        return 2;
    return 3;
}

// Sort key within a group, where a larger key comes first. An unattended ready session or one
// awaiting input gets 3, an attended one drops to 0, and the rest keep their own priority. Keys 0,
// 3 and 1 are therefore listed as 3, 1, 0.
int attention_key(Mirrored_session const& session)
{
    if (attended(session))
        return 0;
    if (awaiting_readiness(session) || awaiting_input(session))
        return 3;
    return session.attention_priority;
}

// A single known phase, attention, outcome or piece of evidence is enough.
// observed_output_liveness then stops judging the session by its terminal output.
bool carries_structured_facts(Mirrored_session const& session)
{
    return session.phase != Session_phase::unknown
        || session.phase_evidence != Session_evidence::none || session.attention
        || session.attention_evidence != Session_evidence::none
        || session.outcome != Session_outcome::none
        || session.outcome_evidence != Session_evidence::none;
}

QString evidence_text(Session_evidence evidence)
{
    switch (evidence) {
    case Session_evidence::none:
        return u"none"_s;
    case Session_evidence::inferred:
        return u"inferred"_s;
    case Session_evidence::confirmed:
        return u"confirmed"_s;
    }
    return {};
}

// Maps the prefix of an account id to an icon family, so an id starting with "claude:" gives
// "anthropic". The colon belongs to the prefix, which keeps a longer word with the same beginning
// from matching. An id without a listed prefix gives an empty string, which callers read as no
// icon.
QString icon_family(QString const& account_id)
{
    struct Family {
        QLatin1StringView prefix;
        QLatin1StringView family;
    };
    static constexpr std::array families { Family { "codex:"_L1, "openai"_L1 },
        Family { "claude:"_L1, "anthropic"_L1 }, Family { "kimi:"_L1, "kimi"_L1 },
        Family { "opencode:"_L1, "opencode"_L1 }, Family { "agy:"_L1, "antigravity"_L1 },
        Family { "antigravity:"_L1, "antigravity"_L1 } };
    for (Family const& family : families) {
        if (account_id.startsWith(family.prefix))
            return family.family;
    }
    return {};
}

// Compact JSON quotes and escapes each part, so parts that contain separators cannot run together
// into the key of another card.
QString serialised(QJsonArray const& key)
{
    return QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact));
}

// Builds one key per row, in row order; set_sessions compares the whole list to tell whether the
// cards are still the same ones in the same places.
QList<QString> card_keys_of(QList<Mirrored_session> const& sessions)
{
    // Counted in a pass of its own because the first of several sessions sharing a card key must
    // already know about the later ones.
    QHash<QString, int> occurrences;
    for (Mirrored_session const& session : sessions) {
        if (!session.card_key.isEmpty())
            ++occurrences[session.card_key];
    }
    QList<QString> keys;
    keys.reserve(sessions.size());
    for (Mirrored_session const& session : sessions) {
        // Without a card key the session id and action target identify the card. The leading
        // "session" or "conversation" keeps the two kinds of key from ever being equal.
        if (session.card_key.isEmpty()) {
            keys.append(
                serialised({ u"session"_s, session.session_id, session.action_target_key }));
            continue;
        }
        QJsonArray key { u"conversation"_s, session.card_key };
        // The session id is added only when the card key is shared. One session with card key k
        // gives ["conversation","k"]; two with ids a and b give ["conversation","k","a"] and
        // ["conversation","k","b"]. A lone card thus keeps its key when its session id changes,
        // while the arrival of a second one changes the first key too.
        if (occurrences.value(session.card_key) >= 2)
            key.append(session.session_id);
        keys.append(serialised(key));
    }
    return keys;
}

// A valid colour with zero alpha, unlike a default-constructed QColor, which is invalid. It stands
// for "no colour" throughout the model.
QColor transparent()
{
    return QColor(Qt::transparent);
}

// data() accepts just the roles between these two, so they must name the first and last entries of
// the Roles enum. A role added after card_key stays unreadable through data() until k_last_role is
// moved.
constexpr int k_first_role = Corvantic_mobile_session_model::Roles::session_id;
constexpr int k_last_role = Corvantic_mobile_session_model::Roles::card_key;

} // namespace

Corvantic_mobile_session_model::Corvantic_mobile_session_model(QObject* parent)
    : QAbstractListModel(parent)
    , m_search_proxy(this)
{
    // Attached in the constructor body, when all members exist, so that a call back into rowCount
    // or data finds an empty but usable list.
    m_search_proxy.setSourceModel(this);
    // Has to run before the first set_sessions, since the stamp, the ages and the liveness steps
    // are all taken from this clock.
    m_clock.start();
    m_liveness_timer.setSingleShot(true);
    // Qt's default coarse timers may fire some percent early, which would wake refresh_liveness
    // before the step is due and make it arm the timer again.
    m_liveness_timer.setTimerType(Qt::PreciseTimer);
    connect(this, &Corvantic_mobile_session_model::summary_changed, &m_search_proxy,
        &Corvantic_mobile_session_search::refresh);
    connect(&m_liveness_timer, &QTimer::timeout, this,
        &Corvantic_mobile_session_model::refresh_liveness);
    // With a plain QCoreApplication there is no application state to follow, and the model works
    // on its timer alone.
    if (auto* const application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this,
            &Corvantic_mobile_session_model::on_application_state_changed);
}

Corvantic_mobile_session_model::~Corvantic_mobile_session_model() = default;

int Corvantic_mobile_session_model::rowCount(QModelIndex const& parent) const
{
    // A flat list: rows have no children, so a valid parent must report 0.
    return parent.isValid() ? 0 : count();
}

QVariant Corvantic_mobile_session_model::data(QModelIndex const& index, int role) const
{
    int const row = index.row();
    // An invalid index has row -1 and is turned away here, because role_value reads its row
    // without a check of its own.
    if (row < 0 || row >= m_sessions.size() || role < k_first_role || role > k_last_role)
        return {};
    return role_value(row, role);
}

QHash<int, QByteArray> Corvantic_mobile_session_model::roleNames() const
{
    // Built once and shared by all instances. repository_sessions uses the same names as map keys,
    // so a new role needs an entry here as well as a case in role_value.
    static QHash<int, QByteArray> const names {
        { Roles::session_id, "session_id" },
        { Roles::session_title, "session_title" },
        { Roles::repository_name, "repository_name" },
        { Roles::launcher_id, "launcher_id" },
        { Roles::launcher_name, "launcher_name" },
        { Roles::account_accent, "account_accent" },
        { Roles::launcher_icon_key, "launcher_icon_key" },
        { Roles::launcher_presentation_available, "launcher_presentation_available" },
        { Roles::launcher_presentation_light_source, "launcher_presentation_light_source" },
        { Roles::launcher_presentation_dark_source, "launcher_presentation_dark_source" },
        { Roles::terminal_state_label, "terminal_state_label" },
        { Roles::agent_state_label, "agent_state_label" },
        { Roles::phase_evidence, "phase_evidence" },
        { Roles::phase_age_ms, "phase_age_ms" },
        { Roles::outcome_label, "outcome_label" },
        { Roles::diagnostic, "diagnostic" },
        { Roles::activity_age_ms, "activity_age_ms" },
        { Roles::liveness, "liveness" },
        { Roles::needs_attention, "needs_attention" },
        { Roles::task_count_known, "task_count_known" },
        { Roles::task_count, "task_count" },
        { Roles::read_only, "read_only" },
        { Roles::session_group, "session_group" },
        { Roles::action_target_key, "action_target_key" },
        { Roles::output_liveness, "output_liveness" },
        { Roles::search_text, "search_text" },
        { Roles::search_available, "search_available" },
        { Roles::repository_badge_color, "repository_badge_color" },
        { Roles::session_status_snapshot, "session_status_snapshot" },
        { Roles::session_title_sources, "session_title_sources" },
        { Roles::card_key, "card_key" },
    };
    return names;
}

QObject* Corvantic_mobile_session_model::overview_model()
{
    return &m_search_proxy;
}

int Corvantic_mobile_session_model::attention_count() const
{
    // Rows whose observation is degraded are not counted, although their needs_attention role
    // still reports the confirmed attention.
    return static_cast<int>(std::count_if(
        m_sessions.cbegin(), m_sessions.cend(), [this](Mirrored_session const& session) {
            return confirmed_attention(session)
                && !presentation_of(session).value(u"observation_degraded"_s).toBool();
        }));
}

int Corvantic_mobile_session_model::working_count() const
{
    return static_cast<int>(std::count_if(
        m_sessions.cbegin(), m_sessions.cend(), [this](Mirrored_session const& session) {
            // Whatever waits for the user, or cannot be observed properly, is ruled out first. The
            // remaining tests run from the strongest source to the weakest, and the first that
            // applies decides.
            if (session.lifecycle != Session_lifecycle::running
                || presentation_of(session).value(u"observation_degraded"_s).toBool()
                || confirmed_attention(session) || awaiting_readiness(session)
                || awaiting_input(session))
                return false;
            if (session.capability_mode == "structured"_L1
                && (session.phase == Session_phase::running
                    || session.phase == Session_phase::task_running))
                return true;
            // Once the phase has evidence it settles the matter, and active terminal output cannot
            // turn another phase into working.
            if (session.phase_evidence != Session_evidence::none)
                return session.phase == Session_phase::working;
            // Reached only without phase evidence. Other structured facts, such as a known
            // outcome, still make this "unknown", and the session is then not counted.
            return observed_output_liveness(session) == "active"_L1;
        }));
}

int Corvantic_mobile_session_model::unobserved_count() const
{
    return static_cast<int>(
        std::count_if(m_sessions.cbegin(), m_sessions.cend(), [](Mirrored_session const& session) {
            return session.lifecycle == Session_lifecycle::running
                && session.capability_mode == "terminal_only"_L1;
        }));
}

void Corvantic_mobile_session_model::set_sessions(QList<Mirrored_session> sessions)
{
    // Done before the keys are built, so a hidden session that shares a card key does not make the
    // visible one look like a duplicate.
    sessions.removeIf([](Mirrored_session const& session) { return !session_is_visible(session); });
    // Stable, so sessions with equal rank and key keep the order in which they arrived and do not
    // swap places between two publications.
    std::stable_sort(
        sessions.begin(), sessions.end(), [](Mirrored_session const& a, Mirrored_session const& b) {
            int const rank_a = group_rank(a);
            int const rank_b = group_rank(b);
            if (rank_a != rank_b)
                return rank_a < rank_b;
            return attention_key(a) > attention_key(b);
        });
    // Stamped before any signal goes out: views read ages back while handling it, and aged() would
    // otherwise add the time since the previous rows to the new ages.
    m_sessions_set_at_ms = m_clock.elapsed();
    QList<QString> keys = card_keys_of(sessions);
    if (keys == m_card_keys) {
        // The same cards: views keep their delegates and scroll positions.
        for (qsizetype row = 0; row < sessions.size(); ++row) {
            m_sessions[row] = std::move(sessions[row]);
            // Elapsed time 0, as the ages in the new rows are fresh at this moment.
            m_liveness[row] = session_liveness_at(m_sessions.at(row), 0);
            QModelIndex const changed = index(static_cast<int>(row));
            // An empty role list tells views that every role may have changed.
            Q_EMIT dataChanged(changed, changed, {});
        }
    } else {
        // The three parallel lists change together between begin and end of the reset, so no view
        // can read a row while they differ in length.
        beginResetModel();
        m_sessions = std::move(sessions);
        m_card_keys = std::move(keys);
        m_liveness.clear();
        m_liveness.reserve(m_sessions.size());
        for (Mirrored_session const& session : std::as_const(m_sessions))
            m_liveness.append(session_liveness_at(session, 0));
        endResetModel();
        Q_EMIT count_changed();
    }
    Q_EMIT summary_changed();
    // Comes last because the new rows bring new transition times, and the timer may still be set
    // for the old ones.
    refresh_liveness();
}

void Corvantic_mobile_session_model::refresh_liveness()
{
    qint64 const now = m_clock.elapsed();
    // Time since the rows were set, the same base that aged() uses, so that step and displayed age
    // agree.
    qint64 const elapsed = std::max<qint64>(now - m_sessions_set_at_ms, 0);
    if (m_sessions.isEmpty()) {
        m_liveness_timer.stop();
        return;
    }
    qint64 nearest = -1;
    for (qsizetype row = 0; row < m_sessions.size(); ++row) {
        Mirrored_session const& session = m_sessions.at(row);
        qint64 const delay = session_liveness_transition_delay_ms(session, elapsed);
        int const step = session_liveness_at(session, elapsed);
        // Ages grow all the time, but a row is announced only when its step changes. This spares
        // the views a stream of updates; the age is sent along so that both are read anew
        // together.
        if (step != m_liveness.at(row)) {
            m_liveness[row] = step;
            QModelIndex const changed = index(static_cast<int>(row));
            Q_EMIT dataChanged(changed, changed, { Roles::activity_age_ms, Roles::liveness });
        }
        // Keeps the smallest delay that is not negative; a negative one does not take part. Delays
        // of -1, 800 and 500 leave 500.
        if (delay >= 0 && (nearest < 0 || delay < nearest))
            nearest = delay;
    }
    if (nearest < 0) {
        m_liveness_timer.stop();
        return;
    }
    // The delays were measured from now, but the slots connected to dataChanged have run since. If
    // the nearest is 500 ms away and the loop took 20 ms, the timer gets 480 ms. An overdue change
    // gives 0 and fires on the next pass of the event loop.
    qint64 const spent = std::max<qint64>(m_clock.elapsed() - now, 0);
    m_liveness_timer.start(std::chrono::milliseconds(std::max<qint64>(nearest - spent, 0)));
}

qint64 Corvantic_mobile_session_model::liveness_timer_remaining_ms() const
{
    return m_liveness_timer.isActive() ? m_liveness_timer.remainingTime() : -1;
}

bool Corvantic_mobile_session_model::set_presentations(QVariantList const& presentations)
{
    QVariantMap next;
    for (QVariant const& element : presentations) {
        QVariantMap const presentation = element.toMap();
        // Keyed by session id, so of several elements with one id the last stays.
        next.insert(presentation.value(u"session_id"_s).toString(), QVariant(presentation));
    }
    if (next == m_presentations)
        return false;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype row = 0; row < m_sessions.size(); ++row) {
        QString const& id = m_sessions.at(row).session_id;
        QVariantMap const before = m_presentations.value(id).toMap();
        QVariantMap const after = next.value(id).toMap();
        // Compared with the defaults filled in, so an entry that appears with "unknown" and not
        // degraded equals having none and causes no update.
        bool const changed = before.value(u"output_liveness"_s, u"unknown"_s).toString()
                != after.value(u"output_liveness"_s, u"unknown"_s).toString()
            || before.value(u"observation_degraded"_s, false).toBool()
                != after.value(u"observation_degraded"_s, false).toBool();
        if (!changed)
            continue;
        if (first < 0)
            first = row;
        last = row;
    }
    // Stored before the signals, since views read the new values back at once, and stored even if
    // no row is affected, so that sessions arriving later find their entry.
    m_presentations = std::move(next);
    if (first < 0)
        return false;
    // One signal spans the first to the last changed row. If rows 1 and 4 changed, rows 2 and 3
    // are announced with them, which costs a needless read but does no harm.
    Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)),
        { Roles::output_liveness, Roles::session_status_snapshot });
    Q_EMIT summary_changed();
    return true;
}

void Corvantic_mobile_session_model::set_repository_presentations(QVariantList const& repositories)
{
    QHash<QString, QColor> next;
    for (QVariant const& element : repositories) {
        QVariantMap const repository = element.toMap();
        QString const id = repository.value(u"repository_id"_s).toString();
        QColor const color = QColor::fromString(repository.value(u"badge_color"_s).toString());
        // An entry without an id or with an unreadable colour is dropped, and its repository then
        // shows as transparent.
        if (!id.isEmpty() && color.isValid())
            next.insert(id, color);
    }
    if (next == m_repository_badge_colors)
        return;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype row = 0; row < m_sessions.size(); ++row) {
        QString const& id = m_sessions.at(row).repository_id;
        // A repository missing from a table counts as transparent, so losing a badge colour is
        // noticed just like gaining one.
        if (m_repository_badge_colors.value(id, transparent()) == next.value(id, transparent()))
            continue;
        if (first < 0)
            first = row;
        last = row;
    }
    m_repository_badge_colors = std::move(next);
    if (first >= 0)
        Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)),
            { Roles::repository_badge_color });
}

void Corvantic_mobile_session_model::set_launchers(QList<Mirrored_launcher> launchers)
{
    m_launchers.clear();
    // Walked backwards so that of several launchers with one id the earliest stays.
    for (auto launcher = launchers.rbegin(); launcher != launchers.rend(); ++launcher)
        m_launchers.insert(launcher->launcher_id, std::move(*launcher));
    // With no rows the last index would be row -1, which is not a valid range to announce.
    if (m_sessions.isEmpty())
        return;
    Q_EMIT dataChanged(index(0), index(count() - 1),
        { Roles::launcher_name, Roles::search_text, Roles::account_accent, Roles::launcher_icon_key,
            Roles::launcher_presentation_available, Roles::launcher_presentation_light_source,
            Roles::launcher_presentation_dark_source });
    // The search text holds the launcher's name.
    m_search_proxy.refresh();
}

void Corvantic_mobile_session_model::set_provider_presentations(
    QList<Mirrored_provider_presentation> const& presentations)
{
    // Here the last of several entries with one package id stays, whereas set_launchers keeps the
    // first. The icon key is not announced below because it depends on whether a session has a
    // package id, not on this table.
    m_provider_presentations.clear();
    for (Mirrored_provider_presentation const& presentation : presentations)
        m_provider_presentations.insert(presentation.package_id, presentation);
    if (m_sessions.isEmpty())
        return;
    Q_EMIT dataChanged(index(0), index(count() - 1),
        { Roles::launcher_presentation_available, Roles::launcher_presentation_light_source,
            Roles::launcher_presentation_dark_source });
}

Mirrored_launcher const* Corvantic_mobile_session_model::launcher_for(
    QString const& launcher_id) const
{
    // The pointer leads into m_launchers and holds only until the next set_launchers; callers
    // should use it at once and not store it. An unknown id gives null.
    auto const found = m_launchers.constFind(launcher_id);
    return found == m_launchers.cend() ? nullptr : &found.value();
}

QString Corvantic_mobile_session_model::session_title_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? QString() : m_sessions.at(row).title;
}

QString Corvantic_mobile_session_model::session_type_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    // "none" means there is no such session, "unknown" that the session exists but reports no
    // mode.
    if (row < 0)
        return u"none"_s;
    QString const& mode = m_sessions.at(row).capability_mode;
    return mode.isEmpty() ? u"unknown"_s : mode;
}

QString Corvantic_mobile_session_model::session_repository_id_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? QString() : m_sessions.at(row).repository_id;
}

QColor Corvantic_mobile_session_model::session_account_accent_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? transparent() : accent_of(m_sessions.at(row));
}

QString Corvantic_mobile_session_model::session_launcher_icon_key_for(
    QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? QString() : icon_key_of(m_sessions.at(row));
}

QString Corvantic_mobile_session_model::session_lifecycle_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? QString() : session_lifecycle_label(m_sessions.at(row).lifecycle);
}

bool Corvantic_mobile_session_model::session_failed_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    // A failed lifecycle alone is not enough; the session must also have a generation.
    return row >= 0 && m_sessions.at(row).has_generation
        && m_sessions.at(row).lifecycle == Session_lifecycle::failed;
}

QString Corvantic_mobile_session_model::session_diagnostic_for(QString const& session_id) const
{
    qsizetype const row = row_of(session_id);
    return row < 0 ? QString() : m_sessions.at(row).diagnostic_preview;
}

QVariantList Corvantic_mobile_session_model::repository_sessions(QString const& repository_id) const
{
    QVariantList rows;
    // Without this, an empty id would match every session that belongs to no repository.
    if (repository_id.isEmpty())
        return rows;
    QHash<int, QByteArray> const names = roleNames();
    for (qsizetype row = 0; row < m_sessions.size(); ++row) {
        if (m_sessions.at(row).repository_id != repository_id)
            continue;
        QVariantMap values;
        // The values are copies taken now, so ages and liveness in the result do not move on until
        // it is fetched again.
        for (auto name = names.cbegin(); name != names.cend(); ++name)
            values.insert(QString::fromLatin1(name.value()), role_value(row, name.key()));
        rows.append(values);
    }
    return rows;
}

QVariant Corvantic_mobile_session_model::role_value(qsizetype row, int role) const
{
    // The row must be in range; data() checks it, and repository_sessions loops within the list.
    Mirrored_session const& session = m_sessions.at(row);
    switch (role) {
    case Roles::session_id:
        return session.session_id;
    case Roles::session_title:
        return session.title;
    case Roles::repository_name:
        return session.repository_name;
    case Roles::launcher_id:
        return session.launcher_id;
    case Roles::launcher_name: {
        Mirrored_launcher const* const launcher = launcher_for(session.launcher_id);
        return launcher ? launcher->name_display : QString();
    }
    case Roles::account_accent:
        return accent_of(session);
    case Roles::launcher_icon_key:
        return icon_key_of(session);
    case Roles::launcher_presentation_available:
        return presentation_available(session);
    case Roles::launcher_presentation_light_source:
        return image_source(session, false);
    case Roles::launcher_presentation_dark_source:
        return image_source(session, true);
    case Roles::terminal_state_label:
        return session_lifecycle_label(session.lifecycle);
    case Roles::agent_state_label:
        // Readiness replaces the reported phase: "ready" until the result has been attended,
        // "idle" afterwards.
        if (awaiting_readiness(session))
            return attended(session) ? u"idle"_s : u"ready"_s;
        return session_phase_label(session.phase);
    case Roles::phase_evidence:
        return static_cast<int>(session.phase_evidence);
    case Roles::phase_age_ms:
        return aged(session.phase_age_ms);
    case Roles::outcome_label:
        return session_outcome_label(session.outcome);
    case Roles::diagnostic:
        return session.diagnostic_preview;
    case Roles::activity_age_ms:
        return aged(session.activity_age_ms);
    case Roles::liveness:
        // The step stored by refresh_liveness, not one worked out here, so a view sees it change
        // only along with a signal.
        return m_liveness.at(row);
    case Roles::needs_attention:
        return confirmed_attention(session);
    case Roles::task_count_known:
        return session.task_count.has_value();
    case Roles::task_count:
        // An unknown count reads as 0 as well; task_count_known tells the two apart.
        return session.task_count.value_or(0);
    case Roles::read_only:
        return session.read_only.value_or(false);
    case Roles::session_group:
        return group_of(session);
    case Roles::action_target_key:
        return session.action_target_key;
    case Roles::output_liveness:
        return observed_output_liveness(session);
    case Roles::search_text:
        return search_text_of(session);
    case Roles::search_available:
        // Only a session reported as resumable depends on its own flag; the others count as
        // available.
        return session.search_available || session.session_group != "resumable"_L1;
    case Roles::repository_badge_color:
        return m_repository_badge_colors.value(session.repository_id, transparent());
    case Roles::session_status_snapshot:
        return status_record(session);
    case Roles::session_title_sources:
        return session.title_sources;
    case Roles::card_key:
        return m_card_keys.at(row);
    }
    return {};
}

qsizetype Corvantic_mobile_session_model::row_of(QString const& session_id) const
{
    // A linear search in display order, so if an id occurs twice the row listed first answers.
    auto const found = std::find_if(m_sessions.cbegin(), m_sessions.cend(),
        [&](Mirrored_session const& session) { return session.session_id == session_id; });
    return found == m_sessions.cend() ? -1 : found - m_sessions.cbegin();
}

// The stored age plus the time since the rows were set, compared before it is summed so that
// ages near the 64-bit limit saturate instead of overflowing.
qint64 Corvantic_mobile_session_model::aged(qint64 stored_ms) const
{
    // A negative age means none is known and must not start to grow with the clock.
    if (stored_ms < 0)
        return -1;
    qint64 const since_set = std::max<qint64>(m_clock.elapsed() - m_sessions_set_at_ms, 0);
    // The first test also keeps the subtraction from going negative. A stored 5000 with 1200 ms
    // since the rows were set gives 6200.
    if (since_set >= k_largest_exact_age_ms || stored_ms > k_largest_exact_age_ms - since_set)
        return k_largest_exact_age_ms;
    return stored_ms + since_set;
}

QVariantMap Corvantic_mobile_session_model::presentation_of(Mirrored_session const& session) const
{
    return m_presentations.value(session.session_id).toMap();
}

QString Corvantic_mobile_session_model::observed_output_liveness(
    Mirrored_session const& session) const
{
    // Structured facts outrank guesses from terminal output, so the output is then reported as
    // unknown whatever the presentation says.
    if (carries_structured_facts(session))
        return u"unknown"_s;
    QVariantMap const presentation = presentation_of(session);
    if (presentation.value(u"observation_degraded"_s, false).toBool())
        return u"unknown"_s;
    return presentation.value(u"output_liveness"_s, u"unknown"_s).toString();
}

QString Corvantic_mobile_session_model::icon_key_of(Mirrored_session const& session) const
{
    // A provider package brings its own images, so no icon key is given, even if the package's
    // presentation has not arrived. Otherwise the launcher decides, and the account prefix only
    // when the launcher is unknown.
    if (!session.provider_package_id.isEmpty())
        return {};
    if (Mirrored_launcher const* const launcher = launcher_for(session.launcher_id))
        return launcher->icon_key;
    return icon_family(session.account_id);
}

bool Corvantic_mobile_session_model::presentation_available(Mirrored_session const& session) const
{
    if (!session.provider_package_id.isEmpty()) {
        auto const entry = m_provider_presentations.constFind(session.provider_package_id);
        // The light image alone decides; a package with only a dark one counts as unavailable.
        return entry != m_provider_presentations.cend() && !entry->light_source.isEmpty();
    }
    if (Mirrored_launcher const* const launcher = launcher_for(session.launcher_id))
        return !launcher->presentation_light_source.isEmpty() || !launcher->icon_key.isEmpty();
    return !icon_family(session.account_id).isEmpty();
}

QString Corvantic_mobile_session_model::image_source(
    Mirrored_session const& session, bool dark) const
{
    if (!session.provider_package_id.isEmpty()) {
        auto const entry = m_provider_presentations.constFind(session.provider_package_id);
        if (entry == m_provider_presentations.cend())
            return {};
        // No fallback between the two: a missing dark image gives an empty source even when a
        // light one exists.
        return dark ? entry->dark_source : entry->light_source;
    }
    Mirrored_launcher const* const launcher = launcher_for(session.launcher_id);
    if (!launcher)
        return {};
    return dark ? launcher->presentation_dark_source : launcher->presentation_light_source;
}

QColor Corvantic_mobile_session_model::accent_of(Mirrored_session const& session) const
{
    Mirrored_launcher const* const launcher = launcher_for(session.launcher_id);
    if (launcher && launcher->account_accent.isValid())
        return launcher->account_accent;
    return transparent();
}

QString Corvantic_mobile_session_model::search_text_of(Mirrored_session const& session) const
{
    Mirrored_launcher const* const launcher = launcher_for(session.launcher_id);
    QString const name = launcher ? launcher->name_display : QString();
    // The spaces keep the end of one field and the start of the next from matching as one word.
    return session.search_text + u' ' + session.title + u' ' + session.repository_name + u' ' + name
        + u' ' + session.account_id + u' ' + session.provider_package_id;
}

QVariantMap Corvantic_mobile_session_model::status_record(Mirrored_session const& session) const
{
    using namespace corvantic::companion;
    // A waiting result is shown as phase awaiting_input with attention none, whatever the session
    // reports. The evidence fields and the lifecycle are passed on unchanged. A missing exit code
    // becomes a null value, so it differs from exit code 0.
    bool const readiness = awaiting_readiness(session);
    QVariantMap const presentation = presentation_of(session);
    return {
        { u"session_id"_s, session.session_id },
        { u"lifecycle"_s, session_lifecycle_wire_name(session.lifecycle) },
        { u"phase"_s, readiness ? u"awaiting_input"_s : session_phase_wire_name(session.phase) },
        { u"phase_evidence"_s, evidence_text(session.phase_evidence) },
        { u"last_turn_outcome"_s, session_outcome_wire_name(session.outcome) },
        { u"outcome_evidence"_s, evidence_text(session.outcome_evidence) },
        { u"ordinary_exit_code"_s, session.exit_code ? QVariant(*session.exit_code) : QVariant() },
        { u"attention"_s, readiness || !session.attention ? u"none"_s : u"permission_required"_s },
        { u"attention_evidence"_s, evidence_text(session.attention_evidence) },
        { u"capability_mode"_s, session.capability_mode },
        { u"diagnostic"_s, session.diagnostic_preview },
        { u"readiness"_s, session.readiness },
        { u"output_liveness"_s, presentation.value(u"output_liveness"_s, u"unknown"_s) },
        { u"observation_degraded"_s, presentation.value(u"observation_degraded"_s, false) },
    };
}

void Corvantic_mobile_session_model::on_application_state_changed(Qt::ApplicationState state)
{
    // Timers may be held back while a mobile app is in the background, so on return the steps are
    // brought up to date and the timer is armed anew.
    if (state == Qt::ApplicationActive)
        refresh_liveness();
}

} // namespace corvantic_mobile
