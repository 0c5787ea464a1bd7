// The whole road of typing into the live terminal: the scripted desktop peer's canvas reaches the
// companion's terminal canvas item through the real transport, the mirror and its canvas model,
// and keys, input-method compositions and a paste sent to the item's window go through the mirror
// and the transport back to the desktop, which applies exactly these terminal input items.
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/tests/terminal_item_test_view.h"
#include "mobile/src/tests/transport_canvas_fixture.h"

#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using Item = Corvantic_mobile_terminal_canvas_item;

// The initialiser does the work: the platform is chosen while the program loads, before a fixture
// can build its view. The bool only gives the call a place to run.
bool const k_platform_chosen = kzr_terminal::test::choose_terminal_canvas_test_platform();

// Puts both ends in one process: keys enter at the view's window, pass the item, the mirror and
// the transport, and are read back from the scripted peer by applied().
class Transport_terminal_item_input : public Transport_canvas_test {
protected:
    void SetUp() override
    {
        Transport_canvas_test::SetUp();
        // A fatal failure in SetUp skips the test body but TearDown still runs, so TearDown has to
        // cope with a mirror that was never made.
        ASSERT_TRUE(view.ready()) << "no QRhi or focus: this test needs a display with OpenGL";
        fresh_pair();
        peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });
        ASSERT_TRUE(m_mirror_root.isValid());
        // The mirror is attached before the transport starts, so it is there for the first state
        // and the first canvas.
        mirror =
            std::make_unique<Corvantic_mobile_mirror>(*transport, nullptr, m_mirror_root.path());
        item().setProperty("model", QVariant::fromValue(mirror->terminal_canvas_model()));
        // The template argument matters: without it the variant would hold the mirror's own
        // pointer type instead of QObject*.
        item().setProperty("inputOwner", QVariant::fromValue<QObject*>(mirror.get()));
        item().setProperty("inputEnabled", true);
        item().setProperty("pasteEnabled", true);
        item().setProperty("nativeEditingTarget", u"followed:1"_s);
        transport->select_session(followed_session);
        transport->start();
        connection = follow_on(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(send_canvas(*connection, 1, 5, 12.5));
        ASSERT_TRUE(view.wait_presented(5));
        // The two permissions arrive asynchronously; keys sent before both are true would race
        // with them.
        ASSERT_TRUE(run_until(
            [&] { return mirror->terminal_input_enabled() && mirror->terminal_paste_enabled(); }));
    }

    void TearDown() override
    {
        // The mirror was built on the transport, so it goes first, while the transport still
        // exists.
        mirror.reset();
        Transport_canvas_test::TearDown();
    }

    Item& item() { return view.item(); }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
        QString const& text = QString())
    {
        // This ASSERT leaves press() only; the calling test goes on and reports its later checks
        // too.
        ASSERT_TRUE(item().hasActiveFocus()) << "the view lost the display's active window";
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        // sendEvent delivers before it returns, so an event on the stack is enough and its
        // accepted flag can be read at once.
        QCoreApplication::sendEvent(&view.view(), &event);
        EXPECT_TRUE(event.isAccepted()) << "key " << key;
    }

    void compose(QString const& preedit, QString const& commit = QString(), int cursor = -1)
    {
        QList<QInputMethodEvent::Attribute> attributes;
        // A negative cursor sends no cursor attribute at all. The length of 1 keeps the cursor
        // visible, as Qt hides it for length 0.
        if (cursor >= 0)
            attributes.append({ QInputMethodEvent::Cursor, cursor, 1 });
        QInputMethodEvent event(preedit, attributes);
        if (!commit.isEmpty())
            event.setCommitString(commit);
        QCoreApplication::sendEvent(&view.view(), &event);
        EXPECT_TRUE(event.isAccepted()) << preedit.toStdString() << commit.toStdString();
    }

    // The desktop's applied input items, each as compact JSON, once there are `count`.
    [[nodiscard]] QStringList applied(qsizetype count)
    {
        // EXPECT is used because ASSERT cannot return from a function with a result. Items beyond
        // `count` are returned as well, so a surplus shows up in the caller's comparison.
        EXPECT_TRUE(run_until([&] { return peer->applied_input().size() >= count; }))
            << peer->applied_input().size() << " of " << count << "\n"
            << log->lines.join(u'\n').toStdString();
        QStringList items;
        // QJsonObject keeps its keys sorted, so the compact text has one fixed member order and
        // can be compared as a string.
        for (auto const& each : peer->applied_input())
            items.append(
                QString::fromUtf8(QJsonDocument(each.item).toJson(QJsonDocument::Compact)));
        return items;
    }

    Terminal_item_test_view view;
    std::unique_ptr<Corvantic_mobile_mirror> mirror;
    Desktop_peer_connection* connection = nullptr;

