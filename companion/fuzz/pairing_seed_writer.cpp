// Writes the seed corpora of the pairing document fuzzers: each record as the encoder writes it,
// and documents at and just past their bounds. A document past a bound is one the encoder
// refuses, so it is the encoding at the bound with one small edit.
//   pairing_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "test_support/byte_edits.h"

#include <QDir>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

using namespace corvantic::companion;
namespace samples = pairing_samples;

using Seeds = std::vector<std::pair<char const*, QByteArray>>;

// `bytes` with its one occurrence of `from` replaced; empty, which no seed may be, otherwise.
QByteArray edited(QByteArray const& bytes, QByteArrayView from, QByteArrayView to)
{
    return corvantic::testing::replace_once(bytes, from, to).value_or(QByteArray());
}

Seeds bundle_seeds()
{
    QByteArray const located = encode_pairing_bundle(samples::bundle_with_locator());
    QByteArray const later_locator = edited(located, "\"version\":1}", "\"version\":2}");
    return {
        { "plain.json", encode_pairing_bundle(samples::bundle()) },
        { "locator.json", located },
        { "joint.json", encode_pairing_bundle(samples::joint_bundle()) },
        { "later_locator.json", later_locator },
    };
}

Seeds request_seeds()
{
    std::optional<Pairing_wire_request> const longest = samples::request_of_size(4'096);
    QByteArray const at_bound = longest ? encode_pairing_request(*longest) : QByteArray();
    return {
        { "plain.json", encode_pairing_request(samples::request()) },
        { "joint.json", encode_pairing_request(samples::joint_request()) },
        { "at_bound.json", at_bound },
        { "past_bound.json", edited(at_bound, "\"device_label\":\"", "\"device_label\":\"L") },
    };
}

Seeds response_seeds()
{
    std::optional<Pairing_wire_response> const longest = samples::joint_acceptance_of_size(16'384);
    QByteArray const at_bound = longest ? encode_pairing_response(*longest) : QByteArray();
    Pairing_wire_response without_endpoint = samples::joint_acceptance();
    without_endpoint.optional_relay->endpoint = QUrl();
    return {
        { "rejection.json", encode_pairing_rejection() },
        { "acceptance.json", encode_pairing_response(samples::acceptance()) },
        { "joint.json", encode_pairing_response(samples::joint_acceptance()) },
        { "joint_without_endpoint.json", encode_pairing_response(without_endpoint) },
        { "at_bound.json", at_bound },
        { "past_bound.json", edited(at_bound, "\"credential\":", " \"credential\":") },
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pairing_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    for (auto const& [target, seeds] : { std::pair { "pairing_bundle", bundle_seeds() },
             std::pair { "pairing_request", request_seeds() },
             std::pair { "pairing_response", response_seeds() } }) {
        for (auto const& [file, bytes] : seeds) {
            if (!corvantic::companion::fuzz::write_seed_file(root, target, file, bytes)) {
                std::fprintf(stderr, "%s/%s: not written\n", target, file);
                return 1;
            }
        }
    }
    return 0;
}
