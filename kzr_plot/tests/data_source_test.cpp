/*
 * Checks sample sources, access policies, value range queries, palettes and the series builder of
 * the plot library against small hand-made data. A source publishes whole vectors and hands out
 * snapshots with a sequence number; an access policy tells the library how to read time and value
 * from a raw sample; a range query joins both with a time window. Most cases are rows of a table
 * run through one loop, with the row's name printed on failure. Sample_policy supplies the erased
 * policy that the read, query and builder tests share.
 */
#include "kzr/plot/data_source.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace kzr::plot {
namespace {

struct Sample {
    long long t = 0;
    float v = 0.0f;
};

// Same member types in the same order as Sample, under other names: a policy made from it must get
// the same layout and semantics keys.
struct Wide_sample {
    long long time = 0;
    float level = 0.0f;
};

// Its hi member follows lo, so it lies at another offset than Sample::v. That gives a different
// layout key and, through lo and hi, a low and high end for range reads.
struct Ranged_sample {
    long long t = 0;
    float lo = 0.0f;
    float hi = 0.0f;
};

// Used only as input: NaN compares unequal to itself, so it could never stand as an expected value
// in EXPECT_EQ.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Returns the policy by value. Callers that put its address into a query context keep it in a
// local that outlives the query.
Data_access_policy sample_policy()
{
    return make_access_policy(&Sample::t, &Sample::v).erase();
}

TEST(Vector_data_source, sequence_grows_by_one_per_publication)
{
    Vector_data_source<Sample> source;
    // Before the first publication a snapshot is EMPTY with sequence 0 and no data, yet it already
    // carries the sample stride.
    auto fresh = source.try_snapshot(0);
    EXPECT_EQ(fresh.status, Snapshot_status::EMPTY);
    EXPECT_EQ(fresh.snapshot.sequence, 0u);
    EXPECT_EQ(fresh.snapshot.data, nullptr);
    EXPECT_EQ(fresh.snapshot.stride, sizeof(Sample));
    EXPECT_EQ(source.current_sequence(0), 0u);

    source.set_data({ { 1, 2.0f }, { 2, 3.0f } });
    auto ready = source.try_snapshot(0);
    EXPECT_EQ(ready.status, Snapshot_status::READY);
    EXPECT_EQ(ready.snapshot.sequence, 1u);
    EXPECT_EQ(ready.snapshot.count, 2u);
    EXPECT_EQ(source.current_sequence(0), 1u);

    // An empty vector still counts as a publication: the status falls back to EMPTY while the
    // sequence moves from 1 to 2, so a reader can tell cleared data from data never set.
    source.set_data({});
    auto emptied = source.try_snapshot(0);
    EXPECT_EQ(emptied.status, Snapshot_status::EMPTY);
    EXPECT_EQ(emptied.snapshot.sequence, 2u);
    EXPECT_EQ(source.current_sequence(0), 2u);
}

TEST(Vector_data_source, snapshot_keeps_old_samples_after_replacement)
{
    Vector_data_source<Sample> source;
    source.set_data({ { 10, 1.5f }, { 20, 2.5f } });
    // Taken before the replacement and read after it: the snapshot itself must keep the first
    // vector alive, or the pointers from at() would dangle.
    auto old = source.try_snapshot(0);
    source.set_data({ { 30, 9.0f } });
    auto const* first = static_cast<Sample const*>(old.snapshot.at(0));
    auto const* second = static_cast<Sample const*>(old.snapshot.at(1));
    // Fatal checks, because both pointers are dereferenced below.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->t, 10);
    EXPECT_EQ(second->v, 2.5f);
    EXPECT_EQ(old.snapshot.sequence, 1u);
    EXPECT_EQ(source.try_snapshot(0).snapshot.sequence, 2u);
}

// A render thread snapshots while the GUI thread publishes: every snapshot is one whole
// publication, and sequences never go back.
TEST(Vector_data_source, snapshots_across_threads_show_whole_publications)
{
    Vector_data_source<Sample> source;
    constexpr int publications = 2000;
    std::atomic<bool> failed { false };
    std::thread reader([&] {
        std::uint64_t last = 0;
        // Runs until the last publication has been seen. The reader may miss sequences in between,
        // so it checks only that they do not fall, not that each one turns up.
        while (last < publications) {
            auto taken = source.try_snapshot(0);
            std::uint64_t const sequence = taken.snapshot.sequence;
            if (sequence < last)
                failed = true;
            last = sequence;
            // Before the first set_data the status is EMPTY with sequence 0; there are no samples
            // to check, so the loop simply tries again.
            if (taken.status != Snapshot_status::READY)
                continue;
            // Publication n holds n samples whose value is n.
            if (taken.snapshot.count != sequence)
                failed = true;
            // Times run 0, 1, 2 and so on, and every value equals the sequence. A mix of two
            // publications would show up in the count or in a value. Integers up to 2000 are exact
            // in a float, so comparing with != is sound.
            for (std::size_t i = 0; i < taken.snapshot.count; ++i) {
                auto const* s = static_cast<Sample const*>(taken.snapshot.at(i));
                if (!s || s->v != float(sequence) || s->t != static_cast<long long>(i))
                    failed = true;
            }
        }
    });
    for (int n = 1; n <= publications; ++n) {
        // A fresh vector for each round, moved into the source, so the writer never touches
        // samples that a snapshot may still be reading.
        std::vector<Sample> samples(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            samples[std::size_t(i)] = { i, float(n) };
        source.set_data(std::move(samples));
    }
    // Joined before the flag is read and before the source, which the reader holds by reference,
    // goes out of scope.
    reader.join();
    EXPECT_FALSE(failed);
}

TEST(Data_snapshot, at_addresses_both_runs_and_refuses_bad_shapes)
{
    std::byte head[64] {};
    std::byte tail[64] {};
    Data_snapshot snapshot;
    snapshot.data = head;
    // The count covers both runs: 5 samples with 2 in the tail leave 3 in the head. Indexes 0 to 2
    // address the head, so index 2 is at byte 16; index 3 is the first of the tail and index 4
    // lies 8 bytes into it.
    snapshot.count = 5;
    snapshot.stride = 8;
    snapshot.tail_data = tail;
    snapshot.tail_count = 2;
    EXPECT_EQ(snapshot.at(0), head);
    EXPECT_EQ(snapshot.at(2), head + 16);
    EXPECT_EQ(snapshot.at(3), tail);
    EXPECT_EQ(snapshot.at(4), tail + 8);
    // An index equal to the count is already outside and yields null rather than an address past
    // the tail.
    EXPECT_EQ(snapshot.at(5), nullptr);

    struct Case {
        char const* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*spoil)(Data_snapshot&);
    };
    Case const cases[] = {
        { "no data", [](Data_snapshot& s) { s.data = nullptr; } },
        { "zero stride", [](Data_snapshot& s) { s.stride = 0; } },
        { "tail longer than count", [](Data_snapshot& s) { s.tail_count = 6; } },
        { "tail without data", [](Data_snapshot& s) { s.tail_data = nullptr; } },
    };
    for (auto const& c : cases) {
        // Each case spoils its own copy, so exactly one thing is wrong at a time.
        Data_snapshot spoiled = snapshot;
        c.spoil(spoiled);
        // Index 0 lies in the head, yet a bad tail also makes it null: at() judges the shape of
        // the whole snapshot, not just the run it would read.
        EXPECT_EQ(spoiled.at(0), nullptr) << c.name;
        EXPECT_FALSE(spoiled.usable()) << c.name;
    }
    EXPECT_TRUE(snapshot.usable());
}

// The smallest concrete source: it has no samples and exists only to feed level scales to the base
// class, whose lod_scales and identity are under test.
class Scaled_source : public Data_source {
public:
    snapshot_result_t try_snapshot(std::size_t) override { return {}; }
    std::size_t lod_levels() const override { return 3; }
    // Level 0 gives 0 * 4 = 0, level 1 gives 0 and level 2 gives 8. The base class turns both
    // zeros into 1, hence { 1, 1, 8 }.
    std::size_t lod_scale(std::size_t level) const override { return level == 1 ? 0 : level * 4; }
    std::size_t sample_stride() const override { return 1; }
};

TEST(Data_source, lod_scales_turn_zero_into_one)
{
    Scaled_source source;
    EXPECT_EQ(source.lod_scales(), (std::vector<std::size_t> { 1, 1, 8 }));
    // Scaled_source does not override identity, so this is the base class answer: the address of
    // the object itself.
    EXPECT_EQ(source.identity(), &source);
}

TEST(Read_sample_draw_value, nonfinite_values_follow_the_policy)
{
    struct Case {
        float value;
        Nonfinite_sample_policy policy;
        // Return code of the read: 0 means a value to draw, 1 a sample to leave out, 2 a failure.
        int expected;
        float drawn;
    };
    // GAP and SKIP give the same code here; they part only in the range query, when a held sample
    // is looked for. Infinity is treated like NaN, and a finite value passes even under REJECT.
    Case const cases[] = {
        { nan, Nonfinite_sample_policy::GAP, 1, 0 },
        { nan, Nonfinite_sample_policy::SKIP, 1, 0 },
        { nan, Nonfinite_sample_policy::REJECT, 2, 0 },
        { nan, Nonfinite_sample_policy::ZERO, 0, 0 },
        { inf, Nonfinite_sample_policy::GAP, 1, 0 },
        { -inf, Nonfinite_sample_policy::ZERO, 0, 0 },
        { 4.5f, Nonfinite_sample_policy::REJECT, 0, 4.5f },
    };
    auto const policy = sample_policy();
    for (auto const& c : cases) {
        Sample const sample { 1, c.value };
        detail::sample_draw_value_t out;
        int const read = detail::read_sample_draw_value(policy, &sample, c.policy, out);
        EXPECT_EQ(read, c.expected) << c.value << " " << int(c.policy);
        // The output is compared only for code 0. The policy has no range function, so low and
        // high both equal the value.
        if (read == 0) {
            EXPECT_EQ(out.value, c.drawn);
            EXPECT_EQ(out.low, c.drawn);
            EXPECT_EQ(out.high, c.drawn);
        }
    }
    // A null sample is a failure even under ZERO, which replaces non-finite values but not missing
    // samples.
    detail::sample_draw_value_t out;
    EXPECT_EQ(
        detail::read_sample_draw_value(policy, nullptr, Nonfinite_sample_policy::ZERO, out), 2);
}

TEST(Read_sample_draw_value, ranges_are_ordered_and_nonfinite_ends_follow_the_policy)
{
    Data_access_policy policy;
    policy.timestamp = [](void const* p) { return static_cast<Ranged_sample const*>(p)->t; };
    policy.value = [](void const* p) { return static_cast<Ranged_sample const*>(p)->hi; };
    // Hands over the two ends as stored, possibly inverted; putting them in order is left to the
    // read.
    policy.range = [](void const* p) {
        auto const* s = static_cast<Ranged_sample const*>(p);
        return std::pair { s->lo, s->hi };
    };
    detail::sample_draw_value_t out;
    // Low 5 and high 2 come out swapped as 2 and 5, so a caller may rely on low <= high.
    Ranged_sample const inverted { 0, 5.0f, 2.0f };
    ASSERT_EQ(
        detail::read_sample_draw_value(policy, &inverted, Nonfinite_sample_policy::GAP, out), 0);
    EXPECT_EQ(out.low, 2.0f);
    EXPECT_EQ(out.high, 5.0f);

    // One non-finite end is enough to apply the policy to the sample. Under ZERO only that end is
    // replaced: NaN and 3 become 0 and 3.
    Ranged_sample const open_low { 0, nan, 3.0f };
    EXPECT_EQ(
        detail::read_sample_draw_value(policy, &open_low, Nonfinite_sample_policy::GAP, out), 1);
    ASSERT_EQ(
        detail::read_sample_draw_value(policy, &open_low, Nonfinite_sample_policy::ZERO, out), 0);
    EXPECT_EQ(out.low, 0.0f);
    EXPECT_EQ(out.high, 3.0f);
    Ranged_sample const open_high { 0, -1.0f, inf };
    EXPECT_EQ(
        detail::read_sample_draw_value(policy, &open_high, Nonfinite_sample_policy::REJECT, out),
        2);
    // A policy put together from functions gets a view of kind 2 whose context points at the
    // policy itself, so the policy has to outlive the view. Policies made from members are of kind
    // 1.
    auto const view = detail::make_erased_access_policy_view(policy);
    EXPECT_EQ(view.kind, 2);
    EXPECT_EQ(view.context, &policy);
}

TEST(Access_policy, member_policy_keys_generation_and_copies)
{
    auto typed = make_access_policy(&Sample::t, &Sample::v);
    EXPECT_EQ(typed.generation, 4u);
    EXPECT_FALSE(typed.keys_stale);
    EXPECT_EQ(typed.erased.kind, 1);
    EXPECT_EQ(typed.erased.timestamp_offset, offsetof(Sample, t));
    EXPECT_EQ(typed.erased.value_offset, offsetof(Sample, v));

    // Keys depend on the layout, not on type or member names. With an 8-byte long long, v and
    // level both lie at offset 8, while hi lies at 12 and so changes the layout key.
    auto other = make_access_policy(&Wide_sample::time, &Wide_sample::level);
    EXPECT_EQ(typed.layout_key, other.layout_key);
    EXPECT_EQ(typed.semantics_key, other.semantics_key);
    EXPECT_NE(
        typed.layout_key, make_access_policy(&Ranged_sample::t, &Ranged_sample::hi).layout_key);

    Data_access_policy erased = typed.erase();
    EXPECT_EQ(erased.generation, 4u);
    EXPECT_EQ(erased.layout_key, typed.layout_key);
    EXPECT_EQ(erased.erased, typed.erased);
    Sample const sample { 77, 1.25f };
    EXPECT_EQ(erased.timestamp(&sample), 77);
    // The erased functions take the erased policy as their first argument and find the member
    // through it.
    EXPECT_EQ(erased.erased.timestamp_fn(erased.erased, &sample), 77);
    EXPECT_EQ(erased.erased.value_fn(erased.erased, &sample), 1.25f);

    // A copy reads through its own slots: changing it leaves the original alone.
    Data_access_policy copy = erased;
    EXPECT_EQ(copy.generation, erased.generation);
    // Assigning a slot makes the precomputed keys worthless: they are marked stale, the semantics
    // key falls to 0, the erased form is reset and the generation rises by one.
    copy.value = [](void const*) { return 0.0f; };
    EXPECT_TRUE(copy.keys_stale);
    EXPECT_EQ(copy.semantics_key, 0u);
    EXPECT_EQ(copy.erased, detail::erased_access_policy_t {});
    EXPECT_EQ(copy.generation, erased.generation + 1);
    EXPECT_FALSE(erased.keys_stale);
    EXPECT_EQ(erased.erased.kind, 1);

    // Assignment adds four to the generation; self-assignment changes nothing.
    Data_access_policy target;
    // Read first, so the check holds whatever generation a default policy starts with.
    std::uint64_t const before = target.generation;
    target = erased;
    EXPECT_EQ(target.generation, before + 4);
    EXPECT_EQ(target.layout_key, erased.layout_key);
    EXPECT_FALSE(target.keys_stale);
    // The reference makes a true self-assignment without spelling target = target, which some
    // compilers warn about.
    auto& alias = target;
    target = alias;
    EXPECT_EQ(target.generation, before + 4);
}

TEST(Access_policy, key_functions_are_fnv1a_over_little_endian_words)
{
    // One word of zero: eight zero bytes, each only multiplying.
    std::uint64_t expected = 0xcbf29ce484222325ull;
    // Six arguments, each hashed as one 8-byte word, make 48 rounds. XOR with a zero byte changes
    // nothing, so only the multiplication remains, wrapping modulo 2^64.
    for (int i = 0; i < 6 * 8; ++i)
        expected *= 0x100000001b3ull;
    EXPECT_EQ(detail::compute_sample_layout_key(0, 0, 0, false, 0, 0), expected);
    // The flag is hashed as a full word too, so setting it alone must change the key.
    EXPECT_NE(detail::compute_sample_layout_key(0, 0, 0, true, 0, 0), expected);
    // The same numbers with 1 and 2 swapped: the hash must depend on the position of each word,
    // not just on the set of values.
    EXPECT_NE(detail::compute_sample_semantics_key(16, 0, 1, 8, 2, false, 0, 0, 0, 0),
        detail::compute_sample_semantics_key(16, 0, 2, 8, 1, false, 0, 0, 0, 0));
}

struct Query_case {
    char const* name;
    std::vector<Sample> samples;
    std::int64_t t_min;
    std::int64_t t_max;
    // When set, the last sample before the window also counts, as a line held at its value until
    // the next sample would.
    std::int32_t hold_previous;
    // Needed in addition to hold_previous once the window lies wholly after the last sample: for
    // 40 to 50 on the ramp the query is EMPTY without it and gives 7 with it.
    std::int32_t hold_last;
    Nonfinite_sample_policy nonfinite;
    V_range_status status;
    // Both limits are compared only for status OK; the other rows carry zeros as filler.
    float v_min;
    float v_max;
};

TEST(Query_v_range, window_hold_and_nonfinite_cases)
{
    using P = Nonfinite_sample_policy;
    using S = V_range_status;
    std::vector<Sample> const ramp { { 0, 1 }, { 10, 5 }, { 20, -2 }, { 30, 7 } };
    // Both window ends are inclusive: 0 to 30 takes in the 7 at time 30. For 11 to 19 no sample
    // lies inside, and holding brings in the 5 from time 10. With samples 8, NaN, 2 at times 0, 2,
    // 10 and the window 5 to 10, GAP stops at the NaN and gives 2 to 2, while SKIP looks further
    // back to the 8 and gives 2 to 8.
    Query_case const cases[] = {
        { "whole window", ramp, 0, 30, 0, 0, P::GAP, S::OK, -2, 7 },
        { "inner window", ramp, 5, 25, 0, 0, P::GAP, S::OK, -2, 5 },
        { "inverted window", ramp, 30, 0, 0, 0, P::GAP, S::EMPTY, 0, 0 },
        { "between samples", ramp, 11, 19, 0, 0, P::GAP, S::EMPTY, 0, 0 },
        { "held previous", ramp, 11, 19, 1, 0, P::GAP, S::OK, 5, 5 },
        { "all before, no hold last", ramp, 40, 50, 1, 0, P::GAP, S::EMPTY, 0, 0 },
        { "all before, hold last", ramp, 40, 50, 1, 1, P::GAP, S::OK, 7, 7 },
        { "equal timestamps: later wins", { { 0, 3 }, { 0, 4 }, { 10, 9 } }, 5, 10, 1, 0, P::GAP,
            S::OK, 4, 9 },
        { "NaN inside rejected", { { 0, 1 }, { 10, nan } }, 0, 10, 0, 0, P::REJECT, S::FAILED, 0,
            0 },
        { "NaN before, not used", { { 0, nan }, { 10, 2 } }, 5, 10, 0, 0, P::REJECT, S::OK, 2, 2 },
        { "NaN before, held", { { 0, nan }, { 10, 2 } }, 5, 10, 1, 0, P::REJECT, S::FAILED, 0, 0 },
        { "NaN held under GAP is a gap", { { 0, 8 }, { 2, nan }, { 10, 2 } }, 5, 10, 1, 0, P::GAP,
            S::OK, 2, 2 },
        { "NaN held under SKIP keeps the earlier", { { 0, 8 }, { 2, nan }, { 10, 2 } }, 5, 10, 1, 0,
            P::SKIP, S::OK, 2, 8 },
        { "NaN as zero", { { 0, 3 }, { 10, nan } }, 0, 10, 0, 0, P::ZERO, S::OK, 0, 3 },
        { "all NaN", { { 0, nan }, { 10, nan } }, 0, 10, 0, 0, P::GAP, S::EMPTY, 0, 0 },
    };
    auto const policy = sample_policy();
    for (auto const& c : cases) {
        // A new source for each row, so its one publication has sequence 1. The result must carry
        // that number even when it is EMPTY or FAILED.
        Vector_data_source<Sample> source;
        source.set_data(c.samples);
        data_query_context_t context;
        // The context holds only a pointer to the policy, which lives outside the loop.
        context.policy = &policy;
        context.t_min = c.t_min;
        context.t_max = c.t_max;
        context.hold_previous = c.hold_previous;
        context.hold_last = c.hold_last;
        context.nonfinite_policy = std::int32_t(c.nonfinite);
        auto const result = source.query_v_range(0, context);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.sequence, 1u) << c.name;
        if (c.status == S::OK) {
            EXPECT_EQ(result.v_min, c.v_min) << c.name;
            EXPECT_EQ(result.v_max, c.v_max) << c.name;
        }
    }
}

