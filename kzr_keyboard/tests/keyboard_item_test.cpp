/*
 * Types on a live Keyboard item with synthetic touches and checks what a small QML host recorded.
 * The fixture loads the scene into a window, waits for the keycaps to be laid out, and turns slot
 * names into touch points. A touch passes through the item to the host's submit_key callback,
 * which refuses the press or appends its description to admitted, while signals fill resolved and
 * switches. Tests read those lists back, along with the keyboard's own properties. A change of
 * page, layout or arrangement needs a wait before the next keycap is looked up.
 */
#include "kzr_keyboard/keyboard_module.h"
#include "test_support/message_recorder.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QStringList>
#include <QTest>
#include <QVariant>

#include <gtest/gtest.h>
#include <memory>

namespace kzr::keyboard::testing {
namespace {

using namespace Qt::StringLiterals;

// A host that records what it admitted, what the keyboard reported and the layout switches it
// was asked for; `refuse` makes it reject every outgoing press.
QByteArray const scene_qml = R"(
import QtQuick
import KZR_Keyboard

Item {
    id: root
    width: 360
    height: 400
    property bool refuse: false
    property bool admit: true
    property var admitted: []
    property var resolved: []
    property var switches: []
    function describe(r) { return r.kind + ':' + r.composition_prefix + r.text + r.keysym; }
    function try_flush() { try { return 'no error: ' + keyboard.flush_composition(); } catch (e) { return e.message; } }

    Keyboard {
        id: keyboard
        objectName: "keyboard"
        width: root.width
        height: implicitHeight
        anchors.bottom: parent.bottom
        submit_key: root.admit ? function (result) {
            if (root.refuse)
                return false;
            root.admitted = root.admitted.concat([root.describe(result)]);
            return true;
        } : null
        onKey_resolved: result => root.resolved = root.resolved.concat([root.describe(result)])
        onLayout_switch_requested: direction => root.switches = root.switches.concat([direction])
    }
}
)";

// Each test gets its own window, engine and scene, so an armed Shift, a turned page or a recorded
// press cannot carry over into the next one.
class Keyboard_item : public ::testing::Test {
public:
    // The backend has to be chosen before the first window starts its scene graph, hence once per
    // suite and ahead of SetUp().
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // A failed ASSERT here makes GoogleTest skip the test body, so tests may use root and keyboard
    // without checking them for null.
    void SetUp() override
    {
        view = std::make_unique<QQuickView>();
        // The path must be known before setData() compiles the scene, or the import of
        // KZR_Keyboard would not resolve.
        view->engine()->addImportPath(module_import_path().toString());
        QQmlComponent component(view->engine());
        component.setData(scene_qml, QUrl(u"file:///keyboard_item_scene.qml"_s));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        view->setContent(QUrl(), &component, root);
        // Frames may be swapped on a render thread. With the view as context object the increment
        // runs on the view's thread, where settle() reads it, and the connection ends with the
        // view.
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [this] { ++frames; });
        view->resize(360, 400);
        view->show();
        // A window that is not exposed is not drawn, and settle() would then wait for a frame that
        // does not come.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        keyboard = root->findChild<QQuickItem*>(u"keyboard"_s);
        ASSERT_NE(keyboard, nullptr);
        // key() ignores keycaps without a width, so this waits for a laid-out board and not merely
        // for created delegates.
        ASSERT_TRUE(QTest::qWaitFor([&] { return key(u"C01"_s) != nullptr; }, 5000));
    }

    // The touch sequence refers to the view as its target, so it goes first.
    void TearDown() override
    {
        touch.reset();
        view.reset();
    }

