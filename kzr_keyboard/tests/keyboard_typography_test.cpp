/*
 * Checks the default font scales that the typography script gives for an arrangement and a width.
 * Each table row is put into a small script that the harness runs against the module's library,
 * and the five role scales come back as one string to compare. The rows cover the anchors
 * themselves, points between them, widths outside them and the landscape arrangements.
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {
namespace {

// Widths are logical pixels of 25.4 / 160 = 0.15875 mm each, so 360 is 57.15 mm and lies below the
// first anchor.
struct Scale_case {
    std::string name;
    std::string arrangement;
    double width;
    std::string expected; // letters words hints symbols pending, two decimals
};

// GoogleTest finds this overload by argument lookup and shows the case name in place of the
// struct's bytes.
void PrintTo(Scale_case const& c, std::ostream* out)
{
    *out << c.name;
}

class Keyboard_typography : public ::testing::TestWithParam<Scale_case> {
protected:
    Keyboard_script_harness m_scripts;
};

// Between anchors the scales are interpolated: 388.66 is 61.7 mm, halfway from 58.5 to 64.9, so
// words is 185, midway between 190 and 180.
TEST_P(Keyboard_typography, gives_the_scales_of_each_role)
{
    ASSERT_EQ(m_scripts.load_error(), QString());
    // Seventeen significant digits bring a double back unchanged from text, so the rows that sit
    // exactly on an anchor still do so in the script.
    QJSValue const result =
        m_scripts.run(QStringLiteral("var s = Typography.default_scales('%1', %2);"
                                     "return ['letters', 'words', 'hints', 'symbols', 'pending']"
                                     ".map(function (r) { return s[r].toFixed(2); }).join(' ');")
                .arg(QString::fromStdString(GetParam().arrangement))
                .arg(GetParam().width, 0, 'g', 17));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// The anchors sit at 58.5, 64.9, 71.3 and 115.7 mm of a 160-dpi logical screen.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Widths, Keyboard_typography, ::testing::Values(
    Scale_case{"narrow_phone_uses_the_first_profile", "portrait_5", 360, "115.00 190.00 105.00 140.00 140.00"},
    Scale_case{"first_anchor_exactly", "portrait_5", 58.5 / (25.4 / 160), "115.00 190.00 105.00 140.00 140.00"},
    Scale_case{"second_anchor_exactly", "portrait_5", 64.9 / (25.4 / 160), "115.00 180.00 105.00 140.00 140.00"},
    Scale_case{"midway_between_second_and_third", "portrait_5", (64.9 + 71.3) / 2 / (25.4 / 160), "122.50 145.00 107.50 150.00 140.00"},
    Scale_case{"between_first_and_second", "portrait_5", 388.66, "115.00 185.00 105.00 140.00 140.00"},
    Scale_case{"between_third_and_fourth", "portrait_5", 588.98, "132.50 120.00 125.00 160.00 145.00"},
    Scale_case{"last_anchor_exactly", "portrait_5", 115.7 / (25.4 / 160), "135.00 130.00 140.00 160.00 150.00"},
    Scale_case{"beyond_the_last_anchor", "portrait_5", 1200, "135.00 130.00 140.00 160.00 150.00"},
    Scale_case{"landscape_16", "landscape_16", 360, "100.00 100.00 100.00 100.00 100.00"},
    Scale_case{"landscape_fn_wide", "landscape_fn", 900, "100.00 100.00 100.00 100.00 100.00"},
    Scale_case{"landscape_f_split_at_an_anchor", "landscape_f_split", 428.98, "100.00 100.00 100.00 100.00 100.00"}
));
// clang-format on

TEST(Keyboard_typography_copies, a_returned_profile_is_a_copy)
{
    Keyboard_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    // If the script handed out its stored profile, the write of 1 would show up in the second call
    // instead of 115.
    QJSValue const result = scripts.run(
        QStringLiteral("var s = Typography.default_scales('portrait_5', 100); s.letters = 1;"
                       "return Typography.default_scales('portrait_5', 100).letters;"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    EXPECT_EQ(result.toInt(), 115);
}

} // namespace
} // namespace kzr::keyboard::testing
