/*
 * Holds the decoder and encoder of a presentation fetch result to exact outcomes: a valid result
 * must survive a round trip, and a faulty one must be refused with a given code, member path and
 * wording. PNG icons are drawn at run time, described by a descriptor computed from their bytes,
 * and put into a JSON object built by hand, independently of the encoder. Refusal cases start from
 * such a valid object, apply one change and run the decoder under the limits of the case. Where a
 * change causes several faults, the expected error also fixes the order of the checks.
 */
#include "companion/protocol/presentation/presentation_capability.h"
#include "companion/protocol/presentation/presentation_fetch.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// The caller hands this path to the decoder, which puts it before the member's own path in an
// error. The encoder takes no path, and its errors start at `result`.
QString const result_path = u"response.result"_s;
// Uses `-` and `_` in place of `+` and `/`, and leaves out the trailing `=`. The decoder accepts
// only this form, so a valid object cannot be built with Qt's default options.
constexpr auto base64_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// The order is bytes per resource, bytes in the cache, number of resources; cases with limits of
// their own, such as `{ 100, 1'000, 1 }`, follow it. In production the first is 32,768 bytes, the
// figure several cases sit right above.
Presentation_resource_limits production_limits()
{
    Provider_presentation_policy const policy = k_provider_presentation_production_policy;
    return { policy.resource_byte_bound, policy.cache_byte_bound, policy.admitted_resources };
}

// A real icon, drawn and written as PNG by Qt when the test runs.
QByteArray png_icon(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        // For sides up to 64 the colours reach 63 * 4 = 252 and alpha falls to 255 - 63 = 192, so
        // no channel wraps around.
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 4, y * 4, 128, 255 - x));
    }
    QByteArray bytes;
    // QBuffer writes straight into `bytes` through the pointer, so the array is declared first and
    // outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

