/*
 * Walks two values of one type side by side and collects a text for each place where they part. A
 * Fields specialisation lists a record's members as pairs of name and member pointer, fixed at
 * compile time. differences hands both values to a Difference_collector, whose compare chooses by
 * type: listed records, lists, optionals and hashes recurse, and what remains is decided by its
 * own ==. To cover a new record, add a specialisation; without one, the type needs an equality
 * operator and is reported as a whole.
 */
#pragma once

// Field-by-field comparison of mirrored values for tests, also of the records that have no
// equality of their own. `differences(expected, actual)` names every field that differs, with
// both values where they print, so a failed expectation says where two values part.
#include "mobile/src/corvantic_mobile_state_source.h"
#include "mobile/src/mirrored_values.h"

#include <QHash>
#include <QList>

#include <algorithm>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace corvantic_mobile::testing {

// An aggregate, so it can sit in a constexpr tuple. name points to a string literal made by the
// macro and is not owned.
template <typename Record, typename Member> struct Field {
    char const* name;
    Member Record::* member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(char const* name, Member Record::* member)
{
    return { name, member };
}

// Each record lists its fields in declaration order.
template <typename Record> struct Fields;

// Fields is declared without a body, so naming list for an unlisted type fails quietly and yields
// false. A specialisation must be visible before the first comparison of its type, or the record
// would be taken for an unlisted one.
template <typename T>
concept Has_fields = requires { Fields<T>::list; };

// Turns one token into both the printed name and the pointer, so the two cannot drift apart, and a
// misspelt member stops the build. R must be the alias for the record inside the specialisation. A
// member added to a record is compared only once it is listed too.
#define CORVANTIC_FIELD(member) field(#member, &R::member)

template <> struct Fields<Connection_link> {
    using R = Connection_link;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(carrier), CORVANTIC_FIELD(address) };
};

template <> struct Fields<Terminal_viewport_scroll_target> {
    using R = Terminal_viewport_scroll_target;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(session_id),
        CORVANTIC_FIELD(connection_generation), CORVANTIC_FIELD(follow_generation),
        CORVANTIC_FIELD(runtime_generation), CORVANTIC_FIELD(surface_id),
        CORVANTIC_FIELD(ownership_epoch), CORVANTIC_FIELD(logical_width),
        CORVANTIC_FIELD(logical_height), CORVANTIC_FIELD(presentation_rows) };
};

template <> struct Fields<Session_action_identity> {
    using R = Session_action_identity;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(request_id),
        CORVANTIC_FIELD(desktop_epoch), CORVANTIC_FIELD(sequence) };
};

// readiness and title_sources hold maps, which are compared whole, so a difference inside one is
// reported as the bare field path without values.
template <> struct Fields<Mirrored_session> {
    using R = Mirrored_session;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(card_key),
        CORVANTIC_FIELD(action_target_key), CORVANTIC_FIELD(target_kind),
        CORVANTIC_FIELD(session_group), CORVANTIC_FIELD(search_text),
        CORVANTIC_FIELD(search_available), CORVANTIC_FIELD(attention_priority),
        CORVANTIC_FIELD(readiness), CORVANTIC_FIELD(session_id), CORVANTIC_FIELD(run_id),
        CORVANTIC_FIELD(title), CORVANTIC_FIELD(title_sources), CORVANTIC_FIELD(repository_name),
        CORVANTIC_FIELD(repository_id), CORVANTIC_FIELD(launcher_id), CORVANTIC_FIELD(account_id),
        CORVANTIC_FIELD(role), CORVANTIC_FIELD(lifecycle), CORVANTIC_FIELD(phase),
        CORVANTIC_FIELD(phase_evidence), CORVANTIC_FIELD(phase_age_ms), CORVANTIC_FIELD(outcome),
        CORVANTIC_FIELD(outcome_evidence), CORVANTIC_FIELD(exit_code),
        CORVANTIC_FIELD(capability_mode), CORVANTIC_FIELD(diagnostic_preview),
        CORVANTIC_FIELD(attention), CORVANTIC_FIELD(attention_evidence),
        CORVANTIC_FIELD(activity_age_ms), CORVANTIC_FIELD(session_age_ms),
        CORVANTIC_FIELD(completed_task_count), CORVANTIC_FIELD(task_count),
        CORVANTIC_FIELD(read_only), CORVANTIC_FIELD(has_generation),
        CORVANTIC_FIELD(provider_package_id) };
};

