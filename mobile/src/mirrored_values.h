#pragma once

// The desktop's state as the interface receives it: plain value records, published whole by the
// state source and copied by every receiver. The records hold data only; who fills a field and by
// which rule is the producer's business.
#include "companion/canvas/terminal_input_item.h"
#include "companion/protocol/session_wire_names.h"

#include <QColor>
#include <QDate>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvantic::companion {
struct Terminal_canvas_frame;
} // namespace corvantic::companion

namespace corvantic_mobile {

using corvantic::companion::Session_evidence;
using corvantic::companion::Session_lifecycle;
using corvantic::companion::Session_outcome;
using corvantic::companion::Session_phase;

enum class Connection_state : std::int32_t {
    unpaired = 0,
    connecting = 1,
    searching = 2,
    online = 3,
    offline = 4,
    revoked = 5,
    superseded = 6,
};

enum class Connection_carrier : std::int32_t {
    none = 0,
    local = 1,
    relay = 2,
};

enum class Terminal_viewport_return_to_tail_state : std::int32_t {
    idle = 0,
    awaiting_response = 1,
    awaiting_frame = 2,
    confirmed = 3,
    rejected = 4,
    indeterminate = 5,
    retired = 6,
};

// The link the state source reports with every connection change.
struct Connection_link {
    Connection_carrier carrier = Connection_carrier::none;
    QString address; // host of the local websocket address, fully decoded; empty for the relay
};

// The canvas and viewport a scroll gesture or a mouse click refers to.
struct Terminal_viewport_scroll_target {
    QString session_id;
    quint64 connection_generation = 0;
    quint64 follow_generation = 0;
    quint64 runtime_generation = 0;
    quint64 surface_id = 0;
    quint64 ownership_epoch = 0; // the canvas's sizing epoch
    int logical_width = 0;
    int logical_height = 0;
    int presentation_rows = 0; // 0 without a presentation
};

// Terminal input sent whole or not at all.
struct Terminal_input_operation {
    QList<corvantic::Terminal_input_item> items;

    friend bool operator==(
        Terminal_input_operation const&, Terminal_input_operation const&) = default;
};

struct Operation_availability {
    bool available = false;
    QString reason = QStringLiteral("Not connected to desktop.");

    friend bool operator==(Operation_availability const&, Operation_availability const&) = default;
};

// Which operations the present connection offers. The transport publishes only changed values,
// so equality compares every field, reasons included.
struct Mirrored_operation_capabilities {
    quint64 connection_generation = 0;
    Operation_availability session_launch;
    Operation_availability workflow_dispatch;
    bool session_restart = false;
    Operation_availability terminal_canvas;
    Operation_availability terminal_input;
    QString terminal_editing_target;
    bool terminal_delete = false;
    bool terminal_extended_keys = false;
    bool terminal_paste = false;
    bool terminal_selection = false;
    bool terminal_mouse_click = false;
    Operation_availability terminal_viewport_return_to_tail;