    // C01 can serve as the sign of a finished board because each layout's data defines that
    // position. Keycap pointers and points taken before the call belong to the old board and must
    // be looked up again.
    void set_layout(QString const& id)
    {
        keyboard->setProperty("layout_id", id);
        settle();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return keyboard->property("layout_name").toString() != QString() && key(u"C01"_s);
            },
            5000));
    }

    // The keycaps of the last board are gone and the new ones are laid out and drawn.
    void settle()
    {
        // deleteLater() only posts an event, which ordinary event processing may leave queued.
        // Sending it here destroys retired keycaps that a search by name could otherwise still
        // find.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int const before = frames;
        // An idle scene draws nothing, so a frame is requested. The count was read beforehand, so
        // only a swap after that point ends the wait.
        view->update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames > before; }, 5000));
    }

    // The keycap of a slot by its name ("C01", "terminal_B08", "SPCE", "symbols" ...).
    [[nodiscard]] QQuickItem* key(QString const& name) const
    {
        return find_item(keyboard, u"keyboard_key_"_s + name);
    }

    // Searches depth first below `from`, which is not compared itself. Hidden items are returned
    // too, and the caller decides what hidden means.
    static QQuickItem* find_any(QQuickItem* from, QString const& name)
    {
        for (QQuickItem* child : from->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem* found = find_any(child, name))
                return found;
        }
        return nullptr;
    }

    // Repeater delegates are visual children only, so the search walks the item tree.
    static QQuickItem* find_item(QQuickItem* from, QString const& name)
    {
        for (QQuickItem* child : from->childItems()) {
            // isVisible() also reflects the ancestors, so a keycap under a hidden parent is passed
            // over and the search goes on to a visible one of the same name.
            if (child->objectName() == name && child->isVisible() && child->width() > 0)
                return child;
            if (QQuickItem* found = find_item(child, name))
                return found;
        }
        return nullptr;
    }

    // A missing keycap reads "(no key)", while a missing or hidden text part reads as empty.
    // Comparing a hint with QString() therefore proves that the keycap exists and shows no hint.
    [[nodiscard]] QString text_of(QString const& name, QString const& part) const
    {
        QQuickItem* const cap = key(name);
        if (cap == nullptr)
            return u"(no key)"_s;
        QQuickItem* const text = find_any(cap, part);
        if (text == nullptr || !text->isVisible())
            return {};
        return text->property("text").toString();
    }

    // Settles first, because the point comes from the current geometry. That wait takes time, so
    // fetch the points before pressing a finger whose holding time matters.
    [[nodiscard]] QPoint centre(QString const& name)
    {
        settle();
        QQuickItem* const cap = key(name);
        EXPECT_NE(cap, nullptr) << name.toStdString();
        if (cap == nullptr)
            return {};
        return cap->mapToScene(QPointF(cap->width() / 2, cap->height() / 2)).toPoint();
    }

    void press(int finger, QPoint at)
    {
        // The sequence is made on the first press and then reused, so the fingers of a gesture
        // belong to one series of events. With automatic commits off, only the explicit commit()
        // calls send anything.
        if (!touch)
            touch = std::make_unique<QTest::QTouchEventSequence>(
                QTest::touchEvent(view.get(), device(), false));
        // commit() sends the event and processes pending events before it returns, which is why
        // tests can check the result directly afterwards.
        touch->press(finger, at, view.get()).commit();
    }
    // Like release(), this needs an earlier press(), which creates the sequence; until then the
    // pointer is null.
    void move(int finger, QPoint at) { touch->move(finger, at, view.get()).commit(); }
    void release(int finger, QPoint at) { touch->release(finger, at, view.get()).commit(); }

    void tap(QString const& name)
    {
        QPoint const at = centre(name);
        press(0, at);
        release(0, at);
    }

    // Reads a list from the host. An entry is the kind, a colon, then composition prefix, text and
    // keysym run together: a space gives "text: space", with an empty prefix, a blank as text and
    // the keysym "space".
    [[nodiscard]] QStringList list(char const* name) const
    {
        return root->property(name).toStringList();
    }

    // Reads from the keyboard, not the host. An unknown name gives an invalid QVariant and so 0,
    // not an error.
    [[nodiscard]] double number(char const* name) const
    {
        return keyboard->property(name).toDouble();
    }

    static QPointingDevice* device()
    {
        static QPointingDevice* const made = QTest::createTouchDevice();
        return made;
    }

    std::unique_ptr<QQuickView> view;
    QPointer<QQuickItem> root;
    QPointer<QQuickItem> keyboard;
    std::unique_ptr<QTest::QTouchEventSequence> touch;
    int frames = 0;
};

