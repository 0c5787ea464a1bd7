/*
 * Checks that session enums and their wire texts convert both ways. A shared template takes three
 * of the enums through every value, from number to name and back, and the later tests pin exact
 * spellings and the extra texts that the readers accept. Readers return an optional, so a text
 * they refuse shows up as an empty result and not as a default value.
 */
#include "companion/protocol/session_wire_names.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

// Relies on enumerators numbered from 0 without gaps, and on count being their exact number. If an
// enumerator is appended, the old count gets a name of its own and the check past the end fails
// until the caller's number is raised.
template <typename Enum, typename From, typename Name>
void expect_round_trips(int count, From from_wire, Name wire_name)
{
    for (int value = 0; value < count; ++value) {
        auto const item = static_cast<Enum>(value);
        QString const name = wire_name(item);
        EXPECT_FALSE(name.isEmpty()) << value;
        EXPECT_EQ(from_wire(name), item) << name.toStdString();
    }
    EXPECT_TRUE(wire_name(static_cast<Enum>(count)).isEmpty());
    EXPECT_TRUE(wire_name(static_cast<Enum>(-1)).isEmpty());
}

TEST(Session_wire_names, every_value_round_trips)
{
    expect_round_trips<Session_lifecycle>(
        7, session_lifecycle_from_wire, session_lifecycle_wire_name);
    expect_round_trips<Session_phase>(16, session_phase_from_wire, session_phase_wire_name);
    expect_round_trips<Session_outcome>(5, session_outcome_from_wire, session_outcome_wire_name);
}

TEST(Session_wire_names, names_are_the_enumerators)
{
    EXPECT_EQ(session_lifecycle_wire_name(Session_lifecycle::running), u"running");
    EXPECT_EQ(session_lifecycle_wire_name(Session_lifecycle::interrupted), u"interrupted");
    EXPECT_EQ(session_phase_wire_name(Session_phase::unknown), u"unknown");
    EXPECT_EQ(session_phase_wire_name(Session_phase::awaiting_input), u"awaiting_input");
    EXPECT_EQ(session_phase_wire_name(Session_phase::task_interrupted), u"task_interrupted");
    EXPECT_EQ(session_outcome_wire_name(Session_outcome::none), u"none");
    EXPECT_EQ(session_outcome_wire_name(Session_outcome::succeeded), u"succeeded");
}

// Reading is wider than writing here: the lifecycle reader takes this text as running, yet running
// is written as "running". The phase reader keeps it as a value of its own.
TEST(Session_wire_names, awaiting_input_reads_as_a_running_lifecycle)
{
    EXPECT_EQ(session_lifecycle_from_wire(u"awaiting_input"), Session_lifecycle::running);
    EXPECT_EQ(session_phase_from_wire(u"awaiting_input"), Session_phase::awaiting_input);
    EXPECT_FALSE(session_lifecycle_from_wire(u"working").has_value());
}

// Five source texts collapse into confirmed, so the enum no longer tells which source was named.
TEST(Session_wire_names, evidence_sources_read_as_confirmed)
{
    EXPECT_EQ(session_evidence_from_wire(u"none"), Session_evidence::none);
    EXPECT_EQ(session_evidence_from_wire(u"inferred"), Session_evidence::inferred);
    EXPECT_EQ(session_evidence_from_wire(u"confirmed"), Session_evidence::confirmed);
    for (QStringView source : { u"task_lifecycle", u"task_terminal", u"terminal_lifecycle",
             u"provider_event", u"orchestration_store" })
        EXPECT_EQ(session_evidence_from_wire(source), Session_evidence::confirmed)
            << source.toString().toStdString();
}

TEST(Session_wire_names, other_texts_read_as_nothing)
{
    // Matching is exact: neither case nor a trailing space is forgiven.
    for (QStringView text : { u"", u"Running", u"running ", u"RUNNING", u"task_Terminal" }) {
        EXPECT_FALSE(session_lifecycle_from_wire(text).has_value());
        EXPECT_FALSE(session_phase_from_wire(text).has_value());
        EXPECT_FALSE(session_outcome_from_wire(text).has_value());
        EXPECT_FALSE(session_evidence_from_wire(text).has_value());
    }
    EXPECT_FALSE(session_evidence_from_wire(u"Task_terminal").has_value());
    // "unknown" is a phase name and "succeeded" an outcome name; each reader must refuse the
    // other's.
    EXPECT_FALSE(session_outcome_from_wire(u"unknown").has_value());
    EXPECT_FALSE(session_phase_from_wire(u"succeeded").has_value());
}

} // namespace
} // namespace corvantic::companion
