#pragma once

#include "companion/protocol/protocol_basics.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace corvantic::companion::repository_test {

// A committed JSON fixture of this folder, parsed; an empty object (and a test failure) when it
// cannot be read.
[[nodiscard]] inline QJsonObject load_fixture(QString const& name)
{
    QFile file(QStringLiteral(CORVANTIC_REPOSITORY_FIXTURES) + u'/' + name);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open fixture " << name.toStdString();
        return {};
    }
    QJsonParseError parse_error;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (!document.isObject()) {
        ADD_FAILURE() << "fixture " << name.toStdString()
                      << " is not a JSON object: " << parse_error.errorString().toStdString();
        return {};
    }
    return document.object();
}

namespace detail {

// One step of a path such as "records[2].name": a member name, or an array index.
struct Path_step {
    QString member;
    qsizetype index = -1; // set for an array step
};

inline std::vector<Path_step> parse_path(QString const& path)
{
    static QRegularExpression const step(QStringLiteral(R"(([^.\[\]]+)|\[(\d+)\])"));
    std::vector<Path_step> steps;
    for (auto match = step.globalMatch(path); match.hasNext();) {
        QRegularExpressionMatch const found = match.next();
        if (found.hasCaptured(2))
            steps.push_back({ QString(), found.captured(2).toLongLong() });
        else
            steps.push_back({ found.captured(1), -1 });
    }
    return steps;
}

// The value with the member or item at `steps` replaced, or removed when `replacement` is
// empty.
inline QJsonValue edited(QJsonValue const& value, std::vector<Path_step> const& steps,
    std::size_t at, std::optional<QJsonValue> const& replacement)
{
    Path_step const& step = steps[at];
    bool const last = at + 1 == steps.size();
    if (step.index >= 0) {
        QJsonArray array = value.toArray();
        if (last && !replacement)
            array.removeAt(step.index);
        else
            array[step.index] =
                last ? *replacement : edited(array.at(step.index), steps, at + 1, replacement);
        return array;
    }
    QJsonObject object = value.toObject();
    if (last && !replacement)
        object.remove(step.member);
    else
        object[step.member] =
            last ? *replacement : edited(object.value(step.member), steps, at + 1, replacement);
    return object;
}

} // namespace detail

// `root` with the value at `path` ("detail.visibility", "records[1].name") set.
[[nodiscard]] inline QJsonObject with(
    QJsonObject const& root, QString const& path, QJsonValue const& value)
{
    return detail::edited(root, detail::parse_path(path), 0, value).toObject();
}

// `root` without the member or item at `path`.
[[nodiscard]] inline QJsonObject without(QJsonObject const& root, QString const& path)
{
    return detail::edited(root, detail::parse_path(path), 0, std::nullopt).toObject();
}

// The value at `path`.
[[nodiscard]] inline QJsonValue value_at(QJsonValue value, QString const& path)
{
    for (detail::Path_step const& step : detail::parse_path(path))
        value =
            step.index >= 0 ? value.toArray().at(step.index) : value.toObject().value(step.member);
    return value;
}

using Change = std::function<QJsonObject(QJsonObject const&)>;

[[nodiscard]] inline Change set(QString path, QJsonValue value)
{
    return [path, value](QJsonObject const& root) { return with(root, path, value); };
}

[[nodiscard]] inline Change drop(QString path)
{
    return [path](QJsonObject const& root) { return without(root, path); };
}

// Applies the changes in order.
[[nodiscard]] inline Change all_of(std::vector<Change> changes)
{
    return [changes](QJsonObject root) {
        for (Change const& change : changes)
            root = change(root);
        return root;
    };
}

// One edit of an accepted fixture and the one refusal it must bring.
struct Mutation {
    std::string description;
    Change change;
    Protocol_error expected;
};

[[nodiscard]] inline QJsonObject ready_state()
{
    return QJsonObject { { QStringLiteral("loading"), false },
        { QStringLiteral("error"), QString() } };
}

[[nodiscard]] inline QJsonObject loading_state()
{
    return QJsonObject { { QStringLiteral("loading"), true },
        { QStringLiteral("error"), QString() } };
}

[[nodiscard]] inline QJsonObject failed_state(QString const& error)
{
    return QJsonObject { { QStringLiteral("loading"), false }, { QStringLiteral("error"), error } };
}

// A lowercase hexadecimal object ID of `length` digits made from `seed`.
[[nodiscard]] inline QString object_id(int seed, qsizetype length = 40)
{
    QString id = QString::number(seed, 16).rightJustified(8, u'0');
    while (id.size() < length)
        id += id;
    return id.left(length);
}

} // namespace corvantic::companion::repository_test
