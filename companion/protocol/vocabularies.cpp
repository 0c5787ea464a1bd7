/*
 * Holds the protocol's fixed capability, event and operation names and negotiates capability
 * versions between client and desktop. Name checks and event lookups scan or index constant
 * tables, and an unknown event name falls back to the standard size class and no binary payload.
 * Negotiation validates the client's offer and picks the highest common version per capability; a
 * selection can then be checked against the offer it answers. No function keeps mutable state, so
 * the calls need no order.
 */
#include "companion/protocol/vocabularies.h"

#include "companion/protocol/detail/name_index.h"
#include "companion/protocol/detail/vocabulary_bytes.h"
#include "companion/protocol/json/field_path.h"

#include <algorithm>
#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr std::array capability_names {
    "connection.ownership"_L1,
    "sessions.readiness"_L1,
    "sessions.presentation"_L1,
    "sessions.attention"_L1,
    "notifications.push"_L1,
    "repositories.presentation"_L1,
    "sessions.read"_L1,
    "sessions.actions"_L1,
    "session_log.read"_L1,
    "sessions.message"_L1,
    "sessions.restart"_L1,
    "repositories.read"_L1,
    "sessions.launch"_L1,
    "workflows.dispatch"_L1,
    "usage.read"_L1,
    "usage.history"_L1,
    "usage.activity"_L1,
    "session_log.terminal_canvas"_L1,
    "session_log.terminal_canvas.binary"_L1,
    "terminal.viewport.scroll"_L1,
    "terminal.viewport.return_to_tail"_L1,
    "terminal.viewport.sizing"_L1,
    "terminal.input"_L1,
    "terminal.selection"_L1,
    "terminal.mouse_click"_L1,
    "terminal.selection.word_query"_L1,
    "provider_presentation.read"_L1,
    "installation.read"_L1,
    "repository_commit_message.read"_L1,
};

constexpr auto standard = Message_size_class::standard;
constexpr auto large = Message_size_class::large;