// The figures fit eleven units across: 360 / 11 = 32.727 for the pitch, (360 - 2 * 5 + 3) / 11 =
// 32.0909 for the unit, and 1.35 * 32.0909 = 43.3227 for the key height.
TEST_F(Keyboard_item, a_360_wide_portrait_board_has_the_expected_metrics)
{
    EXPECT_NEAR(number("key_pitch"), 32.727, 0.001);
    EXPECT_EQ(number("key_spacing"), 3);
    EXPECT_EQ(number("content_margin"), 5);
    EXPECT_NEAR(number("key_unit"), 32.0909, 0.001);
    EXPECT_NEAR(number("key_height"), 43.3227, 0.001);
    EXPECT_NEAR(number("vertical_margin"), 4.5, 1e-9);
    EXPECT_NEAR(number("vertical_spacing"), 2.7, 1e-9);
    EXPECT_EQ(number("key_radius"), 4);
    // Six rows: a readout a third high and five key rows.
    EXPECT_NEAR(number("implicitHeight"), 9 + (5 + 1.0 / 3) * 43.3227 + 5 * 2.7, 0.01);
    // The top margin plus the readout: 4.5 + 14.441 = 18.941.
    EXPECT_NEAR(number("occlusion_top"), 4.5 + 43.3227 / 3, 0.001);
    EXPECT_TRUE(keyboard->property("shows_unconfirmed").toBool());
    // Letters at 115 % and words at 190 % of their bases on a 360-wide phone.
    EXPECT_EQ(number("base_glyph_font_size"), 14);
    EXPECT_EQ(number("glyph_font_size"), 16);
    EXPECT_EQ(number("base_label_font_size"), 10);
    EXPECT_EQ(number("label_font_size"), 19);
    EXPECT_LE(number("effective_label_font_size"), 19);
    EXPECT_GE(number("effective_label_font_size"), 1);
    EXPECT_EQ(number("symbol_glyph_font_size"), 31);

    QVariant metrics;
    ASSERT_TRUE(
        QMetaObject::invokeMethod(keyboard, "arrangement_metrics", Q_RETURN_ARG(QVariant, metrics),
            Q_ARG(QVariant, u"landscape_f_split"_s), Q_ARG(QVariant, 800), Q_ARG(QVariant, 240)));
    // The JavaScript object arrives as a QJSValue inside the QVariant and has to be unwrapped
    // before it can become a map.
    QVariantMap const values = metrics.value<QJSValue>().toVariant().toMap();
    EXPECT_NEAR(values[u"key_width"_s].toDouble(), 39.889, 0.001);
    EXPECT_NEAR(values[u"key_height"_s].toDouble(), 38.625, 0.001);
}

