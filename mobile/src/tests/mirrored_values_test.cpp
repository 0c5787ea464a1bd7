/*
 * Checks the plain values that describe a desktop's state on the phone and the functions that read
 * them: labels, session visibility, session liveness, defaults and equality. The first three are
 * driven by tables: a row holds the inputs and the expected result, one parameterised test applies
 * it, and PrintTo makes a failing row readable. Label rows are generated from word lists in which
 * a word's position is the enumeration value, so those lists depend on the order of the
 * enumerators. The later tests build their values afresh and share no state.
 */
#include "mobile/src/mirrored_values.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;

// The label function takes a plain int, so one row type serves several enumerations and can also
// hold numbers that have no enumerator.
struct Label_case {
    char const* function;
    std::function<QString(int)> label;
    int value;
    char const* word;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the type. A row prints like connection_state_label(3).
void PrintTo(Label_case const& c, std::ostream* out)
{
    *out << c.function << '(' << c.value << ')';
}

class Mirrored_labels : public testing::TestWithParam<Label_case> { };

// The label is converted to std::string so that the comparison is by content and not by pointer.
// An empty word matches a null label as well as an empty one.
TEST_P(Mirrored_labels, name_every_value_and_fall_back_past_the_last)
{
    EXPECT_EQ(GetParam().label(GetParam().value).toStdString(), GetParam().word);
}

// Wraps a typed label function so that it accepts an int; the enumeration is deduced from the
// function's parameter. The cast does no range check, which is what lets -1 or one past the last
// value reach the label function.
template <typename Enumeration> std::function<QString(int)> label_of(QString (*label)(Enumeration))
{
    return [label](int value) { return label(static_cast<Enumeration>(value)); };
}

// Numbers the words from 0. For the carrier list this makes the rows 0 with an empty word, 1 with
// "local", 2 with "relay" and 3 with an empty word. An enumerator inserted in the middle shifts
// the later rows, so its word must go in at the same place.
std::vector<Label_case> cases(char const* function, std::function<QString(int)> const& label,
    std::initializer_list<char const*> words)
{
    std::vector<Label_case> made;
    int value = 0;
    for (char const* word : words)
        made.push_back(Label_case { function, label, value++, word });
    return made;
}

std::vector<Label_case> all_label_cases()
{
    std::vector<Label_case> all;
    auto const add = [&all](std::vector<Label_case> const& more) {
        all.insert(all.end(), more.begin(), more.end());
    };
    // Each list runs to one value past the enumeration; -1 reads like that value too.
    add(cases("connection_state_label", label_of(&connection_state_label),
        { "unpaired", "connecting", "searching", "online", "offline", "revoked", "superseded",
            "unpaired" }));
    add(cases("connection_carrier_label", label_of(&connection_carrier_label),
        { "", "local", "relay", "" }));
    add(cases("terminal_viewport_return_to_tail_state_label",
        label_of(&terminal_viewport_return_to_tail_state_label),
        { "idle", "awaiting_response", "awaiting_frame", "confirmed", "rejected", "indeterminate",
            "retired", "idle" }));
    add(cases("session_lifecycle_label", label_of(&session_lifecycle_label),
        { "pending", "reserved", "running", "closed", "failed", "cancelled", "interrupted",
            "pending" }));
    // Seventeen words stand for the values 0 to 16: "task interrupted" is 15, and 16 is the first
    // number past the enumeration, which falls back to "unknown".
    add(cases("session_phase_label", label_of(&session_phase_label),
        { "unknown", "pending", "reserved", "running", "closed", "failed", "cancelled",
            "interrupted", "working", "awaiting input", "task pending", "task running",
            "task completed", "task failed", "task cancelled", "task interrupted", "unknown" }));
    add(cases("session_outcome_label", label_of(&session_outcome_label),
        { "", "succeeded", "failed", "cancelled", "interrupted", "" }));
    // These rows probe the range from below. A label function that compared only against its upper
    // end would pass the lists above and fail here.
    all.push_back({ "connection_state_label", label_of(&connection_state_label), -1, "unpaired" });
    all.push_back({ "connection_carrier_label", label_of(&connection_carrier_label), -1, "" });
    all.push_back({ "session_phase_label", label_of(&session_phase_label), -1, "unknown" });
    return all;
}

INSTANTIATE_TEST_SUITE_P(All, Mirrored_labels, testing::ValuesIn(all_label_cases()));

// The three inputs that visibility depends on, with the expected answer. An empty key stands for a
// session without a target.
struct Visibility_case {
    char const* label;
    Session_lifecycle lifecycle;
    bool has_generation;
    char const* action_target_key;
    bool visible;
};

void PrintTo(Visibility_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_visibility : public testing::TestWithParam<Visibility_case> { };

// Also pins the order of the lifecycles: pending, reserved and running are 0 to 2 and count as
// running, while closed (3) and later values do not, including the 7 that lies past the
// enumeration.
TEST_P(Session_visibility, follows_lifecycle_then_generation_then_target)
{
    Mirrored_session session;
    session.lifecycle = GetParam().lifecycle;
    session.has_generation = GetParam().has_generation;
    session.action_target_key = QString::fromLatin1(GetParam().action_target_key);
    EXPECT_EQ(session_is_visible(session), GetParam().visible);
    EXPECT_EQ(session_lifecycle_is_running(GetParam().lifecycle),
        static_cast<int>(GetParam().lifecycle) < 3);
}

// A session that has not ended is visible with neither a generation nor a target. An ended one
// needs one of the two: closed alone is hidden, closed with a generation is shown, and failed with
// the target "t" is shown. The value 7 is treated like an ended session.
INSTANTIATE_TEST_SUITE_P(Cases, Session_visibility,
    testing::Values(Visibility_case { "pending", Session_lifecycle::pending, false, "", true },
        Visibility_case { "reserved", Session_lifecycle::reserved, false, "", true },
        Visibility_case { "running", Session_lifecycle::running, false, "", true },
        Visibility_case { "closed", Session_lifecycle::closed, false, "", false },
        Visibility_case { "closed with a generation", Session_lifecycle::closed, true, "", true },
        Visibility_case { "failed with a target", Session_lifecycle::failed, false, "t", true },
        Visibility_case { "interrupted", Session_lifecycle::interrupted, false, "", false },
        Visibility_case {
            "past the lifecycles", static_cast<Session_lifecycle>(7), false, "", false }));

constexpr qint64 k_max = std::numeric_limits<qint64>::max();
// 2^53 - 1, the end of the range in which a double holds each whole number exactly.
constexpr qint64 k_largest_exact_double = (qint64 { 1 } << 53) - 1;

// `step` runs from 1 to 3 as a session grows quiet and is 0 when liveness does not apply.
// `delay_ms` is the time until the next step, or -1 when no further step will come.
struct Liveness_case {
    char const* label;
    Session_lifecycle lifecycle;
    Session_phase phase;
    qint64 activity_age_ms;
    qint64 elapsed_ms;
    int step;
    qint64 delay_ms;
};

void PrintTo(Liveness_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_liveness : public testing::TestWithParam<Liveness_case> { };

// The step and the delay are checked on the same inputs because they must agree: the delay has to
// run out exactly where the step changes.
TEST_P(Session_liveness, steps_at_45_and_180_seconds_of_quiet)
{
    Mirrored_session session = mirrored_samples::running_session(1);
    session.lifecycle = GetParam().lifecycle;
    session.phase = GetParam().phase;
    session.activity_age_ms = GetParam().activity_age_ms;
    EXPECT_EQ(session_liveness_at(session, GetParam().elapsed_ms), GetParam().step);
    EXPECT_EQ(
        session_liveness_transition_delay_ms(session, GetParam().elapsed_ms), GetParam().delay_ms);
}

using L = Session_lifecycle;
using P = Session_phase;

// Quiet time is the age plus the elapsed time, and a limit belongs to the later step. With an age
// of 40'000, no elapsed time leaves 5'000 to 45'000 in step 1; 5'000 more reaches step 2 with
// 135'000 to 180'000; 140'000 reaches step 3, where nothing follows. Elapsed -10'000 still gives
// 5'000 and not 15'000, so a clock that runs backwards does not make a session look fresher.
INSTANTIATE_TEST_SUITE_P(Working, Session_liveness,
    testing::Values(Liveness_case { "fresh", L::running, P::working, 40'000, 0, 1, 5'000 },
        Liveness_case { "recent", L::running, P::working, 40'000, 5'000, 2, 135'000 },
        Liveness_case { "quiet", L::running, P::working, 40'000, 140'000, 3, -1 },
        Liveness_case { "just fresh", L::running, P::working, 44'999, 0, 1, 1 },
        Liveness_case { "fresh no longer", L::running, P::working, 45'000, 0, 2, 135'000 },
        Liveness_case { "just recent", L::running, P::working, 0, 179'999, 2, 1 },
        Liveness_case { "recent no longer", L::running, P::working, 180'000, 0, 3, -1 },
        Liveness_case {
            "negative elapsed counts as 0", L::running, P::working, 40'000, -10'000, 1, 5'000 },
        Liveness_case { "most negative elapsed", L::running, P::working, 0,
            std::numeric_limits<qint64>::min(), 1, 45'000 },
        Liveness_case { "phase running", L::running, P::running, 0, 0, 1, 45'000 },
        Liveness_case {
            "phase task running", L::running, P::task_running, 100'000, 0, 2, 80'000 }));

// Each row breaks one condition: the lifecycle must be running, the phase must be one of the
// working kind, and the age must be known. Four of the rows have an age of 0, which would
// otherwise give step 1.
INSTANTIATE_TEST_SUITE_P(Ineligible, Session_liveness,
    testing::Values(Liveness_case { "awaiting input", L::running, P::awaiting_input, 0, 0, 0, -1 },
        Liveness_case { "task pending", L::running, P::task_pending, 0, 0, 0, -1 },
        Liveness_case { "age unknown", L::running, P::working, -1, 0, 0, -1 },
        Liveness_case { "lifecycle pending", L::pending, P::working, 0, 0, 0, -1 },
        Liveness_case { "lifecycle closed", L::closed, P::working, 0, 0, 0, -1 }));

// The age plus the elapsed time passes the 64-bit range; the sum is never formed.
INSTANTIATE_TEST_SUITE_P(Far, Session_liveness,
    testing::Values(Liveness_case { "largest exact age, elapsed near the maximum", L::running,
                        P::working, k_largest_exact_double, k_max - 1, 3, -1 },
        Liveness_case { "largest age and elapsed", L::running, P::working, k_max, k_max, 3, -1 },
        Liveness_case { "no age, elapsed at the maximum", L::running, P::working, 0, k_max, 3, -1 },
        Liveness_case { "largest age, no elapsed", L::running, P::working, k_max, 0, 3, -1 }));

// Members that nobody has filled in must not look like measurements: an age or a file count of 0
// would be a claim, so these start at -1, while the active session count does start at 0.
TEST(Mirrored_values, defaults_read_as_unknown_not_as_zero)
{
    Operation_availability const availability;
    EXPECT_FALSE(availability.available);
    EXPECT_EQ(availability.reason, u"Not connected to desktop."_s);

    Mirrored_operation_capabilities const capabilities;
    for (Operation_availability const& each :
        { capabilities.session_launch, capabilities.workflow_dispatch, capabilities.terminal_canvas,
            capabilities.terminal_input, capabilities.terminal_viewport_return_to_tail })
        EXPECT_EQ(each, availability);

    Mirrored_session const session;
    EXPECT_EQ(session.attention_priority, 1);
    EXPECT_EQ(session.phase_age_ms, -1);
    EXPECT_EQ(session.activity_age_ms, -1);
    EXPECT_EQ(session.session_age_ms, -1);
    // One expectation covers three members and fails as soon as one of them converts to true.
    EXPECT_FALSE(session.exit_code || session.task_count || session.read_only);

    Mirrored_repository const repository;
    EXPECT_EQ(repository.changed_count, -1);
    EXPECT_EQ(repository.untracked_count, -1);
    EXPECT_EQ(repository.active_session_count, 0);

    EXPECT_EQ(Mirrored_session_log_entry {}.kind, 4) << "a notice";
    EXPECT_TRUE(Mirrored_account {}.plottable);
    EXPECT_EQ(Mirrored_account {}.quota.state, u"absent"_s);
    EXPECT_EQ(Mirrored_account {}.usage.state, u"absent"_s);
    EXPECT_TRUE(Mirrored_launcher {}.visible);
    EXPECT_FALSE(Mirrored_launcher {}.quota);
    EXPECT_EQ(Mirrored_accounts_launchers {}.state, 0) << "unsupported";
    EXPECT_EQ(Mirrored_terminal_viewport_return_to_tail {}.state,
        Terminal_viewport_return_to_tail_state::idle);
    EXPECT_EQ(Connection_link {}.carrier, Connection_carrier::none);
    EXPECT_FALSE(Mirrored_combined_usage {}.projection_end_date.isValid());
    EXPECT_FALSE(Mirrored_account {}.account_accent.isValid());
    EXPECT_EQ(Mirrored_terminal_canvas {}.frame, nullptr);
}

// The transport publishes capabilities only when they changed; a change anywhere must count.
TEST(Mirrored_values, capabilities_differ_in_any_one_field)
{
    Mirrored_operation_capabilities const online = mirrored_samples::online_capabilities(4);
    // One change for each compared member. A member added to the capabilities needs its own row
    // here, or leaving it out of the comparison would go unnoticed.
    std::vector<std::function<void(Mirrored_operation_capabilities&)>> const changes {
        [](auto& c) { c.connection_generation = 5; },
        [](auto& c) { c.session_launch.reason = u"Session launch is unavailable."_s; },
        [](auto& c) { c.workflow_dispatch.available = false; },
        [](auto& c) { c.session_restart = false; },
        [](auto& c) { c.terminal_canvas.reason = u"x"_s; },
        [](auto& c) { c.terminal_input.available = false; },
        [](auto& c) { c.terminal_editing_target = u"selection"_s; },
        [](auto& c) { c.terminal_delete = false; },
        [](auto& c) { c.terminal_extended_keys = false; },
        [](auto& c) { c.terminal_paste = false; },
        [](auto& c) { c.terminal_selection = false; },
        [](auto& c) { c.terminal_mouse_click = false; },
        [](auto& c) { c.terminal_viewport_return_to_tail.reason = u"x"_s; },
    };
    // Each round starts from a fresh copy, so exactly one change separates the two values. The
    // index is printed because the lambdas have no names.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Mirrored_operation_capabilities changed = online;
        changes[i](changed);
        EXPECT_NE(changed, online) << "change " << i;
    }
    // Two samples built separately must be equal; without this, a comparison that always reported
    // a difference would pass the loop.
    EXPECT_EQ(mirrored_samples::online_capabilities(4), online);
}

TEST(Mirrored_values, pending_input_compares_its_items_one_by_one)
{
    Mirrored_terminal_input_pending const pending = mirrored_samples::retained_input(u"s"_s);
    Mirrored_terminal_input_pending changed = pending;
    EXPECT_EQ(changed, pending);
    // The list is copied on write, so changing this item leaves `pending` intact as the value to
    // compare with and to restore from.
    changed.items[1].key = u"tab"_s;
    EXPECT_NE(changed, pending);
    changed = pending;
    changed.items.swapItemsAt(0, 1);
    EXPECT_NE(changed, pending) << "order counts";
    changed = pending;
    changed.visible = false;
    EXPECT_NE(changed, pending);

    Terminal_input_operation operation = mirrored_samples::input_operation();
    EXPECT_EQ(operation, mirrored_samples::input_operation());
    // Every call builds the sample anew, so shortening this copy does not touch the one it is
    // compared with. A shorter list must count as different.
    operation.items.removeLast();
    EXPECT_NE(operation, mirrored_samples::input_operation());
}

} // namespace
} // namespace corvantic_mobile
