/*
 * Tests the combo control, its popup rows, colour stripes and stored index in scenes loaded by a
 * Controls_test_view. The base fixture holds the view, the scene root and the combo, and its
 * helpers open the list and pick rows with pointer events, waiting for the popup to open or close.
 * Derived fixtures add the two colour modes, a colour service wired to a property provider, or a
 * provider saved in a temporary folder. A stored index may be applied after loading has returned,
 * so the restore tests wait for component_is_completed before they read currentIndex.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_framework/services/property_provider/kzr_property_provider.h"
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"

#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

// The members go into the combo and extra goes into the scene after the other button. Each
// user_index_changed appends its index to the scene's picked list; concat makes a new array, so
// the property is assigned anew and a test can read the whole history from the root.
QByteArray combo_scene(
    QByteArray const& members, QByteArray const& extra = "", QByteArray const& name = "combo")
{
    return "import QtQuick\nimport QtQuick.Controls\nimport KZR_Framework\n"
           "import \"qrc:/kzr_framework_controls_test/stand_ins/side_panel\"\n"
           "Item { id: scene; width: 480; height: 400\n"
           "  property var picked: []\n"
           "  KZR_Combo { id: combo; objectName: '"
        + name
        + "'; x: 20; y: 20; width: 200\n"
          "    onUser_index_changed: (index) => scene.picked = scene.picked.concat([index])\n    "
        + members + " }\n  KZR_Button { objectName: 'other'; x: 300; y: 20; text: 'Other' }\n"
        + extra + "}\n";
}

// Five entries make 0 to 4 the valid indices; the restore cases rely on this when they store 7 or
// ask for 9. Callers add further members after a semicolon.
QByteArray const five = "model: ['Claude', 'Codex', 'Kimi', 'OpenCode', 'Shell']";

QQuickItem* frame_of(QQuickItem* combo)
{
    return combo->property("background").value<QQuickItem*>();
}

QColor frame_fill(QQuickItem* combo)
{
    return frame_of(combo)->property("color").value<QColor>();
}

QColor content_colour(QQuickItem* combo)
{
    return combo->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>();
}

// A popup in Qt Quick Controls is not an Item, so it is handed out as a plain QObject and its rows
// are reached through its contentItem.
QObject* popup_of(QQuickItem* combo)
{
    return combo->property("popup").value<QObject*>();
}

// The helpers work on the combo member through the view that active points to. A test that loads
// its scene in another way must set combo, and active too if it uses another view, before it calls
// open_row or pick.
class Combo : public ::testing::Test {
protected:
    // Fills root and combo for the helpers. A null result means that the scene did not load or the
    // combo was not found, so tests assert on it first.
    QQuickItem* load(QByteArray const& members, QByteArray const& extra = "")
    {
        root = view.load(combo_scene(members, extra));
        if (root == nullptr)
            return nullptr;
        combo = find_item(root, QStringLiteral("combo"));
        return combo;
    }

    // Opens the list with a click and returns the row of `index`.
    QQuickItem* open_row(int index)
    {
        QObject* const popup = popup_of(combo);
        // Clicks only if the list is not open yet, since a second click on the combo would close
        // it. This lets a test ask for several rows in a row.
        if (!popup->property("opened").toBool()) {
            active->hover(combo);
            active->click(combo);
            EXPECT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 10000));
            active->wait_for_frames();
        }
        // Rows are named by position, so index 2 looks for combo_delegate_2. This happens after
        // frames have been drawn, which gives the list time to create its rows.
        return find_item(popup->property("contentItem").value<QQuickItem*>(),
            QStringLiteral("combo_delegate_") + QString::number(index));
    }

    // Returns nothing because ASSERT_NE needs a void function. A missing row ends this helper but
    // not the calling test, which notices through its own checks.
    void pick(int index)
    {
        QQuickItem* const row = open_row(index);
        ASSERT_NE(row, nullptr);
        active->hover(row);
        active->click(row);
        QObject* const popup = popup_of(combo);
        // Waits for visible and not for opened to turn false: a popup stops being opened when its
        // closing begins, but it is still visible until that has finished. The next open_row then
        // starts from a closed list.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 10000));
    }

    Controls_test_view view;
    // The view the pointer helpers drive.
    Controls_test_view* active = &view;
    // Both pointers refer to items of the loaded scene and own nothing, so they are good only as
    // long as that scene exists.
    QQuickItem* root = nullptr;
    QQuickItem* combo = nullptr;
};

// The parameter is true for dark mode. The factor of 0 makes colour changes immediate, so the
// tests can compare straight after a pointer step.
class Combo_states : public Combo, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        view.set_dark_mode(GetParam());
        view.globals()->setProperty("animation_speed_factor", 0);
    }
};

// Goes through rest, hover, press, an invalid choice and disabled on one combo. Entry 2 is listed
// as disabled, which marks it as invalid but still lets a person choose it.
TEST_P(Combo_states, frame_and_text_follow_hover_press_validity_and_enabled)
{
    ASSERT_NE(load(five + "; disabled_indices: [2]"), nullptr);
    QQuickItem* const frame = frame_of(combo);
    ASSERT_NE(frame, nullptr);
    QColor const strong = view.globals_colour("strong_text");
    EXPECT_TRUE(colours_match(frame_fill(combo), view.globals_colour("panel_primary_background")));
    EXPECT_TRUE(colours_match(content_colour(combo), strong));
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 1);

    view.hover(combo);
    EXPECT_TRUE(frame->property("hovered").toBool());
    EXPECT_TRUE(colours_match(frame_fill(combo), view.theme_colour("button_hover")));
    view.press(combo);
    EXPECT_TRUE(colours_match(frame_fill(combo), view.theme_colour("button_pressed")));
    auto* const indicator = combo->property("indicator").value<QQuickItem*>();
    EXPECT_TRUE(colours_match(indicator->property("color").value<QColor>(),
        view.globals_colour("combo_indicator_pressed")));
    view.release(combo);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return popup_of(combo)->property("opened").toBool(); }, 10000));
    // A click opens the list but takes no focus: the combo takes it from the keyboard only.
    EXPECT_FALSE(combo->hasActiveFocus());

    // A disabled entry can be chosen; the closed control then shows it as invalid.
    view.wait_for_frames();
    // The click above has left the list open, so open_row finds the rows without clicking again.
    QQuickItem* const disabled_row = open_row(2);
    ASSERT_NE(disabled_row, nullptr);
    QQuickItem* const disabled_text =
        find_item(disabled_row, QStringLiteral("combo_delegate_text"));
    // A disabled entry keeps the strong text colour and differs only in its alpha of 0.6. The
    // closed control uses the same dimming once that entry is current.
    EXPECT_TRUE(colours_match(disabled_text->property("color").value<QColor>(),
        QColor::fromRgbF(strong.redF(), strong.greenF(), strong.blueF(), 0.6F)));
    QQuickItem* const plain_text = find_item(open_row(1), QStringLiteral("combo_delegate_text"));
    EXPECT_TRUE(colours_match(plain_text->property("color").value<QColor>(), strong));
    pick(2);
    EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
    EXPECT_FALSE(combo->property("is_valid").toBool());
    // Leaves the combo first, so that the fill read next is that of the control at rest and not of
    // hover.
    view.move_away();
    EXPECT_TRUE(colours_match(frame_fill(combo), view.theme_colour("highlight_error")));
    EXPECT_TRUE(colours_match(content_colour(combo),
        QColor::fromRgbF(strong.redF(), strong.greenF(), strong.blueF(), 0.6F)));

    // Index 2 is still current and invalid, but the disabled colours are expected: disabled wins
    // over the error fill.
    combo->setEnabled(false);
    EXPECT_TRUE(colours_match(frame_fill(combo), view.theme_colour("surface_bright")));
    EXPECT_TRUE(colours_match(content_colour(combo), view.globals_colour("disabled_text")));
    EXPECT_TRUE(colours_match(
        indicator->property("color").value<QColor>(), view.globals_colour("disabled_text")));
}

// Escape is pressed with the list closed, so it has no popup to close and gives up the focus
// instead. The frame then returns from width 2 to 1.
TEST_P(Combo_states, keyboard_focus_widens_the_frame_and_escape_drops_it)
{
    ASSERT_NE(load(five), nullptr);
    combo->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->hasActiveFocus());
    QQuickItem* const frame = frame_of(combo);
    EXPECT_TRUE(frame->property("focused").toBool());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 2);
    EXPECT_TRUE(colours_match(
        frame->property("border_color").value<QColor>(), view.globals_colour("control_focus")));
    view.key(Qt::Key_Escape);
    EXPECT_FALSE(combo->hasActiveFocus());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, Combo_states, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

// Choosing entry 3 in the list is reported, while setting index 1 from the program is not, so
// picked holds 3 alone. The text shown still follows the program's change.
TEST_F(Combo, reports_only_the_persons_choices)
{
    ASSERT_NE(load(five), nullptr);
    pick(3);
    EXPECT_EQ(combo->property("currentIndex").toInt(), 3);
    combo->setProperty("currentIndex", 1);
    EXPECT_EQ(root->property("picked").toList(), (QVariantList { 3 }));
    EXPECT_EQ(combo->property("displayText").toString(), QStringLiteral("Codex"));
}

// Two combos have the same model and differ in their place, one directly in the scene and one
// inside the panel. The inner one must ignore the wheel.
TEST_F(Combo, the_wheel_is_left_to_a_side_panel)
{
    ASSERT_NE(load(five,
                  "  KZR_Side_Panel { objectName: 'panel'; x: 20; y: 100; width: 240; height: 200\n"
                  "    Item { width: 240; height: 200\n"
                  "      KZR_Combo { objectName: 'inner'; x: 10; y: 10; width: 200; "
                      + five + " } } }\n"),
        nullptr);
    QQuickItem* const inner = find_item(root, QStringLiteral("inner"));
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(combo->property("wheel_scroll_enabled").toBool());
    EXPECT_FALSE(inner->property("wheel_scroll_enabled").toBool());
    view.hover(combo);
    // An angle of -120 is one notch down, which moves the outer combo from index 0 to 1. The same
    // notch leaves the inner one at 0.
    view.wheel(combo, QPoint(0, -120));
    EXPECT_EQ(combo->property("currentIndex").toInt(), 1);
    view.hover(inner);
    view.wheel(inner, QPoint(0, -120));
    EXPECT_EQ(inner->property("currentIndex").toInt(), 0);
}

// The stripe of each entry and of the closed control names its provider's colour.
class Combo_colours : public Combo {
protected:
    // Prepares the store but does not connect it to QML. That is left to wire, so a test can also
    // run without a colour service.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        store = std::make_unique<KZR_property_provider>();
        store->set_persistence_path(folder.path() + QLatin1Char('/'));
    }

    // The tests call this before loading, so the combo finds the service from the start. The
    // service is obtained from the view's engine and is not owned by the fixture.
    void wire()
    {
        ASSERT_NE(kzr_wire_qml_globals(view.engine(), store.get(), nullptr, false), nullptr);
        service = engine_provider_color_service(view.engine());
        ASSERT_NE(service, nullptr);
    }

    // Asks the same service with the same store as the scene does. The tests thus check which
    // provider and category a stripe uses, without fixing the colours themselves.
    QColor provider_colour(char const* name, char const* category)
    {
        return service->get_provider_color(
            QString::fromLatin1(name), QString::fromLatin1(category), store.get());
    }

    QColor stripe_of(QQuickItem* row)
    {
        return find_item(row, QStringLiteral("combo_delegate_stripe"))
            ->property("color")
            .value<QColor>();
    }

    QColor closed_stripe()
    {
        return find_item(combo, QStringLiteral("color_indicator"))
            ->property("color")
            .value<QColor>();
    }

    // Members are destroyed in reverse order, so the store goes while its folder still exists.
    QTemporaryDir folder;
    std::unique_ptr<KZR_property_provider> store;
    KZR_provider_color_service* service = nullptr;
};

// The text shown and the colour key come from different roles: the first entry shows "Claude Opus"
// but takes its colour from "Claude". That entry alone has a highlight colour of its own.
QByteArray const launchers =
    "model: ListModel {\n"
    "      ListElement { name: 'Claude Opus'; provider: 'Claude'; highlightColor: 'red' }\n"
    "      ListElement { name: 'Codex Mini'; provider: 'Codex' }\n"
    "      ListElement { name: 'Shell'; provider: 'Shell' } }\n"
    "    textRole: 'name'; showColorIndicator: true; colorCategory: 'agents'; "
    "color_key_role: 'provider'";

TEST_F(Combo_colours, stripes_take_the_provider_colour_of_the_entry)
{
    wire();
    QMetaObject::invokeMethod(
        service, "register_provider_category", Q_ARG(QString, QStringLiteral("agents")));
    ASSERT_NE(load(launchers), nullptr);
    EXPECT_EQ(combo->property("displayText").toString(), QStringLiteral("Claude Opus"));
    EXPECT_EQ(closed_stripe(), provider_colour("Claude", "agents"));
    // If the two providers had the same colour, the stripe checks below could not tell a right key
    // from a wrong one.
    EXPECT_NE(provider_colour("Claude", "agents"), provider_colour("Codex", "agents"));
    QQuickItem* const indicator = find_item(combo, QStringLiteral("color_indicator"));
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_DOUBLE_EQ(indicator->width(), 5);
    EXPECT_DOUBLE_EQ(indicator->height(), combo->height());

    // The first pass opens the list and the later ones use it while it is open. The provider name
    // is added to the message so that a failure names its row.
    for (int i = 0; i < 3; ++i) {
        QQuickItem* const row = open_row(i);
        ASSERT_NE(row, nullptr);
        char const* const provider = i == 0 ? "Claude" : i == 1 ? "Codex" : "Shell";
        EXPECT_EQ(stripe_of(row), provider_colour(provider, "agents")) << provider;
    }
    // A highlighted entry shows its own highlight colour.
    view.hover(open_row(0));
    // The row is looked up again on each try, so the wait does not depend on a pointer taken
    // before the highlight changed.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return open_row(0)->property("highlighted").toBool(); }, 10000));
    EXPECT_EQ(find_item(open_row(0), QStringLiteral("combo_delegate_text"))
                  ->property("color")
                  .value<QColor>(),
        QColor(Qt::red));
    EXPECT_TRUE(colours_match(
        open_row(0)->property("background").value<QQuickItem*>()->property("color").value<QColor>(),
        view.globals_colour("combo_popup_item_highlight")));
    pick(1);
    EXPECT_EQ(closed_stripe(), provider_colour("Codex", "agents"));

    // A forced key wins over the entry's.
    combo->setProperty("color_key", QStringLiteral("Shell"));
    // Entry 1, Codex, is still current, so the colour of Shell can only come from the forced key.
    EXPECT_EQ(closed_stripe(), provider_colour("Shell", "agents"));
    // The provider's index is remembered by the store.
    store->flush_pending_save();
    QFile file(folder.filePath(QStringLiteral("ui_state.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Searching for the start of the key is enough to show that an index was saved, without fixing
    // how the key continues.
    EXPECT_TRUE(file.readAll().contains("provider_color_index_"));
}

// Does not call wire, so there is no service to ask. The grey replaces the provider colour both in
// the closed control and in the rows.
TEST_F(Combo_colours, without_a_colour_service_the_stripes_are_grey)
{
    ASSERT_NE(load(five + "; showColorIndicator: true"), nullptr);
    QColor const grey = QColor::fromRgbF(0.5F, 0.5F, 0.5F, 0.7F);
    EXPECT_TRUE(colours_match(closed_stripe(), grey));
    EXPECT_TRUE(colours_match(stripe_of(open_row(3)), grey));
    combo->setProperty("showColorIndicator", false);
    // Turning the indicator off must give a fully transparent colour as well as hide the item.
    EXPECT_EQ(closed_stripe().alpha(), 0);
    EXPECT_FALSE(find_item(combo, QStringLiteral("color_indicator"))->isVisible());
}

// The chosen index kept by the framework's property provider, saved to a file.
class Combo_persistence : public Combo {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    std::unique_ptr<KZR_property_provider> provider()
    {
        auto made = std::make_unique<KZR_property_provider>();
        made->set_persistence_path(folder.path() + QLatin1Char('/'));
        EXPECT_EQ(made->persistence_state(), KZR_property_provider::active);
        return made;
    }

    // Sets the manager before loading, so that the combo can find its stored index. The combo is
    // recognised by having a persistent property, which the button in the scene has too; the combo
    // is declared first in combo_scene and is therefore the one returned.
    QQuickItem* load_with(Controls_test_view& with_view, KZR_property_provider* manager,
        QByteArray const& members, QByteArray const& name = "combo")
    {
        with_view.globals()->setProperty("manager", QVariant::fromValue<QObject*>(manager));
        QQuickItem* const loaded = with_view.load(combo_scene(members, "", name));
        if (loaded == nullptr)
            return nullptr;
        for (QQuickItem* const child : loaded->childItems()) {
            if (child->property("persistent").isValid())
                return child;
        }
        return nullptr;
    }

    // The flag turns true once the stored index has been dealt with. It may do so after loading,
    // so the events must run until then; the result is false after 10 seconds.
    static bool completed(QQuickItem* item)
    {
        return QTest::qWaitFor(
            [&] { return item->property("component_is_completed").toBool(); }, 10000);
    }

    QJsonObject saved() const
    {
        QFile file(folder.filePath(QStringLiteral("ui_state.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QTemporaryDir folder;
};

// Two runs share the folder. The first starts from a stored 3, changes it by a pick and then from
// the program; the second must come up with the last of these, 4.
TEST_F(Combo_persistence, restores_and_saves_the_chosen_index_under_the_object_name)
{
    {
        auto store = provider();
        store->conf_set(QStringLiteral("font_choice_currentIndex"), 3);
        Controls_test_view first;
        combo = load_with(first, store.get(), five + "; persistent: true", "font_choice");
        ASSERT_NE(combo, nullptr);
        ASSERT_TRUE(completed(combo));
        EXPECT_EQ(combo->property("persistent_key").toString(),
            QStringLiteral("font_choice_currentIndex"));
        EXPECT_EQ(combo->property("currentIndex").toInt(), 3);
        // Points the helpers at the view of this block for the pick below. That view ends with the
        // block, and the next block uses none of the helpers.
        active = &first;
        pick(1);
        EXPECT_EQ(store->conf_get(QStringLiteral("font_choice_currentIndex"), -1).toInt(), 1);
        // A change from the program after completion is kept as well.
        combo->setProperty("currentIndex", 4);
        store->flush_pending_save();
        EXPECT_EQ(saved().value(QStringLiteral("font_choice_currentIndex")).toInt(-1), 4);
    }
    {
        auto store = provider();
        Controls_test_view second;
        QQuickItem* const again =
            load_with(second, store.get(), five + "; persistent: true", "font_choice");
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(completed(again));
        EXPECT_EQ(again->property("currentIndex").toInt(), 4);
    }
}

// A stored value, extra members for the combo and the index it must show. An invalid variant means
// that nothing is stored.
struct Restore_case {
    char const* name;
    QVariant stored;
    QByteArray members;
    int shown;
};

// GoogleTest finds this through the namespace of the type and prints the name in place of the raw
// bytes of the case.
void PrintTo(Restore_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Combo_restore : public Combo_persistence,
                      public ::testing::WithParamInterface<Restore_case> { };

// Unlike the button, the combo must leave the store as it was, even when the stored value could
// not be used and another index is shown.
TEST_P(Combo_restore, applies_a_usable_index_and_never_writes_it_back)
{
    Restore_case const& c = GetParam();
    auto store = provider();
    if (c.stored.isValid())
        store->conf_set(QStringLiteral("combo_currentIndex"), c.stored);
    Controls_test_view case_view;
    QQuickItem* const item =
        load_with(case_view, store.get(), five + "; persistent: true; " + c.members);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(completed(item));
    EXPECT_EQ(item->property("currentIndex").toInt(), c.shown);
    // The fallback is an invalid variant, so the cases without a stored value compare invalid with
    // invalid and would fail if the restore had added the key.
    EXPECT_EQ(store->conf_get(QStringLiteral("combo_currentIndex"), QVariant()), c.stored);
}

// A stored index outside 0 to 4 is dropped and not moved into range: 7 leads to the default 2, or
// to 0 without a default. The default itself is limited, so 9 becomes 4, the last entry.
INSTANTIATE_TEST_SUITE_P(Cases, Combo_restore,
    ::testing::Values(Restore_case { "stored", QVariant(3), "", 3 },
        Restore_case { "too_large_to_default", QVariant(7), "persistent_default_index: 2", 2 },
        Restore_case { "too_large_without_default", QVariant(7), "", 0 },
        Restore_case { "negative", QVariant(-4), "persistent_default_index: 1", 1 },
        Restore_case {
            "not_a_number", QVariant(QStringLiteral("x")), "persistent_default_index: 4", 4 },
        Restore_case { "missing_to_default", QVariant(), "persistent_default_index: 2", 2 },
        Restore_case { "default_too_large", QVariant(), "persistent_default_index: 9", 4 },
        Restore_case { "missing", QVariant(), "", 0 }),
    [](::testing::TestParamInfo<Restore_case> const& param_info) {
        return std::string(param_info.param.name);
    });

// The model starts empty and needs three entries before the restore may run. Until then the stored
// 2 must survive the index changes that the growing model causes.
TEST_F(Combo_persistence, a_late_model_receives_the_stored_index)
{
    auto store = provider();
    store->conf_set(QStringLiteral("combo_currentIndex"), 2);
    combo = load_with(view, store.get(),
        "model: ListModel { id: entries }\n    persistent: true; persistent_restore_min_count: 3\n"
        "    function grow(text) { entries.append({ text: text }) }\n    textRole: 'text'");
    ASSERT_NE(combo, nullptr);
    // The deferred restore has run by the time frames were drawn, and found too few entries.
    view.wait_for_frames();
    EXPECT_FALSE(combo->property("component_is_completed").toBool());
    // These bring the count to 1 and 2, both below the minimum of 3, so the restore stays pending.
    for (char const* text : { "one", "two" }) {
        QMetaObject::invokeMethod(combo, "grow", Q_ARG(QVariant, QString::fromLatin1(text)));
        EXPECT_FALSE(combo->property("component_is_completed").toBool());
    }
    // The model's own first index is not stored before the restore.
    EXPECT_EQ(store->conf_get(QStringLiteral("combo_currentIndex"), -1).toInt(), 2);
    // The third entry reaches the minimum and the restore runs within this call, so its results
    // are checked without waiting. Index 2 is the entry just added.
    QMetaObject::invokeMethod(combo, "grow", Q_ARG(QVariant, QStringLiteral("three")));
    EXPECT_TRUE(combo->property("component_is_completed").toBool());
    EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
    EXPECT_EQ(combo->property("displayText").toString(), QStringLiteral("three"));
    // After the restore, choices are saved again, so the 0 replaces the stored 2.
    pick(0);
    EXPECT_EQ(store->conf_get(QStringLiteral("combo_currentIndex"), -1).toInt(), 0);
}

// The cases leave out the persistent flag, the object name or the manager, one at a time.
struct Not_persisted_case {
    char const* name;
    QByteArray object_name;
    QByteArray members;
    bool with_manager;
};

void PrintTo(Not_persisted_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Combo_not_persisted : public Combo_persistence,
                            public ::testing::WithParamInterface<Not_persisted_case> { };

// Both possible keys start with 3, which is neither the initial index 0 nor the picked 1. A read
// would therefore show in the combo and a write would show in the store.
TEST_P(Combo_not_persisted, reads_and_writes_nothing)
{
    Not_persisted_case const& c = GetParam();
    auto store = provider();
    store->conf_set(QStringLiteral("combo_currentIndex"), 3);
    store->conf_set(QStringLiteral("_currentIndex"), 3);
    combo = load_with(
        view, c.with_manager ? store.get() : nullptr, five + "; " + c.members, c.object_name);
    ASSERT_NE(combo, nullptr);
    // With nothing to restore the combo must be complete as soon as it is loaded, so this does not
    // wait.
    EXPECT_TRUE(combo->property("component_is_completed").toBool());
    EXPECT_EQ(combo->property("currentIndex").toInt(), 0);
    pick(1);
    EXPECT_EQ(combo->property("currentIndex").toInt(), 1);
    EXPECT_EQ(store->conf_get(QStringLiteral("combo_currentIndex"), -1).toInt(), 3);
    EXPECT_EQ(store->conf_get(QStringLiteral("_currentIndex"), -1).toInt(), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, Combo_not_persisted,
    ::testing::Values(Not_persisted_case { "not_persistent", "combo", "", true },
        Not_persisted_case { "empty_object_name", "", "persistent: true", true },
        Not_persisted_case { "no_manager", "combo", "persistent: true", false }),
    [](::testing::TestParamInfo<Not_persisted_case> const& param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
