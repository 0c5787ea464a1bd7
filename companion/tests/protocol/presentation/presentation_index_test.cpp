/*
 * Checks that the presentation index payload survives encoding and decoding, and that broken
 * payloads, limits, ids and labels are refused with exact errors. Most refusals are table rows:
 * one parameterized test encodes sample_index(), applies the row's Change to the JSON, decodes the
 * result and compares the complete error of code, field path and message. Paths in the expected
 * errors, such as .resources[2], therefore depend on the sample holding two resources, one package
 * and two launchers. Changing the sample means rechecking those rows.
 */
#include "companion/protocol/presentation/presentation_capability.h"
#include "companion/protocol/presentation/presentation_identifiers.h"
#include "companion/protocol/presentation/presentation_index.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// Handed to the decoder as the root of its error paths. It differs from the "payload" root found
// in the encoder's errors at the end, so a decoder that ignored its argument would show up here.
QString const payload_path = u"event.payload"_s;

// Copies three bounds out of the production policy. The initializer is positional: bytes of one
// resource, then bytes of the whole cache, then the number of resources. The rows below that spell
// out limits follow the same order.
Presentation_resource_limits production_limits()
{
    Provider_presentation_policy const policy = k_provider_presentation_production_policy;
    return { policy.resource_byte_bound, policy.cache_byte_bound, policy.admitted_resources };
}

QString hex64(int n)
{
    // Pads to 64 digits with zeros in base 16, which gives lowercase letters: hex64(0xabc) is 61
    // zeros followed by "abc". Distinct non-negative numbers thus give distinct, well-formed ids.
    return u"%1"_s.arg(n, 64, 16, QChar(u'0'));
}

