// Writes the seed corpus of the provider presentation cache fuzzer from the desktop's encoders,
// with icons drawn by Qt:
//   provider_presentation_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/protocol/presentation/presentation_fetch.h"
#include "companion/protocol/presentation/presentation_index.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonDocument>

#include <cstdio>
#include <vector>

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;

// The id is chosen freely and not derived from the bytes, so two resources can share an id and
// differ in content.
struct Resource {
    QString id;
    QByteArray bytes;

    [[nodiscard]] Presentation_resource_descriptor descriptor() const
    {
        // Size and digest come from the bytes at hand, so they match even for a damaged image. The
        // dimensions are fixed at 64 by 64 whatever the image holds, which makes the descriptor of
        // a 32-pixel icon untrue.
        return { id, u"image/png"_s, 64, 64, bytes.size(),
            QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) };
    }
};

// Flat icons with a diagonal, so that a seed of a few of them stays small.
QByteArray png_icon(int shade, int side = 64)
{
    // `shade` must lie within 0 to 255, as it sets red directly and blue as 255 - shade. A
    // different shade gives different pixels, and so another digest.
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(qRgba(shade, 128, 255 - shade, 255));
    for (int i = 0; i < side; ++i)
        image.setPixel(i, i, qRgba(0, 0, 0, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

Resource resource(char digit, QByteArray bytes)
{
    // Repeats the digit 64 times, so distinct digits are enough to keep ids apart.
    return { QString(64, QChar::fromLatin1(digit)), std::move(bytes) };
}

// An index of one package per pair of resources, each package mapped by one launcher.
QByteArray index_line(std::uint64_t revision, QList<Resource> const& resources)
{
    Presentation_index_payload index;
    index.projection_revision = revision;
    // Takes light and dark in turn: items 0 and 1 make agent-0, items 2 and 3 agent-1. An odd last
    // resource is left out.
    for (qsizetype i = 0; i + 1 < resources.size(); i += 2) {
        index.resources += { resources[i].descriptor(), resources[i + 1].descriptor() };
        Presentation_package_record package;
        package.package_id = u"com.example.agent-%1"_s.arg(i / 2);
        summarize_presentation_label(u"Agent %1"_s.arg(i / 2), package);
        package.light_resource_id = resources[i].id;
        package.dark_resource_id = resources[i + 1].id;
        index.packages.append(package);
        index.launchers.append({ u"launcher-%1"_s.arg(i / 2), package.package_id });
    }
    Protocol_error error;
    QJsonObject const object = encode_presentation_index_payload(index, 1, error);
    // Compact JSON holds no line break, so the one added here ends the record where the fuzzer
    // splits its input. An empty result tells main that the encoder refused the payload.
    return error.ok() ? QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n' : QByteArray();
}

// The revision is written as given and not compared with an index, so a result can be made for an
// index that has since been replaced.
QByteArray fetch_line(std::uint64_t revision, Resource const& resource)
{
    Protocol_error error;
    QJsonObject const object = encode_presentation_fetch_result(
        { revision, resource.descriptor(), resource.bytes }, 1, error);
    return error.ok() ? QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n' : QByteArray();
}

struct Seed {
    char const* file;
    std::vector<QByteArray> lines; // each must be non-empty, or its encoder refused it
};

std::vector<Seed> seeds()
{
    Resource const light = resource('a', png_icon(10));
    Resource const dark = resource('b', png_icon(200));
    // Shares its id with `dark` but not its bytes, so an index naming it announces new content
    // under a known id.
    Resource const redrawn = resource('b', png_icon(201));
    Resource const small = resource('c', png_icon(30, 32));
    QByteArray const whole = png_icon(60);
    // Cutting 40 bytes off the end leaves the PNG signature and header in place but removes the
    // closing chunk, so the damage lies in the image and not in its descriptor.
    Resource const truncated = resource('d', whole.left(whole.size() - 40));
    // The order of lines is the scenario, as the cache takes them one by one. In the second seed,
    // index 2 repeats known resources without fetches and index 3 needs just the redrawn one. In
    // the third, index 2 arrives while `dark` is still to be fetched, so the result for revision 1
    // that follows comes late.
    return {
        { "two_resources.jsonl",
            { index_line(1, { light, dark }), fetch_line(1, light), fetch_line(1, dark) } },
        { "reuse_and_redraw.jsonl",
            { index_line(1, { light, dark }), fetch_line(1, light), fetch_line(1, dark),
                index_line(2, { light, dark }), index_line(3, { light, redrawn }),
                fetch_line(3, redrawn) } },
        { "replaced_pending.jsonl",
            { index_line(1, { light, dark }), fetch_line(1, light), index_line(2, { light, dark }),
                fetch_line(1, dark), fetch_line(2, light), fetch_line(2, dark) } },
        { "refused_images.jsonl",
            { index_line(1, { small, truncated }), fetch_line(1, small), fetch_line(1, truncated),
                index_line(2, { light, dark }), fetch_line(2, light), fetch_line(2, dark) } },
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: provider_presentation_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    for (Seed const& seed : seeds()) {
        QByteArray bytes;
        bool refused = false;
        for (QByteArray const& line : seed.lines) {
            // One refused line spoils the whole seed, since a sequence with a gap would play
            // another scenario than the one meant.
            refused = refused || line.isEmpty();
            bytes += line;
        }
        // The refusal is tested first, so an incomplete seed is not written; both failures give
        // the same message and end the run.
        if (refused
            || !corvantic::companion::fuzz::write_seed_file(
                root, "provider_presentation_cache", seed.file, bytes)) {
            std::fprintf(stderr, "%s: not written\n", seed.file);
            return 1;
        }
    }
    return 0;
}
