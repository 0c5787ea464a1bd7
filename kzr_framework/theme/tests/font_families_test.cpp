// The framework font families: the nine shipped faces registered in their fixed order through a
// real font database, read from QML through KZR_FontFamilies, and what a failed face leaves.
// The holder is fixed for a process, so each failure runs in a child process of this program.
#include "kzr_fonts/framework_font_families.h"
#include "kzr_fonts/shipped_fonts.h"
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_framework/theme/font_families.h"
#include "kzr_logger/kzr_logger.h"

#include <QCoreApplication>
#include <QFontInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Drops the compiled-in resource, after which a face not registered yet can no longer be loaded
// from it. It stands outside the namespace below because Q_CLEANUP_RESOURCE declares an external
// function and cannot be used inside a namespace.
static void remove_shipped_fonts_bundle()
{
    Q_CLEANUP_RESOURCE(kzr_fonts);
}

namespace {

using kzr_fonts::Shipped_font;

// Carries the scenario name from run_child to the child process. A plain run of this program
// leaves it unset, which makes the child test skip itself.
constexpr char scenario_variable[] = "KZR_FONT_FAMILIES_SCENARIO";

// Turns the holder into one object so that a whole result can cross the process boundary and be
// compared at once. The keys must match those in shipped_families() and in the list of empty
// fields below.
QJsonObject to_json(const KZR_Framework_font_families& families)
{
    return { { "ui", families.ui_family }, { "ui_medium", families.ui_medium_family },
        { "mono", families.monospace_family }, { "fa7_regular", families.fa7_regular_family },
        { "fa7_solid", families.fa7_solid_family }, { "fa7_brands", families.fa7_brands_family },
        { "symbols", families.symbols_family },
        { "jetbrains_mono", families.jetbrains_mono_family },
        { "fira_code", families.fira_code_family }, { "error", families.error } };
}

// The families the committed faces give, in registration order.
const QJsonObject& shipped_families()
{
    static const QJsonObject families { { "ui", "Roboto Condensed (kzr)" },
        { "ui_medium", "Roboto Condensed (kzr)" }, { "mono", "Ubuntu Sans Mono derivative kzr" },
        { "fa7_regular", "Font Awesome 6 Free (kzr)" },
        { "fa7_solid", "Font Awesome 7 Free Solid (kzr)" },
        { "fa7_brands", "Font Awesome 6 Brands (kzr)" }, { "symbols", "Noto Sans Symbols2 (kzr)" },
        { "jetbrains_mono", "JetBrains Mono (kzr)" }, { "fira_code", "Fira Code (kzr)" },
        { "error", "" } };
    return families;
}

// Starts this same executable with only the child test selected and the scenario in its
// environment. The failure text is written only when something goes wrong, so the caller passes a
// null string and checks that it is still empty before using the result.
QJsonObject run_child(const char* scenario, QString* failure)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(scenario_variable), QString::fromLatin1(scenario));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=Font_families_child.scenario") });
    // The wait is limited to three minutes. A failed assertion in the child gives a nonzero exit
    // code, and its output then becomes the failure text. On success nothing has been read yet, so
    // the loop below still finds the full output.
    if (!child.waitForFinished(180000) || child.exitCode() != 0) {
        *failure = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
        return {};
    }
    // The test framework prints to the same stream, so the result is found by its prefix; the 7
    // characters cut off are the word RESULT and the space after it.
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("RESULT "))
            return QJsonDocument::fromJson(line.mid(7)).object();
    }
    *failure = QStringLiteral("the child printed no result");
    return {};
}

// Builds an object from QML source held in memory. The caller owns the object and must destroy it
// before the engine, which holds when the engine is declared first. A load error is recorded here
// but null is still returned, so callers assert on the pointer.
std::unique_ptr<QObject> create(QQmlEngine& engine, const QByteArray& source)
{
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/font_families_test/Test.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    return object;
}

