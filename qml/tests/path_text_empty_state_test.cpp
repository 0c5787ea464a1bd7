/*
 * Exercises the path text component, the script that words connection states, and the empty-state
 * component that displays those words. A test loads a small QML scene into a Mobile_qml_view,
 * takes items out of it by alias or object name, and compares their properties with expected
 * values or the view's palette. The script is first checked alone against a table of states; later
 * scenes feed its result into the empty state and check layout, fonts and visibility. Light and
 * dark runs come from a bool parameter applied before the scene loads. Where layout or input may
 * settle later, the tests poll with qWaitFor instead of reading once.
 */
#include "kzr_msdf_text/text_layout/kzr_path_text.h"
#include "qml/tests/mobile_qml_test.h"

#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTextLine>
#include <QVariantMap>

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// ---- path text wrapper ----

class Path_text_wrapper : public ::testing::TestWithParam<bool> { };

TEST_P(Path_text_wrapper, plain_text_is_static_text_in_the_interface_face_and_colour)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    // Accessible is an attached object that C++ cannot read through label->property(), so the
    // scene copies its role and name into properties of the root. These are bindings, which is why
    // reader_name can be read again after the text changes.
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 400; height: 200\n"
        "  property alias label: label\n"
        "  readonly property int role: label.Accessible.role\n"
        "  readonly property string reader_name: label.Accessible.name\n"
        "  MobilePathText { id: label; width: 300; text: 'Nothing to show yet.' }\n}\n"));
    // Fatal checks guard the pointers dereferenced below; a failed load ends the test here instead
    // of crashing the whole run.
    ASSERT_NE(root, nullptr);
    auto* const label = root->property("label").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("font").value<QFont>().family(),
        view.globals()->property("font_quvo_name").toString());
    EXPECT_TRUE(same_colour(colour_of(label, "color"), view.globals_colour("primary_text")));
    EXPECT_EQ(root->property("role").toInt(), static_cast<int>(QAccessible::StaticText));
    EXPECT_EQ(root->property("reader_name").toString(), QStringLiteral("Nothing to show yet."));
    EXPECT_TRUE(label->property("detect_paths").toBool());
    EXPECT_EQ(label->property("path_syntax").toInt(), static_cast<int>(KZR_Path_text::AUTOMATIC));

    // The reader follows the text, and a page's own font and colour win.
    label->setProperty("text", QStringLiteral("Changed."));
    EXPECT_EQ(root->property("reader_name").toString(), QStringLiteral("Changed."));
    // The mode is flipped after loading, so the next check passes only if the label's colour is
    // bound to the palette and not merely set at creation.
    view.set_dark_mode(!GetParam());
    EXPECT_TRUE(same_colour(colour_of(label, "color"), view.globals_colour("primary_text")));
}

// Bool() runs false and then true, which mode_name turns into the suffixes "light" and "dark".
INSTANTIATE_TEST_SUITE_P(Modes, Path_text_wrapper, ::testing::Bool(), mode_name);

// One sample sentence with a path inside it. The path must occur literally in the text, because
// the test finds it with indexOf.
struct Wrapped_path {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    char const* name;
    QString text;
    QString path;
    // The character that must stand directly before any line start inside the path.
    QChar separator;
};

// Found by GoogleTest through argument-dependent lookup, so a failing row is reported by its name
// and not as a dump of bytes.
std::ostream& operator<<(std::ostream& out, Wrapped_path const& value)
{
    return out << value.name;
}

class Path_text_wrapping : public ::testing::TestWithParam<Wrapped_path> { };

