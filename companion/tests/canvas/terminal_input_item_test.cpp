/*
 * Checks how a Terminal_input_item becomes the JSON object for one piece of terminal input. An
 * item can have several kinds of input set at once, but the object carries a single one, chosen in
 * the order paste, input-method edit, text, key, control. The cases compare the compact JSON as a
 * whole, so an additional member fails them too.
 */
#include "companion/canvas/terminal_input_item.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace corvantic {
namespace {

using namespace Qt::StringLiterals;

struct Item_case {
    char const* label;
    Terminal_input_item item;
    char const* object; // compact JSON
};

void PrintTo(Item_case const& c, std::ostream* out)
{
    *out << c.label;
}

// The commit character U+4F60 appears in the expected JSON as its three UTF-8 bytes e4 bd a0. The
// negative start shows that the sign is kept.
Terminal_input_item input_method_edit()
{
    Terminal_input_item item;
    item.input_method = true;
    item.preedit = u"ni"_s;
    item.commit = u"\u4f60"_s;
    item.replacement_start = -1;
    item.replacement_length = 2;
    item.cursor_position = 1;
    return item;
}

// An empty string counts as not set, so cases pass QString() for what they leave out.
Terminal_input_item typed(QString text, QString key, QString control)
{
    Terminal_input_item item;
    item.text = std::move(text);
    item.key = std::move(key);
    item.control = std::move(control);
    return item;
}

class Terminal_input_item_object : public testing::TestWithParam<Item_case> { };

TEST_P(Terminal_input_item_object, holds_the_one_member_that_wins)
{
    // QJsonObject keeps its keys sorted, which is why the expected texts list the members
    // alphabetically.
    QByteArray const written =
        QJsonDocument(terminal_input_item_object(GetParam().item)).toJson(QJsonDocument::Compact);
    EXPECT_EQ(written.toStdString(), GetParam().object);
}

INSTANTIATE_TEST_SUITE_P(Precedence, Terminal_input_item_object,
    testing::Values(Item_case { "a paste over everything else",
                        [] {
                            Terminal_input_item item = input_method_edit();
                            item.paste = u"ls\n"_s;
                            item.text = u"x"_s;
                            item.key = u"enter"_s;
                            item.control = u"c"_s;
                            return item;
                        }(),
                        R"({"paste":"ls\n"})" },
        Item_case { "an input-method edit over text and key",
            [] {
                Terminal_input_item item = input_method_edit();
                item.text = u"x"_s;
                item.key = u"enter"_s;
                return item;
            }(),
            "{\"input_method\":{\"commit\":\"\xe4\xbd\xa0\",\"cursor_position\":1,"
            "\"preedit\":\"ni\",\"replacement_length\":2,\"replacement_start\":-1}}" },
        Item_case { "an input-method edit with empty texts is whole",
            [] {
                // The flag alone selects this kind of input: with empty texts and zero numbers all
                // five members are still written.
                Terminal_input_item item;
                item.input_method = true;
                return item;
            }(),
            R"({"input_method":{"commit":"","cursor_position":0,"preedit":"","replacement_length":0,"replacement_start":0}})" },
        Item_case { "text over a key", typed(u"ls"_s, u"enter"_s, QString()), R"({"text":"ls"})" },
        Item_case { "a key over a control", typed(QString(), u"shift+tab"_s, u"c"_s),
            R"({"key":"shift+tab"})" },
        Item_case { "a control", typed(QString(), QString(), u"["_s), R"({"control":"["})" },
        Item_case {
            "nothing set is an empty control", Terminal_input_item {}, R"({"control":""})" }));

} // namespace
} // namespace corvantic
