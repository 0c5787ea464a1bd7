/*
 * Keeps the phone's picture of the selected desktop and offers it to the user interface through
 * getters and item models. Reports enter as signals of the state source, wired up in
 * connect_state_source; a handler stores the new values or passes them to a model and then emits
 * the mirror's own change signals. Commands run the other way, mostly straight to the source, and
 * their effect comes back later as another report. A listener may destroy the mirror during a
 * signal, so handlers check that it still exists before they go on. Changing desktop or losing the
 * pairing runs the reset methods.
 */
#include "mobile/src/corvantic_mobile_mirror.h"

#include <QFutureInterface>
#include <QHash>
#include <QPointer>

#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

// Builds a future that is cancelled and finished although nothing ever ran, so
// m_removal_preparation holds a settled state from the start and the destructor can cancel it
// without asking whether a preparation was begun.
QFuture<bool> cancelled_future()
{
    QFutureInterface<bool> interface;
    interface.reportStarted();
    interface.cancel();
    interface.reportFinished();
    return interface.future();
}

} // namespace

// The source is used by reference for as long as the mirror lives, so it has to outlive the
// mirror.
Corvantic_mobile_mirror::Corvantic_mobile_mirror(
    Corvantic_mobile_state_source& source, QObject* parent, QString const& storage_root)
    : QObject(parent)
    , m_removal_unavailable_reason(u"Removal request storage is unavailable."_s)
    , m_removal_preparation(cancelled_future())
    , m_source(source)
    , m_session_model(this)
    , m_repository_model(this)
    , m_session_log_model(this)
    , m_terminal_canvas_model(this)
    , m_account_model(this)
    , m_usage_plot(this)
    , m_loc_plot(this)
    , m_usage_measurement(u"accounting"_s)
{
    m_action_desktop_id = m_source.selected_desktop_id();
    m_first_desktop_id = m_action_desktop_id;
    // Without a storage root no store is created, and the reason set in the initializer list stays
    // in place. With one, the reason changes to the loading text until on_removal_store_loaded
    // takes over.
    if (!storage_root.isEmpty()) {
        m_removal_store_loading = true;
        m_removal_store = new Corvantic_mobile_removal_store(storage_root, this);
        m_removal_unavailable_reason = u"Loading pending removal requests."_s;
        // Passing this as context runs the continuation in the mirror's thread and drops it if the
        // mirror is destroyed before loading ends, so the captured pointer is not used after that.
        static_cast<void>(
            m_removal_store->load().then(this, [this](Mobile_removal_store_result const& result) {
                on_removal_store_loaded(result);
            }));
    }
    // Comes last, when the models and members the handlers write to are built. Connecting replays
    // nothing, which is why the selected desktop is read directly above.
    connect_state_source();
}

Corvantic_mobile_mirror::~Corvantic_mobile_mirror()
{
    m_removal_preparation.cancel();
}

// Emits the given signal and tells whether the mirror outlived it. After false the caller must
// return at once without touching a member, because a listener has deleted the object.
bool Corvantic_mobile_mirror::emitted(void (Corvantic_mobile_mirror::*signal)())
{
    QPointer<Corvantic_mobile_mirror> const alive(this);
    (this->*signal)();
    return !alive.isNull();
}