Presentation_resource_descriptor resource(int n, std::int64_t byte_count = 1'000)
{
    // The digest is made from 1,000 + n, so it differs from the id and a codec that swapped the
    // two would fail the round trip. For n = 1 the id ends in 1 and the digest in 3e9. It is not
    // computed from any image bytes. Type, 64 by 64 size and the default of 1,000 bytes pass the
    // production limits.
    return { hex64(n), u"image/png"_s, 64, 64, byte_count, hex64(1'000 + n) };
}

Presentation_package_record package(QString id, int light, int dark)
{
    // The label, its complete flag and its byte count are placeholders here;
    // summarize_presentation_label replaces them in the next step. Without that call the label
    // would stay empty, which the decoder refuses. "Claude Code" gives a byte count of 11, a
    // number the label rows below count on.
    Presentation_package_record record { std::move(id), {}, true, 0, hex64(light), hex64(dark) };
    summarize_presentation_label(u"Claude Code"_s, record);
    return record;
}

// Two icons of one package and two launchers that use it.
Presentation_index_payload sample_index()
{
    // The first launcher is claude-work, which the "launcher repeated" row copies into the second
    // one. The names are not in alphabetical order, so an encoder that sorted them would change
    // the list that the round trip compares.
    return { 12, { resource(1), resource(2) }, { package(u"anthropic.claude-code"_s, 1, 2) },
        { { u"claude-work"_s, u"anthropic.claude-code"_s },
            { u"claude-home"_s, u"anthropic.claude-code"_s } } };
}

QJsonObject encoded(Presentation_index_payload const& payload)
{
    // The encoder validates as well, so this helper works just for payloads that may be sent;
    // faults have to be put into the JSON afterwards. EXPECT_TRUE is used because a fatal ASSERT
    // needs a function returning void. On failure the test therefore carries on with whatever
    // object came back.
    Protocol_error error;
    QJsonObject const object = encode_presentation_index_payload(payload, 1, error);
    EXPECT_TRUE(error.ok()) << error.message.toStdString();
    return object;
}

TEST(Presentation_identifiers, package_ids_follow_their_grammar)
{
    struct Case {
        QString id;
        bool valid;
    };
    // The rows fix the grammar: at least two labels joined by dots, made of lowercase letters,
    // digits and inner hyphens, with at most 63 characters a label and 128 in all. The longest
    // accepted id is 2 + 63 + 1 + 62 = 128. The row with a label of 64 is just 66 long, so the
    // label bound alone refuses it.
    Case const cases[] = {
        { u"a.b"_s, true },
        { u"anthropic.claude-code"_s, true },
        { u"org.example.tool-2"_s, true },
        { u"a."_s + QString(63, u'b') + u'.' + QString(62, u'c'), true }, // 128 characters
        { u"a."_s + QString(63, u'b') + u'.' + QString(63, u'c'), false }, // 129
        { u"a."_s + QString(64, u'b'), false }, // a label of 64
        { u"claude"_s, false },
        { u"ab"_s, false },
        { u"-a.b"_s, false },
        { u"a.b-"_s, false },
        { u"a..b"_s, false },
        { u".a.b"_s, false },
        { u"a.b."_s, false },
        { u"A.b"_s, false },
        { u"a_b.c"_s, false },
    };
    for (Case const& c : cases) {
        // Every row goes through both functions, so the general package check and the presentation
        // one cannot drift apart on these ids.
        EXPECT_EQ(is_valid_cli_package_id(c.id), c.valid) << c.id.toStdString();
        EXPECT_EQ(is_presentation_package_id(c.id), c.valid) << c.id.toStdString();
    }
    // The value has to contain letters, since an id made of digits alone, such as hex64(1), would
    // be unchanged by toUpper() and still be valid.
    EXPECT_TRUE(is_presentation_resource_id(hex64(0xabc)));
    EXPECT_FALSE(is_presentation_resource_id(hex64(0xabc).toUpper()));
    EXPECT_FALSE(is_presentation_resource_id(hex64(1).left(63)));
    EXPECT_FALSE(is_presentation_resource_id(hex64(1) + u'0'));
}

TEST(Presentation_resource_limits, need_a_resource_within_the_cache)
{
    struct Case {
        Presentation_resource_limits limits;
        bool valid;
    };
    // Valid limits need a resource bound of at least 1 that is no larger than the cache bound, and
    // at least one admitted resource. With 11 against 10 a resource of the largest size could not
    // fit the cache. The row of three ones is the smallest valid set.
    Case const cases[] = {
        { { 0, 10, 1 }, false },
        { { 11, 10, 1 }, false },
        { { 1, 10, 0 }, false },
        { { 1, 10, -1 }, false },
        { { 1, 1, 1 }, true },
        { production_limits(), true },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.limits.valid(), c.valid);
        if (c.valid)
            continue;
        Protocol_error error;
        // The object is empty on purpose: it would fail the member check too, so the expected
        // message proves that the limits are examined before the payload. The error names the
        // payload itself, as no member is to blame.
        EXPECT_FALSE(decode_presentation_index_payload({}, 1, c.limits, error, payload_path));
        EXPECT_EQ(error,
            refusal(Code::collection_limit_exceeded, payload_path,
                u"presentation resource limits are invalid"_s));
    }
}

TEST(Presentation_label, is_cut_to_whole_characters_within_1024_bytes)
{
    // One record serves all three labels, so each call has to overwrite the text, the count and
    // the flag left by the call before. The last label shows it, where the flag must go back to
    // true.
    Presentation_package_record record;
    summarize_presentation_label(QString(1'030, u'a'), record);
    EXPECT_EQ(record.label_display, QString(1'024, u'a'));
    // The count describes the full label and not the part that was kept: 1,030 bytes came in and
    // 1,024 are shown. A reader can tell from it how much was cut.
    EXPECT_EQ(record.label_utf8_bytes, 1'030);
    EXPECT_FALSE(record.label_complete);

    // The 1,024th byte is the first of a two-byte character.
    summarize_presentation_label(QString(1'023, u'a') + u"\u00e9z"_s, record);
    EXPECT_EQ(record.label_display, QString(1'023, u'a'));
    // The full label is 1,023 + 2 + 1 = 1,026 bytes. Keeping the accented letter would take 1,025,
    // so the cut falls before it, and the following z is not moved up into the free byte.
    EXPECT_EQ(record.label_utf8_bytes, 1'026);
    EXPECT_FALSE(record.label_complete);

    summarize_presentation_label(u"Codex"_s, record);
    EXPECT_EQ(record.label_display, u"Codex"_s);
    EXPECT_TRUE(record.label_complete);
}

TEST(Presentation_index, round_trips_through_its_encoder)
{
    QJsonObject const object = encoded(sample_index());
    EXPECT_EQ(
        object.value("capability"_L1).toObject(), provider_presentation_capability_envelope(1));
    // The revision travels as decimal text, which holds all 64 bits, whereas a JSON number read as
    // a double is exact only up to 2^53.
    EXPECT_EQ(object.value("projection_revision"_L1), u"12"_s);

    Protocol_error error;
    auto const decoded =
        decode_presentation_index_payload(object, 1, production_limits(), error, payload_path);
    // This has to be a fatal check, because the optional is dereferenced below.
    ASSERT_TRUE(decoded.has_value()) << error.message.toStdString();
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(*decoded, sample_index());
}

TEST(Presentation_index, an_empty_index_is_accepted)
{
    Protocol_error error;
    // Revision 1 is the lowest accepted, so this is the smallest payload that can be sent.
    // Comparing the returned optional with a plain payload is false when it holds nothing, so a
    // refusal fails the test without a separate has_value() check.
    Presentation_index_payload const empty { 1, {}, {}, {} };
    EXPECT_EQ(decode_presentation_index_payload(
                  encoded(empty), 1, production_limits(), error, payload_path),
        empty);
}

using Change = std::function<void(QJsonObject&)>;

// One row of the refusal tables. Limits and negotiated version come last and have defaults, so a
// row spells them out just when they cause the failure. The label is what a failing test prints.
struct Index_case {
    char const* label;
    Change change;
    Code code;
    char const* field; // after the payload's path
    char const* message;
    Presentation_resource_limits limits = production_limits();
    int negotiated_version = 1;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for the parameter.
// Without it the report would show the raw bytes of the struct.
void PrintTo(Index_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Presentation_index_refusal : public testing::TestWithParam<Index_case> { };

TEST_P(Presentation_index_refusal, reports_the_first_failure_at_its_member)
{
    Index_case const& c = GetParam();
    QJsonObject object = encoded(sample_index());
    // The change is made after encoding, because the encoder itself refuses faulty payloads. It
    // runs on a fresh object, so rows cannot affect each other.
    c.change(object);
    Protocol_error error;
    EXPECT_FALSE(decode_presentation_index_payload(
        object, c.negotiated_version, c.limits, error, payload_path)
            .has_value());
    // Comparing the whole error, and not just the code, shows that the intended check fired:
    // several rows share a code such as invalid_message. An empty field in the row means that the
    // error is reported at the payload path itself.
    EXPECT_EQ(error,
        refusal(c.code, payload_path + QString::fromUtf8(c.field), QString::fromUtf8(c.message)));
}

Change set(char const* name, QJsonValue value)
{
    // Inserting replaces a member that exists and adds one that does not; the "an extra member"
    // row relies on the latter. The name is captured as a pointer, so it must outlive the Change,
    // which string literals do.
    return [name, value](QJsonObject& object) { object.insert(QLatin1StringView(name), value); };
}

// Sets one member of item `index` of a collection.
Change set_item(char const* collection, qsizetype index, char const* name, QJsonValue value)
{
    return [=](QJsonObject& object) {
        // toArray() and toObject() return values of their own, so the edited item has to be stored
        // back into the array and the array into the object, or the edit would be lost. The index
        // must name an existing item, as replace() does not extend the array.
        QJsonArray items = object.value(QLatin1StringView(collection)).toArray();
        QJsonObject item = items.at(index).toObject();
        // An undefined value asks for removal, which lets the "member missing" rows use the same
        // helper as those that set a value.
        if (value.isUndefined())
            item.remove(QLatin1StringView(name));
        else
            item.insert(QLatin1StringView(name), value);
        items.replace(index, item);
        object.insert(QLatin1StringView(collection), items);
    };
}

Change append_item(char const* collection, QJsonValue item)
{
    return [=](QJsonObject& object) {
        // The new item lands behind those of the sample: at index 2 for resources and launchers,
        // at index 1 for packages. The items before it are valid, so the failure is reported
        // there.
        QJsonArray items = object.value(QLatin1StringView(collection)).toArray();
        items.append(item);
        object.insert(QLatin1StringView(collection), items);
    };
}

// Replaces the lists by these resources alone, written as they are, checked or not.
Change set_resources(QList<Presentation_resource_descriptor> const& resources)
{
    return [resources](QJsonObject& object) {
        QJsonArray written;
        for (Presentation_resource_descriptor const& resource : resources) {
            // The cast picks the qint64 constructor of QJsonValue. Where std::int64_t is long, the
            // bare value would fit the int, qint64 and double constructors equally well and not
            // compile.
            written.append(QJsonObject { { "resource_id"_L1, resource.resource_id },
                { "media_type"_L1, resource.media_type }, { "width"_L1, resource.width },
                { "height"_L1, resource.height },
                { "byte_count"_L1, static_cast<qint64>(resource.byte_count) },
                { "sha256"_L1, resource.sha256 } });
        }
        object.insert("resources"_L1, written);
        // Packages and launchers go too, since the sample's package names resources that the new
        // list may lack. A missing reference then cannot get in the way of the failure a row is
        // after.
        object.insert("packages"_L1, QJsonArray {});
        object.insert("launchers"_L1, QJsonArray {});
    };
}

QJsonArray repeated(QJsonValue const& value, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

// Undefined has to be named, as a default-constructed QJsonValue is null, which is a value that a
// member can hold. set_item takes this one as the request to remove the member.
QJsonValue const removed = QJsonValue(QJsonValue::Undefined);

// Top-level faults. A revision fails in three ways: a JSON number is a type error, text such as
// "012" or "+5" is not canonical, and canonical text may be out of range. 18446744073709551616 is
// 2^64, one more than 64 bits hold, and gets the same message as 0. An envelope for version 2 is
// refused even when 2 was negotiated, and an envelope object with an extra member counts as an
// unsupported capability, not as inexact members.
INSTANTIATE_TEST_SUITE_P(Envelope_and_revision, Presentation_index_refusal,
    testing::Values(Index_case { "an extra member", set("extra", 1), Code::invalid_message, "",
                        "presentation index members are not exact" },
        Index_case { "capability missing", [](QJsonObject& o) { o.remove("capability"_L1); },
            Code::invalid_message, "", "presentation index members are not exact" },
        Index_case { "envelope with a third member",
            set("capability",
                QJsonObject { { "name"_L1, u"provider_presentation.read"_s }, { "version"_L1, 1 },
                    { "x"_L1, 1 } }),
            Code::unknown_capability, ".capability",
            "provider presentation capability version is unsupported" },
        Index_case { "envelope of another name",
            set("capability", QJsonObject { { "name"_L1, u"usage.read"_s }, { "version"_L1, 1 } }),
            Code::unknown_capability, ".capability",
            "provider presentation capability version is unsupported" },
        Index_case { "negotiated version 2",
            set("capability", provider_presentation_capability_envelope(2)),
            Code::unknown_capability, ".capability",
            "provider presentation capability version is unsupported", production_limits(), 2 },
        Index_case { "envelope not an object", set("capability", 1), Code::invalid_field_type,
            ".capability", "capability envelope must be an object" },
        Index_case { "revision with a leading zero", set("projection_revision", u"012"_s),
            Code::invalid_decimal_sequence, ".projection_revision",
            "projection revision must use canonical decimal digits" },
        Index_case { "empty revision", set("projection_revision", QString()),
            Code::invalid_decimal_sequence, ".projection_revision",
            "projection revision must use canonical decimal digits" },
        Index_case { "revision with a sign", set("projection_revision", u"+5"_s),
            Code::invalid_decimal_sequence, ".projection_revision",
            "projection revision must use canonical decimal digits" },
        Index_case { "revision 0", set("projection_revision", u"0"_s), Code::field_out_of_range,
            ".projection_revision", "projection revision must be positive" },
        Index_case { "revision past 64 bits", set("projection_revision", u"18446744073709551616"_s),
            Code::field_out_of_range, ".projection_revision",
            "projection revision must be positive" },
        Index_case { "revision as a number", set("projection_revision", 5),
            Code::invalid_field_type, ".projection_revision",
            "projection revision must be a canonical decimal string" }));

// Faults of shape. The oversized lists are one over their bounds of 128, 64 and 4,096 and hold
// plain values instead of records, so the expected limit error shows that a list is counted before
// its items are read. Wrong types and inexact members are reported at the item, without naming the
// member. The width 2,147,483,648 is 2^31, one more than a 32-bit int holds.
INSTANTIATE_TEST_SUITE_P(Collections, Presentation_index_refusal,
    testing::Values(Index_case { "resources not an array", set("resources", QJsonObject {}),
                        Code::invalid_field_type, ".resources", "field must be an array" },
        Index_case { "129 resources", set("resources", repeated(1, 129)),
            Code::collection_limit_exceeded, ".resources", "collection exceeds 128 records" },
        Index_case { "65 packages", set("packages", repeated(1, 65)),
            Code::collection_limit_exceeded, ".packages", "collection exceeds 64 records" },
        Index_case { "4,097 launchers", set("launchers", repeated(1, 4'097)),
            Code::collection_limit_exceeded, ".launchers", "collection exceeds 4096 records" },
        Index_case { "resource not an object", append_item("resources", 1),
            Code::invalid_field_type, ".resources[2]", "resource descriptor must be an object" },
        Index_case { "descriptor member missing", set_item("resources", 1, "sha256", removed),
            Code::invalid_message, ".resources[1]", "resource descriptor members are not exact" },
        Index_case { "width as text", set_item("resources", 0, "width", u"64"_s),
            Code::invalid_field_type, ".resources[0]",
            "resource descriptor member types are invalid" },
        Index_case { "width past 32 bits", set_item("resources", 0, "width", 2'147'483'648.0),
            Code::invalid_field_type, ".resources[0]",
            "resource descriptor member types are invalid" },
        Index_case { "fractional byte count", set_item("resources", 0, "byte_count", 10.5),
            Code::invalid_field_type, ".resources[0]",
            "resource descriptor member types are invalid" },
        Index_case { "package not an object", append_item("packages", u"x"_s),
            Code::invalid_field_type, ".packages[1]", "package record must be an object" },
        Index_case { "package member extra", set_item("packages", 0, "icon", 1),
            Code::invalid_message, ".packages[0]", "package record members are not exact" },
        Index_case { "label flag as a number", set_item("packages", 0, "label_complete", 1),
            Code::invalid_field_type, ".packages[0]", "package record member types are invalid" },
        Index_case { "launcher not an object", append_item("launchers", QJsonArray {}),
            Code::invalid_field_type, ".launchers[2]", "launcher mapping must be an object" },
        Index_case { "launcher member missing", set_item("launchers", 1, "package_id", removed),
            Code::invalid_message, ".launchers[1]", "launcher mapping members are not exact" },
        Index_case { "launcher id a number", set_item("launchers", 0, "launcher_id", 3),
            Code::invalid_field_type, ".launchers[0]",
            "launcher mapping member types are invalid" }));

// Items of the right shape with wrong values, mostly reported at the member. A wrong height is
// also reported at .width, as the size is judged as a pair. Two resources of 600 bytes make 1,200,
// over a cache bound of 1,199 although each is within its own bound of 1,000. The row that changes
// nothing lowers the resource bound to 999 instead, below the sample's 1,000 bytes. The label
// "Claude Code" has 11 bytes, so a complete label counted as 12, or a cut one counted as 11,
// contradicts itself.
INSTANTIATE_TEST_SUITE_P(Values, Presentation_index_refusal,
    testing::Values(Index_case { "more resources than admitted",
                        set_resources({ resource(1), resource(2), resource(3) }),
                        Code::collection_limit_exceeded, ".resources",
                        "index carries more resources than admitted", { 32'768, 8'388'608, 2 } },
        Index_case { "a resource repeated",
            set_resources({ resource(1), resource(2), resource(1) }), Code::invalid_message,
            ".resources[2].resource_id", "resource_id must not be repeated" },
        Index_case { "resources beyond the cache bound",
            set_resources({ resource(1, 600), resource(2, 600) }), Code::collection_limit_exceeded,
            ".resources", "index resources exceed the cache byte bound", { 1'000, 1'199, 128 } },
        Index_case { "a 63 by 64 icon", set_item("resources", 1, "width", 63),
            Code::field_out_of_range, ".resources[1].width",
            "presentation resources are 64 by 64 pixels" },
        Index_case { "a 64 by 63 icon", set_item("resources", 1, "height", 63),
            Code::field_out_of_range, ".resources[1].width",
            "presentation resources are 64 by 64 pixels" },
        Index_case { "media type in capitals",
            set_item("resources", 0, "media_type", u"IMAGE/PNG"_s), Code::invalid_message,
            ".resources[0].media_type", "presentation resources are canonical PNG" },
        Index_case { "resource id in capitals",
            set_item("resources", 0, "resource_id", hex64(0xabc).toUpper()),
            Code::field_out_of_range, ".resources[0].resource_id",
            "resource_id must be 64 lowercase hex characters" },
        Index_case { "byte count 0", set_item("resources", 0, "byte_count", 0),
            Code::field_out_of_range, ".resources[0].byte_count",
            "byte_count is outside the resource byte bound" },
        Index_case { "byte count 32,769", set_item("resources", 0, "byte_count", 32'769),
            Code::field_out_of_range, ".resources[0].byte_count",
            "byte_count is outside the resource byte bound" },
        Index_case { "byte count above the resource bound", [](QJsonObject&) {},
            Code::field_out_of_range, ".resources[0].byte_count",
            "byte_count is outside the resource byte bound", { 999, 8'388'608, 128 } },
        Index_case { "digest too short", set_item("resources", 1, "sha256", hex64(5).left(63)),
            Code::field_out_of_range, ".resources[1].sha256",
            "sha256 must be 64 lowercase hex characters" },
        Index_case { "package id of one label", set_item("packages", 0, "package_id", u"claude"_s),
            Code::field_out_of_range, ".packages[0].package_id",
            "package_id is outside the package-ID grammar" },
        Index_case { "package repeated",
            append_item("packages",
                QJsonObject { { "package_id"_L1, u"anthropic.claude-code"_s },
                    { "label_display"_L1, u"x"_s }, { "label_complete"_L1, true },
                    { "label_utf8_bytes"_L1, 1 }, { "light_resource_id"_L1, hex64(1) },
                    { "dark_resource_id"_L1, hex64(1) } }),
            Code::invalid_message, ".packages[1].package_id", "package_id must not be repeated" },
        Index_case { "label complete but shorter", set_item("packages", 0, "label_utf8_bytes", 12),
            Code::field_out_of_range, ".packages[0].label_display",
            "label summary does not preserve its bounded truth" },
        Index_case { "label cut but whole", set_item("packages", 0, "label_complete", false),
            Code::field_out_of_range, ".packages[0].label_display",
            "label summary does not preserve its bounded truth" },
        Index_case { "empty label",
            [](QJsonObject& o) {
                // Text and count are changed together, so that they agree with each other and with
                // the complete flag. What remains wrong is that the label is empty. Each set_item
                // call builds a Change that is applied to the object at once.
                set_item("packages", 0, "label_display", QString())(o);
                set_item("packages", 0, "label_utf8_bytes", 0)(o);
            },
            Code::field_out_of_range, ".packages[0].label_display",
            "label summary does not preserve its bounded truth" },
        Index_case { "dark icon not in the index",
            set_item("packages", 0, "dark_resource_id", hex64(9)), Code::invalid_message,
            ".packages[0]", "package references a resource the index does not carry" },
        Index_case { "empty launcher id", set_item("launchers", 0, "launcher_id", QString()),
            Code::field_out_of_range, ".launchers[0].launcher_id",
            "launcher_id is not a bounded identifier" },
        Index_case { "launcher id of 257 bytes",
            set_item("launchers", 0, "launcher_id", QString(257, u'l')), Code::field_out_of_range,
            ".launchers[0].launcher_id", "launcher_id is not a bounded identifier" },
        Index_case { "launcher repeated", set_item("launchers", 1, "launcher_id", u"claude-work"_s),
            Code::invalid_message, ".launchers[1].launcher_id",
            "launcher_id must not be repeated" },
        Index_case { "launcher of an unknown package",
            set_item("launchers", 1, "package_id", u"openai.codex"_s), Code::invalid_message,
            ".launchers[1].package_id", "launcher references a package the index does not carry" },
        Index_case { "launchers without packages",
            [](QJsonObject& o) {
                // The package has to go for its launchers to dangle, and the first launcher is the
                // one reported. Resources without a package are accepted, so removing them is not
                // what makes this fail.
                o.insert("resources"_L1, QJsonArray {});
                o.insert("packages"_L1, QJsonArray {});
            },
            Code::invalid_message, ".launchers[0].package_id",
            "launcher references a package the index does not carry" }));

TEST(Presentation_index, resources_may_fill_the_cache_bound)
{
    // Both bounds are inclusive: 600 + 600 is exactly the 1,200 bytes allowed, and two resources
    // are exactly the two admitted. With 1,199 bytes the same resources are refused in the table
    // above.
    Presentation_index_payload const full { 3, { resource(1, 600), resource(2, 600) }, {}, {} };
    Protocol_error error;
    EXPECT_EQ(decode_presentation_index_payload(
                  encoded(full), 1, { 1'000, 1'200, 2 }, error, payload_path),
        full);
}

TEST(Presentation_index_encoder, refuses_what_it_cannot_send)
{
    struct Case {
        char const* label;
        Presentation_index_payload payload;
        int version;
        Protocol_error expected;
    };
    // Each faulty payload starts from one that can be sent and gets a single fault, so the
    // expected error cannot come from another check.
    Presentation_index_payload revision_zero = sample_index();
    revision_zero.projection_revision = 0;
    Presentation_index_payload repeated_launcher = sample_index();
    // The sample has launchers 0 and 1, so the copy of the first becomes number 2. The error names
    // the later of the two.
    repeated_launcher.launchers.append(repeated_launcher.launchers.front());
    Presentation_index_payload too_many;
    too_many.projection_revision = 1;
    // The ids differ and the sizes add up to just 129 bytes, so the count is what is wrong, one
    // over 128. The encoder words this as more resources than admitted, while the decoder reports
    // a list of 129 as exceeding 128 records.
    for (int i = 0; i < 129; ++i)
        too_many.resources.append(resource(i, 1));
    Case const cases[] = {
        { "version 2", sample_index(), 2,
            refusal(Code::unknown_capability, u"payload.capability"_s,
                u"provider presentation capability version is unsupported"_s) },
        { "version 0", sample_index(), 0,
            refusal(Code::unknown_capability, u"payload.capability"_s,
                u"provider presentation capability version is unsupported"_s) },
        { "revision 0", revision_zero, 1,
            refusal(Code::field_out_of_range, u"payload.projection_revision"_s,
                u"projection revision must be positive"_s) },
        { "a launcher twice", repeated_launcher, 1,
            refusal(Code::invalid_message, u"payload.launchers[2].launcher_id"_s,
                u"launcher_id must not be repeated"_s) },
        { "129 resources", too_many, 1,
            refusal(Code::collection_limit_exceeded, u"payload.resources"_s,
                u"index carries more resources than admitted"_s) },
    };
    for (Case const& c : cases) {
        Protocol_error error;
        // An empty object is how the encoder signals refusal, with the reason left in the error
        // argument. The error is created anew for each row, so nothing is carried over from the
        // row before.
        EXPECT_TRUE(encode_presentation_index_payload(c.payload, c.version, error).isEmpty())
            << c.label;
        EXPECT_EQ(error, c.expected) << c.label;
    }
}

} // namespace
} // namespace corvantic::companion
