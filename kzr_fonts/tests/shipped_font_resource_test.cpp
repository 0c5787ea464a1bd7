// What registration does when the resources lack a shipped font or hold the wrong bytes for it:
// the shipped bundle is taken away or replaced by substitutes for one test at a time.
#include "kzr_fonts/shipped_fonts.h"

#include <QFile>
#include <QFontDatabase>

#include <gtest/gtest.h>

// Outside any namespace, as the resource initialisers are.
static void remove_shipped_bundle()
{
    Q_CLEANUP_RESOURCE(kzr_fonts);
}
static void restore_shipped_bundle()
{
    Q_INIT_RESOURCE(kzr_fonts);
}
static void add_substitutes()
{
    Q_INIT_RESOURCE(shipped_font_substitutes);
}
static void remove_substitutes()
{
    Q_CLEANUP_RESOURCE(shipped_font_substitutes);
}

namespace {

using kzr_fonts::Registered_font;
using kzr_fonts::Shipped_font;

class Shipped_font_resources : public testing::Test {
protected:
    void SetUp() override
    {
        kzr_fonts::initialize_resources();
        remove_substitutes();
        remove_shipped_bundle();
    }

    void TearDown() override
    {
        remove_substitutes();
        restore_shipped_bundle();
    }
};

TEST_F(Shipped_font_resources, a_missing_file_is_refused_and_tried_again_later)
{
    const Registered_font missing = register_shipped_font(Shipped_font::ROBOTO_CONDENSED_REGULAR);
    EXPECT_EQ(missing.error.toStdString(),
        "The shipped font :/kzr_fonts/RobotoCondensed-Regular.ttf is not in the resource.");
    EXPECT_EQ(missing.id, -1);
    EXPECT_TRUE(missing.family.isEmpty());

    restore_shipped_bundle();
    const Registered_font found = register_shipped_font(Shipped_font::ROBOTO_CONDENSED_REGULAR);
    ASSERT_EQ(found.error.toStdString(), "");
    EXPECT_EQ(found.family.toStdString(), "Roboto Condensed (kzr)");

    // Once registered, the file is not read again.
    remove_shipped_bundle();
    ASSERT_FALSE(QFile::exists(QStringLiteral(":/kzr_fonts/RobotoCondensed-Regular.ttf")));
    const Registered_font cached = register_shipped_font(Shipped_font::ROBOTO_CONDENSED_REGULAR);
    EXPECT_EQ(cached.error.toStdString(), "");
    EXPECT_EQ(cached.id, found.id);
    EXPECT_EQ(cached.family, found.family);
}

TEST_F(Shipped_font_resources, wrong_bytes_are_refused_without_leaving_a_font_behind)
{
    add_substitutes();
    const struct {
        Shipped_font font;
        std::string error;
        std::string family;
    } cases[] {
        { Shipped_font::FONT_AWESOME_7_BRANDS, "Unsupported sfnt version 0x466f726d.",
            "Font Awesome 6 Brands (kzr)" },
        { Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE,
            "The shipped font declares the family Ubuntu Sans Mono derivative kzr, but the font "
            "database reported JetBrains Mono.",
            "Ubuntu Sans Mono derivative kzr" },
    };
    for (const auto& c : cases) {
        const Registered_font refused = register_shipped_font(c.font);
        EXPECT_EQ(refused.error.toStdString(), c.error);
        EXPECT_EQ(refused.id, -1);
        EXPECT_TRUE(refused.family.isEmpty());
    }
    EXPECT_FALSE(QFontDatabase::families().contains(QStringLiteral("JetBrains Mono")));

    // Failures are not kept: with the shipped files back, the same rows register.
    remove_substitutes();
    restore_shipped_bundle();
    for (const auto& c : cases) {
        const Registered_font font = register_shipped_font(c.font);
        EXPECT_EQ(font.error.toStdString(), "");
        EXPECT_EQ(font.family.toStdString(), c.family);
    }
}

} // namespace