template <> struct Fields<Mirrored_session_log_entry> {
    using R = Mirrored_session_log_entry;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(entry_id), CORVANTIC_FIELD(session_id), CORVANTIC_FIELD(kind),
            CORVANTIC_FIELD(author), CORVANTIC_FIELD(text), CORVANTIC_FIELD(tool_name),
            CORVANTIC_FIELD(streaming), CORVANTIC_FIELD(timestamp_ms) };
};

// frame is compared as a pointer: two frames built apart count as different even with the same
// contents, and two absent ones are equal.
template <> struct Fields<Mirrored_terminal_canvas> {
    using R = Mirrored_terminal_canvas;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(session_id),
        CORVANTIC_FIELD(follow_generation), CORVANTIC_FIELD(runtime_generation),
        CORVANTIC_FIELD(surface_id), CORVANTIC_FIELD(revision), CORVANTIC_FIELD(sizing_authority),
        CORVANTIC_FIELD(sizing_epoch), CORVANTIC_FIELD(logical_width),
        CORVANTIC_FIELD(logical_height), CORVANTIC_FIELD(font_family), CORVANTIC_FIELD(font_style),
        CORVANTIC_FIELD(font_weight), CORVANTIC_FIELD(font_italic),
        CORVANTIC_FIELD(restart_available), CORVANTIC_FIELD(frame),
        CORVANTIC_FIELD(unavailable_reason), CORVANTIC_FIELD(unavailable_rows),
        CORVANTIC_FIELD(unavailable_columns), CORVANTIC_FIELD(unavailable_cell_limit) };
};

template <> struct Fields<Mirrored_quota_window> {
    using R = Mirrored_quota_window;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(used_percent),
        CORVANTIC_FIELD(window_minutes), CORVANTIC_FIELD(window_label_display),
        CORVANTIC_FIELD(reset_text_display), CORVANTIC_FIELD(headline) };
};

template <> struct Fields<Mirrored_quota> {
    using R = Mirrored_quota;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(state), CORVANTIC_FIELD(source_launcher_id),
            CORVANTIC_FIELD(windows), CORVANTIC_FIELD(error_display), CORVANTIC_FIELD(cost) };
};

template <> struct Fields<Mirrored_usage_point> {
    using R = Mirrored_usage_point;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(date), CORVANTIC_FIELD(tokens) };
};

template <> struct Fields<Mirrored_usage> {
    using R = Mirrored_usage;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(state), CORVANTIC_FIELD(reconciling),
        CORVANTIC_FIELD(coverage_complete), CORVANTIC_FIELD(period_tokens), CORVANTIC_FIELD(points),
        CORVANTIC_FIELD(error_display) };
};

// quota and usage are listed records themselves, so compare goes into them instead of reporting
// either as a whole.
template <> struct Fields<Mirrored_account> {
    using R = Mirrored_account;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(usage_row_id),
        CORVANTIC_FIELD(account_id), CORVANTIC_FIELD(representative_launcher_id),
        CORVANTIC_FIELD(name_display), CORVANTIC_FIELD(provider_id),
        CORVANTIC_FIELD(provider_name_display), CORVANTIC_FIELD(presentation_label),
        CORVANTIC_FIELD(icon_key), CORVANTIC_FIELD(presentation_light_source),
        CORVANTIC_FIELD(presentation_dark_source), CORVANTIC_FIELD(account_accent),
        CORVANTIC_FIELD(plottable), CORVANTIC_FIELD(quota), CORVANTIC_FIELD(usage),
        CORVANTIC_FIELD(history_label), CORVANTIC_FIELD(saved_lifetime_state),
        CORVANTIC_FIELD(saved_lifetime_tokens), CORVANTIC_FIELD(saved_lifetime_cache_date) };
};

