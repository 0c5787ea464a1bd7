// Writes the seed corpora of the pairing record fuzzers from the encoders' own output, for the
// sample values the fuzzers check against.
//   relay_pairing_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QDir>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace relay_samples;

// Builds one list of seeds for several fuzzers, each entry naming its target, its file and its
// bytes, and writes them below the given folder. The values come from the same sample functions
// the fuzzers call, so the seeds get past checks on keys, bindings and times. main stops at the
// first entry that is empty or cannot be saved, leaving earlier files in place.
struct Seed {
    char const* target;
    char const* file;
    QByteArray bytes;
};

// Only for targets whose input starts with a choice; the other seeds are the bare encoding, since
// their first byte already belongs to the record.
QByteArray with_flag(char flag, QByteArray const& bytes)
{
    return QByteArray(1, flag) + bytes;
}

std::vector<Seed> seeds()
{
    Pairing_installation_identity const signer = installation_identity();
    Pairing_wire_request const value = request();
    Stored_client_credential const held = credential();
    // Must equal signed_record_binding() in the oracle header, which has the same arguments.
    QByteArray const binding = bytes_of(32, 40);
    // The signed-request encoder takes the credential as bytes; proven_credential() makes the
    // opposite Latin-1 conversion.
    QByteArray const held_bytes = held.credential.toLatin1();
    Relay_invitation const sample_invitation = invitation();
    // A name of 1004 bytes, 4 for "a.b." and 1000 for the rest, gives a much longer text than the
    // plain sample.
    Relay_invitation const long_invitation = invitation("a.b." + QByteArray(1000, 'c'));
    // Only the material is kept, because the capability fuzzer wraps its input in version 1
    // itself.
    QByteArray const material = encode_optional_relay_capability(capability()).material;
    // Flag 0 goes with the local carrier and 1 with the relay carrier. For capabilities, bit 0 set
    // makes the fuzzer pass the device key, so the same material is stored under both values.
    return {
        { "signed_pairing_request", "local.bin",
            with_flag(0,
                encode_signed_pairing_request(
                    value, binding, Paired_device_carrier::local, signer, {}, {})) },
        { "signed_pairing_request", "local_with_credential.bin",
            with_flag(0,
                encode_signed_pairing_request(value, binding, Paired_device_carrier::local, signer,
                    held.credential_id, held_bytes)) },
        { "signed_pairing_request", "relay.bin",
            with_flag(1,
                encode_signed_pairing_request(
                    value, binding, Paired_device_carrier::relay, signer, {}, {})) },
        { "local_pairing_request", "local.txt",
            encode_local_pairing_request(value, offer(value), signer, nullptr) },
        { "local_pairing_request", "local_with_credential.txt",
            encode_local_pairing_request(value, offer(value), signer, &held) },
        { "relay_invitation", "invitation.txt",
            encode_relay_invitation(sample_invitation).view().toByteArray() },
        { "relay_invitation", "long_invitation.txt",
            encode_relay_invitation(long_invitation).view().toByteArray() },
        { "relay_rendezvous", "rendezvous.bin",
            encode_relay_rendezvous(rendezvous()).view().toByteArray() },
        { "relay_reconnect_material", "reconnect.bin",
            encode_relay_reconnect_material(reconnect_material()).view().toByteArray() },
        { "relay_pairing_request", "request.bin",
            encode_relay_pairing_request(value, sample_invitation, signer, nullptr) },
        { "relay_pairing_request", "request_with_credential.bin",
            encode_relay_pairing_request(value, sample_invitation, signer, &held) },
        { "relay_capability", "capability.bin", with_flag(0, material) },
        { "relay_capability", "capability_with_key.bin", with_flag(1, material) },
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay_pairing_seed_writer SEEDS_FOLDER\n");
        // Wrong usage exits with 2, a seed that could not be made or saved with 1.
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    for (Seed const& seed : seeds()) {
        // A flag byte alone means the encoder refused the sample.
        if (seed.bytes.size() <= 1) {
            std::fprintf(stderr, "%s/%s: the encoder refused the sample\n", seed.target, seed.file);
            return 1;
        }
        if (!corvantic::companion::fuzz::write_seed_file(
                root, seed.target, seed.file, seed.bytes)) {
            std::fprintf(stderr, "%s/%s: not written\n", seed.target, seed.file);
            return 1;
        }
    }
    return 0;
}
