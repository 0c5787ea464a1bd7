#pragma once

// The layout engine's script libraries, loaded from the resources by a QML document that
// imports them as the engine's own QML files do, so that tests call the very shipped code.

#include <QJSValue>
#include <QQmlEngine>
#include <QString>

#include <memory>
#include <vector>

namespace kzr::layout::testing {

class Layout_script_harness {
public:
    Layout_script_harness();
    ~Layout_script_harness();

    Layout_script_harness(Layout_script_harness const&) = delete;
    Layout_script_harness& operator=(Layout_script_harness const&) = delete;

    // Empty when the scripts loaded; else the engine's errors.
    QString const& load_error() const { return m_load_error; }

    // Runs `body` as the body of a function of (Allocation, FactorRepair, Geometry, T), where the
    // first three are the imported libraries and T the test builders (support/builders.js), and
    // returns its value. A thrown error comes back as an error value; see `error_text`.
    QJSValue run(QString const& body);

    QJSEngine& engine() { return m_engine; }

private:
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_importer;
    QJSValue m_allocation;
    QJSValue m_factor_repair;
    QJSValue m_geometry;
    QJSValue m_builders;
    QString m_load_error;
};

// The message of an error value, or empty for any other value.
QString error_text(QJSValue const& value);

// A JavaScript array of numbers as doubles (anything else in it reads as NaN).
std::vector<double> numbers(QJSValue const& value);

} // namespace kzr::layout::testing