void Corvantic_mobile_mirror::connect_state_source()
{
    using Source = Corvantic_mobile_state_source;
    using Mirror = Corvantic_mobile_mirror;
    Source* const source = &m_source;
    connect(source, &Source::authorization_scope_changed, this,
        &Mirror::on_authorization_scope_changed);
    connect(source, &Source::paired_desktops_changed, this, &Mirror::on_paired_desktops_changed);
    connect(
        source, &Source::desktop_selection_changed, this, &Mirror::on_desktop_selection_changed);
    connect(source, &Source::connection_changed, this, &Mirror::on_connection_changed);
    // The flag handlers written as lambdas compare first, so a repeated report of the same value
    // causes no signal.
    connect(source, &Source::connection_monitoring_changed, this, [this](bool requested) {
        if (requested == m_connection_monitoring)
            return;
        m_connection_monitoring = requested;
        Q_EMIT connection_monitoring_changed();
    });
    connect(source, &Source::manual_reconnect_available_changed, this, [this](bool available) {
        if (available == m_manual_reconnect_available)
            return;
        m_manual_reconnect_available = available;
        Q_EMIT manual_reconnect_available_changed();
    });
    connect(source, &Source::forget_desktop_available_changed, this, [this](bool available) {
        if (available == m_forget_desktop_available)
            return;
        m_forget_desktop_available = available;
        Q_EMIT forget_desktop_available_changed();
    });
    connect(source, &Source::search_again_available_changed, this, [this](bool available) {
        if (available == m_search_again_available)
            return;
        m_search_again_available = available;
        Q_EMIT search_again_available_changed();
    });
    connect(
        source, &Source::connection_choices_changed, this, &Mirror::on_connection_choices_changed);
    connect(source, &Source::session_action_targets_changed, this,
        &Mirror::on_session_action_targets_changed);
    connect(source, &Source::session_actions_state_changed, this,
        &Mirror::on_session_actions_state_changed);
    connect(source, &Source::session_action_result_changed, this,
        &Mirror::on_session_action_result_changed);
    connect(source, &Source::session_action_observations_changed, this,
        &Mirror::on_session_action_observations_changed);
    connect(source, &Source::session_presentations_changed, this,
        &Mirror::on_session_presentations_changed);
    connect(source, &Source::repository_presentations_changed, this,
        &Mirror::on_repository_presentations_changed);
    connect(source, &Source::session_attention_changed, this, &Mirror::observe_session_attention);
    connect(source, &Source::sessions_changed, this, &Mirror::on_sessions_changed);
    connect(source, &Source::operation_capabilities_changed, this,
        &Mirror::on_operation_capabilities_changed);
    connect(source, &Source::repositories_changed, this, &Mirror::on_repositories_changed);
    connect(
        source, &Source::repository_detail_changed, this, &Mirror::on_repository_detail_changed);
    connect(
        source, &Source::repository_commits_changed, this, &Mirror::on_repository_commits_changed);
    connect(source, &Source::repository_commit_message_changed, this,
        &Mirror::on_repository_commit_message_changed);
    connect(source, &Source::session_presentation_prepared, this,
        &Mirror::session_presentation_prepared);
    connect(source, &Source::session_started, this, &Mirror::session_started);
    connect(source, &Source::repository_notice, this, &Mirror::on_repository_notice);
    connect(source, &Source::session_log_reset, this, &Mirror::on_session_log_reset);
    // Single log entries and canvas updates go straight from the source to their models. A log
    // reset passes through the mirror instead, because it can also change the selected session.
    connect(source, &Source::session_log_entry_appended, &m_session_log_model,
        &Corvantic_mobile_session_log_model::append_entry);
    connect(source, &Source::session_log_entry_updated, &m_session_log_model,
        &Corvantic_mobile_session_log_model::update_entry);
    connect(source, &Source::terminal_canvas_reset, &m_terminal_canvas_model,
        &Corvantic_mobile_terminal_canvas_model::reset);
    connect(source, &Source::terminal_canvas_changed, &m_terminal_canvas_model,
        &Corvantic_mobile_terminal_canvas_model::set_canvas);
    connect(source, &Source::terminal_viewport_return_to_tail_changed, this,
        &Mirror::on_terminal_viewport_return_to_tail_changed);
    connect(source, &Source::terminal_input_pending_changed, this,
        &Mirror::on_terminal_input_pending_changed);
    connect(
        source, &Source::accounts_launchers_changed, this, &Mirror::on_accounts_launchers_changed);
    connect(source, &Source::usage_history_changed, this, &Mirror::on_usage_history_changed);
    connect(source, &Source::usage_activity_changed, this, &Mirror::on_usage_activity_changed);
    connect(source, &Source::usage_combined_changed, this, &Mirror::on_usage_combined_changed);
    connect(source, &Source::provider_presentations_changed, this,
        &Mirror::on_provider_presentations_changed);
    connect(&m_account_model, &Corvantic_mobile_account_model::plotted_changed, this,
        &Mirror::on_plotted_changed);
}

// Connection.

void Corvantic_mobile_mirror::on_authorization_scope_changed()
{
    if (!emitted(&Corvantic_mobile_mirror::authorization_scope_changed))
        return;
    Q_EMIT session_action_states_changed();
}

void Corvantic_mobile_mirror::on_paired_desktops_changed()
{
    QPointer<Corvantic_mobile_mirror> const alive(this);
    // Guarded like an emission: the mirror may be gone when this call returns, so the pointer is
    // tested before the signal.
    synchronize_removal_desktop();
    if (!alive)
        return;
    Q_EMIT paired_desktops_changed();
}

void Corvantic_mobile_mirror::on_desktop_selection_changed()
{
    QPointer<Corvantic_mobile_mirror> const alive(this);
    synchronize_removal_desktop();
    if (!alive)
        return;
    // Runs before the selection is announced, so that a listener of desktop_selection_changed no
    // longer finds the previous desktop's sessions, accounts or usage.
    reset_desktop_presentation();
    if (!alive)
        return;
    Q_EMIT desktop_selection_changed();
}

