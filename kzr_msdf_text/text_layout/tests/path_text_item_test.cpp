// PathText in a real window: paths wrap only after their separators at whatever width the item
// is given, its implicit and content sizes follow the text, and each property change leads to
// exactly the work it needs.
#include "kzr_msdf_text/text_layout/kzr_path_text.h"
#include "kzr_msdf_text/text_layout/tests/support/text_layout_test_support.h"
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QtQuick/private/qquickitem_p.h>

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace Qt::StringLiterals;
using kzr::text_layout::testing::lines_of;
using kzr::text_layout::testing::Monospace;
using kzr::text_layout::testing::run_posted_work;
using kzr::text_layout::testing::run_until;

// Whether a polish waits for the next frame; Qt keeps it to itself.
bool polish_pending(QQuickItem* item)
{
    // Set when the item asks for a polish and cleared when the window carries it out. It comes
    // from a private Qt header, which carries no compatibility promise between Qt versions.
    return QQuickItemPrivate::get(item)->polishScheduled;
}

// Counts the item's polishes and paints, and whether the last paint kept a node.
class Observed_path_text : public KZR_Path_text {
    Q_OBJECT

public:
    using KZR_Path_text::KZR_Path_text;

    // A plain int is enough, because polishing and the tests both run on the GUI thread.
    int polishes = 0;
    // Qt may call updatePaintNode() on a render thread while the test reads these on the GUI
    // thread, hence the atomics here and below.
    std::atomic<int> paints { 0 };
    std::atomic<bool> has_node { false };

protected:
    void updatePolish() override
    {
        // The base class does its layout first, so a higher count means that the layout is already
        // finished.
        KZR_Path_text::updatePolish();
        ++polishes;
    }

    QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override
    {
        // The node must be handed back unchanged, as the scene graph draws what is returned. A
        // null node means that the item draws nothing.
        QSGNode* const node = KZR_Path_text::updatePaintNode(old_node, data);
        // Stored before the count goes up, so a test that has waited for a higher count reads the
        // value of that paint or a later one.
        has_node = node != nullptr;
        ++paints;
        return node;
    }
};

// The label has no width of its own, so it takes its implicit width until a test sets one.
// Detection starts switched on, and tests that depend on listed paths alone switch it off. The
// name test_family is a context property that SetUp provides.
const QByteArray label_qml = R"(
import QtQuick
import KZR_TextLayout 1.0
import Path_text_test 1.0

Item {
    width: 600
    height: 400

    ObservedPathText {
        objectName: "label"
        font.family: test_family
        font.pixelSize: 16
        detect_paths: true
        path_syntax: PathText.AUTOMATIC
    }
}
)";

