/*
 * Loads the keyboard's script libraries through a small QML document and lets tests run script
 * bodies against them. The constructor compiles that document, creates its root object and keeps
 * the array its libraries() function returns; run() then passes the array's elements as arguments
 * to a function wrapped around the body. A failed load is recorded in m_load_error rather than
 * thrown, so a test checks load_error() before it calls run().
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include "kzr_keyboard/keyboard_module.h"

#include <QJSValueList>
#include <QList>
#include <QQmlComponent>
#include <QQmlError>
#include <QStringList>
#include <QUrl>
#include <QVariant>

namespace kzr::keyboard::testing {
namespace {

// The array returned by libraries() fixes the order that run() relies on, so a new library must be
// added here, in the parameter list in run() and in both loop bounds. The multi-argument arg()
// fills all markers in one pass, so a percent sign inside a URL is not taken for a marker.
QString importer_source()
{
    return QStringLiteral(
        "import QtQml\n"
        "import KZR_Keyboard\n"
        "import \"%1\" as Hangul\n"
        "import \"%2\" as Geometry\n"
        "import \"%3\" as Typography\n"
        "import \"%4\" as Resolution\n"
        "import \"%5\" as Transaction\n"
        "import \"%6\" as Data\n"
        "QtObject {\n"
        "    id: importer\n"
        "    property Component resolver_component: Component { KeyResolver {} }\n"
        "    function make_resolver(layout_id) {\n"
        "        const properties = layout_id ? { layout_id: layout_id } : {};\n"
        "        const resolver = resolver_component.createObject(importer, properties);\n"
        "        if (resolver === null)\n"
        "            throw new Error('the resolver did not load');\n"
        "        return resolver;\n"
        "    }\n"
        "    function libraries() {\n"
        "        return [Hangul, Geometry, Typography, Resolution, Transaction, Data, "
        "make_resolver];\n"
        "    }\n"
        "}\n")
        .arg(module_file_url(QStringLiteral("hangul_composition.js")).toString(),
            module_file_url(QStringLiteral("keyboard_geometry.js")).toString(),
            module_file_url(QStringLiteral("keyboard_typography.js")).toString(),
            module_file_url(QStringLiteral("key_resolution.js")).toString(),
            module_file_url(QStringLiteral("key_transaction.js")).toString(),
            QStringLiteral("qrc:/kzr_keyboard/data/layout_data.js"));
}

QString describe_errors(QList<QQmlError> const& errors)
{
    QStringList lines;
    for (QQmlError const& error : errors)
        lines.append(error.toString());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

Keyboard_script_harness::Keyboard_script_harness()
{
    // Must come before setData(), which resolves the document's imports.
    m_engine.addImportPath(module_import_path().toString());
    QQmlComponent component(&m_engine);
    component.setData(
        importer_source().toUtf8(), QUrl(QStringLiteral("qrc:/keyboard_script_harness.qml")));
    if (component.isError()) {
        m_load_error = describe_errors(component.errors());
        return;
    }
    // Creation can still fail after a clean compile, so the component's errors are read a second
    // time.
    m_importer.reset(component.create());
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
    m_libraries = libraries.value<QJSValue>();
    // Six libraries and the make_resolver function. A function is an object in JavaScript too, so
    // one check fits all seven.
    for (quint32 i = 0; i < 7; ++i) {
        if (!m_libraries.property(i).isObject()) {
            m_load_error = QStringLiteral("a library did not load: ") + m_libraries.toString();
            return;
        }
    }
}

// Members go in reverse order of declaration, so the script values and the importer are gone
// before their engine.
Keyboard_script_harness::~Keyboard_script_harness() = default;

QJSValue Keyboard_script_harness::run(QString const& body)
{
    QJSValue function =
        m_engine.evaluate(QStringLiteral("(function (Hangul, Geometry, Typography, Resolution, "
                                         "Transaction, Data, make_resolver) {\n")
            + body + QStringLiteral("\n})"));
    // A syntax error in the body shows up here, before anything has been called.
    if (function.isError())
        return function;
    QJSValueList arguments;
    for (quint32 i = 0; i < 7; ++i)
        arguments.append(m_libraries.property(i));
    return function.call(arguments);
}

QString error_text(QJSValue const& value)
{
    if (!value.isError())
        return {};
    return value.toString() + QStringLiteral(" (line ")
        + value.property(QStringLiteral("lineNumber")).toString() + QStringLiteral(")");
}

} // namespace kzr::keyboard::testing
