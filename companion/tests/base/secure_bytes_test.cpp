/*
 * Checks that wiping zeroes memory in place, leaves Qt byte arrays and texts empty, and never
 * reaches into a buffer that somebody else still holds.
 */
#include "companion/base/secure_bytes.h"

#include <gtest/gtest.h>

namespace corvantic {
namespace {

TEST(Secure_wipe, zero_fills_memory)
{
    std::array<unsigned char, 16> key {};
    key.fill(0xa5);
    secure_wipe(key.data(), key.size());
    for (unsigned char const byte : key)
        EXPECT_EQ(byte, 0);
}

TEST(Secure_wipe, releases_an_unshared_buffer)
{
    QByteArray secret(64, 's');
    secure_wipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(secret.capacity(), 0);
}

TEST(Secure_wipe, leaves_a_shared_buffer_to_its_other_holder)
{
    QByteArray secret(32, 'k');
    // The copy shares its buffer with the first array through Qt's implicit sharing, so zeroing
    // the bytes in place here would destroy the contents of kept as well.
    QByteArray const kept = secret;
    secure_wipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(kept, QByteArray(32, 'k'));
}

TEST(Secure_wipe, empties_texts)
{
    QString text = QStringLiteral("credential");
    secure_wipe(text);
    EXPECT_TRUE(text.isEmpty());
}

TEST(Secure_array, wipes_on_request)
{
    Secure_array<4> key;
    std::array<unsigned char, 4> const bytes { 1, 2, 3, 4 };
    key.assign(bytes);
    EXPECT_EQ(key.data()[3], 4);
    key.wipe();
    for (unsigned char const byte : key.span())
        EXPECT_EQ(byte, 0);
}

} // namespace
} // namespace corvantic