void Corvantic_mobile_mirror::on_connection_changed(
    Connection_state state, QString const& installation_name, Connection_link const& link)
{
    // The state, name and link are stored together before the first signal, so a listener never
    // sees a new state beside an old link.
    m_connection_state = state;
    m_installation_name = installation_name;
    m_connection_link = link;
    if (state != Connection_state::online) {
        m_actions_ready = false;
        if (!emitted(&Corvantic_mobile_mirror::session_actions_state_changed))
            return;
        // Only these three states discard the sessions and repositories. In the other states that
        // are not online the last known data stays, and only the actions stop being ready.
        if (state == Connection_state::unpaired || state == Connection_state::revoked
            || state == Connection_state::superseded) {
            QPointer<Corvantic_mobile_mirror> const alive(this);
            reset_session_presentation();
            if (!alive)
                return;
        }
    }
    if (!emitted(&Corvantic_mobile_mirror::connection_changed))
        return;
    // Left until the new state is stored and announced, because listeners of connection_changed
    // may still act on it or destroy the mirror first.
    dispatch_queued_removal();
}

void Corvantic_mobile_mirror::on_connection_choices_changed(QStringList const& authorized,
    QStringList const& pending, QString const& selected, bool switch_available,
    bool automatic_routing)
{
    m_authorized_carriers = authorized;
    m_pending_carriers = pending;
    m_selected_carrier = selected;
    m_connection_switch_available = switch_available;
    m_automatic_connection_routing = automatic_routing;
    Q_EMIT connection_choices_changed();
}

QString Corvantic_mobile_mirror::installation_name() const
{
    return m_installation_name;
}

QString Corvantic_mobile_mirror::installation_profile_name() const
{
    return m_source.installation_profile_name();
}

QVariantList Corvantic_mobile_mirror::paired_desktops() const
{
    return m_source.paired_desktops();
}

QString Corvantic_mobile_mirror::selected_desktop_id() const
{
    // Asked from the source on each call, as are the profile name, the paired desktops, the
    // pending pairings and the authorization scope. These values can therefore be ahead of the
    // mirror's last signal, unlike the ones held in members.
    return m_source.selected_desktop_id();
}

QString Corvantic_mobile_mirror::connection_state() const
{
    return connection_state_label(m_connection_state);
}

QString Corvantic_mobile_mirror::authorization_scope() const
{
    return m_source.authorization_scope();
}

QString Corvantic_mobile_mirror::connection_carrier() const
{
    return connection_carrier_label(m_connection_link.carrier);
}

QStringList Corvantic_mobile_mirror::authorized_connection_carriers() const
{
    return m_authorized_carriers;
}

QStringList Corvantic_mobile_mirror::pending_connection_carriers() const
{
    return m_pending_carriers;
}

QVariantList Corvantic_mobile_mirror::pending_pairings() const
{
    return m_source.pending_pairings();
}

QString Corvantic_mobile_mirror::selected_connection_carrier() const
{
    return m_selected_carrier;
}

bool Corvantic_mobile_mirror::connection_switch_available() const
{
    return m_connection_switch_available;
}

bool Corvantic_mobile_mirror::automatic_connection_routing() const
{
    return m_automatic_connection_routing;
}

QString Corvantic_mobile_mirror::connection_desktop_address() const
{
    return m_connection_link.address;
}

bool Corvantic_mobile_mirror::online() const
{
    return m_connection_state == Connection_state::online;
}

bool Corvantic_mobile_mirror::connection_monitoring() const
{
    return m_connection_monitoring;
}

bool Corvantic_mobile_mirror::manual_reconnect_available() const
{
    return m_manual_reconnect_available;
}

bool Corvantic_mobile_mirror::forget_desktop_available() const
{
    return m_forget_desktop_available;
}

bool Corvantic_mobile_mirror::search_again_available() const
{
    return m_search_again_available;
}

bool Corvantic_mobile_mirror::search_again()
{
    return m_source.search_again();
}

bool Corvantic_mobile_mirror::reconnect()
{
    return m_source.reconnect();
}

bool Corvantic_mobile_mirror::select_paired_desktop(QString const& installation_id)
{
    return m_source.select_paired_desktop(installation_id);
}

bool Corvantic_mobile_mirror::select_connection_carrier(QString const& carrier)
{
    return m_source.select_connection_carrier(carrier);
}

bool Corvantic_mobile_mirror::resume_pending_pairing(QString const& observation)
{
    return m_source.resume_pending_pairing(observation);
}

bool Corvantic_mobile_mirror::abandon_pending_pairing(QString const& observation)
{
    return m_source.abandon_pending_pairing(observation);
}