// `toHex` writes 64 lowercase digits, the only spelling the decoder takes; one case turns them
// into capitals to be refused.
QString sha256_hex(QByteArray const& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A descriptor that pins `bytes`, whatever they hold.
Presentation_resource_descriptor pinning(QByteArray const& bytes)
{
    // Only the byte count and the digest come from `bytes`. The id is a fixed 64-character text
    // and the size is stated as 64 by 64 even for a smaller icon or for bytes that are no image,
    // so those pass the descriptor checks.
    return { QString(64, u'e'), u"image/png"_s, 64, 64, bytes.size(), sha256_hex(bytes) };
}

// The base64 text is made from `bytes` and not checked against `descriptor`, so a test can pass a
// pair that disagrees. The revision is a decimal string, as the decoder refuses a JSON number
// there.
QJsonObject fetch_object(
    Presentation_resource_descriptor const& descriptor, QByteArray const& bytes)
{
    return QJsonObject {
        { "capability"_L1, provider_presentation_capability_envelope(1) },
        { "projection_revision"_L1, u"9"_s },
        { "resource"_L1,
            QJsonObject { { "resource_id"_L1, descriptor.resource_id },
                { "media_type"_L1, descriptor.media_type }, { "width"_L1, descriptor.width },
                { "height"_L1, descriptor.height },
                { "byte_count"_L1, static_cast<qint64>(descriptor.byte_count) },
                { "sha256"_L1, descriptor.sha256 } } },
        { "bytes_base64"_L1, QString::fromLatin1(bytes.toBase64(base64_options)) },
    };
}

class Presentation_fetch : public testing::Test {
protected:
    // Members are initialized in the order they are declared, and the descriptor is computed from
    // the icon, so the icon has to stay first.
    QByteArray const icon = png_icon(64, 64);
    Presentation_resource_descriptor const descriptor = pinning(icon);

    // The outcome goes to the fixture's `error`, which tests read after the call. The default
    // limits and version are those under which a valid object decodes.
    std::optional<Presentation_fetch_result> decode(QJsonObject const& object,
        Presentation_resource_limits const& limits = production_limits(), int version = 1)
    {
        return decode_presentation_fetch_result(object, version, limits, error, result_path);
    }

    Protocol_error error;
};

TEST_F(Presentation_fetch, a_real_icon_passes_and_round_trips)
{
    // A larger icon would be refused for its size and fail the test for the wrong reason, so the
    // bound is checked before decoding.
    ASSERT_LE(icon.size(), 32'768);
    std::optional<Presentation_fetch_result> const decoded = decode(fetch_object(descriptor, icon));
    ASSERT_TRUE(decoded.has_value()) << error.message.toStdString();
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(*decoded, (Presentation_fetch_result { 9, descriptor, icon }));

    // A separate error keeps the encoder's outcome apart from the decoder's. Comparing with the
    // hand-built object, rather than decoding again, also catches a mistake that both directions
    // share.
    Protocol_error encode_error;
    QJsonObject const encoded = encode_presentation_fetch_result(*decoded, 1, encode_error);
    EXPECT_TRUE(encode_error.ok());
    EXPECT_EQ(encoded, fetch_object(descriptor, icon));
}

TEST_F(Presentation_fetch, one_flipped_byte_is_refused_by_its_digest)
{
    QByteArray flipped = icon;
    // Flipping one bit keeps the length, and the middle of the icon lies well past the 8-byte
    // signature. Byte count and signature therefore still match, which leaves the digest as the
    // check that fails.
    flipped[flipped.size() / 2] = static_cast<char>(flipped.at(flipped.size() / 2) ^ 0x01);
    EXPECT_FALSE(decode(fetch_object(descriptor, flipped)).has_value());
    EXPECT_EQ(error,
        refusal(Code::invalid_message, result_path + u".bytes_base64"_s,
            u"sha256 does not equal the digest of the resource bytes"_s));
}

// The decoder pins the bytes and leaves the image to the cache, the one place that decodes it:
// bytes that pass size, signature and digest are handed on whatever image they hold.
TEST_F(Presentation_fetch, pinned_bytes_reach_the_caller_undecoded)
{
    QByteArray const signature_only("\x89PNG\r\n\x1a\n", 8);
    // A smaller icon than the descriptor says, a file cut in half, and the 8 signature bytes
    // alone: none is a proper 64 by 64 image, yet all three match their own count and digest.
    for (QByteArray const& bytes :
        { png_icon(32, 32), icon.left(icon.size() / 2), signature_only }) {
        std::optional<Presentation_fetch_result> const decoded =
            decode(fetch_object(pinning(bytes), bytes));
        ASSERT_TRUE(decoded.has_value()) << error.message.toStdString();
        EXPECT_EQ(decoded->bytes, bytes);
    }
}

using Change = std::function<void(QJsonObject&)>;

// `change` edits a valid result in place. `field` is empty when the error belongs to the result as
// a whole. `limits` comes last so that cases without bounds of their own can leave it out.
struct Fetch_case {
    char const* label;
    Change change;
    Code code;
    char const* field; // after the result's path
    char const* message;
    Presentation_resource_limits limits = production_limits();
};

void PrintTo(Fetch_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Presentation_fetch_refusal : public testing::TestWithParam<Fetch_case> { };

TEST_P(Presentation_fetch_refusal, reports_the_first_failure_at_its_member)
{
    QByteArray const icon = png_icon(64, 64);
    QJsonObject object = fetch_object(pinning(icon), icon);
    // The object is rebuilt for each case, so no change leaks into the next. It would decode as it
    // stands, which makes the change, or the limits of the case, the cause of the refusal.
    GetParam().change(object);
    Protocol_error error;
    EXPECT_FALSE(
        decode_presentation_fetch_result(object, 1, GetParam().limits, error, result_path));
    EXPECT_EQ(error,
        refusal(GetParam().code, result_path + QString::fromUtf8(GetParam().field),
            QString::fromUtf8(GetParam().message)));
}

// `insert` overwrites a member that exists and adds one that does not, so the same helper spoils
// `capability` and adds the stray `size`. Only the pointer to `name` is captured, so it must
// outlive the change, as a string literal does.
Change set(char const* name, QJsonValue value)
{
    return [name, value](QJsonObject& object) { object.insert(QLatin1StringView(name), value); };
}

Change set_resource(char const* name, QJsonValue value)
{
    return [name, value](QJsonObject& object) {
        // `toObject` returns a copy, so the edited resource has to be inserted again or the change
        // would be lost.
        QJsonObject resource = object.value("resource"_L1).toObject();
        resource.insert(QLatin1StringView(name), value);
        object.insert("resource"_L1, resource);
    };
}

// Rewrites the base64 text.
Change edit_text(std::function<QString(QString)> edit)
{
    return [edit](QJsonObject& object) {
        object.insert("bytes_base64"_L1, edit(object.value("bytes_base64"_L1).toString()));
    };
}

// Replaces the bytes and pins them in the descriptor, so that only the bytes are at fault.
Change pinned_bytes(QByteArray bytes)
{
    // Replaces the whole object, which undoes any edit made before it; when combined with other
    // changes it must run first.
    return [bytes](QJsonObject& object) { object = fetch_object(pinning(bytes), bytes); };
}

// The icon's base64 whose last character also sets bits the decoded bytes do not use.
QString with_stray_low_bits(QString text)
{
    static QString const alphabet =
        u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"_s;
    // The index in the alphabet is the character's 6-bit value, and `^ 1` flips its lowest bit. A
    // single zero byte is written `AA`; index 0 becomes 1, giving `AB`, which decodes to the same
    // byte. This needs a text whose length is not a multiple of 4, since a full group of four
    // leaves no bit unused.
    qsizetype const last = alphabet.indexOf(text.back());
    text.back() = alphabet.at(last ^ 1);
    return text;
}

// The case with invalid limits also empties the object, yet the limits are reported, so they are
// checked before any member. A 63-pixel height is reported at `width`, because one check covers
// both sides. A height of 1e10 does not fit a 32-bit integer and is refused as a wrong type, not
// as a wrong size.
INSTANTIATE_TEST_SUITE_P(Envelope_and_descriptor, Presentation_fetch_refusal,
    testing::Values(Fetch_case { "invalid limits", [](QJsonObject& o) { o = {}; },
                        Code::collection_limit_exceeded, "",
                        "presentation resource limits are invalid", { 1, 10, 0 } },
        Fetch_case { "an extra member", set("size", 1), Code::invalid_message, "",
            "presentation fetch result members are not exact" },
        Fetch_case { "envelope with a third member",
            set("capability",
                QJsonObject { { "name"_L1, u"provider_presentation.read"_s }, { "version"_L1, 1 },
                    { "x"_L1, 1 } }),
            Code::unknown_capability, ".capability",
            "provider presentation capability version is unsupported" },
        Fetch_case { "revision missing",
            [](QJsonObject& o) {
                // A stranger takes the place of the removed member, so the object still has four.
                // A check that only counted members would let it through; the names have to match.
                o.remove("projection_revision"_L1);
                o.insert("x"_L1, 1);
            },
            Code::invalid_message, "", "presentation fetch result members are not exact" },
        Fetch_case { "revision as a number", set("projection_revision", 9),
            Code::invalid_field_type, ".projection_revision",
            "projection revision must be a canonical decimal string" },
        Fetch_case { "resource not an object", set("resource", QJsonArray {}),
            Code::invalid_field_type, ".resource", "resource descriptor must be an object" },
        Fetch_case { "height past 32 bits", set_resource("height", 1e10), Code::invalid_field_type,
            ".resource", "resource descriptor member types are invalid" },
        Fetch_case { "a 64 by 63 icon", set_resource("height", 63), Code::field_out_of_range,
            ".resource.width", "presentation resources are 64 by 64 pixels" },
        Fetch_case { "digest in capitals",
            [](QJsonObject& o) {
                // `set_resource` returns a change, which is applied to `o` at once. The digest
                // keeps its value and differs only in case, so the spelling rule is what refuses
                // it.
                set_resource("sha256",
                    o.value("resource"_L1).toObject().value("sha256"_L1).toString().toUpper())(o);
            },
            Code::field_out_of_range, ".resource.sha256",
            "sha256 must be 64 lowercase hex characters" },
        Fetch_case { "resource above the byte bound", [](QJsonObject&) {}, Code::field_out_of_range,
            ".resource.byte_count", "byte_count is outside the resource byte bound",
            { 100, 1'000, 1 } }));

// The text length is bounded before decoding: 32,768 bytes are 10,922 groups of 3 and 2 bytes
// over, so 10,922 * 4 + 3 = 43,691 characters, and 43,692 is one too many. Cutting 4 characters
// off the front removes exactly 3 bytes and leaves canonical text, so the byte count fails, not
// the base64 check. The dangling case leaves one character after whole groups of four, which no
// byte sequence encodes to.
INSTANTIATE_TEST_SUITE_P(Bytes, Presentation_fetch_refusal,
    testing::Values(
        Fetch_case { "bytes not a string", set("bytes_base64", 1), Code::invalid_field_type,
            ".bytes_base64", "bytes_base64 must be a string" },
        Fetch_case { "text longer than the bound allows",
            [](QJsonObject& o) {
                // 99 bytes are within the bound of 100 and take 132 characters; four more make
                // 136, past the 134 that 100 bytes need. The descriptor is valid on its own, so
                // the text length is what fails.
                pinned_bytes(QByteArray(99, 'x'))(o);
                edit_text([](QString text) { return text + u"AAAA"_s; })(o);
            },
            Code::string_limit_exceeded, ".bytes_base64",
            "bytes_base64 exceeds the resource byte bound", { 100, 1'000, 1 } },
        Fetch_case { "43,692 characters", set("bytes_base64", QString(43'692, u'A')),
            Code::string_limit_exceeded, ".bytes_base64",
            "bytes_base64 exceeds the resource byte bound" },
        Fetch_case { "with padding", edit_text([](QString text) { return text + u"=="_s; }),
            Code::invalid_message, ".bytes_base64",
            "bytes_base64 must be canonical URL-safe base64 without padding" },
        Fetch_case { "standard alphabet plus",
            edit_text([](QString text) { return text.replace(0, 1, u'+'); }), Code::invalid_message,
            ".bytes_base64", "bytes_base64 must be canonical URL-safe base64 without padding" },
        Fetch_case { "standard alphabet slash",
            edit_text([](QString text) { return text.replace(0, 1, u'/'); }), Code::invalid_message,
            ".bytes_base64", "bytes_base64 must be canonical URL-safe base64 without padding" },
        Fetch_case { "stray low bits", edit_text(with_stray_low_bits), Code::invalid_message,
            ".bytes_base64", "bytes_base64 must be canonical URL-safe base64 without padding" },
        Fetch_case { "a dangling character",
            edit_text([](QString text) { return text.left(text.size() - text.size() % 4) + u'A'; }),
            Code::invalid_message, ".bytes_base64",
            "bytes_base64 must be canonical URL-safe base64 without padding" },
        Fetch_case { "fewer bytes than the descriptor says",
            edit_text([](QString text) { return text.mid(4); }), Code::field_out_of_range,
            ".bytes_base64", "byte_count does not equal the resource bytes" },
        Fetch_case { "pinned bytes without the PNG signature",
            pinned_bytes(QByteArray("GIF89a-not-a-png")), Code::invalid_message, ".bytes_base64",
            "resource bytes do not start with the PNG signature" },
        Fetch_case { "pinned bytes shorter than the signature", pinned_bytes(QByteArray("\x89PNG")),
            Code::invalid_message, ".bytes_base64",
            "resource bytes do not start with the PNG signature" }));

TEST(Presentation_fetch_encoder, refuses_what_it_cannot_send)
{
    QByteArray const icon = png_icon(64, 64);
    struct Case {
        char const* label;
        Presentation_fetch_result result;
        int version;
        Protocol_error expected;
    };
    Presentation_resource_descriptor oversized = pinning(icon);
    // Only the stated count is raised, to one above the bound, while the bytes stay those of the
    // icon. The count thus disagrees with the bytes as well, and the expected error shows that the
    // bound is checked first.
    oversized.byte_count = 32'769;
    // The last case needs the 64 by 63 icon to compress to a different length than the 64 by 64
    // one, because the expected error is about the byte count and not the digest.
    Case const cases[] = {
        { "version 2", { 9, pinning(icon), icon }, 2,
            refusal(Code::unknown_capability, u"result.capability"_s,
                u"provider presentation capability version is unsupported"_s) },
        { "revision 0", { 0, pinning(icon), icon }, 1,
            refusal(Code::field_out_of_range, u"result.projection_revision"_s,
                u"projection revision must be positive"_s) },
        { "more than 32,768 bytes", { 9, oversized, icon }, 1,
            refusal(Code::field_out_of_range, u"result.resource.byte_count"_s,
                u"byte_count is outside the resource byte bound"_s) },
        { "bytes of another icon", { 9, pinning(icon), png_icon(64, 63) }, 1,
            refusal(Code::field_out_of_range, u"result.bytes_base64"_s,
                u"byte_count does not equal the resource bytes"_s) },
    };
    for (Case const& c : cases) {
        Protocol_error error;
        // A refused result must come back as an empty object, so that nothing half-built can be
        // sent. The label is printed on failure because all cases share this one test and would
        // otherwise look alike.
        EXPECT_TRUE(encode_presentation_fetch_result(c.result, c.version, error).isEmpty())
            << c.label;
        EXPECT_EQ(error, c.expected) << c.label;
    }
}

} // namespace
} // namespace corvantic::companion
