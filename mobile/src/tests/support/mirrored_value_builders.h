#pragma once

// Plausible mirrored values for tests: every field that a producer would fill holds a value
// other than its default, and `n` tells apart values of one kind.
#include "kzr_terminal/terminal_mouse_click.h"
#include "kzr_terminal/terminal_touch_selection.h"
#include "mobile/src/mirrored_values.h"

#include <QDate>
#include <QString>

namespace corvantic_mobile::mirrored_samples {

// A canonical identity (lower-case UUID text) made from `n`.
[[nodiscard]] QString identity(int n);

// A running session whose terminal is working, with output 1.2 s old and a live target.
[[nodiscard]] Mirrored_session running_session(int n);
// A session that closed after it succeeded; remembered, so still listed.
[[nodiscard]] Mirrored_session closed_session(int n);

[[nodiscard]] Mirrored_repository repository(int n);

// Every operation available, terminal editing on the prompt.
[[nodiscard]] Mirrored_operation_capabilities online_capabilities(quint64 connection_generation);

[[nodiscard]] Connection_link local_link();

[[nodiscard]] Mirrored_session_log_entry log_entry(int n, QString const& session_id);

// A canvas without a frame to show (the frame type is the canvas model's business).
[[nodiscard]] Mirrored_terminal_canvas terminal_canvas(QString const& session_id);
[[nodiscard]] Terminal_viewport_scroll_target scroll_target(QString const& session_id);
// A click on row 3, column 10 of an 80 by 24 primary screen, and a word selection there.
[[nodiscard]] kzr_terminal::terminal_mouse_click_request_t mouse_click_request(
    std::uint64_t request_id);
[[nodiscard]] kzr_terminal::Terminal_touch_selection_request word_selection_request(
    std::uint64_t request_id);

[[nodiscard]] corvantic::Terminal_input_item text_item(QString const& text);
[[nodiscard]] corvantic::Terminal_input_item key_item(QString const& key);
[[nodiscard]] Terminal_input_operation input_operation();
// Two items retained for `owner_session_id` while the connection is offline.
[[nodiscard]] Mirrored_terminal_input_pending retained_input(QString const& owner_session_id);
[[nodiscard]] Mirrored_terminal_viewport_return_to_tail return_to_tail_rejected();

// `days` consecutive daily points from `first_day`, `tokens_each` tokens a day.
[[nodiscard]] QList<Mirrored_usage_point> usage_points(
    QDate const& first_day, int days, quint64 tokens_each);
[[nodiscard]] Mirrored_quota ready_quota(QString const& source_launcher_id);
// An account with a ready quota and fourteen days of usage, its representative launcher
// "launcher-<n>".
[[nodiscard]] Mirrored_account account(int n);
[[nodiscard]] Mirrored_launcher launcher(int n);
// Accounts 1 and 2 with their launchers, ready.
[[nodiscard]] Mirrored_accounts_launchers accounts_launchers();
[[nodiscard]] Mirrored_usage_history_source usage_history_source(int n);
[[nodiscard]] Mirrored_combined_usage combined_usage();
[[nodiscard]] Mirrored_provider_presentation provider_presentation(int n);

[[nodiscard]] Mirrored_repository_detail repository_detail(QString const& repository_id);
[[nodiscard]] Mirrored_commit commit(int n);
[[nodiscard]] Mirrored_repository_commits repository_commits(QString const& repository_id);
[[nodiscard]] Mirrored_repository_commit_message commit_message(QString const& repository_id);

} // namespace corvantic_mobile::mirrored_samples