// Shows one label in a real window and lets the tests drive it through real frames. A test changes
// properties, calls settled(), and then reads the laid-out paragraphs, the sizes and the two
// counters.
class Path_text_item : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Qt wants the graphics API chosen before the first window is constructed, so this runs
        // once ahead of all tests in the suite. The types below must likewise be registered before
        // any QML that imports them is compiled.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        kzr_register_text_layout_qml_types();
        qmlRegisterType<Observed_path_text>("Path_text_test", 1, 0, "ObservedPathText");
    }

    void SetUp() override
    {
        mono = kzr::text_layout::testing::monospace_font();
        ASSERT_GT(mono.column, 0.0);
        view = std::make_unique<QQuickView>();
        // Must precede create(), because the font family binding in label_qml reads this name
        // while the label is being built.
        view->engine()->rootContext()->setContextProperty(u"test_family"_s, mono.font.family());
        QQmlComponent component(view->engine());
        component.setData(label_qml, QUrl(u"file:///path_text_item_test.qml"_s));
        // Checked before create(), which returns null for a component with errors. The message
        // then names the failed import or property.
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        auto* const root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        view->setContent(QUrl(), &component, root);
        view->resize(600, 400);
        view->show();
        // Frames are what trigger polishing and painting, and a window that is not exposed gets
        // none, so settled() would wait in vain.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        label = root->findChild<Observed_path_text*>(u"label"_s);
        ASSERT_NE(label, nullptr);
        // Gets the first polish and paint out of the way, so that the counts taken in a test hold
        // just the effects of its own changes.
        ASSERT_TRUE(settled());
    }

    void TearDown() override { view.reset(); }

    // True once no polish is pending and a frame has been drawn after it.
    [[nodiscard]] bool settled()
    {
        // The polish has to come first: it produces the layout, and a frame drawn earlier could
        // still show the previous one.
        if (!run_until([this] { return !polish_pending(label); }))
            return false;
        // Taken after the polish, so an older paint cannot satisfy the wait. The update() is
        // needed because the scene graph does not paint an item again that has nothing new to
        // show.
        const int paints = label->paints;
        label->update();
        return run_until([&] { return label->paints > paints; });
    }

    // The laid-out lines of every paragraph, in order.
    [[nodiscard]] std::vector<QString> lines() const
    {
        std::vector<QString> all;
        for (const KZR_Path_text::Paragraph& paragraph : label->paragraphs()) {
            // Each paragraph has a layout of its own whose positions count from the start of that
            // paragraph, so the lines are cut from the layout's text and not from the label's.
            const std::vector<QString> some = lines_of(*paragraph.layout, paragraph.layout->text());
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }

    [[nodiscard]] double line_height() const { return mono.line_height(); }

    // Sums the line heights and checks on the way that each paragraph sits exactly below the ones
    // before it, with neither gap nor overlap.
    [[nodiscard]] double laid_out_height() const
    {
        double height = 0.0;
        for (const KZR_Path_text::Paragraph& paragraph : label->paragraphs()) {
            EXPECT_DOUBLE_EQ(paragraph.position.y(), height);
            for (int i = 0; i < paragraph.layout->lineCount(); ++i)
                height += paragraph.layout->lineAt(i).height();
        }
        return height;
    }

    Monospace mono;
    std::unique_ptr<QQuickView> view;
    Observed_path_text* label = nullptr;
};

