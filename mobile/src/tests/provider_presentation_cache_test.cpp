/*
 * Checks the cache that mirrors provider labels and icons, from the arrival of an index to the
 * commit of its images. An index opens a pending set, fetched images are staged into it, and the
 * set replaces the committed one when the last image is in. The tests build payloads with the
 * protocol's own encoders, feed them through the fixture, and compare result codes, errors and
 * snapshots of the cache's state. Revisions tie the steps together: an image counts for the
 * pending index with the same revision.
 */
#include "companion/protocol/presentation/presentation_fetch.h"
#include "companion/protocol/presentation/presentation_index.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "mobile/src/corvantic_mobile_provider_presentation.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>

#include <gtest/gtest.h>

namespace corvantic_mobile {

// GoogleTest finds these printers by argument-dependent lookup, so they stand in corvantic_mobile
// and outside the unnamed namespace below.
void PrintTo(Provider_presentation_fetch_request const& request, std::ostream* out);
void PrintTo(Mirrored_provider_presentation const& record, std::ostream* out);

void PrintTo(Provider_presentation_fetch_request const& request, std::ostream* out)
{
    *out << '{' << request.package_id.toStdString() << ", "
         << request.resource_id.left(8).toStdString() << "...}";
}

// Prints the lengths of the two image sources, since whole data URLs would swamp a failure
// message.
void PrintTo(Mirrored_provider_presentation const& record, std::ostream* out)
{
    *out << '{' << record.launcher_id.toStdString() << ", " << record.package_id.toStdString()
         << ", " << record.label.toStdString() << ", " << record.light_source.size() << " and "
         << record.dark_source.size() << " characters of images}";
}

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;
using Code = Protocol_error_code;
using Fetches = QList<Provider_presentation_fetch_request>;

// Takes the bounds from the production policy, so a change there reaches these tests. The
// initializer goes by position: bytes for one resource, bytes for the cache, number of resources.
Presentation_resource_limits production_limits()
{
    Provider_presentation_policy const policy = k_provider_presentation_production_policy;
    return { policy.resource_byte_bound, policy.cache_byte_bound, policy.admitted_resources };
}

// A real icon, drawn and written by Qt when the test runs; `shade` tells icons apart.
QByteArray png_icon(int shade, int width = 64, int height = 64, char const* format = "PNG")
{
    QImage image(width, height, QImage::Format_ARGB32);
    // At 64 by 64 the first two channels reach 63 * 4 = 252 and alpha falls from 255 to 192, so
    // the icon is partly transparent and its pixels vary.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 4, y * 4, shade, 255 - x));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A format that Qt cannot write is reported here, rather than showing up later as an odd
    // image.
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

// Repeats one character 64 times, the length of a SHA-256 digest in hex. The callers pass 'a' to
// 'f', so the ids look like hex digests and are easy to tell apart.
QString resource_id(char digit)
{
    return QString(64, QChar::fromLatin1(digit));
}

// A descriptor that pins `bytes`, whatever they hold.
Presentation_resource_descriptor pinning(QString const& id, QByteArray const& bytes)
{
    // The size and digest come from the real bytes, but 64 by 64 is declared whatever the image
    // measures. A 32 by 32 icon thus arrives with a matching digest and a wrong size.
    return { id, u"image/png"_s, 64, 64, bytes.size(),
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) };
}

// Uses ordinary base64 with padding, as data URLs do. The fetch result on the wire uses the
// URL-safe form without padding, so the two texts are not interchangeable.
QString data_url(QByteArray const& bytes)
{
    return u"data:image/png;base64,"_s + QString::fromLatin1(bytes.toBase64());
}

// The descriptor is worked out from the bytes at each call, so the two cannot drift apart.
struct Resource {
    QString id;
    QByteArray bytes;