    friend bool operator==(
        Mirrored_operation_capabilities const&, Mirrored_operation_capabilities const&) = default;
};

// One desktop session. Ages are as of the publication of the list that carried it; -1 is
// unknown.
struct Mirrored_session {
    QString card_key;
    QString action_target_key; // not empty makes the session visible
    QString target_kind; // "terminal" or "remembered"
    QString session_group; // "live", "resumable" or "non_resumable"
    QString search_text;
    bool search_available = false;
    int attention_priority = 1;
    QVariantMap readiness;
    QString session_id;
    QString run_id;
    QString title;
    QVariantMap title_sources;
    QString repository_name;
    QString repository_id;
    QString launcher_id;
    QString account_id;
    QString role;
    Session_lifecycle lifecycle = Session_lifecycle::pending;
    Session_phase phase = Session_phase::unknown;
    Session_evidence phase_evidence = Session_evidence::none;
    qint64 phase_age_ms = -1;
    Session_outcome outcome = Session_outcome::none;
    Session_evidence outcome_evidence = Session_evidence::none;
    std::optional<int> exit_code;
    QString capability_mode;
    QString diagnostic_preview;
    bool attention = false;
    Session_evidence attention_evidence = Session_evidence::none;
    qint64 activity_age_ms = -1;
    qint64 session_age_ms = -1;
    int completed_task_count = 0;
    std::optional<int> task_count;
    std::optional<bool> read_only;
    bool has_generation = false; // a non-zero "generation" in canonical decimal digits
    QString provider_package_id;
};

struct Mirrored_repository {
    QString repository_id;
    QString worktree_family_id;
    QString canonical_worktree_name;
    bool is_canonical_worktree = false;
    QString repository_path_display;
    bool repository_path_complete = false;
    qint64 repository_path_utf8_bytes = 0;
    QString name;
    QString current_branch;
    QString default_branch;
    QString vcs_status;
    qint64 changed_count = -1;
    qint64 untracked_count = -1;
    qint64 active_session_count = 0;

    friend bool operator==(Mirrored_repository const&, Mirrored_repository const&) = default;
};

struct Mirrored_session_log_entry {
    QString entry_id;
    QString session_id;
    std::int32_t kind = 4; // 0 user, 1 assistant, 2 tool_call, 3 tool_result, 4 notice
    QString author;
    QString text;
    QString tool_name;
    bool streaming = false; // still being written
    qint64 timestamp_ms = 0; // since the epoch
};

// The followed session's live canvas. The frame is shared and never changed once published.
struct Mirrored_terminal_canvas {
    QString session_id;
    quint64 follow_generation = 0;
    quint64 runtime_generation = 0;
    quint64 surface_id = 0;
    quint64 revision = 0;
    std::int32_t sizing_authority = 0; // 0 desktop, 1 this companion, 2 another companion
    quint64 sizing_epoch = 0;
    int logical_width = 0;
    int logical_height = 0;
    QString font_family;
    QString font_style;
    int font_weight = 0;
    bool font_italic = false;
    bool restart_available = false;
    std::shared_ptr<corvantic::companion::Terminal_canvas_frame const> frame; // null: none to show
    // 0 none, 1 grid cell budget exceeded, 2 resource limit, 3 frame failed
    std::int32_t unavailable_reason = 0;
    int unavailable_rows = 0; // the refused grid (reason 1)
    int unavailable_columns = 0;
    qint64 unavailable_cell_limit = 0;
};

struct Mirrored_terminal_viewport_return_to_tail {
    Terminal_viewport_return_to_tail_state state = Terminal_viewport_return_to_tail_state::idle;
    QString message;

    friend bool operator==(Mirrored_terminal_viewport_return_to_tail const&,
        Mirrored_terminal_viewport_return_to_tail const&) = default;
};

// Terminal input that is queued or retained.
struct Mirrored_terminal_input_pending {
    QString owner_session_id;
    QList<corvantic::Terminal_input_item> items;
    bool visible = false; // shown in the pending-input panel when there are items
    bool preserved = false; // kept back instead of sent
    bool offline = false;
    bool owned_by_selected_session = false;
    bool resumable = false;
    bool discardable = false;
    bool owner_removed = false;
    QString owner_title; // last known title of the owner