// In a narrow column a long path wraps, and every line that starts inside it starts right after
// one of its separators: the path text finds the path by itself, in either syntax.
TEST_P(Path_text_wrapping, paths_break_only_after_their_separators)
{
    // The width of 120 and the fixed pixel size force the sample paths over several lines. The
    // expected break positions are not hard-coded, since they depend on font metrics; the test
    // checks a rule about whichever breaks occur.
    Wrapped_path const& value = GetParam();
    Mobile_qml_view view;
    QQuickItem* const root = view.load(
        mobile_scene("Item { width: 400; height: 300\n"
                     "  property alias label: label\n"
                     "  MobilePathText { id: label; width: 120; font.pixelSize: 14 }\n}\n"));
    ASSERT_NE(root, nullptr);
    // The cast to the C++ type gives access to paragraphs() and with it to the real line breaks,
    // which QML properties alone would not show.
    auto* const label = qobject_cast<KZR_Path_text*>(root->property("label").value<QQuickItem*>());
    ASSERT_NE(label, nullptr);
    // Setting the text from C++ passes the Windows backslashes through unchanged; inside a QML
    // string literal they would be read as escapes.
    label->setProperty("text", value.text);

    // The layout may not be ready right after the text is set. The predicate checks for an empty
    // list and then a null layout before it asks for the line count, so it can be polled at any
    // moment.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !label->paragraphs().empty() && label->paragraphs().front().layout != nullptr
                && label->paragraphs().front().layout->lineCount() > 2;
        },
        5000));
    // Neither sample holds a line break, so offsets in the first paragraph's layout are used
    // directly as offsets in value.text.
    QTextLayout const& layout = *label->paragraphs().front().layout;
    qsizetype const start = value.text.indexOf(value.path);
    ASSERT_GE(start, 0);
    // One past the path's last character. In the posix row "Opened " takes 7 characters and the
    // path 63, so start is 7 and end is 70.
    qsizetype const end = start + value.path.size();
    int breaks_inside = 0;
    for (int i = 1; i < layout.lineCount(); ++i) {
        qsizetype const line_start = layout.lineAt(i).textStart();
        // A line that starts exactly at the path's start was broken at the space before it, so no
        // separator is expected there. Lines starting at end or later lie past the path.
        if (line_start <= start || line_start >= end)
            continue;
        ++breaks_inside;
        // The character before the line start closes the previous line. In the posix row a line
        // starting at 13, with "reader", follows the slash at 12 and passes.
        EXPECT_EQ(value.text.at(line_start - 1), value.separator)
            << "line " << i << " starts at \"" << value.text.mid(line_start).toStdString() << "\"";
    }
    // Without this count the loop would also pass if no line started inside the path and nothing
    // had been compared.
    EXPECT_GT(breaks_inside, 0);
    // The item's implicit height must grow with the wrapped lines, otherwise a page would reserve
    // too little room.
    EXPECT_GT(label->implicitHeight(), 2 * QFontMetricsF(label->font()).height());
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, Path_text_wrapping,
    ::testing::Values(
        Wrapped_path { "posix",
            QStringLiteral(
                "Opened /home/reader/projects/companion/src/transport/channel_state.cpp today"),
            QStringLiteral("/home/reader/projects/companion/src/transport/channel_state.cpp"),
            QLatin1Char('/') },
        Wrapped_path { "windows",
            QStringLiteral(
                "Saved C:\\Users\\reader\\Documents\\Corvantic\\workspace\\report_writer.py here"),
            QStringLiteral("C:\\Users\\reader\\Documents\\Corvantic\\workspace\\report_writer.py"),
            QLatin1Char('\\') }),
    [](::testing::TestParamInfo<Wrapped_path> const& row) { return std::string(row.param.name); });

// ---- connection-state copy ----

struct Copy_case {
    // Used as the test's name suffix and in failure output, so it must be unique and hold only
    // letters, digits and underscores.
    char const* name;
    // A QVariant and not a QString, so that a row can also pass no value at all.
    QVariant state;
    // The page's own texts, handed to the script as its second argument; a row may leave them out
    // too.
    QVariant copy;
    // The kind expected in the result. It can differ from the state passed in: "online" gives
    // "online_empty", and an unrecognised state gives "unpaired".
    QString kind;
    QString title;
    QString detail;
    // Whether the result must carry welcome_steps. In the table this is true exactly where the
    // expected kind is "unpaired".
    bool steps;
};

std::ostream& operator<<(std::ostream& out, Copy_case const& value)
{
    return out << value.name;
}

// Texts a page supplies. The content name is worked into sentences such as "Reconnect this
// companion to view sessions.", while the two online texts are expected back unchanged in the
// online row.
QVariantMap page_copy()
{
    return { { QStringLiteral("content_name"), QStringLiteral("sessions") },
        { QStringLiteral("online_title"), QStringLiteral("No sessions") },
        { QStringLiteral("online_detail"), QStringLiteral("Start one from a repository.") } };
}

// Shared by the table rows and the welcome test further down, so the script and the item that
// displays its result are held to the same wording.
QString const welcome_title = QStringLiteral("Welcome to Corvantic Companion");
QString const welcome_detail =
    QStringLiteral("Connect this app to Corvantic on your desktop to view "
                   "repositories, sessions, terminal activity, and usage.");

class Connection_state_copy : public ::testing::TestWithParam<Copy_case> { };