// Attention.

void Corvantic_mobile_mirror::observe_session_attention(QVariantMap const& feed)
{
    QString const epoch = feed.value(u"epoch"_s).toString();
    quint64 const last_sequence = feed.value(u"last_sequence"_s).toULongLong();
    if (epoch.isEmpty())
        return;
    // The first feed of an epoch only sets the starting point, so events from before the mirror
    // was listening are not announced. If it arrives with last_sequence 7 nothing is emitted; a
    // following feed with 9 emits events 8 and 9.
    if (epoch != m_attention_epoch) {
        m_attention_epoch = epoch;
        m_attention_last_sequence = last_sequence;
        return;
    }
    quint64 const reported = m_attention_last_sequence;
    // A repeated or older feed of the same epoch ends here, since it can hold nothing beyond what
    // was already reported.
    if (last_sequence <= reported)
        return;
    // Moved forward before the loop, so that a feed observed from within a listener does not
    // announce the same events again. The loop goes on comparing with the old value in reported.
    m_attention_last_sequence = last_sequence;
    QVariantList const events = feed.value(u"events"_s).toList();
    QPointer<Corvantic_mobile_mirror> const alive(this);
    for (QVariant const& value : events) {
        QVariantMap const event = value.toMap();
        quint64 const sequence = event.value(u"sequence"_s).toULongLong();
        // Takes events after the last reported number and up to the feed's own. An event without a
        // sequence reads as 0 and is skipped, because reported is never below 0.
        if (sequence <= reported || sequence > last_sequence)
            continue;
        Q_EMIT session_attention_requested(event.value(u"session_id"_s).toString(),
            event.value(u"title"_s).toString(), event.value(u"kind"_s).toString(),
            event.value(u"episode_id"_s).toString(), event.value(u"working_ms"_s).toLongLong(),
            event.value(u"event_id"_s).toString());
        if (!alive)
            return;
    }
}

// Resets.

void Corvantic_mobile_mirror::reset_desktop_presentation()
{
    // The desktop's values are cleared as a block before the change signals listed at the end, so
    // a listener of one of those signals also finds the other values empty.
    m_session_model.set_provider_presentations({});
    m_session_log_model.reset_history(QString(), {});
    m_terminal_canvas_model.reset(QString());
    m_actions_ready = false;

    m_accounts.clear();
    m_launchers.clear();
    m_provider_presentations.clear();
    m_usage_history_sources.clear();
    m_combined_usage = Mirrored_combined_usage();
    m_usage_activity.clear();
    m_accounts_launchers_state = 0;
    m_usage_error.clear();
    m_account_model.set_accounts({});
    // Follows the clearing of the usage members, so that the plot is not published again from the
    // previous desktop's history.
    publish_usage_plot();

    m_capabilities = Mirrored_operation_capabilities();
    m_return_to_tail = Mirrored_terminal_viewport_return_to_tail();
    m_last_notice.clear();

    QPointer<Corvantic_mobile_mirror> const alive(this);
    // Called on its own when the pairing is lost, and from here when the desktop changes. It emits
    // signals itself, hence the guard around it.
    reset_session_presentation();
    if (!alive)
        return;
    for (auto const signal : { &Corvantic_mobile_mirror::selected_repository_launchers_changed,
             &Corvantic_mobile_mirror::accounts_launchers_changed,
             &Corvantic_mobile_mirror::usage_activity_changed,
             &Corvantic_mobile_mirror::operation_capabilities_changed,
             &Corvantic_mobile_mirror::terminal_viewport_return_to_tail_changed,
             &Corvantic_mobile_mirror::last_notice_changed }) {
        if (!emitted(signal))
            return;
    }
}

