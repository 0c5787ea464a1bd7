// Without the shipped face in the resources the terminal falls back to "monospace". Its own
// executable: the default family is settled once per process.
#include "kzr_fonts/shipped_fonts.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/terminal_fonts.h"

#include <QFile>

#include <gtest/gtest.h>

// Outside any namespace, as the resource functions are.
static bool remove_font_resource()
{
    if (!kzr_fonts::initialize_resources())
        return false;
    Q_CLEANUP_RESOURCE(kzr_fonts);
    return true;
}

namespace {

TEST(Terminal_font_fallback, monospace_when_the_resource_is_missing)
{
    ASSERT_TRUE(remove_font_resource());
    ASSERT_FALSE(
        QFile::exists(QStringLiteral(":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf")));
    EXPECT_EQ(kzr_terminal::internal::kzr_terminal_default_monospace_font_family(),
        QStringLiteral("monospace"));
    EXPECT_FALSE(kzr_terminal::internal::kzr_terminal_default_monospace_font_loaded());
    EXPECT_EQ(kzr_terminal::default_monospace_font_family(), QStringLiteral("monospace"));
    EXPECT_EQ(kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE)
                  .error,
        QStringLiteral(
            "The shipped font :/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf is not "
            "in the resource."));
    // The fallback still measures.
    EXPECT_TRUE(kzr_terminal::cell_metrics_valid(kzr_terminal::cell_metrics_for_font(
        QString(), 16, 1, kzr_terminal::Font_advance_policy::ceil_advance, 96)));
}

} // namespace