TEST_F(Keyboard_item, shift_relegends_the_board_and_hints_the_other_level)
{
    EXPECT_EQ(text_of(u"C01"_s, u"legend"_s), u"a"_s);
    // A letter whose other level is just its capital shows no hint. A digit key does, and Shift
    // swaps the two: "1" with hint "!" becomes "!" with hint "1".
    EXPECT_EQ(text_of(u"C01"_s, u"hint"_s), QString());
    EXPECT_EQ(text_of(u"E01"_s, u"legend"_s), u"1"_s);
    EXPECT_EQ(text_of(u"E01"_s, u"hint"_s), u"!"_s);
    EXPECT_EQ(text_of(u"LCTL"_s, u"legend"_s), u"Ctrl"_s);
    EXPECT_EQ(text_of(u"SPCE"_s, u"legend"_s), u"English (US)"_s);
    EXPECT_EQ(text_of(u"page"_s, u"legend"_s), u"Fn"_s);

    tap(u"LFSH"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard->property("shift_armed").toBool(); }, 5000));
    EXPECT_EQ(text_of(u"C01"_s, u"legend"_s), u"A"_s);
    EXPECT_EQ(text_of(u"C01"_s, u"hint"_s), QString());
    EXPECT_EQ(text_of(u"E01"_s, u"legend"_s), u"!"_s);
    EXPECT_EQ(text_of(u"E01"_s, u"hint"_s), u"1"_s);
    // Shift is reported through key_resolved but not offered to submit_key, so the host has
    // nothing to admit.
    EXPECT_EQ(list("admitted"), QStringList());
    EXPECT_EQ(list("resolved"), QStringList { u"modifier:Shift_L"_s });

    tap(u"C01"_s);
    EXPECT_EQ(list("admitted"), QStringList { u"text:A"_s });
    EXPECT_FALSE(keyboard->property("shift_armed").toBool());
    EXPECT_EQ(text_of(u"C01"_s, u"legend"_s), u"a"_s);
}

// A refused press leaves no trace: Shift stays armed and key_resolved is not emitted, so the
// second tap still gives "A" and not "a".
TEST_F(Keyboard_item, a_refused_letter_leaves_shift_armed)
{
    tap(u"LFSH"_s);
    root->setProperty("refuse", true);
    tap(u"C01"_s);
    EXPECT_TRUE(keyboard->property("shift_armed").toBool());
    EXPECT_EQ(list("resolved"), QStringList { u"modifier:Shift_L"_s });
    root->setProperty("refuse", false);
    tap(u"C01"_s);
    EXPECT_EQ(list("admitted"), QStringList { u"text:A"_s });
}

TEST_F(Keyboard_item, the_space_bar_types_on_release_repeats_when_held_and_swipes_layouts)
{
    QPoint const space = centre(u"SPCE"_s);
    press(0, space);
    // Nothing is typed on the press, since the touch may still become a hold or a swipe.
    EXPECT_EQ(list("admitted"), QStringList());
    release(0, space);
    EXPECT_EQ(list("admitted"), QStringList { u"text: space"_s });

    // Held: a space at 450 ms, then every 80 ms until released.
    press(0, space);
    // One space from the tap and at least three from the hold, which take about 450 + 2 * 80 = 610
    // ms. The 10 s are only an upper limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list("admitted").size() >= 4; }, 10000));
    release(0, space);
    qsizetype const typed = list("admitted").size();
    // Three more repeats would fit into 300 ms, so an unchanged count shows that the release ended
    // them.
    QTest::qWait(300);
    EXPECT_EQ(list("admitted").size(), typed);

    // A sideways swipe of 0.6 key units types nothing and asks for the next or previous layout.
    root->setProperty("admitted", QStringList());
    // 0.6 * 32.0909 = 19.25 is cut to 19; the 2 extra pixels make it 21, past the threshold
    // despite the truncation.
    int const distance = static_cast<int>(0.6 * number("key_unit")) + 2;
    press(0, space);
    move(0, space + QPoint(distance, 0));
    release(0, space + QPoint(distance, 0));
    press(0, space);
    move(0, space - QPoint(distance, 0));
    release(0, space - QPoint(distance, 0));
    EXPECT_EQ(list("admitted"), QStringList());
    EXPECT_EQ(root->property("switches").toList(), (QVariantList { 1, -1 }));

    // A vertical move cancels the press.
    press(0, space);
    move(0, space - QPoint(0, distance));
    release(0, space - QPoint(0, distance));
    EXPECT_EQ(list("admitted"), QStringList());
}