void Corvantic_mobile_mirror::reset_session_presentation()
{
    // An empty epoch makes the next feed count as the first of its epoch, so the events it carries
    // set the starting point and raise no notifications.
    m_attention_epoch.clear();
    m_attention_last_sequence = 0;
    m_selected_session_id.clear();

    m_session_model.set_sessions({});
    m_session_model.set_presentations({});
    m_session_model.set_repository_presentations({});
    m_repository_model.set_repositories({}, false, QString());

    m_actions_pending = false;
    m_actions_disabled_reason.clear();

    m_selected_repository_id.clear();
    m_repository_detail = Mirrored_repository_detail();
    m_repository_commits = Mirrored_repository_commits();
    m_selected_repository_commits.clear();
    m_commit_messages.clear();
    m_repository_presentations.clear();
    m_action_targets.clear();
    m_action_results.clear();
    // States marked removal_pending survive the reset, so a removal still under way keeps its
    // entry; the others go. The iterator moves on in one branch only, because erase already
    // returns the next element.
    for (auto it = m_action_states.begin(); it != m_action_states.end();) {
        if (it.value().toMap().value(u"removal_pending"_s).toBool())
            ++it;
        else
            it = m_action_states.erase(it);
    }
    m_action_result_order.clear();
    m_loc_plot.set_history({});

    // Sent after all the members above are cleared. The list ends early if a listener destroys the
    // mirror, and the caller then has to make its own check, as this method returns no result.
    for (auto const signal : { &Corvantic_mobile_mirror::session_actions_state_changed,
             &Corvantic_mobile_mirror::session_action_states_changed,
             &Corvantic_mobile_mirror::session_action_targets_replaced,
             &Corvantic_mobile_mirror::session_action_results_changed,
             &Corvantic_mobile_mirror::selected_session_changed,
             &Corvantic_mobile_mirror::selected_repository_changed,
             &Corvantic_mobile_mirror::selected_repository_sessions_changed }) {
        if (!emitted(signal))
            return;
    }
}

// Forwarded session commands.

void Corvantic_mobile_mirror::prepare_session_presentation(QString const& session_id)
{
    m_source.prepare_session_presentation(session_id);
}

QVariantMap Corvantic_mobile_mirror::capture_terminal_result(QString const& session_id) const
{
    return m_source.capture_terminal_result(session_id);
}

bool Corvantic_mobile_mirror::attend_terminal_result(QVariantMap const& observation)
{
    return m_source.attend_terminal_result(observation);
}

// Sessions, capabilities and the session log.

void Corvantic_mobile_mirror::on_session_presentations_changed(QVariantList const& sessions)
{
    if (m_session_model.set_presentations(sessions))
        Q_EMIT selected_repository_sessions_changed();
}

void Corvantic_mobile_mirror::on_repository_presentations_changed(QVariantList const& repositories)
{
    // Rebuilt from the full list each time, so a repository absent from the report disappears. If
    // an id occurs twice, the later entry wins.
    m_repository_presentations.clear();
    for (QVariant const& value : repositories) {
        QVariantMap const presentation = value.toMap();
        m_repository_presentations.insert(
            presentation.value(u"repository_id"_s).toString(), presentation);
    }
    m_session_model.set_repository_presentations(repositories);
    if (!emitted(&Corvantic_mobile_mirror::selected_repository_sessions_changed))
        return;
    Q_EMIT selected_session_changed();
}

void Corvantic_mobile_mirror::on_sessions_changed(QList<Mirrored_session> const& sessions)
{
    m_session_model.set_sessions(sessions);
    if (!emitted(&Corvantic_mobile_mirror::selected_repository_sessions_changed))
        return;
    // Needs the sessions already in the model, because the label is looked up there by the owner's
    // id. The result is kept until the end so that the signal for pending input goes out after
    // those for the sessions, and only if the label changed.
    bool const label_changed = refresh_terminal_input_pending_owner_label();
    if (!emitted(&Corvantic_mobile_mirror::selected_session_changed))
        return;
    if (label_changed)
        Q_EMIT terminal_input_pending_changed();
}

void Corvantic_mobile_mirror::on_operation_capabilities_changed(
    Mirrored_operation_capabilities const& capabilities)
{
    // The canvas model gets the new connection generation before the capabilities are replaced and
    // announced, so listeners do not meet new capabilities beside a canvas of the old generation.
    m_terminal_canvas_model.set_connection_generation(capabilities.connection_generation);
    m_capabilities = capabilities;
    for (auto const signal : { &Corvantic_mobile_mirror::operation_capabilities_changed,
             &Corvantic_mobile_mirror::selected_session_changed,
             &Corvantic_mobile_mirror::selected_repository_changed }) {
        if (!emitted(signal))
            return;
    }
}

void Corvantic_mobile_mirror::on_repository_notice(QString const& text)
{
    m_last_notice = text;
    Q_EMIT last_notice_changed();
}

void Corvantic_mobile_mirror::on_session_log_reset(
    QString const& session_id, QList<Mirrored_session_log_entry> const& entries)
{
    // The log is replaced even when the session stays the same, while the selection signal below
    // is sent only for a different id. The model goes first so that its content already belongs to
    // the session being announced.
    m_session_log_model.reset_history(session_id, entries);
    if (session_id == m_selected_session_id)
        return;
    m_selected_session_id = session_id;
    Q_EMIT selected_session_changed();
}

