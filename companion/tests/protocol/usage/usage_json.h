#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>
#include <initializer_list>
#include <utility>

namespace corvantic::companion {

// Parses a JSON object written in a test; a typo fails the test instead of testing nothing.
[[nodiscard]] inline QJsonObject json_object(char const* text)
{
    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

// `object` with the members of `changes` set; an undefined value removes the member.
[[nodiscard]] inline QJsonObject with(
    QJsonObject object, std::initializer_list<std::pair<char const*, QJsonValue>> changes)
{
    for (auto const& [name, value] : changes) {
        if (value.isUndefined())
            object.remove(QLatin1StringView(name));
        else
            object.insert(QLatin1StringView(name), value);
    }
    return object;
}

[[nodiscard]] inline QString compact(QJsonValue const& value)
{
    QJsonArray const wrapped { value };
    QByteArray const text = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

} // namespace corvantic::companion