    [[nodiscard]] Presentation_resource_descriptor descriptor() const { return pinning(id, bytes); }
};

Presentation_package_record package(
    QString const& package_id, QString const& label, QString const& light, QString const& dark)
{
    Presentation_package_record record;
    record.package_id = package_id;
    // The label goes through the shared helper, which writes to the record directly, so the tests
    // do not fill in its results by hand.
    summarize_presentation_label(label, record);
    record.light_resource_id = light;
    record.dark_resource_id = dark;
    return record;
}

// The desktop's encoders make every payload the cache receives.
QJsonObject index_object(Presentation_index_payload const& index)
{
    // An index that the encoder refuses fails here, so a rejection seen later comes from the
    // cache.
    Protocol_error error;
    QJsonObject const object = encode_presentation_index_payload(index, 1, error);
    EXPECT_TRUE(error.ok()) << error.message.toStdString();
    return object;
}

// Sends the bytes together with the descriptor that pins them. A mismatch with the pending index
// therefore lies between two self-consistent resources.
QJsonObject fetch_object(std::uint64_t revision, Resource const& resource)
{
    Protocol_error error;
    QJsonObject const object = encode_presentation_fetch_result(
        { revision, resource.descriptor(), resource.bytes }, 1, error);
    EXPECT_TRUE(error.ok()) << error.message.toStdString();
    return object;
}

// Each test starts with an empty cache under the production limits and four icons that differ in
// id and in bytes.
class Provider_presentation_cache : public testing::Test {
protected:
    Resource const light { resource_id('a'), png_icon(10) };
    Resource const dark { resource_id('b'), png_icon(200) };
    Resource const other_light { resource_id('c'), png_icon(90) };
    Resource const other_dark { resource_id('d'), png_icon(150) };

    // One package with a light and a dark icon, mapped by `launchers`.
    Presentation_index_payload one_package(
        std::uint64_t revision, QList<QString> const& launchers = { u"launcher-1"_s }) const
    {
        Presentation_index_payload index;
        index.projection_revision = revision;
        index.resources = { light.descriptor(), dark.descriptor() };
        index.packages = { package(u"com.example.agent"_s, u"Agent"_s, light.id, dark.id) };
        // An empty list leaves the package without a launcher. It still yields one record, whose
        // launcher id is blank.
        for (QString const& launcher : launchers)
            index.launchers.append({ launcher, u"com.example.agent"_s });
        return index;
    }

    // The results used in these tests are 0 for refused, 1 for ignored without an error, 2 for
    // accepted with images still to fetch, and 3 for committed. accept_resource uses the same
    // four.
    int accept_index(Presentation_index_payload const& index)
    {
        return cache.accept_index(index_object(index), 1, &error);
    }

    int accept_resource(std::uint64_t revision, Resource const& resource)
    {
        return cache.accept_resource(fetch_object(revision, resource), 1, &error);
    }

    // Commits `one_package(revision)` through two fetches.
    void commit_one_package(std::uint64_t revision)
    {
        // A failed ASSERT leaves this helper but not the calling test, which would go on without
        // the commit.
        ASSERT_EQ(accept_index(one_package(revision)), 2);
        ASSERT_EQ(accept_resource(revision, light), 2);
        ASSERT_EQ(accept_resource(revision, dark), 3) << error.message.toStdString();
    }

    // A snapshot of what the cache shows to the outside. The defaulted comparison covers each
    // field, so a rejection test notices a change in any of them.
    struct State {
        std::uint64_t revision;
        bool pending;
        bool complete;
        QList<Mirrored_provider_presentation> presentations;
        Fetches fetches;

        friend bool operator==(State const&, State const&) = default;
    };

    [[nodiscard]] State state() const
    {
        return { cache.revision(), cache.has_pending_index(), cache.pending_is_complete(),
            cache.presentations(), cache.pending_fetches() };
    }

