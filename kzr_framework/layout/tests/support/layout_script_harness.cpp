/*
 * Runs test snippets against the layout script libraries inside one script engine. The constructor
 * compiles a small QML importer, takes the three libraries from it, then evaluates the builders
 * script and calls the result with the geometry library. The first failure is stored in
 * m_load_error and ends the setup, leaving later members unset, so that text should be checked
 * before run() is used.
 */
#include "kzr_framework/layout/tests/support/layout_script_harness.h"

#include "kzr_framework/layout/layout_scripts.h"

#include <QByteArray>
#include <QFile>
#include <QJSValueList>
#include <QList>
#include <QQmlComponent>
#include <QQmlError>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <limits>

namespace kzr::layout::testing {
namespace {

QString const builders_url = QStringLiteral(":/kzr_framework_layout_tests/builders.js");

// Scripts imported under a qualifier are visible only inside the importing document, so
// libraries() hands them out as an array. Its order must match the indexes the constructor reads.
QString importer_source()
{
    return QStringLiteral(
        "import QtQml\n"
        "import \"%1\" as Allocation\n"
        "import \"%2\" as FactorRepair\n"
        "import \"%3\" as Geometry\n"
        "QtObject {\n"
        "    function libraries() { return [Allocation, FactorRepair, Geometry] }\n"
        "}\n")
        .arg(layout_script_url(QStringLiteral("layout_allocation.js")).toString(),
            layout_script_url(QStringLiteral("factor_repair.js")).toString(),
            layout_script_url(QStringLiteral("placement_geometry.js")).toString());
}

QString describe_errors(QList<QQmlError> const& errors)
{
    QStringList lines;
    for (QQmlError const& error : errors)
        lines.append(error.toString());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

Layout_script_harness::Layout_script_harness()
{
    QQmlComponent component(&m_engine);
    // The source comes from the string; the url serves as its base address and names it in error
    // messages.
    component.setData(
        importer_source().toUtf8(), QUrl(QStringLiteral("qrc:/layout_script_harness.qml")));
    if (component.isError()) {
        m_load_error = describe_errors(component.errors());
        return;
    }
    m_importer.reset(component.create());
    // Creation can still fail after a clean compile, so the errors are read a second time.
    if (!m_importer) {
        m_load_error = describe_errors(component.errors());
        return;
    }
    QVariant libraries;
    if (!QMetaObject::invokeMethod(
            m_importer.get(), "libraries", Q_RETURN_ARG(QVariant, libraries))) {
        m_load_error = QStringLiteral("the importer has no libraries()");
        return;
    }
    // If the variant holds no script value, the list is undefined and so are its entries, which
    // the isObject() check below catches.
    QJSValue const list = libraries.value<QJSValue>();
    m_allocation = list.property(0);
    m_factor_repair = list.property(1);
    m_geometry = list.property(2);
    for (QJSValue const& library : { m_allocation, m_factor_repair, m_geometry }) {
        if (!library.isObject()) {
            m_load_error = QStringLiteral("a library did not load: ") + list.toString();
            return;
        }
    }

    QFile builders(builders_url);
    if (!builders.open(QIODevice::ReadOnly)) {
        m_load_error = QStringLiteral("cannot read ") + builders_url;
        return;
    }
    // The file is opened by its ":/" path, while the "qrc" prefix turns that path into the url
    // shown in script errors.
    QJSValue const make_builders = m_engine.evaluate(
        QString::fromUtf8(builders.readAll()), QStringLiteral("qrc") + builders_url);
    if (make_builders.isError()) {
        m_load_error = error_text(make_builders);
        return;
    }
    m_builders = QJSValue(make_builders).call({ m_geometry });
    if (m_builders.isError())
        m_load_error = error_text(m_builders);
}

Layout_script_harness::~Layout_script_harness() = default;

QJSValue Layout_script_harness::run(QString const& body)
{
    QJSValue function =
        m_engine.evaluate(QStringLiteral("(function (Allocation, FactorRepair, Geometry, T) {\n")
            + body + QStringLiteral("\n})"));
    if (function.isError())
        return function;
    return function.call({ m_allocation, m_factor_repair, m_geometry, m_builders });
}

// Gives an empty string for a value that is not an error.
QString error_text(QJSValue const& value)
{
    if (!value.isError())
        return {};
    return value.toString() + QStringLiteral(" (line ")
        + value.property(QStringLiteral("lineNumber")).toString() + QStringLiteral(")");
}

// Entries that are not numbers become NaN, so positions are kept and comparing them with an
// expected number fails: [1, '2', 3] gives 1, NaN, 3. A value that is not an array gives an empty
// vector, the same as an empty array.
std::vector<double> numbers(QJSValue const& value)
{
    std::vector<double> result;
    if (!value.isArray())
        return result;
    int const length = value.property(QStringLiteral("length")).toInt();
    for (int i = 0; i < length; ++i) {
        QJSValue const entry = value.property(static_cast<quint32>(i));
        result.push_back(
            entry.isNumber() ? entry.toNumber() : std::numeric_limits<double>::quiet_NaN());
    }
    return result;
}

} // namespace kzr::layout::testing
