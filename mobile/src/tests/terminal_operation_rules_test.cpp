/*
 * Pins the exact edges of the rules for merging terminal input, deleting a character, spacing
 * retries, and bounding rows, scrolling and viewport sizes. Small builders make items with one
 * field set, and each test runs literal values or a local table of cases through the functions
 * under test. The merging test ties three results together: the number of operations taken decides
 * which items are expected, and those items decide the expected JSON bytes.
 */
#include "mobile/src/detail/terminal_operation_rules.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <gtest/gtest.h>

namespace corvantic_mobile::detail {
namespace {

using namespace Qt::Literals::StringLiterals;
using Items = QList<corvantic::Terminal_input_item>;

corvantic::Terminal_input_item text(QString const& value)
{
    corvantic::Terminal_input_item item;
    item.text = value;
    return item;
}

// The filler is ASCII and needs no escaping, so bytes is also the length the paste takes in the
// JSON, and a case can land exactly on the byte limit.
corvantic::Terminal_input_item paste(qsizetype bytes)
{
    corvantic::Terminal_input_item item;
    item.paste = QString(bytes, u'p');
    return item;
}

corvantic::Terminal_input_item key(QString const& name)
{
    corvantic::Terminal_input_item item;
    item.key = name;
    return item;
}

Items letters(qsizetype count)
{
    Items items;
    for (qsizetype index = 0; index < count; ++index)
        items.append(text(u"a"_s));
    return items;
}

// The predicate handed to the merging: one f12 key refuses the whole list, and an empty list
// passes.
bool no_f12(Items const& items)
{
    for (corvantic::Terminal_input_item const& item : items) {
        if (item.key == u"f12"_s)
            return false;
    }
    return true;
}

// Appending a list adds its items one by one, so the result is a flat run in queue order. The
// count must not exceed the number of operations, as the index is not checked here.
Items joined(QList<Items> const& operations, qsizetype count)
{
    Items items;
    for (qsizetype index = 0; index < count; ++index)
        items.append(operations[index]);
    return items;
}

TEST(Terminal_operation_rules, actions_are_the_compact_array_of_the_item_objects)
{
    Items const items { text(u"é\"\\"_s), key(u"enter"_s), paste(3) };
    QByteArray const actions = terminal_input_actions_json(items);
    QJsonArray const array = QJsonDocument::fromJson(actions).array();
    // Fatal, because the next check indexes the array.
    ASSERT_EQ(array.size(), 3);
    EXPECT_EQ(array[0].toObject(), corvantic::terminal_input_item_object(items[0]));
    // Writing the parsed array again must give the same bytes, which rules out extra spaces and
    // any escaping that differs from Qt's own.
    EXPECT_EQ(actions, QJsonDocument(array).toJson(QJsonDocument::Compact));
    EXPECT_EQ(terminal_input_actions_json({}), "[]");
}

// The merged array of two pastes of a and b bytes is 27 + a + b bytes long:
// [{"paste":"…"},{"paste":"…"}].
TEST(Terminal_operation_rules, coalescing_stops_at_the_first_operation_that_does_not_fit)
{
    struct Case {
        char const* name;
        QList<Items> operations;
        qsizetype merged;
    };
    // By the formula above, 27 + 24,576 + 8,165 is 32,768 and fits; one more byte does not. After
    // a refusal nothing later is taken, even where 200 + 1 letters would fit, since skipping an
    // operation would reorder the input. Each of the 1,000 quotes is written as two bytes, and the
    // 2,000 still fit beside the paste.
    QList<Case> const cases {
        { "one operation", { letters(3) }, 1 },
        { "small ones all merge", { letters(1), { text(u"\"quoted\""_s) }, { key(u"enter"_s) } },
            3 },
        { "256 items merge", { letters(200), letters(56) }, 2 },
        { "257 items do not", { letters(200), letters(57), letters(1) }, 1 },
        { "an unsupported key stops what follows it", { letters(1), { key(u"f12"_s) }, letters(1) },
            1 },
        { "an unsupported key after supported ones", { letters(1), letters(2), { key(u"f12"_s) } },
            2 },
        { "32,768 bytes merge", { { paste(24'576) }, { paste(8'165) } }, 2 },
        { "32,769 bytes do not", { { paste(24'576) }, { paste(8'166) }, letters(1) }, 1 },
        // Whether the first can go at all is the outbox's question, asked before.
        { "the first operation is not asked", { { key(u"f12"_s) }, letters(1) }, 2 },
        { "escapes count as written", { { paste(24'576) }, { text(QString(1'000, u'"')) } }, 2 },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Terminal_input_coalescing const merged = coalesce_terminal_input(test.operations, no_f12);
        EXPECT_EQ(merged.merged_operations, test.merged);
        Items const expected = joined(test.operations, test.merged);
        EXPECT_EQ(merged.items, expected);
        EXPECT_EQ(merged.actions, terminal_input_actions_json(expected));
        EXPECT_LE(merged.items.size(), k_terminal_input_item_limit);
    }
    // An empty queue has no first operation to take unasked, so the count is 0, not 1.
    EXPECT_EQ(coalesce_terminal_input({}, no_f12).merged_operations, 0);
}

TEST(Terminal_operation_rules, the_last_character_goes_whole)
{
    struct Case {
        QString text;
        QString left;
    };
    // Lengths are in UTF-16 units: an emoji is a surrogate pair, so "a" plus an emoji loses two of
    // its three units. A surrogate without its partner goes alone and must not take the "a" with
    // it.
    QList<Case> const cases {
        { {}, {} },
        { u"a"_s, {} },
        { u"ab"_s, u"a"_s },
        { u"a\U0001F600"_s, u"a"_s },
        { u"\U0001F600\U0001F600"_s, u"\U0001F600"_s },
        { QString(u"a") + QChar(0xD83D), u"a"_s }, // a lone high surrogate is one unit
        { QString(u"a") + QChar(0xDE00), u"a"_s },
    };
    for (Case const& test : cases)
        EXPECT_EQ(without_last_character(test.text), test.left) << test.text.toStdString();
}

TEST(Terminal_operation_rules, presentation_retries_double_to_five_seconds)
{
    QList<int> delays;
    int delay = 0;
    // Each result is fed back as the next input; starting from 0 gives the first delay of 250 ms.
    for (int round = 0; round < 8; ++round)
        delays.append(delay = next_presentation_retry_delay_ms(delay));
    EXPECT_EQ(delays, (QList<int> { 250, 500, 1'000, 2'000, 4'000, 5'000, 5'000, 5'000 }));
    struct Case {
        int delay;
        int next;
    };
    // Doubling is held between 250 and 5,000: 124 gives 248 and is raised, 125 gives 250 exactly,
    // 2,499 gives 4,998 and stays below the cap.
    for (Case const test : { Case { 124, 250 }, Case { 125, 250 }, Case { 2'499, 4'998 },
             Case { 2'500, 5'000 }, Case { 1'000'000, 5'000 } })
        EXPECT_EQ(next_presentation_retry_delay_ms(test.delay), test.next) << test.delay;
}

TEST(Terminal_operation_rules, limits_of_presentation_scroll_and_sizing)
{
    struct Rows {
        int rows;
        int columns;
        bool fits;
    };
    // The limit is on cells, 32,768 in all: 409 x 80 is 32,720 and fits, 410 x 80 is 32,800 and
    // does not. Zero rows are fine, but zero columns never fit.
    for (Rows const test : { Rows { 0, 80, true }, Rows { 409, 80, true }, Rows { 410, 80, false },
             Rows { 32'768, 1, true }, Rows { 32'769, 1, false }, Rows { 0, 0, false },
             Rows { 1, 0, false }, Rows { -1, 80, false } })
        EXPECT_EQ(presentation_rows_fit(test.rows, test.columns), test.fits)
            << test.rows << " rows of " << test.columns;

    for (int const steps : { 1, -1, 64, -64 })
        EXPECT_TRUE(scroll_steps_in_range(steps)) << steps;
    for (int const steps : { 0, 65, -65 })
        EXPECT_FALSE(scroll_steps_in_range(steps)) << steps;
    // 2^53 - 1 is the largest total up to which a double holds every integer exactly. The check is
    // on the sum: most - 64 plus 64 just reaches it, most - 63 plus 64 passes it by one.
    constexpr std::int64_t most = (std::int64_t { 1 } << 53) - 1;
    EXPECT_TRUE(scroll_total_in_range(most - 64, 64));
    EXPECT_FALSE(scroll_total_in_range(most - 63, 64));
    EXPECT_TRUE(scroll_total_in_range(-most + 1, -1));
    EXPECT_FALSE(scroll_total_in_range(-most, -1));

    struct Size {
        int width;
        int height;
        bool taken;
    };
    // Width runs from 13 to 4,096 and height from 1 to 4,096, both ends included.
    for (Size const test : { Size { 12, 1, false }, Size { 4'097, 1, false }, Size { 13, 0, false },
             Size { 13, 4'097, false }, Size { 13, 1, true }, Size { 4'096, 4'096, true } })
        EXPECT_EQ(viewport_size_in_range(test.width, test.height), test.taken)
            << test.width << "x" << test.height;
}

} // namespace
} // namespace corvantic_mobile::detail
