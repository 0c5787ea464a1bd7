#include "kzr_framework/layout/tests/support/layout_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <string>

namespace kzr::layout::testing {
namespace {

struct Repair_case {
    std::string name;
    // A JavaScript call on `FactorRepair` returning a repair result.
    std::string call;
    // JSON of the result's values, and the repaired flag.
    std::string values;
    bool repaired;
};

void PrintTo(Repair_case const& c, std::ostream* out)
{
    *out << c.name;
}

class Factor_repair : public ::testing::TestWithParam<Repair_case> {
protected:
    Layout_script_harness m_scripts;
};

TEST_P(Factor_repair, repairs_only_invalid_factors)
{
    ASSERT_EQ(m_scripts.load_error(), QString());
    QJSValue const result = m_scripts.run(QStringLiteral(R"(
        var result = FactorRepair.%1;
        var keys = Object.keys(result).sort().join(",");
        if (keys !== "repaired,values")
            return "keys " + keys;
        if (!result.values.every(function (value) { return typeof value === "number"; }))
            return "not numbers " + JSON.stringify(result.values);
        return JSON.stringify(result.values) + " " + result.repaired;
    )")
            .arg(QString::fromStdString(GetParam().call)));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(),
        GetParam().values + (GetParam().repaired ? " true" : " false"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, Factor_repair, ::testing::Values(
    Repair_case{"all_valid", "repair_factor_values([0.2, 0.6])", "[0.2,0.6]", false},
    Repair_case{"invalid_take_the_mean", "repair_factor_values([0.2, -1, 0.6, 'x'])", "[0.2,0.4,0.6,0.4]", true},
    Repair_case{"none_valid_become_ones", "repair_factor_values([0, NaN])", "[1,1]", true},
    Repair_case{"empty", "repair_factor_values([])", "[]", false},
    Repair_case{"numeric_strings_become_numbers", "repair_factor_values(['2', 3])", "[2,3]", false},
    Repair_case{"non_finite_and_missing", "repair_factor_values([4, Infinity, -Infinity, null, undefined, 2])", "[4,3,3,3,3,2]", true},
    // Admission is by Number(value): true is 1, an empty string 0.
    Repair_case{"converted_booleans_and_strings", "repair_factor_values([true, '', 3])", "[1,2,3]", true},
    Repair_case{"conversion_that_throws", "repair_factor_values([2, { valueOf: function () { throw new Error('no'); } }, Symbol('s')])", "[2,2,2]", true},
    Repair_case{"not_an_array", "repair_factor_values(undefined)", "[]", false},
    Repair_case{"object_without_length", "repair_factor_values({ 0: 5 })", "[]", false}
));

INSTANTIATE_TEST_SUITE_P(At_indices, Factor_repair, ::testing::Values(
    // Only index 1 is filled, with the mean over the admitted indices; index 3 stays 0.
    Repair_case{"admitted_only", "repair_factor_values_at_indices([5, 0, 0.5, 0], [1, 2])", "[5,0.5,0.5,0]", true},
    Repair_case{"valid_admitted", "repair_factor_values_at_indices([5, 0, 0.5, 0], [0, 2])", "[5,0,0.5,0]", false},
    Repair_case{"no_indices", "repair_factor_values_at_indices([0, 0], [])", "[0,0]", false},
    Repair_case{"none_valid_admitted", "repair_factor_values_at_indices([3, 0, -1], [1, 2])", "[3,1,1]", true},
    // Admitted string entries come back as numbers; the others are copied as they are.
    Repair_case{"converts_admitted_entries", "repair_factor_values_at_indices([2, '4'], [1])", "[2,4]", false}
));
// clang-format on

// An index outside the values gathers nothing valid and is filled like any invalid entry.
TEST(Factor_repair_at_indices, index_outside_the_values_is_filled)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    QJSValue const result = scripts.run(QStringLiteral(R"(
        var result = FactorRepair.repair_factor_values_at_indices([2, 4], [0, 1, 3]);
        return [result.values.length, result.values[0], result.values[1], result.values[3], result.repaired].join(" ");
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(), "4 2 4 3 true");
}

// The split layout's interface as factor repair uses it: published factors, the logical
// visibility of a child, and a setter that records what it was given.
QString const split_layout_stand_in = QStringLiteral(R"(
    function split_layout(factors, visible) {
        var children = factors.map(function (value, index) { return { name: "child" + index }; });
        return {
            children_items: children,
            factors: factors,
            calls: [],
            child_logical_visible: function (item) { return visible[children.indexOf(item)]; },
            set_factor_values_at_indices: function (indices, values) {
                this.calls.push(JSON.stringify(indices) + "=" + JSON.stringify(values));
                for (var k = 0; k < indices.length; ++k)
                    this.factors[indices[k]] = values[k];
            }
        };
    }
)");

struct Layout_repair_case {
    std::string name;
    // Statements with `layout` in scope; the last is the call whose result is reported.
    std::string call;
    // "<returned> <factors JSON> <setter calls>".
    std::string expected;
};

void PrintTo(Layout_repair_case const& c, std::ostream* out)
{
    *out << c.name;
}

class Factor_repair_layout : public ::testing::TestWithParam<Layout_repair_case> {
protected:
    Layout_script_harness m_scripts;
};

TEST_P(Factor_repair_layout, repairs_through_the_layout)
{
    ASSERT_EQ(m_scripts.load_error(), QString());
    QJSValue const result = m_scripts.run(split_layout_stand_in
        + QStringLiteral(R"(
        var layout = split_layout([0.25, 0, 0.75, "bad"], [true, false, true, true]);
        var returned = %1;
        return returned + " " + JSON.stringify(layout.factors) + " " + layout.calls.join(";");
    )")
            .arg(QString::fromStdString(GetParam().call)));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, Factor_repair_layout, ::testing::Values(
    // The hidden child keeps its factor 0; the visible invalid one takes the visible mean 0.5.
    Layout_repair_case{"visible_only", "FactorRepair.repair_factors(layout, false)",
                       "true [0.25,0,0.75,0.5] [0,2,3]=[0.25,0.75,0.5]"},
    Layout_repair_case{"include_hidden", "FactorRepair.repair_factors(layout, true)",
                       "true [0.25,0.5,0.75,0.5] [0,1,2,3]=[0.25,0.5,0.75,0.5]"},
    Layout_repair_case{"given_indices", "FactorRepair.repair_factors(layout, false, [0, 2])",
                       "false [0.25,0,0.75,\"bad\"] [0,2]=[0.25,0.75]"},
    Layout_repair_case{"unset_children_skipped", "(layout.children_items[2] = null, FactorRepair.repair_factors(layout, true))",
                       "true [0.25,0.25,0.75,0.25] [0,1,3]=[0.25,0.25,0.25]"}
));
// clang-format on

TEST(Factor_repair_layout_errors, setter_errors_pass_through)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    QJSValue const result = scripts.run(split_layout_stand_in + QStringLiteral(R"(
        var layout = split_layout([1, 0], [true, true]);
        layout.set_factor_values_at_indices = function () { throw new Error("refused"); };
        try {
            FactorRepair.repair_factors(layout, true);
            return "no error";
        } catch (error) {
            return error.message;
        }
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(), "refused");
}

// The given index list is copied: the caller's list is not the one the layout receives.
TEST(Factor_repair_layout_errors, given_indices_are_copied)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    QJSValue const result = scripts.run(split_layout_stand_in + QStringLiteral(R"(
        var layout = split_layout([1, 0], [true, true]);
        var given = [1];
        var received = null;
        layout.set_factor_values_at_indices = function (indices) { received = indices; };
        FactorRepair.repair_factors(layout, false, given);
        return received !== given && JSON.stringify(received) === "[1]";
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_TRUE(result.toBool());
}

} // namespace
} // namespace kzr::layout::testing