void Corvantic_mobile_mirror::on_terminal_viewport_return_to_tail_changed(
    Mirrored_terminal_viewport_return_to_tail const& state)
{
    // An unchanged state is dropped here, so one failure writes its notice once even if the source
    // reports it again.
    if (state == m_return_to_tail)
        return;
    m_return_to_tail = state;
    if (!emitted(&Corvantic_mobile_mirror::terminal_viewport_return_to_tail_changed))
        return;
    bool const failed = state.state == Terminal_viewport_return_to_tail_state::rejected
        || state.state == Terminal_viewport_return_to_tail_state::indeterminate;
    // Only a rejected or indeterminate return that brings a message replaces the last notice; any
    // other outcome leaves the notice already shown.
    if (!failed || state.message.isEmpty())
        return;
    m_last_notice = state.message;
    Q_EMIT last_notice_changed();
}

void Corvantic_mobile_mirror::on_terminal_input_pending_changed(
    Mirrored_terminal_input_pending const& pending)
{
    // A removed owner keeps its own last title, never that of the owner before it.
    if (pending.owner_session_id != m_terminal_input_pending.owner_session_id)
        m_terminal_input_pending_owner_label.clear();
    // Stored before the refresh, which reads the member and not the parameter. The signal below is
    // sent whether or not the label changed, since the items or flags may have.
    m_terminal_input_pending = pending;
    refresh_terminal_input_pending_owner_label();
    Q_EMIT terminal_input_pending_changed();
}

// Works out the owner's label and returns whether it changed, leaving the signal to the caller.
// With no pending items the label is empty.
bool Corvantic_mobile_mirror::refresh_terminal_input_pending_owner_label()
{
    Mirrored_terminal_input_pending const& pending = m_terminal_input_pending;
    QString label;
    if (!pending.items.isEmpty()) {
        if (pending.owner_removed) {
            // A removed owner may be missing from the session model, so its last label is kept. If
            // it was shown as "Build" while it existed, it remains "Build" after removal; the
            // title in the report serves when no label was held.
            label = m_terminal_input_pending_owner_label;
            if (label.isEmpty())
                label = pending.owner_title;
        } else {
            label = m_session_model.session_title_for(pending.owner_session_id);
        }
        // Last resort for both cases, so pending input with a known owner id is not left without a
        // label.
        if (label.isEmpty())
            label = pending.owner_session_id;
    }
    if (label == m_terminal_input_pending_owner_label)
        return false;
    m_terminal_input_pending_owner_label = label;
    return true;
}

namespace {

QString key_symbol(QString const& key)
{
    // Strips the six characters of the prefix and looks up the rest, so "shift+tab" becomes the
    // shift arrow followed by the tab arrow. With an unknown key after the prefix only the shift
    // arrow remains.
    if (key.startsWith(u"shift+"_s))
        return u"\u21e7"_s + key_symbol(key.mid(6));
    static QHash<QString, QString> const symbols {
        { u"tab"_s, u"\u21e5"_s },
        { u"enter"_s, u"\u21b5"_s },
        { u"backspace"_s, u"\u232b"_s },
        { u"delete"_s, u"\u2326"_s },
        { u"escape"_s, u"\u241b"_s },
        { u"up"_s, u"\u2191"_s },
        { u"down"_s, u"\u2193"_s },
        { u"left"_s, u"\u2190"_s },
        { u"right"_s, u"\u2192"_s },
        { u"home"_s, u"Home"_s },
        { u"end"_s, u"End"_s },
        { u"page_up"_s, u"PgUp"_s },
        { u"page_down"_s, u"PgDn"_s },
        { u"insert"_s, u"Ins"_s },
    };
    auto const found = symbols.constFind(key);
    if (found != symbols.cend())
        return *found;
    // Accepts f1 to f12. The comparison with the number written back rejects padded forms: "f05"
    // parses as 5 but "05" is not "5", so it yields an empty string, as "f13" does for being out
    // of range.
    if (key.size() >= 2 && key.size() <= 3 && key.startsWith(u'f')) {
        bool number = false;
        int const n = key.mid(1).toInt(&number);
        if (number && n >= 1 && n <= 12 && key.mid(1) == QString::number(n))
            return u"F"_s + QString::number(n);
    }
    return {};
}

} // namespace

QString Corvantic_mobile_mirror::terminal_input_preview(
    QList<corvantic::Terminal_input_item> const& items)
{
    QString preview;
    for (corvantic::Terminal_input_item const& item : items) {
        // The order of the tests decides when several fields are set: paste, input method, text,
        // key, then control. An input method item with an empty commit adds nothing and does not
        // fall through to control. The text "ls", the key enter and the control "c" give "ls", the
        // return arrow and "^C".
        if (!item.paste.isEmpty())
            preview += item.paste;
        else if (item.input_method)
            preview += item.commit;
        else if (!item.text.isEmpty())
            preview += item.text;
        else if (!item.key.isEmpty())
            preview += key_symbol(item.key);
        else
            preview += u'^' + item.control.toUpper();
    }
    return preview;
}