// Calls the script for one row and compares the record it returns, without any visual component
// involved.
TEST_P(Connection_state_copy, words_each_state)
{
    Copy_case const& value = GetParam();
    Mobile_qml_view view;
    // An imported script cannot be called directly from C++, so the root item wraps it in a
    // function of its own that invokeMethod can reach.
    QQuickItem* const root = view.load(
        "import QtQuick\nimport \"qrc:/qml/MobileConnectionState.js\" as ConnectionState\n"
        "Item { function copy(state, page) { return ConnectionState.empty_state(state, page) } "
        "}\n");
    ASSERT_NE(root, nullptr);
    QVariant result;
    // Untyped parameters and results of a QML function are QVariants in the meta-object, so the
    // arguments and the return value must be declared as QVariant for the call to match.
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "copy", Q_RETURN_ARG(QVariant, result),
        Q_ARG(QVariant, value.state), Q_ARG(QVariant, value.copy)));
    QVariantMap const record = result.toMap();
    EXPECT_EQ(record.value(QStringLiteral("kind")).toString(), value.kind);
    // An absent key reads as an empty string, so rows that expect an empty title or detail accept
    // either a missing or an empty entry.
    EXPECT_EQ(record.value(QStringLiteral("title")).toString(), value.title);
    EXPECT_EQ(record.value(QStringLiteral("detail")).toString(), value.detail);
    QStringList const steps = record.value(QStringLiteral("welcome_steps")).toStringList();
    // The key itself must be absent, not just hold an empty list. The conversion above would give
    // an empty list in both cases, hence the contains() check.
    if (!value.steps) {
        EXPECT_FALSE(record.contains(QStringLiteral("welcome_steps")));
        return;
    }
    // Fatal, because at() below must not be called with an index past the end.
    ASSERT_EQ(steps.size(), 3);
    // The ellipsis button and the curly apostrophes are written as escapes, so the comparison does
    // not depend on the encoding of the source.
    EXPECT_EQ(steps.at(0),
        QStringLiteral("Tap the \u22ee button in the top-right and select Pair desktop. This opens "
                       "the pairing scanner."));
    EXPECT_EQ(steps.at(1),
        QStringLiteral("On your desktop, open Pair companion and select Local or Relay. If you "
                       "select Local, choose the network matching the companion\u2019s advice."));
    EXPECT_EQ(steps.at(2),
        QStringLiteral("When Corvantic shows the QR code, point this device\u2019s camera at it."));
}

// An invalid QVariant arrives in QML as undefined, which stands for an argument the page never
// set.
QVariant const no_copy;

// "unpaired" doubles as the fallback: an empty, missing or unrecognised state such as
// "handshaking" must give the same welcome. A missing content name is replaced by the word
// "content", and missing online texts must end up empty. A new state needs a row here, or it is
// only covered by the fallback case.
INSTANTIATE_TEST_SUITE_P(States, Connection_state_copy,
    ::testing::Values(Copy_case { "unpaired", QStringLiteral("unpaired"), page_copy(),
                          QStringLiteral("unpaired"), welcome_title, welcome_detail, true },
        Copy_case { "empty", QString(), page_copy(), QStringLiteral("unpaired"), welcome_title,
            welcome_detail, true },
        Copy_case { "absent", no_copy, no_copy, QStringLiteral("unpaired"), welcome_title,
            welcome_detail, true },
        Copy_case { "unknown", QStringLiteral("handshaking"), page_copy(),
            QStringLiteral("unpaired"), welcome_title, welcome_detail, true },
        Copy_case { "connecting", QStringLiteral("connecting"), page_copy(),
            QStringLiteral("connecting"), QStringLiteral("Not connected"), QString(), false },
        Copy_case { "offline", QStringLiteral("offline"), page_copy(), QStringLiteral("offline"),
            QStringLiteral("Not connected"), QString(), false },
        Copy_case { "searching", QStringLiteral("searching"), page_copy(),
            QStringLiteral("searching"), QStringLiteral("Looking for your desktop"),
            QStringLiteral("Searching for your paired Corvantic desktop."), false },
        Copy_case { "revoked", QStringLiteral("revoked"), page_copy(), QStringLiteral("revoked"),
            QStringLiteral("Pairing revoked"),
            QStringLiteral("Pair this companion again to view sessions."), false },
        Copy_case { "revoked_without_content_name", QStringLiteral("revoked"), no_copy,
            QStringLiteral("revoked"), QStringLiteral("Pairing revoked"),
            QStringLiteral("Pair this companion again to view content."), false },
        Copy_case { "superseded", QStringLiteral("superseded"), page_copy(),
            QStringLiteral("superseded"), QStringLiteral("Connection replaced"),
            QStringLiteral("Reconnect this companion to view sessions."), false },
        Copy_case { "online", QStringLiteral("online"), page_copy(), QStringLiteral("online_empty"),
            QStringLiteral("No sessions"), QStringLiteral("Start one from a repository."), false },
        Copy_case { "online_without_page_texts", QStringLiteral("online"), QVariantMap {},
            QStringLiteral("online_empty"), QString(), QString(), false }),
    [](::testing::TestParamInfo<Copy_case> const& row) { return std::string(row.param.name); });

