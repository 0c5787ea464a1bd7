#include "kzr_framework/layout/tests/support/layout_script_harness.h"

#include <QJSValue>
#include <QString>

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

namespace kzr::layout::testing {
namespace {

struct Allocation_case {
    std::string name;
    // A JavaScript call on `Allocation`, e.g. "distribute_extents([...], ...)".
    std::string call;
    std::vector<double> expected;
};

void PrintTo(Allocation_case const& c, std::ostream* out)
{
    *out << c.name;
}

class Layout_allocation : public ::testing::TestWithParam<Allocation_case> {
protected:
    Layout_script_harness m_scripts;
};

TEST_P(Layout_allocation, gives_the_expected_extents)
{
    ASSERT_EQ(m_scripts.load_error(), QString());
    QJSValue const result = m_scripts.run(
        QStringLiteral("return Allocation.") + QString::fromStdString(GetParam().call));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    std::vector<double> const extents = numbers(result);
    ASSERT_EQ(extents.size(), GetParam().expected.size()) << result.toString().toStdString();
    for (std::size_t i = 0; i < extents.size(); ++i)
        EXPECT_NEAR(extents[i], GetParam().expected[i], 1e-9) << "extent " << i;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Distribution, Layout_allocation, ::testing::Values(
    Allocation_case{"no_children", "distribute_extents([], [], [], [], 300)", {}},
    // Too little room for the floors: shares in proportion to the floors, whatever the policy.
    Allocation_case{"floors_overflow_expanding", "distribute_extents(['expanding', 'expanding'], [0, 0], [50, 50], [1, 9], 80)", {40, 40}},
    Allocation_case{"floors_overflow_preferred", "distribute_extents(['preferred', 'preferred'], [300, 10], [50, 50], [1, 1], 80)", {40, 40}},
    Allocation_case{"floors_overflow_unequal", "distribute_extents(['expanding', 'preferred'], [0, 0], [30, 90], [1, 1], 60)", {15, 45}},
    Allocation_case{"floors_exactly_fill", "distribute_extents(['expanding', 'expanding'], [0, 0], [50, 50], [1, 3], 100)", {50, 50}},
    Allocation_case{"zero_floors_zero_room", "distribute_extents(['expanding', 'preferred', 'expanding'], [10, 20, 30], [0, 0, 0], [1, 1, 1], 0)", {0, 0, 0}},
    Allocation_case{"zero_floors_negative_room", "distribute_extents(['expanding', 'expanding'], [0, 0], [0, 0], [1, 1], -10)", {-5, -5}},
    // Expanding children share by weight, held at their floors.
    Allocation_case{"weights_one_and_three", "distribute_extents(['expanding', 'expanding'], [0, 0], [50, 50], [1, 3], 400)", {100, 300}},
    Allocation_case{"weights_one_and_nine_hits_floor", "distribute_extents(['expanding', 'expanding'], [0, 0], [50, 50], [1, 9], 400)", {50, 350}},
    Allocation_case{"non_positive_weights_count_as_one", "distribute_extents(['expanding', 'expanding', 'expanding'], [0, 0, 0], [0, 0, 0], [0, -4, 2], 400)", {100, 100, 200}},
    // Preferred children take their desire while it fits.
    Allocation_case{"preferred_beside_expanding", "distribute_extents(['preferred', 'expanding'], [120, 50], [50, 50], [1, 1], 500)", {120, 380}},
    Allocation_case{"preferred_squeezed", "distribute_extents(['preferred', 'expanding'], [120, 50], [50, 50], [1, 1], 150)", {100, 50}},
    Allocation_case{"unknown_policy_is_preferred", "distribute_extents(['fixed', 'expanding'], [120, 50], [50, 50], [1, 1], 500)", {120, 380}},
    Allocation_case{"two_preferred_squeezed_hold_floors", "distribute_extents(['preferred', 'preferred', 'expanding'], [100, 400, 0], [50, 50, 50], [1, 1, 1], 300)", {50, 200, 50}},
    Allocation_case{"only_preferred_water_fill_on_desires", "distribute_extents(['preferred', 'preferred'], [100, 300], [50, 50], [1, 1], 200)", {50, 150}},
    Allocation_case{"only_preferred_grow_past_desires", "distribute_extents(['preferred', 'preferred'], [100, 300], [50, 50], [1, 1], 800)", {200, 600}},
    Allocation_case{"only_preferred_zero_desires_even", "distribute_extents(['preferred', 'preferred', 'preferred'], [0, 0, 0], [10, 10, 10], [1, 1, 1], 90)", {30, 30, 30}},
    // Missing or non-numeric entries count as no floor, no desire and weight one.
    Allocation_case{"non_numeric_entries", "distribute_extents(['expanding', 'expanding'], [], [NaN, 'x'], [undefined, Infinity], 100)", {50, 50}}
));

INSTANTIATE_TEST_SUITE_P(Water_fill, Layout_allocation, ::testing::Values(
    Allocation_case{"empty", "water_fill_extents([], [], 100)", {}},
    Allocation_case{"proportional", "water_fill_extents([1, 3], [0, 0], 400)", {100, 300}},
    Allocation_case{"all_zero_basis_even", "water_fill_extents([0, 0, 0], [0, 0, 0], 90)", {30, 30, 30}},
    Allocation_case{"negative_basis_even", "water_fill_extents([-1, -2], [0, 0], 90)", {45, 45}},
    // An entry without basis is fixed at its floor; the rest is shared by the others.
    Allocation_case{"zero_basis_entry_takes_floor", "water_fill_extents([0, 1, 1], [20, 0, 0], 100)", {20, 40, 40}},
    // Within one pass later entries see the remainder already reduced, over the same basis sum:
    // entry 0 is fixed (share 10 < 40), leaving 60; entry 1's share 60*1/10 = 6 < 30, fixed,
    // leaving 30 for entry 2 alone.
    Allocation_case{"one_pass_sees_reduced_remainder", "water_fill_extents([1, 1, 8], [40, 30, 0], 100)", {40, 30, 30}},
    // A floor missed by no more than the tolerance does not fix the entry.
    Allocation_case{"floor_tolerance", "water_fill_extents([1, 1], [50.0000005, 0], 100)", {50, 50}},
    // Floors above the total: every entry ends at its floor.
    Allocation_case{"floors_above_total", "water_fill_extents([1, 1], [80, 80], 100)", {80, 80}},
    Allocation_case{"missing_floors", "water_fill_extents([1, 1], undefined, 10)", {5, 5}}
));
// clang-format on

// What callers rely on: with desires at or above the floors (as callers pass them) and room for
// the floors, the extents add up to what was available, every child is at or above its floor,
// and the same inputs give the same extents.
TEST(Layout_allocation_properties, extents_fill_the_room_and_respect_floors)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    QJSValue const result = scripts.run(QStringLiteral(R"(
        var failures = [];
        var seed = 7;
        function random() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; }
        for (var round = 0; round < 400; ++round) {
            var count = 1 + Math.floor(random() * 6);
            var policies = [], desires = [], floors = [], weights = [], floor_sum = 0;
            for (var i = 0; i < count; ++i) {
                policies.push(random() < 0.5 ? "expanding" : "preferred");
                floors.push(Math.floor(random() * 80));
                desires.push(floors[i] + Math.floor(random() * 400));
                weights.push(random() * 5 - 1);
                floor_sum += floors[i];
            }
            var available = Math.floor(random() * 1200);
            var extents = Allocation.distribute_extents(policies, desires, floors, weights, available);
            var again = Allocation.distribute_extents(policies, desires, floors, weights, available);
            var sum = extents.reduce(function (a, b) { return a + b; }, 0);
            if (extents.length !== count || Math.abs(sum - available) > 1e-6)
                failures.push("sum " + sum + " of " + available);
            if (JSON.stringify(extents) !== JSON.stringify(again))
                failures.push("not repeatable");
            for (i = 0; i < count && available > floor_sum; ++i) {
                if (extents[i] < floors[i] - 1e-6)
                    failures.push("below floor " + extents[i] + " < " + floors[i] + " " + JSON.stringify([policies, desires, floors, weights, available]));
            }
        }
        return failures.slice(0, 5).join("; ");
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(), "");
}

} // namespace
} // namespace kzr::layout::testing