template <> struct Fields<Mirrored_launcher> {
    using R = Mirrored_launcher;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(launcher_id),
        CORVANTIC_FIELD(account_id), CORVANTIC_FIELD(name_display), CORVANTIC_FIELD(icon_key),
        CORVANTIC_FIELD(presentation_label), CORVANTIC_FIELD(presentation_light_source),
        CORVANTIC_FIELD(presentation_dark_source), CORVANTIC_FIELD(account_accent),
        CORVANTIC_FIELD(quota), CORVANTIC_FIELD(visible) };
};

// With accounts_launchers() as the expected value and one more token on the fourth day of the
// second account, the result is accounts[1].usage.points[3].tokens: expected 1003, got 1004.
template <> struct Fields<Mirrored_accounts_launchers> {
    using R = Mirrored_accounts_launchers;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(state), CORVANTIC_FIELD(projection_revision),
            CORVANTIC_FIELD(error_display), CORVANTIC_FIELD(accounts), CORVANTIC_FIELD(launchers) };
};

template <> struct Fields<Mirrored_saved_lifetime> {
    using R = Mirrored_saved_lifetime;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(state), CORVANTIC_FIELD(total_tokens),
        CORVANTIC_FIELD(cache_stated_date) };
};

template <> struct Fields<Mirrored_usage_history_source> {
    using R = Mirrored_usage_history_source;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(account_id),
        CORVANTIC_FIELD(attribution), CORVANTIC_FIELD(saved_lifetime) };
};

// selected_account_ids is compared by position, so the same ids in another order count as a
// difference.
template <> struct Fields<Mirrored_combined_usage> {
    using R = Mirrored_combined_usage;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(status), CORVANTIC_FIELD(selected_account_ids),
            CORVANTIC_FIELD(projection_end_date), CORVANTIC_FIELD(estimated),
            CORVANTIC_FIELD(estimate_reason), CORVANTIC_FIELD(date_attribution_explanation),
            CORVANTIC_FIELD(points), CORVANTIC_FIELD(source_points) };
};

template <> struct Fields<Mirrored_load_state> {
    using R = Mirrored_load_state;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(loading), CORVANTIC_FIELD(error) };
};

template <> struct Fields<Mirrored_line_count_history_control> {
    using R = Mirrored_line_count_history_control;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(supported), CORVANTIC_FIELD(indexed_commits),
            CORVANTIC_FIELD(total_commits), CORVANTIC_FIELD(cancelled) };
};

template <> struct Fields<Mirrored_loc_point> {
    using R = Mirrored_loc_point;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(commit_timestamp_ms), CORVANTIC_FIELD(total_lines) };
};

template <> struct Fields<Mirrored_workflow> {
    using R = Mirrored_workflow;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(workflow_id), CORVANTIC_FIELD(name),
        CORVANTIC_FIELD(status_text), CORVANTIC_FIELD(status_kind), CORVANTIC_FIELD(run_title),
        CORVANTIC_FIELD(run_branch), CORVANTIC_FIELD(run_event), CORVANTIC_FIELD(run_updated_at_ms),
        CORVANTIC_FIELD(manual_dispatch_supported), CORVANTIC_FIELD(advertised_references),
        CORVANTIC_FIELD(has_latest_run), CORVANTIC_FIELD(history_available),
        CORVANTIC_FIELD(history_loading), CORVANTIC_FIELD(history_error),
        CORVANTIC_FIELD(history_observed_at_ms), CORVANTIC_FIELD(run_commit_sha) };
};