// The order follows the presses, not the releases. The bar otherwise types on release, yet its
// space comes before the letter here, and letting go of it last adds no second one.
TEST_F(Keyboard_item, a_letter_pressed_while_the_space_bar_is_down_follows_the_space)
{
    QPoint const space = centre(u"SPCE"_s);
    QPoint const letter = centre(u"C01"_s);
    press(0, space);
    press(1, letter);
    release(1, letter);
    release(0, space);
    EXPECT_EQ(list("admitted"), (QStringList { u"text: space"_s, u"text:a"_s }));
}

TEST_F(Keyboard_item, the_symbols_page_returns_to_the_letters_after_typing)
{
    set_layout(u"fr"_s);
    EXPECT_EQ(keyboard->property("page").toString(), u"main"_s);
    tap(u"symbols"_s);
    // The page property can change before the new keycaps exist, so E00 is awaited as well.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return keyboard->property("page").toString() == u"symbols"_s && key(u"E00"_s); },
        5000));
    EXPECT_EQ(text_of(u"symbols"_s, u"legend"_s), u"ABC"_s);
    EXPECT_EQ(text_of(u"page"_s, u"legend"_s), u"Fn"_s);

    // Shift types nothing, so the page stays. It then selects "~" on E00, where the French base
    // level has "²", and that typed symbol turns the page back.
    tap(u"LFSH"_s);
    EXPECT_EQ(keyboard->property("page").toString(), u"symbols"_s);
    tap(u"E00"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"main"_s; }, 5000));
    EXPECT_EQ(list("admitted"), QStringList { u"text:~"_s });

    tap(u"symbols"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return key(u"E00"_s) != nullptr; }, 5000));
    tap(u"SPCE"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"main"_s; }, 5000));
    EXPECT_EQ(list("admitted"), (QStringList { u"text:~"_s, u"text: space"_s }));
}

TEST_F(Keyboard_item, holding_s_on_the_german_board_types_sharp_s)
{
    set_layout(u"de"_s);
    EXPECT_EQ(text_of(u"C02"_s, u"hold_alternate"_s), u"ß"_s);
    EXPECT_EQ(text_of(u"LCTL"_s, u"legend"_s), u"Strg"_s);
    tap(u"C02"_s);
    EXPECT_EQ(list("admitted"), QStringList { u"text:s"_s });

    QPoint const s = centre(u"C02"_s);
    press(0, s);
    // The hold adds ß alone; had it typed the s first, the list would grow to three. The further
    // 200 ms give a repeat time to show itself before the release, which must add nothing either.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list("admitted").size() == 2; }, 10000));
    QTest::qWait(200);
    release(0, s);
    EXPECT_EQ(list("admitted"), (QStringList { u"text:s"_s, u"text:ß"_s }));
}

TEST_F(Keyboard_item, a_dead_key_is_held_shown_and_flushed)
{
    // The German dead keys sit on the symbols page, which a held dead key leaves for the letters.
    set_layout(u"de"_s);
    tap(u"symbols"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return key(u"E12"_s) != nullptr; }, 5000));
    tap(u"E12"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"main"_s; }, 5000));
    EXPECT_EQ(list("admitted"), QStringList());
    // Nothing follows the colon because prefix, text and keysym are empty. The accent itself is
    // kept in pending_sequence.
    EXPECT_EQ(list("resolved"), QStringList { u"pending:"_s });
    EXPECT_EQ(keyboard->property("pending_sequence").toStringList(), QStringList { u"´"_s });
    QVariant flushed;
    ASSERT_TRUE(
        QMetaObject::invokeMethod(keyboard, "flush_composition", Q_RETURN_ARG(QVariant, flushed)));
    EXPECT_TRUE(flushed.toBool());
    EXPECT_EQ(list("admitted"), QStringList { u"text:´"_s });

    tap(u"symbols"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return key(u"E12"_s) != nullptr; }, 5000));
    tap(u"LFSH"_s);
    tap(u"E12"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"main"_s; }, 5000));
    EXPECT_EQ(keyboard->property("pending_sequence").toStringList(), QStringList { u"`"_s });
    // Cancelling drops the accent without admitting it. The e typed next arrives plain and not as
    // è, so nothing of the dead key is left over.
    QMetaObject::invokeMethod(keyboard, "cancel_composition");
    EXPECT_EQ(keyboard->property("pending_sequence").toStringList(), QStringList());
    tap(u"D03"_s);
    EXPECT_EQ(list("admitted"), (QStringList { u"text:´"_s, u"text:e"_s }));
}

