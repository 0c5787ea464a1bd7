/*
 * Checks the colours that the theme's QML singletons hand out, by calling their script functions
 * from C++ on a real QQmlEngine. The base fixture sets up the runtime and fetches the globals and
 * the theme utilities. A colour service is set on the globals, not on the utilities, which are
 * expected to follow; categories registered before that wait in a queue. Further fixtures add the
 * real service with a store on disk, and colour pairs whose contrast is compared with the C++
 * colour library.
 */
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_framework/services/color/color_math.h"
#include "kzr_framework/services/property_provider/kzr_property_provider.h"
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"
#include "kzr_framework/services/qml_utilities/kzr_qml_utils.h"

#include <QColor>
#include <QFile>
#include <QJSValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Stands in for a colour service only where the order and count of registrations must be seen;
// the real service cannot tell them.
class Category_recorder : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE void register_provider_category(QString const& category)
    {
        registered.append(category);
    }

    // Duplicates are kept, so the size counts calls and not distinct categories.
    QStringList registered;
};

namespace {

class Theme_utils : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime comes first, since the lookups below find the singletons by module and type
        // name. A fatal failure in SetUp keeps gtest from running the test body, so the tests can
        // use both pointers unchecked.
        ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
        globals = engine.singletonInstance<QObject*>(
            QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
        utils = engine.singletonInstance<QObject*>(
            QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Theme_Utils"));
        ASSERT_NE(globals, nullptr);
        ASSERT_NE(utils, nullptr);
    }

    // Calls a function of the theme utilities as a script would: it is read from the object as a
    // property and called with that object as its this value. A script exception comes back as an
    // error value. EXPECT is used because a fatal assertion can only stand in a function that
    // returns void.
    QJSValue call(char const* function, QJSValueList const& arguments)
    {
        QJSValue const object = engine.toScriptValue(utils);
        QJSValue const result =
            object.property(QString::fromLatin1(function)).callWithInstance(object, arguments);
        EXPECT_FALSE(result.isError()) << result.toString().toStdString();
        return result;
    }

    // The result passes through a QVariant, which converts a colour or a colour string; a value
    // that is neither would end as an invalid QColor.
    QColor colour(char const* function, QJSValueList const& arguments)
    {
        return call(function, arguments).toVariant().value<QColor>();
    }

    QColor provider_colour(QString const& name, QString const& category)
    {
        return colour("get_provider_color", { QJSValue(name), QJSValue(category) });
    }

    void register_category(QString const& category)
    {
        call("register_provider_category", { QJSValue(category) });
    }

    QStringList pending()
    {
        return engine.toScriptValue(utils)
            .property(QStringLiteral("pending_provider_categories"))
            .toVariant()
            .toStringList();
    }

    // The explicit QObject* type makes clearing the service with nullptr an ordinary assignment of
    // a null object, of the same type as setting a recorder.
    void set_service(QObject* service)
    {
        globals->setProperty("provider_color_service", QVariant::fromValue<QObject*>(service));
    }

    QQmlEngine engine;
    QObject* globals = nullptr;
    QObject* utils = nullptr;
};

TEST_F(Theme_utils, queues_categories_until_a_service_arrives_then_registers_them_once_in_order)
{
    EXPECT_EQ(utils->property("provider_color_service").value<QObject*>(), nullptr);
    register_category(QStringLiteral("a"));
    register_category(QStringLiteral("b"));
    // The queue drops the repeat: a, b, a leaves a, b, in the order of first registration.
    register_category(QStringLiteral("a"));
    EXPECT_EQ(pending(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));

    Category_recorder recorder;
    set_service(&recorder);
    // No event loop runs between the assignment and this check, so the hand-over must happen
    // within the property change itself.
    EXPECT_EQ(recorder.registered, (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_TRUE(pending().isEmpty());

    // With a service present, registration goes straight through.
    register_category(QStringLiteral("c"));
    // Only the queue drops repeats; a present service gets both calls, so the total is 2 from the
    // queue plus 2 here.
    register_category(QStringLiteral("c"));
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(recorder.registered.size(), 4);

    // The same service again is no change, so nothing is sent twice.
    set_service(&recorder);
    EXPECT_EQ(recorder.registered.size(), 4);

    // Without one, categories queue again; a second null changes nothing.
    set_service(nullptr);
    register_category(QStringLiteral("d"));
    set_service(nullptr);
    EXPECT_EQ(pending(), QStringList { QStringLiteral("d") });
    Category_recorder second;
    set_service(&second);
    // Only what was queued since the first service went away is sent; a, b and c are not replayed.
    EXPECT_EQ(second.registered, QStringList { QStringLiteral("d") });
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(Theme_utils, pending_list_is_replaced_so_bindings_see_each_change)
{
    // Changing a script array in place emits no change signal for the property that holds it, so
    // these counts hold only while the list is assigned anew. The signal is looked up by its text
    // at run time, and isValid() catches a wrong name.
    QSignalSpy changes(utils, SIGNAL(pending_provider_categoriesChanged()));
    ASSERT_TRUE(changes.isValid());
    register_category(QStringLiteral("a"));
    register_category(QStringLiteral("a"));
    register_category(QStringLiteral("b"));
    EXPECT_EQ(changes.count(), 2);
    Category_recorder recorder;
    set_service(&recorder);
    // Both queued categories leave in one assignment, not one for each: 2 + 1 = 3.
    EXPECT_EQ(changes.count(), 3);
}

TEST_F(Theme_utils, without_a_service_every_provider_colour_is_the_neutral_grey)
{
    // QColor equality includes alpha, and 0.7 sets this fallback apart from the 0.85 of the
    // service's colours.
    QColor const grey = QColor::fromRgbF(0.5F, 0.5F, 0.5F, 0.7F);
    for (auto const& [name, category] : { std::pair { "Claude", "agents" }, std::pair { "", "" },
             std::pair { "main", "branches" }, std::pair { "x", "generic" } }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(provider_colour(QString::fromLatin1(name), QString::fromLatin1(category)), grey);
    }
}

// Adds a store that saves into a temporary folder, and the real service. Wiring is left to wire(),
// so that a test can register categories before the service is there.
class Provider_colours : public Theme_utils {
protected:
    void SetUp() override
    {
        Theme_utils::SetUp();
        ASSERT_TRUE(folder.isValid());
        store = std::make_unique<KZR_property_provider>();
        store->set_persistence_path(folder.path() + QLatin1Char('/'));
    }

    void wire()
    {
        ASSERT_EQ(kzr_wire_qml_globals(engine, store.get(), nullptr, true), globals);
        service = engine_provider_color_service(engine);
        ASSERT_EQ(utils->property("provider_color_service").value<QObject*>(), service);
    }

    // What the service hands out for a palette index.
    QColor palette_colour(QString const& key)
    {
        // The remainder is taken with an unsigned palette size, so the index lies between 0 and
        // the size less one. Were the palette 12 long, a hash of 25 would give index 1.
        auto const index = int(KZR_provider_color_service::stable_hash(key)
            % std::uint32_t(KZR_provider_color_service::palette_size()));
        kzr::Color_rgb const c = service->toned_color_for_index(index);
        return QColor::fromRgbF(c.r, c.g, c.b, 0.85F);
    }

    QJsonObject saved()
    {
        // A save may still be pending, so it is forced before the file is read. Opening is checked
        // because an unreadable file would parse to an empty object, and a test for an absent key
        // would then pass for the wrong reason.
        store->flush_pending_save();
        QFile file(folder.filePath(QStringLiteral("ui_state.json")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Declared before the store and so destroyed after it: the folder still exists while the store
    // goes away.
    QTemporaryDir folder;
    std::unique_ptr<KZR_property_provider> store;
    KZR_provider_color_service* service = nullptr;
};

TEST_F(Provider_colours, share_one_colour_per_provider_across_provider_categories)
{
    register_category(QStringLiteral("agents"));
    register_category(QStringLiteral("launchers"));
    wire();
    EXPECT_TRUE(service->is_provider_category(QStringLiteral("agents")));
    EXPECT_TRUE(service->is_provider_category(QStringLiteral("launchers")));

    QColor const claude = provider_colour(QStringLiteral("Claude"), QStringLiteral("agents"));
    QColor const codex = provider_colour(QStringLiteral("Codex"), QStringLiteral("agents"));
    QColor const kimi = provider_colour(QStringLiteral("Kimi"), QStringLiteral("launchers"));
    // The padded name is trimmed and the other category makes no difference, so the first colour
    // comes back.
    EXPECT_EQ(provider_colour(QStringLiteral(" Claude "), QStringLiteral("launchers")), claude);
    EXPECT_EQ(provider_colour(QStringLiteral("Claude"), QStringLiteral("agents")), claude);
    EXPECT_NE(claude, codex);
    EXPECT_NE(codex, kimi);
    EXPECT_NE(claude, kimi);
    EXPECT_EQ(provider_colour(QString(), QStringLiteral("agents")),
        QColor::fromRgbF(0.5F, 0.5F, 0.5F, 0.7F));

    // The choices are remembered by the manager, under the provider colour keys.
    QJsonObject const file = saved();
    for (char const* name : { "Claude", "Codex", "Kimi" })
        EXPECT_TRUE(
            file.contains(QStringLiteral("provider_color_index_") + QString::fromLatin1(name)))
            << name;
}

TEST_F(Provider_colours, other_categories_colour_each_name_per_category)
{
    wire();
    // No category is registered in this test, so the colour comes from hashing category and name
    // joined by a double colon, here branches::main. An empty category counts as generic.
    EXPECT_EQ(provider_colour(QStringLiteral("main"), QStringLiteral("branches")),
        palette_colour(QStringLiteral("branches::main")));
    EXPECT_EQ(provider_colour(QStringLiteral("main"), QStringLiteral("tags")),
        palette_colour(QStringLiteral("tags::main")));
    EXPECT_EQ(provider_colour(QStringLiteral("main"), QString()),
        palette_colour(QStringLiteral("generic::main")));
    EXPECT_EQ(provider_colour(QStringLiteral("main"), QString()),
        provider_colour(QStringLiteral("main"), QStringLiteral("generic")));
    // A hashed colour follows from its key alone, so no index is remembered for it.
    EXPECT_FALSE(saved().contains(QStringLiteral("provider_color_index_main")));
}

TEST_F(Provider_colours, a_later_run_gives_each_provider_its_remembered_colour)
{
    register_category(QStringLiteral("agents"));
    wire();
    QColor const claude = provider_colour(QStringLiteral("Claude"), QStringLiteral("agents"));
    QColor const codex = provider_colour(QStringLiteral("Codex"), QStringLiteral("agents"));
    store->flush_pending_save();

    // A new engine, service and store over the same file, asked in the other order.
    QQmlEngine later_engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(later_engine));
    KZR_property_provider later_store;
    later_store.set_persistence_path(folder.path() + QLatin1Char('/'));
    QObject* const later_globals = kzr_wire_qml_globals(later_engine, &later_store, nullptr, true);
    ASSERT_NE(later_globals, nullptr);
    QObject* const later_utils = later_engine.singletonInstance<QObject*>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Theme_Utils"));
    ASSERT_NE(later_utils, nullptr);
    QJSValue const object = later_engine.toScriptValue(later_utils);
    object.property(QStringLiteral("register_provider_category"))
        .callWithInstance(object, { QJSValue(QStringLiteral("agents")) });
    auto later_colour = [&](QString const& name) {
        return object.property(QStringLiteral("get_provider_color"))
            .callWithInstance(object, { QJSValue(name), QJSValue(QStringLiteral("agents")) })
            .toVariant()
            .value<QColor>();
    };
    // This provider was asked for second in the first run and is asked for first here. If indices
    // were only dealt out in the order of asking, it could now receive the other one's colour.
    EXPECT_EQ(later_colour(QStringLiteral("Codex")), codex);
    EXPECT_EQ(later_colour(QStringLiteral("Claude")), claude);
}

struct Contrast_case {
    // Also serves as the test's name suffix, so it must be unique in the suite and made of
    // letters, digits and underscores.
    char const* name;
    char const* foreground;
    char const* background;
};

// Names the case in test listings.
void PrintTo(Contrast_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Contrast_adjusted : public Theme_utils,
                          public ::testing::WithParamInterface<Contrast_case> { };

// Drops alpha, so the contrast of a translucent colour is computed as if it were opaque.
kzr::Color_rgb rgb(QColor const& c)
{
    return { float(c.redF()), float(c.greenF()), float(c.blueF()) };
}

TEST_P(Contrast_adjusted, matches_the_colour_library_and_reaches_its_contrast)
{
    Contrast_case const& c = GetParam();
    KZR_qml_utils qml_utils;
    globals->setProperty("utils", QVariant::fromValue<QObject*>(&qml_utils));
    QColor const foreground(QString::fromLatin1(c.foreground));
    QColor const background(QString::fromLatin1(c.background));
    // QML passes colours on as their colour strings.
    QColor const adjusted = colour("dynamic_theme_color",
        { engine.toScriptValue(foreground), engine.toScriptValue(background) });
    // The library gets the strings QML would pass: six digits for an opaque colour, otherwise
    // eight with the alpha first. 4.5 is the WCAG AA ratio for normal text.
    QString const expected = kzr::adjust_color_for_contrast_q(
        foreground.name(foreground.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb),
        background.name(background.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb), 4.5F);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(adjusted, QColor(expected));
    float const before = kzr::wcag_contrast(rgb(foreground), rgb(background));
    float const after = kzr::wcag_contrast(rgb(adjusted), rgb(background));
    // The bar is 4.5 or the better of the two contrasts, whichever is lower, with 0.01 of slack
    // for rounding. Going from 2 to 4.6 passes against 4.5, going from 2 to 3 passes against 3,
    // and falling from 2 to 1.5 fails against 2.
    EXPECT_GE(after + 0.01F, std::min(4.5F, std::max(before, after)));
    // A pair that is readable already must keep its colour; rgb() leaves alpha out of the
    // comparison.
    if (before >= 4.5F)
        EXPECT_EQ(adjusted.rgb(), foreground.rgb());
    else
        EXPECT_GT(after, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, Contrast_adjusted,
    ::testing::Values(Contrast_case { "dark_red_on_panel", "#991B1B", "#ff202020" },
        Contrast_case { "dark_blue_on_black", "#1e3a8a", "#000000" },
        Contrast_case { "grey_on_dark_grey", "#555555", "#2c2c2c" },
        Contrast_case { "already_readable", "#e6e6e6", "#202020" },
        Contrast_case { "translucent_foreground", "#80991b1b", "#202020" }),
    [](::testing::TestParamInfo<Contrast_case> const& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(Theme_utils, without_utilities_the_foreground_comes_back_unchanged)
{
    EXPECT_EQ(globals->property("utils").value<QObject*>(), nullptr);
    EXPECT_EQ(colour("dynamic_theme_color",
                  { QJSValue(QStringLiteral("#991B1B")), QJSValue(QStringLiteral("#ff202020")) }),
        QColor(QStringLiteral("#991B1B")));
    QColor const translucent(QStringLiteral("#80123456"));
    EXPECT_EQ(colour("dynamic_theme_color",
                  { engine.toScriptValue(translucent), QJSValue(QStringLiteral("#000000")) }),
        translucent);
}

} // namespace

#include "theme_utils_test.moc"
