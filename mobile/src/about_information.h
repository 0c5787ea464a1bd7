#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The build description the about page shows: ":/corvantic/about.json", written by the build,
// with the Qt component's version filled in from the Qt the program runs on.
namespace corvantic {

// Reads the resource at each call; a missing or malformed file gives only an empty
// "components" list.
[[nodiscard]] QVariantMap about_information();

namespace detail {

// The description in `json`, with the first component named "Qt" given the compile-time
// version, or both versions on two lines when `running_qt_version` differs.
[[nodiscard]] QVariantMap about_information_from(
    QByteArray const& json, QString const& running_qt_version);

} // namespace detail

} // namespace corvantic
