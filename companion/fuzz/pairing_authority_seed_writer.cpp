// Writes the seed corpus of the pairing authority document fuzzer from the encoders' own output:
//   pairing_authority_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/tests/pairing/pairing_authority_samples.h"

#include <QDir>

#include <cstdio>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace authority_samples;

// Encodes sample authority documents, puts a one-byte flag before each and saves them under the
// folder named on the command line. seeds() builds the whole list in memory first; main then
// writes it in order and stops at the first entry that is empty or cannot be saved. Files written
// before that point stay on disk.
struct Seed {
    char const* file;
    QByteArray bytes;
};

// The flag is the same for documents from one encoder: 0 for states, 1 for replacements, 2 for
// identities, 3 for names.
QByteArray with_flag(char flag, QByteArray const& bytes)
{
    return QByteArray(1, flag) + bytes;
}

std::vector<Seed> seeds()
{
    Pairing_authority_state full;
    // Fills the state with 64 devices; the second argument is true for multiples of 9, so for
    // seven of them (9, 18, up to 63).
    for (int n = 1; n <= 64; ++n)
        full.devices.append(device(n, n % 9 == 0));
    Paired_device_identity const relay { bytes_of(32, 40), Paired_device_carrier::relay };
    return {
        { "empty_state.bin", with_flag(0, encode_pairing_authority_state(installation_id, {})) },
        { "state_with_window.bin",
            with_flag(0, encode_pairing_authority_state(installation_id, state_with_window())) },
        { "state_with_pending.bin",
            with_flag(0, encode_pairing_authority_state(installation_id, state_with_pending())) },
        { "state_of_64_devices.bin",
            with_flag(0, encode_pairing_authority_state(installation_id, full)) },
        { "replacement.bin",
            with_flag(1, encode_device_replacement(installation_id, replacement())) },
        { "submitted_replacement.bin",
            with_flag(1, encode_device_replacement(installation_id, replacement(true))) },
        { "local_identity.bin", with_flag(2, encode_paired_device_identity(identity())) },
        { "relay_identity.bin", with_flag(2, encode_paired_device_identity(relay)) },
        { "names.bin", with_flag(3, encode_paired_device_names(names())) },
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pairing_authority_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    for (Seed const& seed : seeds()) {
        // An empty encoding still has its flag byte, so a size of 1 means there is no document
        // behind it.
        if (seed.bytes.size() <= 1
            || !corvantic::companion::fuzz::write_seed_file(
                root, "pairing_authority_documents", seed.file, seed.bytes)) {
            std::fprintf(stderr, "%s: not written\n", seed.file);
            return 1;
        }
    }
    return 0;
}