TEST(Query_v_range, unsupported_without_timestamps_and_empty_without_samples)
{
    Vector_data_source<Sample> source;
    data_query_context_t context;
    context.t_max = 100;
    // The source is empty in all three queries, yet the first two answer UNSUPPORTED: a missing
    // policy or timestamp function is noticed before the lack of samples.
    EXPECT_EQ(source.query_v_range(0, context).status, V_range_status::UNSUPPORTED);
    Data_access_policy values_only;
    values_only.value = [](void const* p) { return static_cast<Sample const*>(p)->v; };
    context.policy = &values_only;
    EXPECT_EQ(source.query_v_range(0, context).status, V_range_status::UNSUPPORTED);
    // With both functions present the query gets as far as the data and answers EMPTY, with
    // sequence 0 since nothing was published.
    auto const policy = sample_policy();
    context.policy = &policy;
    auto const empty = source.query_v_range(0, context);
    EXPECT_EQ(empty.status, V_range_status::EMPTY);
    EXPECT_EQ(empty.sequence, 0u);
}

TEST(Color_palette, hex_text_and_palettes)
{
    // The text is read as alpha, red, green, blue: ff is the alpha 1.0, then 8f, 93 and 99 are
    // each divided by 255.
    auto const border = hex_to_vec4("ff8f9399");
    EXPECT_EQ(border, glm::vec4(0x8f / 255.0f, 0x93 / 255.0f, 0x99 / 255.0f, 1.0f));
    // A pair that is not hexadecimal reads as 0, here the alpha.
    EXPECT_EQ(hex_to_vec4("zz8f9399").a, 0.0f);
    EXPECT_EQ(hex_to_vec4("FFCDD2D5"), hex_to_vec4("ffcdd2d5"));
    // A short text reads as zeros past its end instead of past the buffer.
    EXPECT_EQ(hex_to_vec4("ff"), glm::vec4(0, 0, 0, 1));
    EXPECT_EQ(Color_palette::dark().border, border);
    EXPECT_EQ(Color_palette::light().border, hex_to_vec4("ff999999"));
    EXPECT_EQ(Color_palette::light().text, hex_to_vec4("ff192033"));
    EXPECT_FALSE(Color_palette::light() == Color_palette::dark());
}