TEST_F(Keyboard_item, the_readout_shows_unconfirmed_text_and_the_hangul_preedit)
{
    set_layout(u"ko"_s);
    keyboard->setProperty("unconfirmed_text", u"ls -la"_s);
    // On the Korean board C05 is ㅎ and C08 is ㅏ, which combine to 하 in the preedit. Nothing
    // reaches the host while the syllable is being composed.
    tap(u"C05"_s);
    tap(u"C08"_s);
    QQuickItem* const readout = find_item(keyboard, u"keyboard_readout"_s);
    ASSERT_NE(readout, nullptr);
    EXPECT_TRUE(readout->isVisible());
    EXPECT_EQ(find_any(readout, u"keyboard_readout_unconfirmed"_s)->property("text").toString(),
        u"ls -la"_s);
    EXPECT_EQ(
        find_any(readout, u"keyboard_readout_preedit"_s)->property("text").toString(), u"하"_s);
    EXPECT_EQ(list("admitted"), QStringList());
    tap(u"SPCE"_s);
    // Space ends the syllable and both travel in one result: 하 as the prefix, the blank as text,
    // "space" as keysym. The host thus accepts or refuses them together.
    EXPECT_EQ(list("admitted"), QStringList { u"text:하 space"_s });
    EXPECT_EQ(keyboard->property("preedit_text").toString(), QString());
}

TEST_F(Keyboard_item, a_host_without_admission_raises_but_pages_still_turn)
{
    root->setProperty("admit", false);
    QVariant message;
    // With admit off the scene binds submit_key to null. try_flush() catches the exception and
    // returns its message, and flushing raises even though nothing is being composed.
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "try_flush", Q_RETURN_ARG(QVariant, message)));
    EXPECT_EQ(
        message.toString(), u"kzr_keyboard: Keyboard.submit_key admission callback is required"_s);

    tap(u"page"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"fn"_s; }, 5000));
    EXPECT_EQ(text_of(u"page"_s, u"legend"_s), u"ABC"_s);
}

TEST_F(Keyboard_item, the_function_page_uses_the_function_colours)
{
    tap(u"page"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return key(u"FK01"_s) != nullptr; }, 5000));
    // Colours are compared with the keyboard's own properties, not literals, so a new palette
    // leaves the test valid. D11 is the counter-check: an ordinary key keeps key_color on this
    // page.
    EXPECT_EQ(key(u"FK01"_s)->property("resting_color").value<QColor>(),
        keyboard->property("fn_function_color").value<QColor>());
    EXPECT_EQ(key(u"LEFT"_s)->property("resting_color").value<QColor>(),
        keyboard->property("fn_arrow_color").value<QColor>());
    EXPECT_EQ(key(u"HOME"_s)->property("resting_color").value<QColor>(),
        keyboard->property("fn_navigation_color").value<QColor>());
    EXPECT_EQ(key(u"D11"_s)->property("resting_color").value<QColor>(),
        keyboard->property("key_color").value<QColor>());
    tap(u"FK05"_s);
    EXPECT_EQ(list("admitted"), QStringList { u"key:F5"_s });
}