// At 18 columns "see /usr/local/" takes 15 and "lib/" would make 19, so it moves down, where
// "lib/libfoo.so now" takes 17. At 12 columns "D:\Program Files\" needs 17 and fits on no line, so
// it does break at its space: "D:\Program", then "Files\App\" with 10 columns.
TEST_F(Path_text_item, paths_wrap_only_after_separators_at_every_width)
{
    const QString two_paragraphs =
        u"see /usr/local/lib/libfoo.so now\nat D:\\Program Files\\App\\x.exe"_s;
    const struct {
        QString text;
        QList<QString> paths;
        bool detect;
        int width;
        std::vector<QString> expected;
    } cases[] = {
        { two_paragraphs, {}, true, 40,
            { u"see /usr/local/lib/libfoo.so now"_s, u"at D:\\Program Files\\App\\x.exe"_s } },
        { two_paragraphs, {}, true, 18,
            { u"see /usr/local/"_s, u"lib/libfoo.so now"_s, u"at"_s, u"D:\\Program Files\\"_s,
                u"App\\x.exe"_s } },
        { two_paragraphs, {}, true, 12,
            { u"see /usr/"_s, u"local/lib/"_s, u"libfoo.so"_s, u"now"_s, u"at"_s, u"D:\\Program"_s,
                u"Files\\App\\"_s, u"x.exe"_s } },
        // Without detection the same text breaks where ordinary text would: the space in a
        // directory name ends a line.
        { two_paragraphs, {}, false, 18,
            { u"see /usr/local/"_s, u"lib/libfoo.so now"_s, u"at D:\\Program"_s,
                u"Files\\App\\x.exe"_s } },
        { u"edit src/app/main.cpp"_s, { u"src/app/main.cpp"_s }, false, 10,
            { u"edit src/"_s, u"app/"_s, u"main.cpp"_s } },
        // A root stays with the component after it.
        { u"see /usr/lib"_s, {}, true, 6, { u"see"_s, u"/usr/"_s, u"lib"_s } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " in " + std::to_string(c.width) + " columns");
        // Set by name through the meta-object, so the properties that QML sees are exercised. The
        // rows share one label, and each sets all four inputs so that nothing is left over from
        // the row before.
        label->setProperty("text", c.text);
        label->setProperty("paths", QVariant::fromValue(c.paths));
        label->setProperty("detect_paths", c.detect);
        label->setWidth(mono.columns(c.width));
        // Four changes, one wait: the layout is done in the next polish and not inside the
        // setters.
        ASSERT_TRUE(settled());
        EXPECT_EQ(lines(), c.expected);

        const double height = laid_out_height();
        EXPECT_DOUBLE_EQ(label->content_height(), height);
        EXPECT_NEAR(height, double(c.expected.size()) * line_height(), 0.01);
        EXPECT_LE(label->content_width(), label->width());
        // The implicit width is the unwrapped one, the implicit height the wrapped one.
        qsizetype longest = 0;
        // The longest paragraph decides the implicit width, here 32 columns for the first against
        // 29 for the second. It stays the same at 40, 18 and 12 columns.
        for (const QString& paragraph : c.text.split(u'\n'))
            longest = std::max(longest, paragraph.size());
        EXPECT_NEAR(label->implicitWidth(), std::ceil(longest * mono.column), 1.0);
        // A whole number equals its own ceiling, so this checks that the implicit width has been
        // rounded up.
        EXPECT_EQ(label->implicitWidth(), std::ceil(label->implicitWidth()));
        EXPECT_EQ(label->implicitHeight(), std::ceil(height));
        EXPECT_TRUE(label->has_node);
    }
}

