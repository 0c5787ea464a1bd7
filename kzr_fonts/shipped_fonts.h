#pragma once

// The fonts the framework ships in its resources under ":/kzr_fonts/", registered with the
// application font database on demand, at most once per font per process. Public faces that a
// device may also have installed are registered under marked family names (" (kzr)" after the
// family, "-KZR" after the PostScript name), so a system font of the same name can never shadow
// them or be mistaken for them.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace kzr_fonts {

// One value per row of the shipped font table; also the cache key.
enum class Shipped_font : int {
    ROBOTO_CONDENSED_REGULAR = 0,
    ROBOTO_CONDENSED_LIGHT = 1,
    FONT_AWESOME = 2,
    FONT_AWESOME_7_BRANDS = 3,
    FONT_AWESOME_7_FREE_REGULAR = 4,
    FONT_AWESOME_7_FREE_SOLID = 5,
    NOTO_SANS_SYMBOLS_2 = 6,
    JULIA_MONO = 7,
    ABEEZEE = 8,
    // The terminal's monospace face, registered under its own distinctive family.
    UBUNTU_SANS_MONO_DERIVATIVE = 9,
    JETBRAINS_MONO = 10,
    FIRA_CODE = 11,
};

struct Registered_font {
    // The family the font database reported, which callers must use; empty on failure.
    QString family;
    // The application font id; -1 when nothing stays registered.
    int id = -1;
    // Empty exactly when the registration succeeded.
    QString error;
};

struct Marked_font {
    // The rewritten font; empty on failure.
    QByteArray bytes;
    // The marked family read back from the rewritten name table.
    QString family;
    // Empty exactly when the marking succeeded.
    QString error;
};

// Replacement texts by OpenType name ID, applied before the mark is appended.
using Name_overrides = QMap<unsigned short, QString>;

// Registers one shipped font, or returns the result of an earlier successful registration of
// it. GUI thread only, with a QGuiApplication, as the font database requires.
[[nodiscard]] Registered_font register_shipped_font(Shipped_font font);

// Marks `font` with mark_font_family, registers the result and requires the font database to
// report only marked families, the marked one among them. Same thread rule as above.
[[nodiscard]] Registered_font register_marked_font(
    const QByteArray& font, const Name_overrides& overrides = {});

// Rewrites the name table of an sfnt font (TrueType or CFF outlines, no collections) so that
// its family, full, typographic family and PostScript names carry the mark. Pure; any thread.
[[nodiscard]] Marked_font mark_font_family(
    const QByteArray& font, const Name_overrides& overrides = {});

// Makes the ":/kzr_fonts/" resources available; any number of calls.
bool initialize_resources();

} // namespace kzr_fonts
