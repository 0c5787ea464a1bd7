#pragma once

// Shared pieces of the companion component tests: a framework test view that also fails on
// warnings of the companion's documents, snippets that import them, and colour arithmetic.

#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "qml/mobile_qml.h"

#include <QByteArray>
#include <QColor>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>

class Mobile_qml_view : public Controls_test_view {
public:
    Mobile_qml_view()
    {
        EXPECT_TRUE(corvantic_mobile_qml_available());
        watch_warnings_of(QStringLiteral("qrc:/qml/"));
    }
};

inline QByteArray mobile_scene(QByteArray const& body)
{
    return "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\n"
           "import KZR_Framework\nimport \"qrc:/qml\"\n"
        + body;
}

// Qt.tint: the overlay laid over the base with the overlay's alpha.
inline QColor tint(QColor const& base, QColor const& overlay)
{
    double const a = overlay.alphaF();
    double const keep = 1.0 - a;
    return QColor::fromRgbF(static_cast<float>(overlay.redF() * a + base.redF() * keep),
        static_cast<float>(overlay.greenF() * a + base.greenF() * keep),
        static_cast<float>(overlay.blueF() * a + base.blueF() * keep),
        static_cast<float>(a + base.alphaF() * keep));
}

// Colour arithmetic in QML runs in floats and HSV; compare within a step and a half per channel.
inline ::testing::AssertionResult same_colour(QColor const& actual, QColor const& expected)
{
    auto const close = [](float a, float b) { return std::abs(a - b) <= 1.5F / 255.0F; };
    if (close(actual.redF(), expected.redF()) && close(actual.greenF(), expected.greenF())
        && close(actual.blueF(), expected.blueF()) && close(actual.alphaF(), expected.alphaF()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << colour_text(actual).toStdString() << " is not " << colour_text(expected).toStdString();
}

inline QColor colour_of(QObject* object, char const* property)
{
    return object->property(property).value<QColor>();
}

inline std::string mode_name(::testing::TestParamInfo<bool> const& row)
{
    return row.param ? "dark" : "light";
}
