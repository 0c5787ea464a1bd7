#pragma once

#include "test_support/byte_edits.h"

#include <gtest/gtest.h>

namespace corvantic::companion::pairing_samples {

// `bytes` with its one occurrence of `from` replaced; fails the test when there is not exactly one.
inline QByteArray edited(QByteArray const& bytes, QByteArrayView from, QByteArrayView to)
{
    std::optional<QByteArray> result = corvantic::testing::replace_once(bytes, from, to);
    if (!result)
        ADD_FAILURE() << "not exactly one " << from.toByteArray().toStdString() << " in "
                      << bytes.left(200).toStdString();
    return result.value_or(QByteArray());
}

} // namespace corvantic::companion::pairing_samples