    friend bool operator==(
        Mirrored_terminal_input_pending const&, Mirrored_terminal_input_pending const&) = default;
};

struct Mirrored_quota_window {
    double used_percent = 0.0;
    std::optional<quint64> window_minutes;
    QString window_label_display;
    QString reset_text_display;
    std::optional<bool> headline;
};

struct Mirrored_quota {
    QString state = QStringLiteral("absent");
    QString source_launcher_id;
    QList<Mirrored_quota_window> windows;
    QString error_display;
    QVariantMap cost;
};

struct Mirrored_usage_point {
    QDate date;
    quint64 tokens = 0;
};

struct Mirrored_usage {
    QString state = QStringLiteral("absent");
    bool reconciling = false;
    bool coverage_complete = false;
    quint64 period_tokens = 0;
    QList<Mirrored_usage_point> points;
    QString error_display;
};

struct Mirrored_account {
    QString usage_row_id; // the account's row in the account model; starts as the account id
    QString account_id;
    QString representative_launcher_id;
    QString name_display;
    QString provider_id;
    QString provider_name_display;
    QString presentation_label; // of the representative launcher's provider presentation
    QString icon_key;
    QString presentation_light_source; // image data URLs
    QString presentation_dark_source;
    QColor account_accent;
    bool plottable = true;
    Mirrored_quota quota;
    Mirrored_usage usage;
    QString history_label;
    QString saved_lifetime_state;
    QString saved_lifetime_tokens; // decimal digits
    QString saved_lifetime_cache_date;
};

struct Mirrored_launcher {
    QString launcher_id;
    QString account_id;
    QString name_display;
    QString icon_key;
    QString presentation_label;
    QString presentation_light_source;
    QString presentation_dark_source;
    QColor account_accent;
    std::optional<Mirrored_quota> quota;
    bool visible = true;
};

struct Mirrored_accounts_launchers {
    std::int32_t state = 0; // 0 unsupported, 1 unavailable, 2 ready
    quint64 projection_revision = 0;
    QString error_display;
    QList<Mirrored_account> accounts;
    QList<Mirrored_launcher> launchers;
};

struct Mirrored_saved_lifetime {
    QString state;
    QString total_tokens; // decimal digits
    QString cache_stated_date;
};

struct Mirrored_usage_history_source {
    QString account_id;
    QString attribution;
    std::optional<Mirrored_saved_lifetime> saved_lifetime;
};

struct Mirrored_combined_usage {
    QString status;
    QList<QString> selected_account_ids;
    QDate projection_end_date;
    bool estimated = false;
    QString estimate_reason;
    QString date_attribution_explanation;
    QList<Mirrored_usage_point> points;
    QHash<QString, QList<Mirrored_usage_point>> source_points; // by the response's member names
};

struct Mirrored_provider_presentation {
    QString launcher_id; // empty when no launcher uses the package
    QString package_id;
    QString label;
    QString light_source; // data URLs
    QString dark_source;

    friend bool operator==(
        Mirrored_provider_presentation const&, Mirrored_provider_presentation const&) = default;
};

struct Mirrored_load_state {
    bool loading = false;
    QString error;
};

// Progress of the desktop's line-count indexing.
struct Mirrored_line_count_history_control {
    bool supported = false;
    int indexed_commits = 0;
    int total_commits = 0;
    bool cancelled = false;
};

struct Mirrored_branch {
    QString name;
    std::int32_t location = 0; // 1 local only, 2 remote only, 3 local and remote