    Corvantic_mobile_provider_presentation cache { production_limits() };
    // Starts with a stale error, so a passing error.ok() proves that the call cleared it.
    Protocol_error error { Code::malformed_json, u"stale"_s, u"stale"_s };
};

// Goes through one full cycle: two images are asked for, the first is staged out of sight, and the
// second commits both.
TEST_F(Provider_presentation_cache, commits_once_every_image_of_the_index_has_arrived)
{
    EXPECT_EQ(accept_index(one_package(4)), 2);
    EXPECT_TRUE(error.ok());
    // The light icon is asked for before the dark one.
    EXPECT_EQ(cache.pending_fetches(),
        (Fetches { { u"com.example.agent"_s, light.id }, { u"com.example.agent"_s, dark.id } }));
    // Still the starting value 0; revision 4 is pending and does not show until the commit.
    EXPECT_EQ(cache.revision(), 0u);

    EXPECT_EQ(accept_resource(4, light), 2);
    EXPECT_TRUE(cache.presentations().isEmpty()) << "nothing shows before the whole set";
    EXPECT_EQ(cache.pending_fetches(), (Fetches { { u"com.example.agent"_s, dark.id } }));

    EXPECT_EQ(accept_resource(4, dark), 3);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(cache.revision(), 4u);
    EXPECT_FALSE(cache.has_pending_index());
    EXPECT_TRUE(cache.pending_fetches().isEmpty());
    // The record joins the launcher mapping, the package label and both images, the latter as data
    // URLs.
    EXPECT_EQ(cache.presentations(),
        (QList<Mirrored_provider_presentation> { { u"launcher-1"_s, u"com.example.agent"_s,
            u"Agent"_s, data_url(light.bytes), data_url(dark.bytes) } }));
}

// Committed images are reused when the descriptor and the owning package both match. Each of the
// three steps changes one of these conditions.
TEST_F(Provider_presentation_cache, reuses_held_images_and_fetches_only_what_changed)
{
    commit_one_package(4);

    // Same descriptors under the same owner: committed at once, nothing to fetch.
    EXPECT_EQ(accept_index(one_package(5, { u"launcher-1"_s, u"launcher-2"_s })), 3);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(cache.revision(), 5u);
    // Two launchers mapped to one package give two records.
    EXPECT_EQ(cache.presentations().size(), 2);

    // A changed dark icon is fetched again, the light one is kept.
    Resource const redrawn { dark.id, png_icon(201) };
    Presentation_index_payload changed = one_package(6);
    // Entry 1 is the dark icon, in the order in which one_package lists them.
    changed.resources[1] = redrawn.descriptor();
    EXPECT_EQ(accept_index(changed), 2);
    EXPECT_EQ(cache.pending_fetches(), (Fetches { { u"com.example.agent"_s, dark.id } }));
    EXPECT_EQ(cache.presentations().size(), 2) << "the committed set stays until the commit";
    EXPECT_EQ(accept_resource(6, redrawn), 3);
    // value(0) returns a default record when the list is empty, so a failed commit shows as a
    // mismatch and not as an access out of range.
    EXPECT_EQ(cache.presentations().value(0).dark_source, data_url(redrawn.bytes));

    // The same image under another package is another image.
    Presentation_index_payload moved = one_package(7);
    moved.packages[0].package_id = u"com.example.other"_s;
    // The package id changes in the mapping too; otherwise the launcher would point to a package
    // that the index does not list.
    moved.launchers[0].package_id = u"com.example.other"_s;
    // Lists the dark icon as it is now committed, so the owner is the one thing that differs from
    // the held images.
    moved.resources[1] = redrawn.descriptor();
    EXPECT_EQ(accept_index(moved), 2);
    EXPECT_EQ(cache.pending_fetches().size(), 2);
}

// Staged images belong to their pending index. Unlike committed ones, they are not carried over
// when a newer index takes its place.
TEST_F(Provider_presentation_cache, a_newer_index_replaces_the_pending_one_and_its_staged_images)
{
    ASSERT_EQ(accept_index(one_package(4)), 2);
    ASSERT_EQ(accept_resource(4, light), 2);

    EXPECT_EQ(accept_index(one_package(5)), 2);
    EXPECT_EQ(cache.pending_fetches().size(), 2) << "the replaced index's image is fetched again";
    // A late answer is normal while indexes overtake each other, so it yields 1 and no error, and
    // the fetch list stays as it was.
    EXPECT_EQ(accept_resource(4, dark), 1) << "an answer for the replaced index";
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(cache.pending_fetches().size(), 2);

    EXPECT_EQ(accept_resource(5, light), 2);
    EXPECT_EQ(accept_resource(5, dark), 3);
    EXPECT_EQ(cache.revision(), 5u);
}

// An index has to be newer than both the committed and the pending revision. Repeats and
// latecomers are ignored without an error.
TEST_F(Provider_presentation_cache, ignores_indexes_that_are_not_newer)
{
    commit_one_package(4);
    Presentation_index_payload pending = one_package(8);
    // The pending index needs an icon that the cache does not hold. With the committed icons it
    // would be complete at once, and nothing would be pending.
    pending.resources[0] = other_light.descriptor();
    pending.packages[0].light_resource_id = other_light.id;
    ASSERT_EQ(accept_index(pending), 2);
    State const before = state();
    // With 4 committed and 8 pending, the values stand below, at, between and at the two
    // revisions. The images for 7 are all held, so it would commit at once if it were compared
    // with 4 alone.
    for (std::uint64_t revision : { 3u, 4u, 7u, 8u }) {
        // Made stale again in each round, so that every revision has to clear the error itself.
        error = { Code::malformed_json, u"stale"_s, u"stale"_s };
        EXPECT_EQ(accept_index(one_package(revision)), 1) << revision;
        EXPECT_TRUE(error.ok()) << revision;
        EXPECT_TRUE(state() == before) << revision;
    }
    EXPECT_EQ(accept_resource(9, light), 1) << "a revision the pending index does not have";
}

// Records follow the order of packages, then the launchers of each package; a package without a
// launcher gets one record.
TEST_F(Provider_presentation_cache, records_follow_packages_and_launcher_mappings)
{
    Presentation_index_payload index = one_package(2, { u"l-1"_s, u"l-2"_s, u"l-3"_s });
    index.resources += { other_light.descriptor(), other_dark.descriptor() };
    // Put first to show that the unmapped package keeps its place and is not moved behind the
    // mapped ones.
    index.packages.prepend(
        package(u"com.example.unmapped"_s, u"Unmapped"_s, other_light.id, other_dark.id));
    ASSERT_EQ(accept_index(index), 2);
    // Three of the four images leave the set incomplete; the fourth commits it.
    for (Resource const* resource : { &light, &dark, &other_light })
        ASSERT_EQ(accept_resource(2, *resource), 2);
    ASSERT_EQ(accept_resource(2, other_dark), 3);

    QList<QString> launchers;
    QList<QString> packages;
    for (Mirrored_provider_presentation const& record : cache.presentations()) {
        launchers.append(record.launcher_id);
        packages.append(record.package_id);
    }
    EXPECT_EQ(launchers, (QList<QString> { QString(), u"l-1"_s, u"l-2"_s, u"l-3"_s }));
    EXPECT_EQ(packages,
        (QList<QString> { u"com.example.unmapped"_s, u"com.example.agent"_s, u"com.example.agent"_s,
            u"com.example.agent"_s }));

    cache.reset();
    EXPECT_EQ(cache.revision(), 0u);
    EXPECT_FALSE(cache.has_pending_index());
    EXPECT_TRUE(cache.presentations().isEmpty());
    // Revision 1 is lower than the committed 2, so accepting it shows that reset also drops the
    // revision. Both images have to be fetched again.
    EXPECT_EQ(accept_index(one_package(1)), 2) << "nothing is held after a reset";
}

// Discarding returns the cache to its last committed state and turns later answers for the dropped
// index into ignored ones.
TEST_F(Provider_presentation_cache, discarding_the_pending_index_keeps_the_committed_one)
{
    commit_one_package(4);
    // Both images are held, so this index commits at once. It has no launcher, and the single
    // record expected below is the package's own.
    ASSERT_EQ(accept_index(one_package(5, {})), 3);
    Presentation_index_payload changed = one_package(6);
    changed.resources[0] = other_light.descriptor();
    changed.packages[0].light_resource_id = other_light.id;
    ASSERT_EQ(accept_index(changed), 2);
    cache.discard_pending();
    EXPECT_FALSE(cache.has_pending_index());
    EXPECT_TRUE(cache.pending_fetches().isEmpty());
    EXPECT_EQ(cache.revision(), 5u);
    EXPECT_EQ(cache.presentations().size(), 1);
    // The image was listed by the discarded index. With nothing pending it is ignored, not
    // refused.
    EXPECT_EQ(accept_resource(6, other_light), 1);
}

// Every rejection names its cause and leaves revision, records and fetches as they were.
TEST_F(Provider_presentation_cache, rejected_indexes_change_nothing)
{
    // Builds a committed revision 5 and a pending revision 6, so a rejected index has both to
    // leave intact.
    commit_one_package(4);
    ASSERT_EQ(accept_index(one_package(5, {})), 3);
    Presentation_index_payload pending = one_package(6);
    pending.resources[0] = other_light.descriptor();
    pending.packages[0].light_resource_id = other_light.id;
    ASSERT_EQ(accept_index(pending), 2);

    struct Case {
        char const* label;
        QJsonObject payload;
        Protocol_error expected;
    };
    // Revision 9 is newer than the pending 6, so the refusals cannot come from its age. The second
    // package names the dark icon that the first one already owns.
    Presentation_index_payload crossing = one_package(9);
    crossing.packages.append(package(u"com.example.second"_s, u"Second"_s, dark.id, dark.id));
    Presentation_index_payload orphan = one_package(9);
    // Adds an icon to the resources without naming it in a package.
    orphan.resources.append(other_dark.descriptor());
    QJsonObject version_two = index_object(one_package(9));
    // insert replaces the capability in an otherwise valid payload, so the version is the sole
    // reason to refuse it.
    version_two.insert(u"capability"_s,
        QJsonObject { { u"name"_s, u"provider_presentation.read"_s }, { u"version"_s, 2 } });
    Case const cases[] = {
        { "a resource named by two packages", index_object(crossing),
            refusal(Code::invalid_message, u"event.payload.packages"_s,
                u"a presentation resource cannot cross package ownership"_s) },
        { "a resource no package names", index_object(orphan),
            refusal(Code::invalid_message, u"event.payload.resources"_s,
                u"every presentation resource must have exactly one package owner"_s) },
        { "an envelope of another version", version_two,
            refusal(Code::unknown_capability, u"event.payload.capability"_s,
                u"provider presentation capability version is unsupported"_s) },
        { "not an index", QJsonObject { { u"revision"_s, 1 } },
            refusal(Code::invalid_message, u"event.payload"_s,
                u"presentation index members are not exact"_s) },
    };
    State const before = state();
    for (Case const& c : cases) {
        // Calls the cache directly, because these payloads are already JSON and some could not
        // come from the encoder.
        EXPECT_EQ(cache.accept_index(c.payload, 1, &error), 0) << c.label;
        EXPECT_EQ(error, c.expected) << c.label;
        EXPECT_TRUE(state() == before) << c.label;
    }
}

// First come images whose bytes match their descriptor but cannot be used, then results that are
// malformed or do not fit the pending index.
TEST_F(Provider_presentation_cache, rejected_images_change_nothing)
{
    commit_one_package(4);
    QByteArray const small = png_icon(30, 32, 32);
    QByteArray const signature_and_noise =
        QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(120, 'x');
    QByteArray const whole = png_icon(60);
    // Cutting 40 bytes off the end keeps the header, so the size still reads as 64 by 64 and the
    // failure comes when the pixels are decoded.
    QByteArray const truncated = whole.left(whole.size() - 40);
    QByteArray const bitmap = png_icon(70, 64, 64, "BMP");
    // Another format behind a PNG signature still names no PNG size the reader can read.
    QByteArray const disguised = QByteArray("\x89PNG\r\n\x1a\n", 8) + bitmap;
    // The signature and IHDR (33 bytes) stay whole; the reader also needs the chunks after them.
    QByteArray scrambled = whole;
    // Starts at 40, past the 33 bytes that have to stay whole. XOR with a nonzero value alters
    // each byte from there on and keeps the length.
    for (qsizetype i = 40; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<char>(scrambled.at(i) ^ 0x5a);

    struct Case {
        char const* label;
        QByteArray bytes;
        Code code;
        QString message;
    };
    QString const dimensions =
        u"presentation PNG dimensions do not match the declared canonical size"_s;
    // The size is checked before the pixels are decoded. An image with a wrong or unreadable size
    // gives field_out_of_range; the truncated icon passes that check and gives invalid_message.
    Case const cases[] = {
        { "a 32 by 32 icon", small, Code::field_out_of_range, dimensions },
        { "a PNG signature the reader cannot size", signature_and_noise, Code::field_out_of_range,
            dimensions },
        { "a bitmap behind a PNG signature", disguised, Code::field_out_of_range, dimensions },
        { "a 64 by 65 icon", png_icon(40, 64, 65), Code::field_out_of_range, dimensions },
        { "a signature and nothing else", QByteArray("\x89PNG\r\n\x1a\n", 8),
            Code::field_out_of_range, dimensions },
        { "a truncated 64 by 64 icon", truncated, Code::invalid_message,
            u"presentation PNG could not be decoded"_s },
        { "a scrambled body past the header", scrambled, Code::field_out_of_range, dimensions },
    };
    // Raised before use, so the seven cases run as revisions 11 to 17 and each index replaces the
    // pending one of the case before.
    std::uint64_t revision = 10;
    for (Case const& c : cases) {
        // Each case stages an index that lists the bad image under its own digest.
        Resource const bad { resource_id('e'), c.bytes };
        Presentation_index_payload index = one_package(++revision);
        index.resources[0] = bad.descriptor();
        index.packages[0].light_resource_id = bad.id;
        // The dark icon is held from the commit, so the bad light image is the one still to be
        // fetched.
        ASSERT_EQ(accept_index(index), 2) << c.label;
        State const before = state();
        EXPECT_EQ(accept_resource(revision, bad), 0) << c.label;
        EXPECT_EQ(error, refusal(c.code, u"response.result.bytes_base64"_s, c.message)) << c.label;
        // The refused image stays on the fetch list, and the pending index remains in place.
        EXPECT_TRUE(state() == before) << c.label;
    }

    // A result the decoder refuses, and one that the pending index does not list as sent.
    ASSERT_EQ(accept_index(one_package(100)), 3);
    Presentation_index_payload pending = one_package(101);
    pending.resources[0] = other_light.descriptor();
    pending.packages[0].light_resource_id = other_light.id;
    ASSERT_EQ(accept_index(pending), 2);
    State const before = state();
    Resource const unlisted { resource_id('f'), png_icon(5) };
    // Has a listed id but other bytes, so its descriptor differs from the one in the index.
    Resource const redrawn { other_light.id, png_icon(91) };
    QJsonObject refused = fetch_object(101, other_light);
    // Overwrites the text with the same text plus one padding sign, which the decoder does not
    // accept.
    refused.insert(u"bytes_base64"_s, refused.value(u"bytes_base64"_s).toString() + u"="_s);
    struct Result_case {
        char const* label;
        QJsonObject result;
        Protocol_error expected;
    };
    Protocol_error const mismatch = refusal(Code::invalid_message, u"response.result.resource"_s,
        u"resource does not match the pending index"_s);
    Result_case const results[] = {
        { "an unlisted resource", fetch_object(101, unlisted), mismatch },
        { "another descriptor for a listed id", fetch_object(101, redrawn), mismatch },
        { "padded base64", refused,
            refusal(Code::invalid_message, u"response.result.bytes_base64"_s,
                u"bytes_base64 must be canonical URL-safe base64 without padding"_s) },
    };
    for (Result_case const& c : results) {
        EXPECT_EQ(cache.accept_resource(c.result, 1, &error), 0) << c.label;
        EXPECT_EQ(error, c.expected) << c.label;
        EXPECT_TRUE(state() == before) << c.label;
    }
    // The right image still completes the set, so the refused results used up neither the fetch
    // nor the pending index.
    EXPECT_EQ(accept_resource(101, other_light), 3);
}

} // namespace
} // namespace corvantic_mobile