QString Corvantic_mobile_mirror::last_notice() const
{
    return m_last_notice;
}

QString Corvantic_mobile_mirror::selected_session_id() const
{
    return m_selected_session_id;
}

QString Corvantic_mobile_mirror::selected_session_title() const
{
    return m_session_model.session_title_for(m_selected_session_id);
}

QString Corvantic_mobile_mirror::selected_session_type() const
{
    return m_session_model.session_type_for(m_selected_session_id);
}

QColor Corvantic_mobile_mirror::selected_session_account_accent() const
{
    return m_session_model.session_account_accent_for(m_selected_session_id);
}

QString Corvantic_mobile_mirror::selected_session_launcher_icon_key() const
{
    return m_session_model.session_launcher_icon_key_for(m_selected_session_id);
}

QString Corvantic_mobile_mirror::selected_session_lifecycle() const
{
    return m_session_model.session_lifecycle_for(m_selected_session_id);
}

bool Corvantic_mobile_mirror::selected_session_failed() const
{
    return m_session_model.session_failed_for(m_selected_session_id);
}

QString Corvantic_mobile_mirror::selected_session_failure_reason() const
{
    QString const diagnostic = m_session_model.session_diagnostic_for(m_selected_session_id);
    // The fallback text is also returned for a session that has not failed, so the text alone is
    // no sign of failure; selected_session_failed gives that answer.
    return diagnostic.isEmpty() ? u"Terminal process failed."_s : diagnostic;
}

QString Corvantic_mobile_mirror::session_launch_disabled_reason() const
{
    return m_capabilities.session_launch.reason;
}

bool Corvantic_mobile_mirror::terminal_input_enabled() const
{
    return m_capabilities.terminal_input.available;
}

QString Corvantic_mobile_mirror::terminal_editing_target() const
{
    return m_capabilities.terminal_editing_target;
}

bool Corvantic_mobile_mirror::terminal_paste_enabled() const
{
    return m_capabilities.terminal_paste;
}

bool Corvantic_mobile_mirror::terminal_mouse_click_enabled() const
{
    return m_capabilities.terminal_mouse_click;
}

bool Corvantic_mobile_mirror::terminal_selection_enabled() const
{
    return m_capabilities.terminal_selection;
}

bool Corvantic_mobile_mirror::terminal_delete_enabled() const
{
    // Delete and the extended keys also require terminal input to be available. Paste, mouse click
    // and selection report their own flag alone.
    return m_capabilities.terminal_input.available && m_capabilities.terminal_delete;
}

bool Corvantic_mobile_mirror::terminal_extended_keys_enabled() const
{
    return m_capabilities.terminal_input.available && m_capabilities.terminal_extended_keys;
}

bool Corvantic_mobile_mirror::terminal_canvas_live() const
{
    // The connection is tested as well because on_connection_changed leaves the capabilities as
    // they were, so after a loss they may still call the canvas available.
    return online() && m_capabilities.terminal_canvas.available;
}

bool Corvantic_mobile_mirror::terminal_viewport_return_to_tail_enabled() const
{
    return online() && m_capabilities.terminal_viewport_return_to_tail.available;
}

bool Corvantic_mobile_mirror::terminal_viewport_return_to_tail_pending() const
{
    // A return is pending through two waits, first for the answer to the request and then for the
    // frame, so an accepted request does not yet end it.
    return m_return_to_tail.state == Terminal_viewport_return_to_tail_state::awaiting_response
        || m_return_to_tail.state == Terminal_viewport_return_to_tail_state::awaiting_frame;
}

QString Corvantic_mobile_mirror::terminal_viewport_return_to_tail_state() const
{
    return corvantic_mobile::terminal_viewport_return_to_tail_state_label(m_return_to_tail.state);
}

QString Corvantic_mobile_mirror::terminal_viewport_return_to_tail_error() const
{
    return m_return_to_tail.message;
}

bool Corvantic_mobile_mirror::terminal_input_pending_visible() const
{
    // Both parts are needed: the source may ask for visibility while there are no items to
    // preview.
    return m_terminal_input_pending.visible && !m_terminal_input_pending.items.isEmpty();
}

QString Corvantic_mobile_mirror::terminal_input_pending_preview() const
{
    return terminal_input_preview(m_terminal_input_pending.items);
}

QString Corvantic_mobile_mirror::terminal_input_pending_owner_label() const
{
    return m_terminal_input_pending_owner_label;
}