TEST(Series_builder, defaults_and_clones)
{
    auto source = std::make_shared<Vector_data_source<Sample>>();
    // Styles are bits joined with |, so has_style below finds AREA and not DOTS. What the chain
    // does not set, such as the color and the non-finite policy, must come out as the defaults
    // checked here.
    auto series = Rhi_series_builder()
                      .style(Display_style::LINE | Display_style::AREA)
                      .name("tokens")
                      .data_source(source)
                      .access(sample_policy())
                      .build();
    EXPECT_TRUE(series->enabled);
    EXPECT_EQ(series->nonfinite_policy, Nonfinite_sample_policy::GAP);
    EXPECT_EQ(series->color, glm::vec4(0.16f, 0.45f, 0.64f, 1.0f));
    EXPECT_EQ(series->stack_group, 0);
    EXPECT_EQ(series->data_source.source, source.get());
    EXPECT_TRUE(has_style(series->style, Display_style::AREA));
    EXPECT_FALSE(has_style(series->style, Display_style::DOTS));
    auto clone = series->clone();
    // Clone returns a pointer to a base type; the cast shows that the full series type was copied
    // and not cut down to the base.
    ASSERT_NE(dynamic_cast<rhi_series_data_t*>(clone.get()), nullptr);
    EXPECT_EQ(clone->name, "tokens");
    // Both series share one owner of the source: cloning copies the reference, not the samples.
    EXPECT_EQ(clone->data_source.owner, series->data_source.owner);
    Sample const sample { 3, 4.0f };
    EXPECT_EQ(clone->access.value(&sample), 4.0f);
}

} // namespace
} // namespace kzr::plot