// An item with no explicit size takes its implicit one, so the text stays on a single line and the
// item is exactly as large as the layout asks.
TEST_F(Path_text_item, without_a_width_the_text_takes_its_natural_size)
{
    label->set_text(u"see /usr/local/lib/libfoo.so now"_s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(lines(), std::vector<QString> { u"see /usr/local/lib/libfoo.so now"_s });
    EXPECT_EQ(label->width(), label->implicitWidth());
    EXPECT_EQ(label->height(), label->implicitHeight());
    // The baseline is that of the very first line, which lets other items align with the first
    // line of a longer text.
    EXPECT_DOUBLE_EQ(
        label->baselineOffset(), label->paragraphs().front().layout->lineAt(0).ascent());
    EXPECT_GT(label->baselineOffset(), 0.0);
}

// "\r\n" counts as one break but "\n\r" as two, which leaves an empty paragraph between them.
// U+2028 and U+2029 break as well. The break characters themselves do not appear in the text of a
// paragraph.
TEST_F(Path_text_item, hard_line_breaks_make_paragraphs)
{
    const struct {
        QString text;
        std::vector<QString> paragraphs;
    } cases[] = {
        { u"a/b"_s, { u"a/b"_s } },
        // A text that ends with a break has an empty last line.
        { u"a/b\n"_s, { u"a/b"_s, QString() } },
        { u"a\r\nb"_s, { u"a"_s, u"b"_s } },
        { u"a\rb"_s, { u"a"_s, u"b"_s } },
        { u"a\n\rb"_s, { u"a"_s, QString(), u"b"_s } },
        { u"a\u2028b\u2029c"_s, { u"a"_s, u"b"_s, u"c"_s } },
        { u"\n"_s, { QString(), QString() } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        label->set_text(c.text);
        ASSERT_TRUE(settled());
        std::vector<QString> texts;
        for (const KZR_Path_text::Paragraph& paragraph : label->paragraphs())
            texts.push_back(paragraph.layout->text());
        EXPECT_EQ(texts, c.paragraphs);
        // An empty paragraph is still one line high, so "\n" alone takes the height of two lines.
        EXPECT_NEAR(label->content_height(), double(c.paragraphs.size()) * line_height(), 0.01);
        EXPECT_EQ(label->implicitHeight(), std::ceil(label->content_height()));
    }
}

// Unlike "\n", which gives two empty paragraphs, an empty text gives none at all, and with them go
// the height, the baseline and the node.
TEST_F(Path_text_item, an_empty_text_has_no_size_and_no_node)
{
    label->set_text(u"/tmp/x"_s);
    ASSERT_TRUE(settled());
    // Makes sure that there was a node before, so the later check shows that it was given up and
    // not merely never made.
    ASSERT_TRUE(label->has_node);
    ASSERT_GT(label->implicitWidth(), 0.0);

    QSignalSpy content(label, &KZR_Path_text::content_size_changed);
    label->set_text(QString());
    ASSERT_TRUE(settled());
    EXPECT_FALSE(label->has_node);
    EXPECT_TRUE(label->paragraphs().empty());
    EXPECT_EQ(label->implicitWidth(), 0.0);
    EXPECT_EQ(label->implicitHeight(), 0.0);
    EXPECT_EQ(label->content_width(), 0.0);
    EXPECT_EQ(label->content_height(), 0.0);
    EXPECT_EQ(label->baselineOffset(), 0.0);
    // Content width and height both fall to zero, yet one signal covers the two.
    EXPECT_EQ(content.count(), 1);
}

TEST_F(Path_text_item, a_path_across_a_line_feed_keeps_its_syntax_in_both_pieces)
{
    // Alone, "cc\dddddd" reads as no Windows path; cut from a listed one it still breaks after "\".
    const struct {
        // In 7 columns "x C:\aa\" would take 8, so "x" stands alone. "C:\aa\" takes 6 and "bb"
        // would make 8. In the second paragraph "cc\" takes 3 and "dddddd" would make 9. With
        // nothing listed, "cc\dddd" is simply cut when its 7 columns are full.
        QList<QString> paths;
        std::vector<QString> expected;
    } cases[] = {
        { { u"C:\\aa\\bb\ncc\\dddddd"_s },
            { u"x"_s, u"C:\\aa\\"_s, u"bb"_s, u"cc\\"_s, u"dddddd"_s, u"y"_s } },
        { {}, { u"x C:"_s, u"\\aa\\bb"_s, u"cc\\dddd"_s, u"dd y"_s } },
    };
    // Detection is off, so the list alone decides whether the text holds a path.
    label->set_detect_paths(false);
    label->set_text(u"x C:\\aa\\bb\ncc\\dddddd y"_s);
    label->setWidth(mono.columns(7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.isEmpty() ? "unlisted" : "listed");
        // This is all that changes between the rows, so the empty list must also undo the breaks
        // that the first row led to.
        label->set_paths(c.paths);
        ASSERT_TRUE(settled());
        EXPECT_EQ(lines(), c.expected);
    }
}

// All rows work on the same label in order, so each one starts from the values that the rows
// before it have set. Alignment, for instance, is changed after wrapping has been switched off and
// must still cause a layout.
TEST_F(Path_text_item, each_property_signals_once_per_change_and_lays_out_as_it_needs)
{
    label->set_text(u"open /tmp/a/b now"_s);
    label->setWidth(mono.columns(8));
    ASSERT_TRUE(settled());

    // A size other than the 16 pixels in label_qml, because writing an equal font would count as
    // no change.
    QFont bigger = mono.font;
    bigger.setPixelSize(20);
    const struct {
        const char* property;
        QVariant value;
        // Whether the change needs a new polish or just a repaint.
        bool lays_out;
    } cases[] = {
        { "text", u"open /tmp/a/c now"_s, true },
        { "paths", QVariant::fromValue(QList<QString> { u"now"_s }), true },
        { "path_syntax", QVariant::fromValue(KZR_Path_text::WINDOWS), true },
        { "detect_paths", false, true },
        { "wrap", false, true },
        { "font", bigger, true },
        { "horizontalAlignment", QVariant::fromValue(Qt::Alignment(Qt::AlignRight)), true },
        // Colour is drawn, not laid out.
        { "color", QColor(Qt::red), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        const QMetaObject* const meta = label->metaObject();
        const QMetaProperty property = meta->property(meta->indexOfProperty(c.property));
        // A misspelt name gives index -1 and an invalid property, which would otherwise leave the
        // spy without a signal to watch.
        ASSERT_TRUE(property.isValid());
        QSignalSpy changed(label, property.notifySignal());
        // Read before the write, so the checks below measure the effect of this one change.
        const int polishes = label->polishes;
        const int paints = label->paints;

        ASSERT_TRUE(property.write(label, c.value));
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(property.read(label), c.value);
        // Checked right after the write, while no frame has run yet: the setter only schedules the
        // polish and leaves the layout to it.
        EXPECT_EQ(polish_pending(label), c.lays_out);
        ASSERT_TRUE(settled());
        // Exactly one, so the new layout must not schedule another by way of the sizes it sets.
        EXPECT_EQ(label->polishes, polishes + (c.lays_out ? 1 : 0));
        EXPECT_GT(label->paints, paints);

        // The same value again changes nothing at all.
        ASSERT_TRUE(property.write(label, c.value));
        EXPECT_EQ(changed.count(), 1);
        EXPECT_FALSE(polish_pending(label));
    }
}

// No layout means no polish and no content size signal, but the new colour must still reach the
// screen.
TEST_F(Path_text_item, a_colour_change_repaints_without_a_new_layout)
{
    label->set_text(u"/tmp/a"_s);
    ASSERT_TRUE(settled());
    QSignalSpy content(label, &KZR_Path_text::content_size_changed);
    const int polishes = label->polishes;
    const int paints = label->paints;
    label->set_color(Qt::blue);
    EXPECT_FALSE(polish_pending(label));
    // Waits for the paint directly. settled() calls update() itself and would hide a colour change
    // that failed to ask for a repaint.
    ASSERT_TRUE(run_until([&] { return label->paints > paints; }));
    EXPECT_EQ(label->polishes, polishes);
    EXPECT_EQ(content.count(), 0);
}

TEST_F(Path_text_item, width_changes_lay_out_again_only_while_wrapping)
{
    const QString text = u"see /usr/local/lib/libfoo.so now"_s;
    label->set_text(text);
    // Wide enough for the 32 columns of the text, so the first layout is a single line and
    // narrowing it to 12 columns really changes the breaks.
    label->setWidth(mono.columns(40));
    ASSERT_TRUE(settled());
    QSignalSpy content(label, &KZR_Path_text::content_size_changed);
    const double natural_width = label->implicitWidth();

    int polishes = label->polishes;
    label->setWidth(mono.columns(12));
    EXPECT_TRUE(polish_pending(label));
    ASSERT_TRUE(settled());
    EXPECT_EQ(label->polishes, polishes + 1);
    EXPECT_EQ(lines().size(), 4u);
    // The content gets narrower and taller in the same layout, which is reported once.
    EXPECT_EQ(content.count(), 1);
    // Narrower than its text, the item still asks for the width the text needs unwrapped.
    EXPECT_EQ(label->implicitWidth(), natural_width);
    EXPECT_EQ(label->implicitHeight(), std::ceil(4 * line_height()));

    label->set_wrap(false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(lines(), std::vector<QString> { text });
    // Without wrapping the text may run past the item, whose width remains at 12 columns.
    EXPECT_GT(label->content_width(), label->width());
    // Read again, since switching off wrapping has cost a layout of its own.
    polishes = label->polishes;
    // Widths both below and above the 32 columns of the text: with wrapping off, neither has any
    // influence on the line.
    for (const int width : { 5, 20, 60 }) {
        label->setWidth(mono.columns(width));
        EXPECT_FALSE(polish_pending(label)) << width << " columns";
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(label->polishes, polishes);
    EXPECT_EQ(lines(), std::vector<QString> { text });
}

// The polish sets the implicit width, and that changes the width of the item. If this change asked
// for another layout, each new text would be laid out twice.
TEST_F(Path_text_item, a_width_that_follows_the_text_needs_no_second_layout)
{
    // Without a width of its own the item takes its implicit width, which a layout sets.
    const int polishes = label->polishes;
    label->set_text(u"see /usr/local/lib/libfoo.so now"_s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(label->polishes, polishes + 1);
    EXPECT_EQ(label->width(), label->implicitWidth());
}

// Here no property changes, so a polish can come from the call alone. The text comes out at the
// same size as before, which is why no content size signal may follow.
TEST_F(Path_text_item, invalidate_layout_polishes_and_repaints_without_signals)
{
    label->set_text(u"/tmp/a"_s);
    ASSERT_TRUE(settled());
    QSignalSpy content(label, &KZR_Path_text::content_size_changed);
    const int polishes = label->polishes;
    label->invalidate_layout();
    EXPECT_TRUE(polish_pending(label));
    ASSERT_TRUE(settled());
    EXPECT_EQ(label->polishes, polishes + 1);
    EXPECT_EQ(content.count(), 0);
}

TEST_F(Path_text_item, wrapped_lines_follow_the_horizontal_alignment)
{
    label->set_text(u"see /usr/local/lib/libfoo.so now\nat /x"_s);
    label->setWidth(mono.columns(12));
    label->set_horizontal_alignment(Qt::AlignRight);
    ASSERT_TRUE(settled());
    // Four lines from the first paragraph and one from "at /x". Fixing the number keeps the loop
    // below from passing over an empty layout.
    ASSERT_EQ(lines().size(), 5u);
    // The right edge of the text is compared with the width of the item, so short lines such as
    // "now" must have been moved over by their full slack.
    for (const KZR_Path_text::Paragraph& paragraph : label->paragraphs()) {
        for (int i = 0; i < paragraph.layout->lineCount(); ++i)
            EXPECT_NEAR(paragraph.layout->lineAt(i).naturalTextRect().right(), label->width(), 0.5)
                << paragraph.layout->text().toStdString() << " line " << i;
    }
}

// Builds a second item from QML that is never put into a window. Its properties can be read
// straight after create(), without any polish or frame.
TEST_F(Path_text_item, qml_sees_the_registered_type_and_its_enumeration)
{
    QQmlComponent component(view->engine());
    component.setData(R"(
import QtQuick
import KZR_TextLayout 1.0
PathText {
    text: "a /b/c"
    paths: ["x", "y"]
    path_syntax: PathText.WINDOWS
    horizontalAlignment: Text.AlignHCenter
    color: "red"
    wrap: false
}
)",
        QUrl(u"file:///path_text_enum.qml"_s));
    // The object has no parent, so the test has to own it.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* const text = qobject_cast<KZR_Path_text*>(object.get());
    ASSERT_NE(text, nullptr);
    // Proves that PathText.WINDOWS resolves to the C++ enumerator. An unknown name would be
    // undefined in QML and leave the property as it was.
    EXPECT_EQ(text->path_syntax(), KZR_Path_text::WINDOWS);
    EXPECT_EQ(text->paths(), (QList<QString> { u"x"_s, u"y"_s }));
    EXPECT_EQ(text->horizontal_alignment(), Qt::AlignHCenter);
    EXPECT_EQ(text->color(), QColor(Qt::red));
    EXPECT_FALSE(text->wrap());
    // The QML above does not mention this property, so the value read is the default: detection is
    // off unless asked for.
    EXPECT_FALSE(text->detect_paths());
}

} // namespace

#include "path_text_item_test.moc"