// Columns follow Event_descriptor: name, size class, collection member, complete session records,
// binary payload limit. The count is spelled out: a row too many does not compile, but a row too
// few leaves a default descriptor whose empty name a lookup of an empty name would match. Change
// the 19 together with the rows.
constexpr std::array<Event_descriptor, 19> events { {
    { "sessions.presentation.changed"_L1, standard, {}, false, 0 },
    { "usage.history.changed"_L1, standard, {}, false, 0 },
    { "usage.activity.changed"_L1, standard, {}, false, 0 },
    { "sessions.attention.changed"_L1, standard, {}, false, 0 },
    { "sessions.actions.changed"_L1, standard, {}, false, 0 },
    { "sessions.upserted"_L1, standard, "sessions"_L1, true, 0 },
    { "repositories.replaced"_L1, large, {}, false, 0 },
    { "accounts.replaced"_L1, large, {}, false, 0 },
    { "launchers.replaced"_L1, large, {}, false, 0 },
    { "session_log.reset"_L1, large, "entries"_L1, false, 0 },
    { "session_log.append"_L1, standard, {}, false, 0 },
    { "session_log.update"_L1, standard, {}, false, 0 },
    { "repository_detail.replaced"_L1, large, {}, false, 0 },
    { "repository_commits.replaced"_L1, large, {}, false, 0 },
    { "session_log.terminal_canvas"_L1, standard, {}, false, 131'072 },
    { "session_log.terminal_canvas.images"_L1, standard, {}, false, 32'768 },
    { "session_log.terminal_canvas.row_coverage"_L1, standard, {}, false, 32'768 },
    { "provider_presentation.index"_L1, large, {}, false, 0 },
    { "installation.name"_L1, standard, {}, false, 0 },
} };

constexpr std::array operation_names {
    "connection.handover"_L1,
    "sessions.readiness.attend"_L1,
    "sessions.presentation.read"_L1,
    "usage.history.read"_L1,
    "usage.activity.read"_L1,
    "sessions.attention.read"_L1,
    "notifications.push.configure"_L1,
    "repositories.presentation.read"_L1,
    "sessions.actions.read"_L1,
    "sessions.actions.submit"_L1,
    "session.follow"_L1,
    "repository.follow"_L1,
    "session.launch"_L1,
    "sessions.message"_L1,
    "sessions.restart"_L1,
    "sessions.restart.status"_L1,
    "workflows.dispatch"_L1,
    "terminal.viewport.scroll"_L1,
    "terminal.viewport.return_to_tail"_L1,
    "terminal.viewport.sizing"_L1,
    "terminal.canvas.presentation"_L1,
    "terminal.input"_L1,
    "terminal.selection"_L1,
    "terminal.mouse_click"_L1,
    "provider_presentation.fetch"_L1,
    "repository.commit_message.read"_L1,
    "repository.line_history.stop"_L1,
};

// Each entry repeats a name from operation_names. Nothing ties the two lists together, so a
// renamed operation has to be changed in both. This list alone decides is_mutating_operation, and
// a name left out, known or not, answers false.
constexpr std::array mutating_operation_names {
    "sessions.readiness.attend"_L1,
    "sessions.actions.submit"_L1,
    "session.launch"_L1,
    "sessions.message"_L1,
    "workflows.dispatch"_L1,
    "terminal.input"_L1,
    "terminal.selection"_L1,
    "terminal.mouse_click"_L1,
};

// Both count limits are inclusive: 32 capabilities with 8 versions each come to exactly 256 and
// pass, one version more fails.
constexpr int maximum_versions_per_capability = 8;
constexpr qsizetype maximum_versions_in_total = 256;
constexpr int maximum_capability_version = 65'535;

template <std::size_t N> QList<QString> to_list(std::array<QLatin1StringView, N> const& names)
{
    QList<QString> list;
    list.reserve(static_cast<qsizetype>(N));
    for (QLatin1StringView name : names)
        list.append(name);
    return list;
}

// Compares the Latin-1 entries with the UTF-16 name directly, so no QString is built per entry.
// The match is exact and case-sensitive: "Usage.read" does not find "usage.read".
template <std::size_t N>
bool contains(std::array<QLatin1StringView, N> const& names, QStringView name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_capability_version(int version)
{
    return version >= 1 && version <= maximum_capability_version;
}

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

Protocol_error invalid_name(QString path)
{
    return failure(Protocol_error_code::field_out_of_range, std::move(path),
        QStringLiteral("capability name has an invalid grammar"));
}

Protocol_error invalid_version(QString path)
{
    return failure(Protocol_error_code::field_out_of_range, std::move(path),
        QStringLiteral("capability version is outside [1, %1]").arg(maximum_capability_version));
}

} // namespace

QList<QString> allowed_capability_names()
{
    return to_list(capability_names);
}

QList<QString> allowed_event_names()
{
    QList<QString> list;
    list.reserve(static_cast<qsizetype>(events.size()));
    for (Event_descriptor const& event : events)
        list.append(event.name);
    return list;
}

QList<QString> allowed_operation_names()
{
    return to_list(operation_names);
}

bool is_allowed_capability_name(QString const& name)
{
    return contains(capability_names, name);
}

bool is_allowed_event_name(QString const& name)
{
    return find_event_descriptor(name) != nullptr;
}

bool is_allowed_operation_name(QString const& name)
{
    return contains(operation_names, name);
}

bool is_mutating_operation(QString const& name)
{
    return contains(mutating_operation_names, name);
}

namespace detail {

int capability_name_index(QByteArrayView name) noexcept
{
    // As a static constexpr object the index is built at compile time, so a call pays for no
    // set-up.
    static constexpr Name_index<capability_names.size(), 64> index { capability_names };
    return index.find(name);
}

} // namespace detail

// The pointer refers into the constant table, so it stays valid for the whole run and the caller
// does not own it.
Event_descriptor const* find_event_descriptor(QStringView name)
{
    auto const found = std::ranges::find_if(
        events, [name](Event_descriptor const& event) { return event.name == name; });
    return found != events.end() ? &*found : nullptr;
}

Message_size_class event_message_size_class(QStringView name)
{
    Event_descriptor const* event = find_event_descriptor(name);
    return event ? event->size_class : Message_size_class::standard;
}

// Scans the table itself because find_event_descriptor would need the bytes decoded to UTF-16
// first.
Message_size_class event_message_size_class(QByteArrayView name)
{
    // Event names are ASCII, so their UTF-8 bytes are their Latin-1 bytes.
    auto const found = std::ranges::find_if(events, [name](Event_descriptor const& event) {
        return QByteArrayView(event.name.data(), event.name.size()) == name;
    });
    return found != events.end() ? found->size_class : Message_size_class::standard;
}

std::int64_t maximum_event_binary_payload_bytes(QStringView name)
{
    Event_descriptor const* event = find_event_descriptor(name);
    return event ? event->maximum_binary_payload_bytes : 0;
}

// Returns the first failure it meets and leaves later entries unchecked. Errors about one
// capability carry that capability's path, while the total limit is reported on `field`, as it
// concerns the offer as a whole. An empty map passes; an empty version list inside it does not.
Protocol_error validate_capability_version_offers(
    Capability_version_offers const& offers, QString const& field)
{
    qsizetype total = 0;
    for (auto it = offers.cbegin(); it != offers.cend(); ++it) {
        QString const path = join_field_path(field, it.key());
        QList<int> const& versions = it.value();
        if (!is_valid_capability_name(it.key()))
            return invalid_name(path);
        if (versions.isEmpty())
            return failure(Protocol_error_code::field_out_of_range, path,
                QStringLiteral("capability offer must not be empty"));
        // The size checks come before the loop over the versions, so the quadratic search for
        // repeats below never runs on more than 8 entries.
        if (versions.size() > maximum_versions_per_capability)
            return failure(Protocol_error_code::collection_limit_exceeded, path,
                QStringLiteral("capability offer exceeds %1 versions")
                    .arg(maximum_versions_per_capability));
        // `total` covers the capabilities already passed: 252 so far plus a list of 5 makes 257
        // and fails, while a list of 4 makes 256 and goes on.
        if (total + versions.size() > maximum_versions_in_total)
            return failure(Protocol_error_code::collection_limit_exceeded, field,
                QStringLiteral("capability offers exceed %1 total versions")
                    .arg(maximum_versions_in_total));
        for (qsizetype i = 0; i < versions.size(); ++i) {
            if (!is_capability_version(versions[i]))
                return invalid_version(path);
            // indexOf finds the first occurrence, which is `i` itself unless the value came
            // earlier. For [3, 5, 3] the check at i = 2 finds index 0 and fails.
            if (versions.indexOf(versions[i]) < i)
                return failure(Protocol_error_code::invalid_message, path,
                    QStringLiteral("capability version must not be repeated"));
        }
        total += versions.size();
    }
    return {};
}

// A selection holds one version per name, so only grammar and range are checked. Whether the
// version was offered is left to capability_selection_matches_offer. An empty selection passes.
Protocol_error validate_capability_version_selection(
    Capability_version_selection const& selection, QString const& field)
{
    for (auto it = selection.cbegin(); it != selection.cend(); ++it) {
        QString const path = join_field_path(field, it.key());
        if (!is_valid_capability_name(it.key()))
            return invalid_name(path);
        if (!is_capability_version(it.value()))
            return invalid_version(path);
    }
    return {};
}

// `desktop_offers` is only looked up, not validated: a chosen version must also be in the client's
// checked list, so an out-of-range desktop value cannot be selected. An empty result may mean an
// invalid offer, no granted name or no common version, and the caller is not told which.
Capability_version_selection select_capability_versions(
    Capability_version_offers const& client_offers, Capability_version_offers const& desktop_offers,
    QSet<QString> const& supported_names, QSet<QString> const& granted_names)
{
    Capability_version_selection selection;
    if (!validate_capability_version_offers(client_offers, QStringLiteral("capability_versions"))
            .ok()
        || client_offers.isEmpty() || supported_names.isEmpty())
        return selection;
    for (auto it = client_offers.cbegin(); it != client_offers.cend(); ++it) {
        QString const& name = it.key();
        if (!supported_names.contains(name) || !granted_names.contains(name))
            continue;
        QList<int> const desktop_versions = desktop_offers.value(name);
        // 0 can stand for "none yet" because validated versions start at 1. List order does not
        // matter: client [4, 1, 3] with desktop [1, 2, 3] skips 4, takes 1, then 3, and selects 3.
        int best = 0;
        for (int version : it.value()) {
            if (version > best && desktop_versions.contains(version))
                best = version;
        }
        if (best > 0)
            selection.insert(name, best);
    }
    return selection;
}

// Both sides are validated first, so a malformed offer gives false even for an empty selection.
// Offered capabilities may stay unselected: if one is offered with versions 1 and 2, selecting 2
// or nothing matches, while selecting 3 or a capability that was not offered does not.
bool capability_selection_matches_offer(
    Capability_version_offers const& offers, Capability_version_selection const& selection)
{
    QString const field = QStringLiteral("capability_versions");
    if (!validate_capability_version_offers(offers, field).ok()
        || !validate_capability_version_selection(selection, field).ok())
        return false;
    for (auto it = selection.cbegin(); it != selection.cend(); ++it) {
        auto const offered = offers.constFind(it.key());
        if (offered == offers.cend() || !offered->contains(it.value()))
            return false;
    }
    return true;
}

} // namespace corvantic::companion
