/*
 * Checks the framing of records that hold JSON and an attachment behind a 16-byte header: a
 * four-byte magic, then the version and the two lengths as big-endian 32-bit numbers. A local
 * helper builds records without the code under test, so their headers can be made to disagree with
 * their bodies. The same size limit is tested for recognising and for writing.
 */
#include "companion/protocol/binary_application_record.h"

#include <QByteArray>
#include <QtEndian>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

// The announced lengths and body_bytes are independent, so a case can make them disagree. A body
// of 0 gives the bare header.
QByteArray record(QByteArray const& magic, std::uint32_t version, std::uint32_t json_length,
    std::uint32_t binary_length, qsizetype body_bytes)
{
    QByteArray bytes = magic;
    char field[4];
    for (std::uint32_t value : { version, json_length, binary_length }) {
        qToBigEndian(value, field);
        bytes.append(field, 4);
    }
    return bytes + QByteArray(body_bytes, 'x');
}

TEST(Binary_application_record, framing_is_recognised_by_its_header_alone)
{
    struct Case {
        char const* label;
        QByteArray bytes;
        bool expected;
    };
    // The bound of 2,097,152 bytes counts the whole record, which leaves 2,097,136 for JSON and
    // attachment together.
    qsizetype const largest_body = 2'097'152 - 16;
    // In the overflow case 0xFFFFFFFF + 3 wraps to 2 in 32 bits, exactly the body size, so the sum
    // must be formed in a wider type. The cases with an empty part announce sums that fit their
    // bodies, so only the zero length can give them away.
    Case const cases[] = {
        { "smallest", record("CCBE", 1, 1, 1, 2), true },
        { "largest", record("CCBE", 1, 1000, largest_body - 1000, largest_body), true },
        { "one byte over the bound", record("CCBE", 1, 1000, largest_body - 999, largest_body + 1),
            false },
        { "fifteen bytes", record("CCBE", 1, 1, 1, 2).left(15), false },
        { "header only", record("CCBE", 1, 0, 0, 0), false },
        { "version 2", record("CCBE", 2, 1, 1, 2), false },
        { "version 0", record("CCBE", 0, 1, 1, 2), false },
        { "empty JSON", record("CCBE", 1, 0, 2, 2), false },
        { "empty attachment", record("CCBE", 1, 2, 0, 2), false },
        { "one byte more than announced", record("CCBE", 1, 1, 1, 3), false },
        { "one byte less than announced", record("CCBE", 1, 1, 2, 2), false },
        { "lengths that overflow 32 bits", record("CCBE", 1, 0xFFFFFFFF, 3, 2), false },
        { "other magic", record("CCBF", 1, 1, 1, 2), false },
        { "JSON text", QByteArray("{\"type\":\"event\",\"name\":\"x\",\"padding\":1}"), false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(is_binary_application_record(c.bytes), c.expected) << c.label;
}

TEST(Binary_application_record, reads_back_what_it_writes)
{
    QByteArray const json = "{\"type\":\"event\"}";
    // Starts with a zero byte and contains the magic, so neither may end or split the payload. The
    // size 7 is needed because the literal would otherwise stop at the zero.
    QByteArray const attachment("\0\1\2CCBE", 7);
    QByteArray const bytes = write_binary_application_record(json, attachment);
    ASSERT_EQ(bytes.size(), 16 + json.size() + attachment.size());
    EXPECT_EQ(bytes.first(16), record("CCBE", 1, static_cast<std::uint32_t>(json.size()), 7, 0));
    std::optional<Binary_application_record_parts> const parts =
        read_binary_application_record(bytes);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->json, json);
    EXPECT_EQ(parts->binary_payload, attachment);
    EXPECT_FALSE(read_binary_application_record(bytes + "x").has_value());
}

TEST(Binary_application_record, writes_nothing_a_reader_would_refuse_for_its_framing)
{
    QByteArray const json(1000, 'j');
    // With 1,000 bytes of JSON this leaves 2,096,136 for the attachment; one byte more and nothing
    // is written.
    qsizetype const room = 2'097'152 - 16 - json.size();
    EXPECT_EQ(write_binary_application_record(json, QByteArray(room, 'b')).size(), 2'097'152);
    EXPECT_TRUE(write_binary_application_record(json, QByteArray(room + 1, 'b')).isEmpty());
    EXPECT_TRUE(write_binary_application_record(json, {}).isEmpty());
    EXPECT_TRUE(write_binary_application_record({}, "b").isEmpty());
}

TEST(Binary_application_record, is_told_by_its_magic)
{
    EXPECT_TRUE(has_binary_application_record_magic("CCBE"));
    EXPECT_TRUE(has_binary_application_record_magic("CCBEanything"));
    EXPECT_FALSE(has_binary_application_record_magic("CCB"));
    // The letters of the magic are present but begin at the third byte, and only the start counts.
    EXPECT_FALSE(has_binary_application_record_magic("{\"CCBE\":1}"));
}

} // namespace
} // namespace corvantic::companion