TEST_F(Keyboard_item, held_keys_repeat_by_resolving_again_and_modifiers_do_not_repeat)
{
    QPoint const backspace = centre(u"BKSP"_s);
    press(0, backspace);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list("admitted").size() >= 3; }, 10000));
    release(0, backspace);
    for (QString const& entry : list("admitted"))
        EXPECT_EQ(entry, u"key:BackSpace"_s);

    // Shift held arms once; a held letter consumes it on its first press only.
    root->setProperty("admitted", QStringList());
    QPoint const shift = centre(u"LFSH"_s);
    press(0, shift);
    QTest::qWait(700);
    release(0, shift);
    EXPECT_TRUE(keyboard->property("shift_armed").toBool());
    QPoint const letter = centre(u"C01"_s);
    press(0, letter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list("admitted").size() >= 3; }, 10000));
    release(0, letter);
    QStringList const typed = list("admitted");
    // Each repeat resolves the key anew with the current state. The first press uses up Shift, so
    // "A" is followed by "a" for as long as the key is held.
    EXPECT_EQ(typed.first(), u"text:A"_s);
    for (qsizetype i = 1; i < typed.size(); ++i)
        EXPECT_EQ(typed[i], u"text:a"_s);
}

TEST_F(Keyboard_item, changing_the_arrangement_returns_to_the_first_page)
{
    tap(u"page"_s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return keyboard->property("page").toString() == u"fn"_s; }, 5000));
    keyboard->setProperty("arrangement", u"landscape_fn"_s);
    settle();
    EXPECT_EQ(keyboard->property("page").toString(), u"main"_s);
    EXPECT_EQ(number("row_units"), 15);
    EXPECT_NEAR(number("key_aspect"), 0.7520687316301152, 1e-12);
    EXPECT_EQ(number("height_scale"), 1);
    ASSERT_NE(key(u"PGDN"_s), nullptr);
    EXPECT_EQ(key(u"PGDN"_s)->property("resting_color").value<QColor>(),
        keyboard->property("fn_navigation_color").value<QColor>());
    tap(u"PGDN"_s);
    // "Next" is the keysym that the positions document gives for PGDN.
    EXPECT_EQ(list("admitted"), QStringList { u"key:Next"_s });
    keyboard->setProperty("arrangement", u"landscape_16"_s);
    settle();
    EXPECT_FALSE(keyboard->property("shows_unconfirmed").toBool());
    EXPECT_EQ(number("occlusion_top"), 0);
}

TEST_F(Keyboard_item, the_blank_half_unit_before_the_home_row_belongs_to_its_first_key)
{
    QQuickItem* const first = key(u"C01"_s);
    ASSERT_NE(first, nullptr);
    settle();
    // -0.4 * 32.0909 is about 12.8 pixels left of the keycap, inside the blank half unit of about
    // 16, so the touch lands outside the keycap's own bounds.
    QPoint const at =
        first->mapToScene(QPointF(-0.4 * number("key_unit"), first->height() / 2)).toPoint();
    press(0, at);
    release(0, at);
    EXPECT_EQ(list("admitted"), QStringList { u"text:a"_s });
}

// A board the geometry or the resolver does not know is an error of the host, reported by the
// engine with the module's prefix rather than replaced by another board.
TEST_F(Keyboard_item, an_unknown_arrangement_or_layout_raises)
{
    // The recorder has to exist before the bad values are set, because messages can be emitted
    // from within setProperty().
    corvantic::testing::Message_recorder recorder;
    keyboard->setProperty("arrangement", u"portrait_6"_s);
    keyboard->setProperty("layout_id", u"xx"_s);
    QCoreApplication::processEvents();
    QStringList texts;
    for (corvantic::testing::Logged_message const& message : recorder.messages())
        texts.append(message.text);
    // Joining the messages lets both errors arrive in either order, or among others.
    QString const all = texts.join(u'\n');
    EXPECT_TRUE(all.contains(u"kzr_keyboard: 'portrait_6' is not an arrangement"_s))
        << all.toStdString();
    EXPECT_TRUE(all.contains(u"kzr_keyboard: the catalogue lists no layout 'xx'"_s))
        << all.toStdString();
}

} // namespace
} // namespace kzr::keyboard::testing
