#pragma once

// The keyboard's script libraries and a resolver, loaded from the resources by a QML document
// that imports them as the module's own documents do, so that tests call the shipped code.

#include <QJSValue>
#include <QQmlEngine>
#include <QString>

#include <memory>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {

class Keyboard_script_harness {
public:
    Keyboard_script_harness();
    ~Keyboard_script_harness();

    Keyboard_script_harness(Keyboard_script_harness const&) = delete;
    Keyboard_script_harness& operator=(Keyboard_script_harness const&) = delete;

    // Empty when everything loaded; else the engine's errors.
    QString const& load_error() const { return m_load_error; }

    // Runs `body` as the body of a function of (Hangul, Geometry, Typography, Resolution,
    // Transaction, Data, make_resolver), where make_resolver(layout_id) creates a fresh
    // KeyResolver of the module (an empty id leaves the default), and returns its value. A thrown
    // error comes back as an error value; see `error_text`.
    QJSValue run(QString const& body);

private:
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_importer;
    QJSValue m_libraries;
    QString m_load_error;
};

// One case of a script table: a body run after the test file's prelude, and the text it gives.
struct Script_case {
    std::string name;
    std::string body;
    std::string expected;
};

inline void PrintTo(Script_case const& c, std::ostream* out)
{
    *out << c.name;
}

// The message of an error value, or empty for any other value.
QString error_text(QJSValue const& value);

} // namespace kzr::keyboard::testing
