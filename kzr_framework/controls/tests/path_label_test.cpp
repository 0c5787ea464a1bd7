/*
 * Tests KZR_PathLabel with the real KZR_Path_text as its content, in both themes. The fixture
 * registers the text type, builds the view and has load() put one label in a scene while keeping
 * its text object for direct inspection. The wrapping test reads the laid-out lines back from the
 * text and checks where they break; the panel test switches panel_style on and follows alignment,
 * colours and the accessible name.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_msdf_text/text_layout/kzr_path_text.h"
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include <QColor>
#include <QQuickItem>
#include <QTest>
#include <QTextLayout>

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The real path-aware text, registered before the view's engine looks for it.
struct Real_path_text {
    Real_path_text() { kzr_register_text_layout_qml_types(); }
};

// The accessible name as QML set it: the attached object is a child of its item.
QString accessible_name(QQuickItem* item)
{
    // The attached type is internal to Qt, so it is recognised by its class name and not by a
    // cast. If there is none, the placeholder text makes a failed comparison explain itself.
    for (QObject* const child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child->property("name").toString();
    }
    return QStringLiteral("(no accessible object)");
}

std::string mode_name(::testing::TestParamInfo<bool> const& param_info)
{
    return param_info.param ? "dark" : "light";
}

// The path has to occur word for word in the sample, because the wrapping test finds it there with
// indexOf. It starts at index 5 and, being 37 characters long, ends before index 42.
QString const sample = QStringLiteral("open src/companion/widgets/main_window.cpp first");
QString const path = QStringLiteral("src/companion/widgets/main_window.cpp");

class Path_label : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // view without the real text type.
        ASSERT_TRUE(view.has_real_path_text());
        view.set_dark_mode(GetParam());
    }

    QQuickItem* load(QByteArray const& members)
    {
        QQuickItem* const root =
            view.load("import QtQuick\nimport KZR_Framework\n"
                      "Item { width: 480; height: 360\n"
                      "  KZR_PathLabel { objectName: 'label'; x: 10; y: 10\n    "
                + members + " } }\n");
        if (root == nullptr)
            return nullptr;
        QQuickItem* const label = find_item(root, QStringLiteral("label"));
        // Also stores the text object for the test. A label whose content is not a KZR_Path_text
        // yields null, so a test that checks the returned label needs no further check of text.
        text = label == nullptr ? nullptr : qobject_cast<KZR_Path_text*>(content(label));
        return text == nullptr ? nullptr : label;
    }

    static QQuickItem* content(QQuickItem* label)
    {
        return label->property("contentItem").value<QQuickItem*>();
    }

    // The laid-out lines of the text's one paragraph, once no polish is pending.
    std::vector<QString> lines()
    {
        view.wait_for_frames();
        std::vector<QString> all;
        for (KZR_Path_text::Paragraph const& paragraph : text->paragraphs()) {
            QTextLayout const& layout = *paragraph.layout;
            for (int i = 0; i < layout.lineCount(); ++i) {
                QTextLine const line = layout.lineAt(i);
                // Slices by position without trimming, so spaces at a break are kept and the lines
                // can be joined back into the full text.
                all.push_back(layout.text().mid(line.textStart(), line.textLength()));
            }
        }
        return all;
    }

    // Declared before the view on purpose: members are constructed in this order, and the type
    // must be registered before the view's engine exists.
    Real_path_text registered;
    Controls_test_view view;
    KZR_Path_text* text = nullptr;
};

TEST_P(Path_label, a_listed_path_wraps_only_after_its_separators)
{
    QQuickItem* const label = load("text: '" + sample.toUtf8() + "'");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("path_syntax").toInt(), int(KZR_Path_text::NATIVE));
    EXPECT_FALSE(label->property("detect_paths").toBool());

    // No width given: one line as wide as the text.
    std::vector<QString> const whole = lines();
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_DOUBLE_EQ(label->width(), text->implicitWidth());
    double const one_line = label->implicitHeight();
    EXPECT_GT(one_line, 0);
    EXPECT_DOUBLE_EQ(label->height(), one_line);

    label->setProperty("paths", QVariant::fromValue(QList<QString> { path }));
    // The right side is evaluated first, while the label is still one line wide. At 35 percent of
    // that width the text needs at least three lines, since 1 / 0.35 is about 2.86.
    label->setWidth(std::ceil(label->implicitWidth() * 0.35));
    std::vector<QString> const wrapped = lines();
    ASSERT_GE(wrapped.size(), 3U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->implicitHeight() > one_line; }, 10000));
    EXPECT_NEAR(label->implicitHeight(), one_line * double(wrapped.size()), 1.0);
    // Every break inside the path falls right after a separator.
    qsizetype const path_start = sample.indexOf(path);
    qsizetype const path_end = path_start + path.size();
    qsizetype position = 0;
    QString joined;
    // The last line is left out because its end is the end of the text and not a break. After a
    // first line of "open src/companion/" position is 19, and the character at 18 must be a slash.
    // A break at the very start or end of the path is not held to this rule.
    for (std::size_t i = 0; i + 1 < wrapped.size(); ++i) {
        position += wrapped[i].size();
        joined += wrapped[i];
        if (position > path_start && position < path_end) {
            EXPECT_EQ(sample.at(position - 1), QLatin1Char('/')) << wrapped[i].toStdString();
        }
    }
    joined += wrapped.back();
    EXPECT_EQ(joined, sample);
    EXPECT_EQ(accessible_name(label), sample);
}

TEST_P(Path_label, panel_style_centres_the_text_on_a_translucent_panel_kept_in_place)
{
    QQuickItem* const label = load("text: 'Saved in /tmp/out'; background_radius: 3");
    ASSERT_NE(label, nullptr);
    auto* const panel = label->property("background").value<QQuickItem*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());
    // The mask drops the vertical bits, so only the horizontal part of the alignment is compared.
    EXPECT_EQ(text->horizontal_alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_TRUE(colours_match(text->color(), view.globals_colour("strong_text")));
    EXPECT_EQ(text->font().pixelSize(), 14);

    label->setProperty("panel_style", true);
    EXPECT_TRUE(panel->isVisible());
    // The panel exists from the start and is only shown or hidden. The same pointer before and
    // after proves that it was not created anew, and keeps the later reads through panel valid.
    EXPECT_EQ(label->property("background").value<QQuickItem*>(), panel);
    EXPECT_EQ(text->horizontal_alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_DOUBLE_EQ(panel->opacity(), 0.7);
    EXPECT_DOUBLE_EQ(panel->property("radius").toDouble(), 3);
    EXPECT_TRUE(colours_match(
        panel->property("color").value<QColor>(), view.theme_colour("surface_bright")));
    auto* const border = panel->property("border").value<QObject*>();
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1);
    EXPECT_TRUE(colours_match(
        border->property("color").value<QColor>(), view.theme_colour("surface_light")));
    EXPECT_DOUBLE_EQ(panel->width(), label->width());

    // Theme changes reach text and panel; the shown text is the accessible name.
    view.set_dark_mode(!GetParam());
    EXPECT_TRUE(colours_match(text->color(), view.globals_colour("strong_text")));
    EXPECT_TRUE(colours_match(
        panel->property("color").value<QColor>(), view.theme_colour("surface_bright")));
    label->setProperty("text", QStringLiteral("Now in /var/tmp"));
    EXPECT_EQ(text->text(), QStringLiteral("Now in /var/tmp"));
    EXPECT_EQ(accessible_name(label), QStringLiteral("Now in /var/tmp"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Path_label, ::testing::Values(false, true), mode_name);

} // namespace
