// Writes the seed corpus of the stored client credential record fuzzer from the encoders' own
// output:
//   client_credential_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QDir>
#include <QJsonObject>

#include <cstdio>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace relay_samples;

// One seed file: its name in the corpus folder and its whole content, flag byte included.
struct Seed {
    char const* file;
    QByteArray bytes;
};

// Prepends the byte that the fuzzer takes off again and uses to pick the decoder: 0 for
// credentials, 1 for capabilities, 2 for the confirmation.
QByteArray with_flag(char flag, QByteArray const& bytes)
{
    return QByteArray(1, flag) + bytes;
}

// Starts from the sample credential and gives it its own id, scope and endpoint, so that the
// active and pending credentials of one record differ.
Stored_client_credential plain()
{
    Stored_client_credential value = credential();
    value.credential_id = identity(3);
    value.capability_scope = { u"sessions.read"_s, u"terminals.write"_s };
    value.endpoint = QUrl(u"wss://10.0.0.2:47000/companion"_s);
    return value;
}

// Builds an empty and a filled form of the credential and capability records, plus one
// confirmation. The capability and confirmation seeds take their binding from the same credential,
// so they belong together.
std::vector<Seed> seeds()
{
    Stored_client_credentials empty;
    Stored_client_credentials both;
    both.active = plain();
    // The pending credential is the unchanged sample, wrapped with the sample time.
    both.pending = Pending_client_credential { credential(), now_ms, false };
    Stored_client_credential const joint = credential();
    // The capabilities sit next to a binding computed from the credential they belong to, and the
    // entry is later filed under that credential's id. All three must come from the same
    // credential to describe one pairing.
    QJsonObject const record {
        { u"capabilities"_s,
            QJsonObject {
                { u"locator"_s, pairing_locator_object(Locator_capability { 1, 47'001 }) },
                { u"optional_relay"_s,
                    detail::relay_capability_object(
                        encode_optional_relay_capability(capability())) } } },
        { u"credential_binding"_s, detail::client_credential_binding(joint) },
    };
    QJsonObject document = detail::empty_client_capability_record();
    // The empty form has to be encoded before the insert below, because the same document is then
    // filled for the second capability seed.
    QByteArray const empty_capabilities = detail::encode_client_capability_record(document);
    document.insert(u"records"_s, QJsonObject { { joint.credential_id, record } });
    return {
        { "empty_credentials.bin", with_flag(0, detail::encode_client_credential_record(empty)) },
        { "credentials.bin", with_flag(0, detail::encode_client_credential_record(both)) },
        { "empty_capabilities.bin", with_flag(1, empty_capabilities) },
        { "capabilities.bin", with_flag(1, detail::encode_client_capability_record(document)) },
        { "confirmation.bin",
            with_flag(2,
                detail::encode_client_confirmation_record(
                    { true, detail::client_credential_binding(joint) })) },
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_credential_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    // The first seed that fails ends the run with exit code 1; files written before it stay in
    // place.
    for (Seed const& seed : seeds()) {
        // A flag byte alone means the encoder refused the sample.
        if (seed.bytes.size() <= 1
            || !corvantic::companion::fuzz::write_seed_file(
                root, "client_credential_records", seed.file, seed.bytes)) {
            std::fprintf(stderr, "%s: not written\n", seed.file);
            return 1;
        }
    }
    return 0;
}
