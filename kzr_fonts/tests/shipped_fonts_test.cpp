// Registration of the shipped terminal face with the application font database.
#include "kzr_fonts/shipped_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QRawFont>

#include <gtest/gtest.h>

namespace {

using kzr_fonts::Registered_font;
using kzr_fonts::Shipped_font;

TEST(Shipped_fonts, terminal_face_registers_once_under_its_declared_family)
{
    const Registered_font first = register_shipped_font(Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    ASSERT_EQ(first.error, QString());
    EXPECT_EQ(first.family, QStringLiteral("Ubuntu Sans Mono derivative kzr"));
    EXPECT_GE(first.id, 0);
    const Registered_font second = register_shipped_font(Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.family, first.family);
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(first.id), QStringList { first.family });

    // The face leaves box drawing to the fallback.
    QFile file(QStringLiteral(":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QRawFont face(file.readAll(), 16);
    ASSERT_TRUE(face.isValid());
    EXPECT_TRUE(face.supportsCharacter(U'M'));
    EXPECT_TRUE(face.supportsCharacter(U'\u0416'));
    EXPECT_FALSE(face.supportsCharacter(U'\u2500'));
    EXPECT_EQ(face.familyName(), first.family);
}

TEST(Shipped_fonts, refusals_name_what_failed)
{
    const struct {
        int value;
        QString error;
    } cases[] {
        { 12, QStringLiteral("Shipped font 12 is not in the font table.") },
        { -1, QStringLiteral("Shipped font -1 is not in the font table.") },
        { 0,
            QStringLiteral("The shipped font :/kzr_fonts/RobotoCondensed-Regular.ttf is not in the "
                           "resource.") },
    };
    for (const auto& c : cases) {
        const Registered_font font = register_shipped_font(Shipped_font { c.value });
        EXPECT_EQ(font.error, c.error);
        EXPECT_EQ(font.id, -1);
        EXPECT_TRUE(font.family.isEmpty());
    }
}

TEST(Shipped_fonts, resources_initialise_any_number_of_times)
{
    EXPECT_TRUE(kzr_fonts::initialize_resources());
    EXPECT_TRUE(kzr_fonts::initialize_resources());
    EXPECT_TRUE(
        QFile::exists(QStringLiteral(":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf")));
}

} // namespace