// Mirrored_branch has no specialisation here, so an element of branches is compared with its own
// == and reported as, say, branches[0] without values; workflows and line_count_history go down to
// the field.
template <> struct Fields<Mirrored_repository_detail> {
    using R = Mirrored_repository_detail;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(repository_id),
        CORVANTIC_FIELD(generation), CORVANTIC_FIELD(detail_state), CORVANTIC_FIELD(branches_state),
        CORVANTIC_FIELD(line_count_history_state), CORVANTIC_FIELD(line_count_history_control),
        CORVANTIC_FIELD(workflows_state), CORVANTIC_FIELD(workflow_runs_state),
        CORVANTIC_FIELD(detached), CORVANTIC_FIELD(branch), CORVANTIC_FIELD(default_branch),
        CORVANTIC_FIELD(dirty), CORVANTIC_FIELD(changed_count), CORVANTIC_FIELD(has_upstream),
        CORVANTIC_FIELD(ahead), CORVANTIC_FIELD(behind), CORVANTIC_FIELD(visibility),
        CORVANTIC_FIELD(branches), CORVANTIC_FIELD(workflows),
        CORVANTIC_FIELD(line_count_history) };
};

template <> struct Fields<Mirrored_commit> {
    using R = Mirrored_commit;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(oid), CORVANTIC_FIELD(short_oid), CORVANTIC_FIELD(author),
            CORVANTIC_FIELD(committed_at_ms), CORVANTIC_FIELD(subject), CORVANTIC_FIELD(refs) };
};

template <> struct Fields<Mirrored_repository_commits> {
    using R = Mirrored_repository_commits;
    static constexpr auto list =
        std::tuple { CORVANTIC_FIELD(repository_id), CORVANTIC_FIELD(generation),
            CORVANTIC_FIELD(commits_state), CORVANTIC_FIELD(searched_commit_count),
            CORVANTIC_FIELD(truncated), CORVANTIC_FIELD(commits) };
};

template <> struct Fields<Mirrored_repository_commit_message> {
    using R = Mirrored_repository_commit_message;
    static constexpr auto list = std::tuple { CORVANTIC_FIELD(repository_id),
        CORVANTIC_FIELD(generation), CORVANTIC_FIELD(oid), CORVANTIC_FIELD(loading),
        CORVANTIC_FIELD(error), CORVANTIC_FIELD(full_message) };
};

#undef CORVANTIC_FIELD

namespace detail {

// These traits match the exact container template; compare deduces T without const, so no
// stripping is needed.
template <typename T> struct Is_list : std::false_type { };
template <typename T> struct Is_list<QList<T>> : std::true_type { };
template <typename T> struct Is_optional : std::false_type { };
template <typename T> struct Is_optional<std::optional<T>> : std::true_type { };
// QMap is not matched, so a map falls through to its own ==.
template <typename T> struct Is_hash : std::false_type { };
template <typename K, typename V> struct Is_hash<QHash<K, V>> : std::true_type { };

// The value as text where that is plain; empty where it is not.
template <typename T> std::string printed(T const& value)
{
    // Order matters: bool is also arithmetic and would print as 1 or 0 if tested later. Strings
    // get quotes, so an empty one prints as two quote marks and stays distinct from the empty
    // result that means no plain form. Enums print as their number, and floating-point values with
    // six decimals, so two that differ beyond that look alike.
    if constexpr (std::is_same_v<T, QString>)
        return '"' + value.toStdString() + '"';
    else if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(value));
    else if constexpr (std::is_arithmetic_v<T>)
        return std::to_string(value);
    else if constexpr (std::is_same_v<T, QDate>)
        return value.isValid() ? value.toString(Qt::ISODate).toStdString() : "invalid date";
    else if constexpr (std::is_same_v<T, QColor>)
        return value.isValid() ? value.name(QColor::HexArgb).toStdString() : "invalid colour";
    else
        return {};
}