    friend bool operator==(Mirrored_branch const&, Mirrored_branch const&) = default;
};

struct Mirrored_loc_point {
    qint64 commit_timestamp_ms = 0;
    qint64 total_lines = 0;
};

struct Mirrored_workflow {
    QString workflow_id;
    QString name;
    QString status_text; // of the latest run
    QString status_kind;
    QString run_title;
    QString run_branch;
    QString run_event;
    qint64 run_updated_at_ms = 0;
    bool manual_dispatch_supported = false;
    QList<QString> advertised_references;
    bool has_latest_run = false;
    bool history_available = false;
    bool history_loading = false;
    QString history_error;
    qint64 history_observed_at_ms = 0;
    QString run_commit_sha;
};

struct Mirrored_repository_detail {
    QString repository_id;
    quint64 generation = 0; // 0 when absent or not canonical decimal
    Mirrored_load_state detail_state;
    Mirrored_load_state branches_state;
    Mirrored_load_state line_count_history_state;
    Mirrored_line_count_history_control line_count_history_control;
    Mirrored_load_state workflows_state;
    Mirrored_load_state workflow_runs_state;
    bool detached = false;
    QString branch;
    QString default_branch;
    bool dirty = false;
    qint64 changed_count = 0;
    bool has_upstream = false;
    qint64 ahead = 0;
    qint64 behind = 0;
    QString visibility;
    QList<Mirrored_branch> branches;
    QList<Mirrored_workflow> workflows;
    QList<Mirrored_loc_point> line_count_history;
};

struct Mirrored_commit {
    QString oid;
    QString short_oid;
    QString author;
    qint64 committed_at_ms = 0;
    QString subject;
    QString refs;
};

struct Mirrored_repository_commits {
    QString repository_id;
    quint64 generation = 0;
    Mirrored_load_state commits_state;
    std::int32_t searched_commit_count = 0;
    bool truncated = false; // more commits exist than were sent
    QList<Mirrored_commit> commits;
};

struct Mirrored_repository_commit_message {
    QString repository_id;
    quint64 generation = 0;
    QString oid;
    bool loading = false;
    QString error;
    QString full_message;
};

// The lower-case words the interface shows and compares; a value outside an enumeration reads
// as its first word ("unpaired", "idle", "pending", "unknown") or as empty text.
[[nodiscard]] QString connection_state_label(Connection_state state);
[[nodiscard]] QString connection_carrier_label(Connection_carrier carrier);
[[nodiscard]] QString terminal_viewport_return_to_tail_state_label(
    Terminal_viewport_return_to_tail_state state);
[[nodiscard]] QString session_lifecycle_label(Session_lifecycle lifecycle);
// Words separated by spaces ("awaiting input"), unlike the wire names.
[[nodiscard]] QString session_phase_label(Session_phase phase);
[[nodiscard]] QString session_outcome_label(Session_outcome outcome);

// Pending, reserved or running.
[[nodiscard]] bool session_lifecycle_is_running(Session_lifecycle lifecycle);
// Whether the session is listed at all.
[[nodiscard]] bool session_is_visible(Mirrored_session const& session);
// The output liveness step of a running session `elapsed_ms` after its list was published: 0 not
// live-eligible, 1 output within 45 s, 2 within 180 s, 3 quiet for longer.
[[nodiscard]] int session_liveness_at(Mirrored_session const& session, qint64 elapsed_ms);
// Milliseconds until that step changes; -1 when it never will.
[[nodiscard]] qint64 session_liveness_transition_delay_ms(
    Mirrored_session const& session, qint64 elapsed_ms);

} // namespace corvantic_mobile

Q_DECLARE_METATYPE(corvantic_mobile::Connection_state)
Q_DECLARE_METATYPE(corvantic_mobile::Connection_carrier)
Q_DECLARE_METATYPE(corvantic_mobile::Terminal_viewport_return_to_tail_state)
Q_DECLARE_METATYPE(corvantic_mobile::Connection_link)
Q_DECLARE_METATYPE(corvantic_mobile::Terminal_viewport_scroll_target)
Q_DECLARE_METATYPE(corvantic_mobile::Terminal_input_operation)
Q_DECLARE_METATYPE(corvantic_mobile::Operation_availability)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_operation_capabilities)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_session)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_repository)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_session_log_entry)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_terminal_canvas)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_terminal_viewport_return_to_tail)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_terminal_input_pending)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_quota_window)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_quota)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_usage_point)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_usage)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_account)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_launcher)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_accounts_launchers)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_saved_lifetime)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_usage_history_source)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_combined_usage)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_provider_presentation)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_load_state)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_line_count_history_control)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_branch)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_loc_point)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_workflow)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_repository_detail)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_commit)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_repository_commits)
Q_DECLARE_METATYPE(corvantic_mobile::Mirrored_repository_commit_message)