// Runs one scenario when started by run_child; skipped otherwise.
TEST(Font_families_child, scenario)
{
    const QByteArray scenario = qgetenv(scenario_variable);
    if (scenario.isEmpty())
        GTEST_SKIP() << "runs only as the child of another test";
    QJsonObject result;
    // The bundle goes away before anything in this process reads the families, so the first read,
    // made during the runtime start, fails for each face.
    if (scenario == "runtime_without_fonts") {
        kzr_fonts::initialize_resources();
        remove_shipped_fonts_bundle();
        QStringList logged;
        // Only error entries are kept, so the parent can look for the start failure without
        // sorting through other log levels.
        QObject::connect(
            KZR_logger::instance(), &KZR_logger::entry_recorded, [&logged](const Log_entry& entry) {
                if (entry.level == Log_entry::error)
                    logged.append(entry.text);
            });
        QQmlEngine engine;
        // Both the return value and the import path are reported: a refused start must also leave
        // the engine without the framework's QML path.
        result.insert("started", kzr_init_framework_qml_runtime(engine));
        result.insert("import_path",
            engine.importPathList().contains(QStringLiteral("qrc:/kzr_framework/qml")));
        result.insert("logged", logged.join(QLatin1Char('\n')));
        // The holder was fixed by its first read, so this returns the same error text that the
        // runtime start met.
        result.insert("error", kzr_framework_font_families().error);
    } else {
        // The faces registered first stay cached; those left out fail once the bundle is gone.
        std::vector<Shipped_font> missing;
        if (scenario == "symbols_missing")
            missing = { Shipped_font::NOTO_SANS_SYMBOLS_2 };
        else if (scenario == "regular_and_symbols_missing")
            missing = { Shipped_font::NOTO_SANS_SYMBOLS_2,
                Shipped_font::FONT_AWESOME_7_FREE_REGULAR };
        else
            FAIL() << "unknown scenario " << scenario.toStdString();
        // Walks the faces by numeric value, 0 to 11. A face meant to be missing has to be skipped
        // here, because once registered it would be cached and could not fail later.
        for (int font = 0; font < 12; ++font) {
            if (std::find(missing.cbegin(), missing.cend(), Shipped_font { font })
                != missing.cend())
                continue;
            ASSERT_EQ(kzr_fonts::register_shipped_font(Shipped_font { font }).error, QString());
        }
        remove_shipped_fonts_bundle();
        // This must be the first read of the families in the process, and it must follow the
        // removal, or the missing faces would load normally.
        result = to_json(kzr_framework_font_families());
        QQmlEngine engine;
        // Registered under a module name of its own, so the class is read from QML without
        // starting the framework runtime. The engine takes ownership of the object the callback
        // returns.
        qmlRegisterSingletonType<KZR_Font_families>("Font_families_child", 1, 0, "KZR_FontFamilies",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new KZR_Font_families(); });
        const std::unique_ptr<QObject> object = create(engine, R"(
import QtQml
import Font_families_child
QtObject { property string symbols: KZR_FontFamilies.symbols }
)");
        ASSERT_NE(object, nullptr);
        // Added beside the holder's own fields, so the parent can check that QML sees the same
        // empty family.
        result.insert("qml_symbols", object->property("symbols").toString());
    }
    // Compact JSON has no line breaks, which run_child relies on when it splits the output into
    // lines.
    std::printf("RESULT %s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

TEST(Framework_font_families, registers_the_nine_faces_in_their_order_once)
{
    const KZR_Framework_font_families& families = kzr_framework_font_families();
    EXPECT_EQ(to_json(families), shipped_families());
    // Comparing addresses shows that a second call returns the same holder and not an equal copy.
    EXPECT_EQ(&kzr_framework_font_families(), &families);

    // Nothing else registers fonts in this process, so the font ids follow the order.
    const Shipped_font order[] { Shipped_font::ROBOTO_CONDENSED_REGULAR,
        Shipped_font::ROBOTO_CONDENSED_LIGHT, Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE,
        Shipped_font::FONT_AWESOME_7_FREE_REGULAR, Shipped_font::FONT_AWESOME_7_FREE_SOLID,
        Shipped_font::FONT_AWESOME_7_BRANDS, Shipped_font::NOTO_SANS_SYMBOLS_2,
        Shipped_font::JETBRAINS_MONO, Shipped_font::FIRA_CODE };
    // Starts below the first valid font id, 0. Each id must be strictly greater than the one
    // before, so a swapped pair or two faces sharing an id would fail.
    int previous = -1;
    for (const Shipped_font font : order) {
        const kzr_fonts::Registered_font registered = kzr_fonts::register_shipped_font(font);
        ASSERT_EQ(registered.error, QString());
        EXPECT_GT(registered.id, previous) << static_cast<int>(font);
        previous = registered.id;
    }
    // The two interface faces share a family and differ by weight.
    QFont medium(families.ui_medium_family);
    medium.setWeight(QFont::Light);
    // QFontInfo reports the font actually matched, not the one requested, so this fails if the
    // light face was not registered under the shared family.
    EXPECT_EQ(QFontInfo(medium).weight(), QFont::Light);
    EXPECT_EQ(QFontInfo(QFont(families.ui_family)).weight(), QFont::Normal);
}

TEST(Framework_font_families, a_failed_face_leaves_its_family_empty)
{
    const QString symbols_error =
        QStringLiteral("The shipped font :/kzr_fonts/NotoSansSymbols2-Regular.ttf is not in the "
                       "resource.");
    const QString regular_error =
        QStringLiteral("The shipped font :/kzr_fonts/FontAwesome7Free-Regular.otf is not in the "
                       "resource.");
    // Each case names the child scenario, the JSON keys whose family must come back empty, and the
    // exact error. Errors are joined in registration order: the regular face is fourth and the
    // symbols face seventh, so the regular error comes first although the child lists them the
    // other way round.
    const struct {
        const char* scenario;
        std::vector<const char*> empty;
        QString error;
    } cases[] {
        { "symbols_missing", { "symbols" }, symbols_error },
        { "regular_and_symbols_missing", { "fa7_regular", "symbols" },
            regular_error + QStringLiteral("; ") + symbols_error },
    };
    for (const auto& c : cases) {
        QString failure;
        const QJsonObject result = run_child(c.scenario, &failure);
        ASSERT_EQ(failure, QString()) << c.scenario;
        // A copy of the full set, in which only the failed fields are replaced. Comparing whole
        // objects also proves that a failed face leaves the other families as they were.
        QJsonObject expected = shipped_families();
        for (const char* field : c.empty)
            expected.insert(QLatin1String(field), QString());
        expected.insert("error", c.error);
        expected.insert("qml_symbols", QString());
        EXPECT_EQ(result, expected)
            << c.scenario << ": " << QJsonDocument(result).toJson().toStdString();
    }
}

TEST(Framework_font_families, runtime_start_refuses_without_the_fonts)
{
    QString failure;
    const QJsonObject result = run_child("runtime_without_fonts", &failure);
    ASSERT_EQ(failure, QString());
    const QString error = result.value("error").toString();
    ASSERT_TRUE(error.startsWith(QStringLiteral("The shipped font :/kzr_fonts/RobotoCondensed")))
        << error.toStdString();
    // Nine failed faces joined by a separator give eight separators, so registration goes on after
    // the first failure and reports them all.
    EXPECT_EQ(error.count(QStringLiteral("; ")), 8);
    EXPECT_FALSE(result.value("started").toBool());
    EXPECT_FALSE(result.value("import_path").toBool());
    // Checks only the end of the joined text, so earlier error entries or a prefix on this one do
    // not matter.
    EXPECT_TRUE(result.value("logged").toString().endsWith(
        QStringLiteral("Failed to register the framework application fonts:") + error))
        << result.value("logged").toString().toStdString();
}

TEST(Framework_font_families, qml_reads_the_families_as_constant_properties)
{
    const QMetaObject& meta = KZR_Font_families::staticMetaObject;
    const char* const names[] { "quvo", "quvo_medium", "mono", "fa7_regular", "fa7_solid",
        "fa7_brands", "symbols", "jetbrains_mono" };
    // The offset skips the properties inherited from QObject, so the count and the indices below
    // cover only those the class declares, in declaration order.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 8);
    for (int i = 0; i < 8; ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        EXPECT_STREQ(property.name(), names[i]);
        EXPECT_EQ(property.metaType(), QMetaType::fromType<QString>());
        // A constant property can be used in a binding without a notify signal, which fits values
        // that stay the same for the whole process.
        EXPECT_TRUE(property.isConstant());
        EXPECT_FALSE(property.isWritable());
        EXPECT_FALSE(property.hasNotifySignal());
    }

    // Unlike the child scenario, this goes through the real runtime start, which must make both
    // imported modules available before the component loads.
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    const std::unique_ptr<QObject> object = create(engine, R"(
import QtQml
import KZR_Framework
import KZR_Framework.Private
QtObject {
    property var families: [KZR_FontFamilies.quvo, KZR_FontFamilies.quvo_medium,
        KZR_FontFamilies.mono, KZR_FontFamilies.fa7_regular, KZR_FontFamilies.fa7_solid,
        KZR_FontFamilies.fa7_brands, KZR_FontFamilies.symbols, KZR_FontFamilies.jetbrains_mono]
    property var again: [KZR_FontFamilies.quvo, KZR_FontFamilies.symbols]
    property var theme: [KZR_Globals.font_quvo_name, KZR_Globals.font_mono_name,
        KZR_Globals.font_fa7_solid_name, KZR_Globals.font_symbols_name]
}
)");
    ASSERT_NE(object, nullptr);
    const QJsonObject& shipped = shipped_families();
    // Ordered like the families array in the QML above; the checks below pick from it by index.
    const QStringList expected { shipped["ui"].toString(), shipped["ui_medium"].toString(),
        shipped["mono"].toString(), shipped["fa7_regular"].toString(),
        shipped["fa7_solid"].toString(), shipped["fa7_brands"].toString(),
        shipped["symbols"].toString(), shipped["jetbrains_mono"].toString() };
    EXPECT_EQ(object->property("families").toStringList(), expected);
    EXPECT_EQ(object->property("again").toStringList(), QStringList({ expected[0], expected[6] }));
    // Positions 0, 2, 4 and 6 are the interface, mono, solid icon and symbols families, here read
    // through KZR_Globals to show that it passes the same names on.
    EXPECT_EQ(object->property("theme").toStringList(),
        QStringList({ expected[0], expected[2], expected[4], expected[6] }));
}

} // namespace