// Gathers the results of one whole walk; a collector used for a second pair would append to the
// first result, so differences makes a new one per call.
class Difference_collector {
public:
    // Recurses over the structure, with path naming the current place; it is empty at the top. The
    // branches are chosen at compile time, so a type has to support just the operations of its own
    // branch.
    template <typename T> void compare(std::string const& path, T const& expected, T const& actual)
    {
        // Tested first, so a listed record is split into fields even when it has an equality of
        // its own.
        if constexpr (Has_fields<T>) {
            // The comma fold runs left to right over the tuple and does not stop at a difference,
            // so the notes come in list order and cover the whole record.
            std::apply(
                [&](auto const&... fields) {
                    (compare(join(path, fields.name), expected.*(fields.member),
                         actual.*(fields.member)),
                        ...);
                },
                Fields<T>::list);
        } else if constexpr (Is_list<T>::value) {
            // Without equal lengths the positions do not pair up, so the size is the one thing
            // reported: lists of 2 and 3 give accounts.size(): expected 2, got 3.
            if (expected.size() != actual.size()) {
                note(path + ".size()", printed(expected.size()), printed(actual.size()));
                return;
            }
            // Sizes are equal here, which keeps actual.at(i) in range.
            for (qsizetype i = 0; i < expected.size(); ++i)
                compare(path + '[' + std::to_string(i) + ']', expected.at(i), actual.at(i));
        } else if constexpr (Is_optional<T>::value) {
            if (expected.has_value() != actual.has_value()) {
                note(path, expected ? "present" : "absent", actual ? "present" : "absent");
                return;
            }
            // Past the check above both are present or both absent, so testing one side is enough.
            if (expected)
                compare(path, *expected, *actual);
        } else if constexpr (Is_hash<T>::value) {
            auto expected_keys = expected.keys();
            auto actual_keys = actual.keys();
            // QHash gives its keys in no defined order, even for equal hashes, so both lists are
            // sorted before they are compared. The key type therefore needs operator<.
            std::sort(expected_keys.begin(), expected_keys.end());
            std::sort(actual_keys.begin(), actual_keys.end());
            if (expected_keys != actual_keys) {
                note(path + ".keys()", {}, {});
                return;
            }
            // The key sets are equal here, so value() finds an entry on both sides and does not
            // fall back to a default. A text key prints with its quotes, as in
            // source_points["account-1"].
            for (auto const& key : expected_keys)
                compare(path + '[' + printed(key) + ']', expected.value(key), actual.value(key));
        } else if (!(expected == actual)) {
            note(path, printed(expected), printed(actual));
        }
    }

    // Refers to the collector's own storage and is valid no longer than the collector; differences
    // returns a copy.
    [[nodiscard]] std::vector<std::string> const& paths() const { return m_paths; }

private:
    static std::string join(std::string const& path, char const* name)
    {
        // Avoids a leading dot at the top: usage, then usage.points.
        return path.empty() ? std::string(name) : path + '.' + name;
    }

    void note(std::string path, std::string const& expected, std::string const& actual)
    {
        // Both texts are empty when the type has no plain form or when key sets differ; the entry
        // is then the bare path.
        if (!expected.empty() || !actual.empty())
            path += ": expected " + expected + ", got " + actual;
        m_paths.push_back(std::move(path));
    }

    // One entry per difference, in the order found: a path, followed by the two values where they
    // print.
    std::vector<std::string> m_paths;
};

} // namespace detail

// Empty when the two values are equal in every field, nested records and list elements
// included. Shared frames compare by identity.
template <typename T>
[[nodiscard]] std::vector<std::string> differences(T const& expected, T const& actual)
{
    // The empty start path leaves top-level fields without a prefix. For a T that is itself
    // unlisted and has no plain form, the entry is an empty string, so judge equality by the size
    // of the result and not by its texts.
    detail::Difference_collector collector;
    collector.compare(std::string(), expected, actual);
    return collector.paths();
}

} // namespace corvantic_mobile::testing