// ---- empty state ----

QByteArray empty_state_scene(QByteArray const& members, int width = 700)
{
    // The members are pasted as QML source into the body of the empty state, so several on one
    // line need semicolons between them. The extra import lands right after those of mobile_scene
    // and before the root object, where QML requires it. The handler's parent is the root item,
    // whose click counter the action test reads.
    return mobile_scene("import \"qrc:/qml/MobileConnectionState.js\" as ConnectionState\n"
                        "Item { width: "
        + QByteArray::number(width)
        + "; height: 600\n"
          "  property alias state_item: empty\n"
          "  property int clicks: 0\n"
          "  MobileEmptyState { id: empty; objectName: 'empty'; anchors.fill: parent\n    "
        + members + "\n    onAction_clicked: parent.clicks += 1\n  }\n}\n");
}

// Looks up an item by object name and records a failure when there is none. ASSERT macros need a
// function returning void, so this uses EXPECT and still returns the null pointer.
QQuickItem* child(QQuickItem* root, QByteArray const& name)
{
    QQuickItem* const item = find_item(root, QString::fromLatin1(name));
    EXPECT_NE(item, nullptr) << name.constData();
    return item;
}

// The parameter selects dark mode when true.
class Empty_state : public ::testing::TestWithParam<bool> { };