private:
    // Removed with the fixture object, after TearDown has dropped the mirror that uses the path.
    QTemporaryDir m_mirror_root;
};

// Eleven events make thirteen items: each of the two control chords is preceded by an empty
// composition.
TEST_F(Transport_terminal_item_input, keys_compositions_and_a_paste_reach_the_desktop_in_order)
{
    press(Qt::Key_L, Qt::NoModifier, u"l"_s);
    press(Qt::Key_S, Qt::NoModifier, u"s"_s);
    press(Qt::Key_Return);
    // The preedit is u plus a combining mark, two code units with the cursor between them; the
    // commit is the single composed character. Both must arrive in the form they were typed.
    compose(u"u\u0308"_s, {}, 1);
    compose(QString(), u"\u00fc"_s);
    press(Qt::Key_C, Qt::ControlModifier, u"c"_s);
    // Armed control turns the next plain key into a chord and is used up by it, so "d" arrives as
    // control d and the flag is false again.
    item().set_control_armed(true);
    press(Qt::Key_D, Qt::NoModifier, u"d"_s);
    EXPECT_FALSE(item().control_armed());
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    press(Qt::Key_F5, Qt::ShiftModifier);
    press(Qt::Key_Backspace);

    // The page answers the paste request by settling its keyboard and pasting.
    QObject::connect(&item(), &Item::phone_clipboard_paste_requested, &item(),
        [this] { item().paste_phone_clipboard(true); });
    item().set_phone_clipboard_text(u"echo \"hi\"\n"_s);
    ASSERT_TRUE(kzr_terminal::test::wait_until(
        [&] { return item().phone_clipboard_text() == u"echo \"hi\"\n"_s; }));
    // Control+V must come out as the paste item, not as a control "v".
    press(Qt::Key_V, Qt::ControlModifier, u"v"_s);

    QString const empty_edit =
        uR"({"input_method":{"commit":"","cursor_position":0,"preedit":"","replacement_length":0,"replacement_start":0}})"_s;
    EXPECT_EQ(applied(13),
        QStringList({ uR"({"text":"l"})"_s, uR"({"text":"s"})"_s, uR"({"key":"enter"})"_s,
            u"{\"input_method\":{\"commit\":\"\",\"cursor_position\":1,\"preedit\":\"u\u0308\","
            u"\"replacement_length\":0,\"replacement_start\":0}}"_s,
            u"{\"input_method\":{\"commit\":\"\u00fc\",\"cursor_position\":0,\"preedit\":\"\","
            u"\"replacement_length\":0,\"replacement_start\":0}}"_s,
            empty_edit, uR"({"control":"c"})"_s, empty_edit, uR"({"control":"d"})"_s,
            uR"({"key":"shift+tab"})"_s, uR"({"key":"shift+f5"})"_s, uR"({"key":"backspace"})"_s,
            uR"({"paste":"echo \"hi\"\n"})"_s }));
}

} // namespace
} // namespace corvantic_mobile::testing