bool Corvantic_mobile_mirror::terminal_input_pending_preserved() const
{
    return m_terminal_input_pending.preserved;
}

bool Corvantic_mobile_mirror::terminal_input_pending_owned_by_selected_session() const
{
    return m_terminal_input_pending.owned_by_selected_session;
}

bool Corvantic_mobile_mirror::terminal_input_pending_resumable() const
{
    return m_terminal_input_pending.resumable;
}

bool Corvantic_mobile_mirror::terminal_input_pending_discardable() const
{
    return m_terminal_input_pending.discardable;
}

bool Corvantic_mobile_mirror::terminal_input_pending_owner_removed() const
{
    return m_terminal_input_pending.owner_removed;
}

bool Corvantic_mobile_mirror::terminal_input_pending_offline() const
{
    return m_terminal_input_pending.offline;
}

// Forwarded terminal and viewport commands.

void Corvantic_mobile_mirror::select_session(QString const& session_id)
{
    // Does not touch m_selected_session_id. The selection moves when the source answers with a log
    // reset, so until then the getters describe the previous session.
    m_source.select_session(session_id);
}

std::optional<Terminal_viewport_scroll_target> Corvantic_mobile_mirror::scroll_target_of(
    QObject* canvas) const
{
    auto const* const item = qobject_cast<Corvantic_mobile_terminal_scroll_source*>(canvas);
    // The cast gives null for a null pointer or an object of another type. A canvas that shows
    // some other model is refused too, because its scroll position says nothing about the terminal
    // mirrored here.
    if (item == nullptr || item->model() != &m_terminal_canvas_model)
        return std::nullopt;
    return item->viewport_scroll_target();
}

bool Corvantic_mobile_mirror::begin_terminal_viewport_scroll(QObject* canvas)
{
    std::optional<Terminal_viewport_scroll_target> const target = scroll_target_of(canvas);
    // Without a valid target the source is not asked, and the caller gets false.
    return target && m_source.begin_terminal_viewport_scroll(*target);
}

bool Corvantic_mobile_mirror::scroll_terminal_viewport(QObject* canvas, int wheel_steps)
{
    std::optional<Terminal_viewport_scroll_target> const target = scroll_target_of(canvas);
    if (!target) {
        // A canvas that stops giving a target in the middle of a scroll ends the scroll at the
        // source, so that it is not left open with no further steps to come.
        m_source.end_terminal_viewport_scroll();
        return false;
    }
    return m_source.submit_terminal_viewport_scroll(*target, wheel_steps);
}

void Corvantic_mobile_mirror::end_terminal_viewport_scroll()
{
    m_source.end_terminal_viewport_scroll();
}

void Corvantic_mobile_mirror::request_terminal_canvas_presentation(int rows)
{
    m_source.request_terminal_canvas_presentation(rows);
}

bool Corvantic_mobile_mirror::return_terminal_viewport_to_tail()
{
    // Checked here so that a request made offline or without the capability is refused before it
    // reaches the source.
    if (!terminal_viewport_return_to_tail_enabled())
        return false;
    return m_source.submit_terminal_viewport_return_to_tail();
}

bool Corvantic_mobile_mirror::resume_terminal_input()
{
    return m_source.resume_terminal_input();
}

void Corvantic_mobile_mirror::discard_terminal_input()
{
    m_source.discard_terminal_input();
}

bool Corvantic_mobile_mirror::resize_terminal_viewport(
    QString const& intent, int logical_width, int logical_height)
{
    return m_source.submit_terminal_viewport_sizing(intent, logical_width, logical_height);
}

// Models.

QObject* Corvantic_mobile_mirror::session_model()
{
    // The model is a member of the mirror, so the pointer is only lent: the caller must not delete
    // it, and it is valid no longer than the mirror. The same holds for the getters below.
    return &m_session_model;
}

QObject* Corvantic_mobile_mirror::repository_model()
{
    return &m_repository_model;
}

QObject* Corvantic_mobile_mirror::session_log_model()
{
    return &m_session_log_model;
}

QObject* Corvantic_mobile_mirror::terminal_canvas_model()
{
    return &m_terminal_canvas_model;
}

QObject* Corvantic_mobile_mirror::account_model()
{
    return &m_account_model;
}

QObject* Corvantic_mobile_mirror::usage_plot()
{
    return &m_usage_plot;
}

QObject* Corvantic_mobile_mirror::loc_plot()
{
    // The plot object stays the same across resets; reset_session_presentation empties its history
    // instead of replacing it, so a pointer taken earlier remains usable.
    return &m_loc_plot;
}

} // namespace corvantic_mobile