TEST_P(Empty_state, unpaired_copy_shows_the_welcome_with_its_steps)
{
    Mobile_qml_view view;
    view.view().resize(700, 600);
    view.set_dark_mode(GetParam());
    // The empty state string makes the script fall back to the unpaired record, so title, detail
    // and steps all reach the item through connection_state_copy and none is set directly.
    QQuickItem* const root = view.load(empty_state_scene(
        "connection_state_copy: ConnectionState.empty_state('', { content_name: 'sessions' })"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const empty = root->property("state_item").value<QQuickItem*>();
    EXPECT_TRUE(empty->property("welcome").toBool());
    EXPECT_EQ(empty->property("title").toString(), welcome_title);
    EXPECT_EQ(empty->property("welcome_steps").toStringList().size(), 3);

    QQuickItem* const column = child(root, "mobile_empty_state_column");
    // The section is 700 wide and would leave 676 between its margins, so 560 is the welcome
    // column's own limit and not the available space.
    EXPECT_DOUBLE_EQ(column->width(), 560.0);
    // 14 × 1.2 = 16.8; unlike the font sizes, the spacing is not rounded to whole pixels.
    EXPECT_DOUBLE_EQ(column->property("spacing").toDouble(), 14 * 1.2);

    QQuickItem* const title = child(root, "mobile_empty_state_title");
    QFont const title_font = title->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(title_font.pixelSize(), 25); // 14 × 1.8, whole pixels
    EXPECT_EQ(title_font.family(), view.globals()->property("font_quvo_medium_name").toString());
    EXPECT_TRUE(same_colour(colour_of(title, "color"), view.globals_colour("strong_text")));
    EXPECT_EQ(title->property("horizontalAlignment").toInt(), Qt::AlignLeft);

    QQuickItem* const detail = child(root, "mobile_empty_state_detail");
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->property("text").toString(), welcome_detail);
    EXPECT_TRUE(same_colour(colour_of(detail, "color"), view.globals_colour("secondary_text")));
    EXPECT_EQ(detail->property("font").value<QFont>().pixelSize(), 15); // 14 × 1.1

    QQuickItem* const heading = child(root, "mobile_empty_state_steps_heading");
    EXPECT_TRUE(heading->isVisible());
    EXPECT_EQ(heading->property("text").toString(), QStringLiteral("To pair this companion"));
    for (int i = 0; i < 3; ++i) {
        // Object names count from 0 while the displayed numbers count from 1, so step_number_0
        // shows "1".
        QByteArray const n = QByteArray::number(i);
        QQuickItem* const number = child(root, "mobile_empty_state_step_number_" + n);
        QQuickItem* const text = child(root, "mobile_empty_state_step_text_" + n);
        ASSERT_TRUE(number != nullptr && text != nullptr);
        EXPECT_EQ(number->property("text").toString(), QString::number(i + 1));
        EXPECT_TRUE(same_colour(colour_of(number, "color"), view.globals_colour("disabled_text")));
        EXPECT_TRUE(same_colour(colour_of(text, "color"), view.globals_colour("secondary_text")));
        EXPECT_EQ(text->property("text").toString(),
            empty->property("welcome_steps").toStringList().at(i));
        // Scene coordinates make the two positions comparable even if the items have different
        // parents.
        EXPECT_LT(number->mapToScene(QPointF()).x(), text->mapToScene(QPointF()).x());
    }
    // The steps follow the detail, in order.
    EXPECT_LT(child(root, "mobile_empty_state_step_0")->y(),
        child(root, "mobile_empty_state_step_1")->y());
    // y() is relative to the parent, so this order check holds only while the steps and the detail
    // are placed in the same parent.
    EXPECT_GT(child(root, "mobile_empty_state_step_0")->y(), detail->y());
}

// The offline record has no steps and an empty detail, so the same item must drop the welcome
// look: a narrower column, tighter spacing, a smaller centred title and no detail line.
TEST_P(Empty_state, connection_states_show_the_plain_presentation)
{
    Mobile_qml_view view;
    view.view().resize(700, 600);
    view.set_dark_mode(GetParam());
    QQuickItem* const root =
        view.load(empty_state_scene("connection_state_copy: ConnectionState.empty_state('offline', "
                                    "{ content_name: 'sessions' })"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const empty = root->property("state_item").value<QQuickItem*>();
    EXPECT_FALSE(empty->property("welcome").toBool());
    QQuickItem* const column = child(root, "mobile_empty_state_column");
    EXPECT_DOUBLE_EQ(column->width(), 420.0);
    EXPECT_DOUBLE_EQ(column->property("spacing").toDouble(), 6.0);
    QQuickItem* const title = child(root, "mobile_empty_state_title");
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Not connected"));
    EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), 15);
    EXPECT_EQ(title->property("font").value<QFont>().family(),
        view.globals()->property("font_quvo_name").toString());
    EXPECT_TRUE(same_colour(colour_of(title, "color"), view.globals_colour("primary_text")));
    EXPECT_EQ(title->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
    // The detail and the heading still exist here and are merely hidden, so child() can find them.
    EXPECT_FALSE(child(root, "mobile_empty_state_detail")->isVisible());
    EXPECT_FALSE(child(root, "mobile_empty_state_steps_heading")->isVisible());
    // Steps are not created at all in this presentation. find_item is called directly because
    // child() would record a failure for the missing item.
    EXPECT_EQ(find_item(root, QStringLiteral("mobile_empty_state_step_0")), nullptr);

    // A state with a detail shows it in the caption size and the dimmed colour, centred.
    empty->setProperty("connection_state_copy",
        QVariantMap { { QStringLiteral("kind"), QStringLiteral("revoked") },
            { QStringLiteral("title"), QStringLiteral("Pairing revoked") },
            { QStringLiteral("detail"),
                QStringLiteral("Pair this companion again to view sessions.") } });
    // The hand-built map uses the same keys as the script's record, and assigning it to the loaded
    // item checks that the presentation follows a change of state without a reload.
    QQuickItem* const detail = child(root, "mobile_empty_state_detail");
    EXPECT_TRUE(detail->isVisible());
    EXPECT_TRUE(same_colour(colour_of(detail, "color"), view.globals_colour("disabled_text")));
    EXPECT_EQ(detail->property("font").value<QFont>().pixelSize(), 13);
    EXPECT_EQ(detail->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
    // Positions may be updated later than the bindings above, so the order is polled. The title
    // pointer from before the change is used again, which relies on the item being kept.
    ASSERT_TRUE(QTest::qWaitFor([&] { return title->y() < detail->y(); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Modes, Empty_state, ::testing::Bool(), mode_name);

// Covers a page that sets title and detail itself and never supplies a connection record; it must
// get the plain look, not the welcome fallback.
TEST(Empty_state_direct, title_and_detail_without_a_copy_are_plain)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(
        empty_state_scene("title: 'No repositories'; detail: 'The desktop lists none.'", 300));
    ASSERT_NE(root, nullptr);
    QQuickItem* const empty = root->property("state_item").value<QQuickItem*>();
    EXPECT_FALSE(empty->property("welcome").toBool());
    EXPECT_EQ(empty->property("welcome_steps").toList().size(), 0);
    // A narrow section: the column keeps the margins.
    EXPECT_DOUBLE_EQ(child(root, "mobile_empty_state_column")->width(), 300.0 - 24.0);
    EXPECT_EQ(child(root, "mobile_empty_state_title")->property("text").toString(),
        QStringLiteral("No repositories"));
    EXPECT_TRUE(child(root, "mobile_empty_state_detail")->isVisible());
    EXPECT_FALSE(child(root, "mobile_empty_state_steps_heading")->isVisible());

    QVariantList parts;
    QVariant result;
    // reading_parts returns a list of maps with a role and an item, in reading order. Two entries
    // are expected, for the title and the detail; the hidden steps heading must not appear.
    ASSERT_TRUE(QMetaObject::invokeMethod(empty, "reading_parts", Q_RETURN_ARG(QVariant, result)));
    parts = result.toList();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(
        parts.at(0).toMap().value(QStringLiteral("role")).toString(), QStringLiteral("title"));
    // Compares object identity, so the part must refer to the displayed item itself.
    EXPECT_EQ(parts.at(0).toMap().value(QStringLiteral("item")).value<QObject*>(),
        child(root, "mobile_empty_state_title"));
    EXPECT_EQ(
        parts.at(1).toMap().value(QStringLiteral("role")).toString(), QStringLiteral("detail"));
    EXPECT_EQ(parts.at(1).toMap().value(QStringLiteral("item")).value<QObject*>(),
        child(root, "mobile_empty_state_detail"));
    // invokeMethod returns false when no such method can be called, so this checks that
    // settle_layout exists and takes no arguments, not what it does.
    EXPECT_TRUE(QMetaObject::invokeMethod(empty, "settle_layout"));

    // A zero-width section gives the column no negative width.
    root->setWidth(10);
    // The section is now 10 wide, and 10 − 24 would give −14; the width must stop at 0.
    EXPECT_DOUBLE_EQ(child(root, "mobile_empty_state_column")->width(), 0.0);
}

// Follows the action button from hidden, through its size and shape, to clicks and a longer text.
TEST(Empty_state_direct, the_action_is_a_pill_that_shows_only_with_text)
{
    Mobile_qml_view view;
    // action_object_name becomes the button's object name, which lets the lookup below find the
    // button of this particular page. No action text is given, so the button starts out hidden but
    // present.
    QQuickItem* const root = view.load(empty_state_scene(
        "title: 'No sessions'; action_object_name: 'mobile_sessions_empty_action'"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const empty = root->property("state_item").value<QQuickItem*>();
    QQuickItem* const button = child(root, "mobile_sessions_empty_action");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible());

    empty->setProperty("action_text", QStringLiteral("Pair"));
    EXPECT_TRUE(button->isVisible());
    // The height is polled because the layout may size the button only after it becomes visible;
    // the checks that follow rely on this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (button->height()) == (48.0); }, 5000));
    EXPECT_GE(button->width(), 120.0);
    // Half of the 48 height, which rounds the ends completely.
    EXPECT_DOUBLE_EQ(button->property("radius").toDouble(), 24.0);
    EXPECT_EQ(button->property("focusPolicy").toInt(), Qt::NoFocus);
    EXPECT_EQ(button->property("text").toString(), QStringLiteral("Pair"));
    // Centred in the column.
    QQuickItem* const column = child(root, "mobile_empty_state_column");
    // Adding half the width to x gives the button's centre in its parent's coordinates; one pixel
    // of tolerance allows for rounding.
    EXPECT_NEAR(button->x() + button->width() / 2, column->width() / 2, 1.0);

    // The counter is never reset, so the tap must bring it to 1 and the click to 2. Waiting for
    // the first value before clicking keeps the two inputs apart.
    view.tap(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (root->property("clicks").toInt()) == (1); }, 5000));
    view.click(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (root->property("clicks").toInt()) == (2); }, 5000));

    // A long action text widens the pill past its minimum.
    empty->setProperty("action_text", QStringLiteral("Open the pairing scanner on this phone"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->width() > 120.0; }, 5000));
}

} // namespace
