// The request decoders a desktop hands its ceremony: the signed local text and the signed relay
// request, and the predecessor they name only once its credential authenticates.
#include "companion/pairing/pairing_request_decoders.h"
#include "companion/tests/pairing/pairing_authority_fixture.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <functional>
#include <ostream>

namespace corvantic::companion::test {
namespace {

using namespace authority_samples;
using Code = Pairing_error_code;

// What a phone signs for the window the authority opened.
struct Window_offer {
    QString secret;
    // Also 0 when offer() finds no active window. local_text() reads an expiry argument of 0 as
    // "use this one", so 0 never works as an override.
    std::int64_t expires_at_ms = 0;
    QSet<QString> scope;
};

// What the phone keeps of a credential the desktop issued it.
Stored_client_credential held(Issued_credential const& issued)
{
    // The id and the secret come from the issue, the installation id from the fixture. Cases that
    // need a spoilt credential change one field of the result and leave the rest genuine.
    Stored_client_credential credential;
    credential.credential_id = issued.credential_id;
    credential.credential = issued.credential;
    credential.installation_id = installation_id;
    return credential;
}

// Tests open a window on the fixture's authority, build the phone's bytes from the returned offer
// and decode them against that same authority. wire_request() and local_text() are static, so the
// phone's side is made from the offer, the seed and the held credential alone.
class Request_decoders : public Pairing_authority_test {
protected:
    [[nodiscard]] Window_offer offer(QSet<QString> const& scope = local_scope())
    {
        QString const secret = open_window(scope);
        // The expiry is that of the window open_window() has just opened, so it has to be read
        // after that call.
        return { secret, authority().active_pairing_window_expires_at_ms().value_or(0), scope };
    }
    [[nodiscard]] static Pairing_wire_request wire_request(Window_offer const& offer)
    {
        Pairing_wire_request request;
        request.installation_id = installation_id;
        request.pairing_secret = offer.secret;
        request.device_label = u"Pixel of Ada"_s;
        request.capability_scope = offer.scope;
        // The version follows from the scope: 1 when the scope asks for the optional relay, 0
        // otherwise. The tests below expect 0 for local_scope() and 1 for relay_scope().
        request.optional_relay_version = requests_optional_relay(offer.scope) ? 1 : 0;
        return request;
    }
    // The local text of the phone of `seed`, naming the credential it holds if any.
    [[nodiscard]] static QByteArray local_text(Window_offer const& offer, int seed,
        Stored_client_credential const* held = nullptr, std::int64_t expiry = 0)
    {
        // Only the offer that gets signed takes the override; the request fields stay those of the
        // real window. Passing expires_at_ms + 1 therefore gives a properly signed text for an
        // offer the authority did not make.
        Pairing_offer const signed_offer { offer.secret, expiry ? expiry : offer.expires_at_ms,
            offer.scope };
        return encode_local_pairing_request(
            wire_request(offer), signed_offer, relay_samples::installation_identity(seed), held);
    }
    // Derives the expected identity from the same seed that local_text() signs with, so a decoded
    // key can be compared with the signer's.
    [[nodiscard]] static Paired_device_identity phone_key(
        int seed, Paired_device_carrier carrier = Paired_device_carrier::local)
    {
        return { relay_samples::installation_identity(seed).public_key, carrier };
    }
    [[nodiscard]] Relay_invitation invitation(Window_offer const& offer) const
    {
        // Starts from the sample and replaces what has to agree with the open window and this
        // installation. The route and the pre-shared key remain the sample's.
        Relay_invitation value = relay_samples::invitation();
        value.binding.desktop_installation_id = installation_id;
        value.pairing_secret = offer.secret;
        value.expires_at_ms = offer.expires_at_ms;
        value.capability_scope = offer.scope;
        return value;
    }
    // Prepares the decoded request from a source, as the ceremony does.
    [[nodiscard]] std::optional<Prepared_device_credential> prepare_from_source(
        Pairing_request request, Pairing_error* error)
    {
        // The decoder leaves the source address empty, as the first test checks, so it is filled
        // in here. The request is taken by value, which keeps the test's own copy as it was
        // decoded.
        request.source_address = u"192.0.2.1"_s;
        return authority().prepare_device_credential(request, error);
    }
    // The same, and commits what it prepared.
    [[nodiscard]] Credential_authentication prepare_and_commit(Pairing_request const& request)
    {
        Pairing_error error;
        std::optional<Prepared_device_credential> const prepared =
            prepare_from_source(request, &error);
        // ASSERT_ macros need a function that returns void, so a failure is recorded with EXPECT_
        // and a default result goes back to the caller.
        EXPECT_TRUE(prepared) << error.message.toStdString();
        if (!prepared)
            return {};
        // The prepared credential is only pending until this first authentication with its id and
        // secret, which commits it and reports what it replaced.
        return authority().authenticate_or_commit_pending(
            prepared->device.credential_id, prepared->credential);
    }
};

TEST_F(Request_decoders, read_a_signed_local_request_with_its_key_as_the_identity)
{
    Window_offer const window = offer();
    std::optional<Pairing_request> const request =
        decode_local_channel_pairing_request(local_text(window, 7), authority());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->installation_id, installation_id);
    EXPECT_EQ(request->pairing_secret, window.secret);
    EXPECT_EQ(request->device_label, u"Pixel of Ada"_s);
    EXPECT_EQ(request->capability_scope, local_scope());
    EXPECT_EQ(request->optional_relay_version, 0);
    EXPECT_EQ(request->device_identity, phone_key(7));
    EXPECT_TRUE(request->predecessor_credential_id.isEmpty());
    EXPECT_TRUE(request->source_address.isEmpty());

    // The same through the ceremony's form, which lets go of the authority.
    auto shared = std::make_shared<std::optional<Companion_pairing_authority>>();
    // An aliasing pointer: it shares ownership with `shared`, whose optional is empty, but points
    // at the fixture's authority. Resetting `shared` thus ends the ownership the decoder sees
    // without destroying the authority. The last call would still succeed if the decoder held an
    // owning pointer.
    Pairing_request_decoder const decoder = local_pairing_request_decoder(
        std::shared_ptr<Companion_pairing_authority const>(shared, &authority()));
    EXPECT_TRUE(decoder(local_text(window, 7)));
    shared.reset();
    EXPECT_FALSE(decoder(local_text(window, 7)));
}

TEST_F(Request_decoders, refuse_a_local_request_for_another_offer_or_without_a_window)
{
    Window_offer const window = offer();
    Pairing_wire_request const plain = wire_request(window);
    // In turn: a text signed for an expiry one millisecond later than the window's, the request
    // encoded without a signature, and a prefix followed by filler.
    QByteArray const refused[] = {
        local_text(window, 7, nullptr, window.expires_at_ms + 1),
        encode_pairing_request(plain),
        QByteArray("CVDIL1:") + QByteArray(40, 'A'),
    };
    for (QByteArray const& text : refused)
        EXPECT_FALSE(decode_local_channel_pairing_request(text, authority())) << text.toStdString();

    // Built while the window is open, so the cancelled window is the only thing that can turn this
    // text away.
    QByteArray const valid = local_text(window, 7);
    ASSERT_TRUE(authority().cancel_pairing_window(nullptr));
    EXPECT_FALSE(decode_local_channel_pairing_request(valid, authority()));
}

struct Named_predecessor {
    // Also the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    char const* name;
    // The credential the phone presents as the one it holds: the device's own, or spoilt.
    std::function<Stored_client_credential(
        Issued_credential const& device, Issued_credential const& other)>
        held;
    // Drives both expectations: whether the decoder names the old device, and whether the commit
    // removes its record.
    bool replaces;

    // GoogleTest finds this through the argument's type and prints the case name instead of the
    // object's raw bytes.
    friend void PrintTo(Named_predecessor const& named, std::ostream* out) { *out << named.name; }
};

class Local_predecessor : public Request_decoders,
                          public ::testing::WithParamInterface<Named_predecessor> { };

// The device has no stored key, so only its credential can tie a new key to it.
TEST_P(Local_predecessor, is_named_only_when_its_credential_authenticates)
{
    // The request below is signed with seed 8, which neither record holds, so no replacement can
    // come from a matching key.
    Issued_credential const device = pair(std::nullopt);
    Issued_credential const other = pair(device_key(5));
    Stored_client_credential const held_credential = GetParam().held(device, other);
    std::optional<Pairing_request> const request =
        decode_local_channel_pairing_request(local_text(offer(), 8, &held_credential), authority());
    // Required in all three cases: a credential that fails to authenticate costs the request its
    // predecessor, not its validity.
    ASSERT_TRUE(request);
    EXPECT_EQ(
        request->predecessor_credential_id, GetParam().replaces ? device.credential_id : QString());

    Credential_authentication const committed = prepare_and_commit(*request);
    ASSERT_TRUE(committed.committed) << committed.error.message.toStdString();
    QList<QString> ids;
    for (Paired_device_record const& record : authority().devices())
        ids.append(record.credential_id);
    if (GetParam().replaces) {
        EXPECT_EQ(committed.replaced_credential_id, device.credential_id);
        // The new record takes the old device's place at the front, so the list stays at two.
        EXPECT_EQ(ids, (QList<QString> { committed.device->credential_id, other.credential_id }));
    } else {
        EXPECT_TRUE(committed.replaced_credential_id.isEmpty());
        // Nothing was replaced, so the new record is appended as the third.
        EXPECT_EQ(ids,
            (QList<QString> {
                device.credential_id, other.credential_id, committed.device->credential_id }));
        EXPECT_TRUE(authority().authenticate(device.credential_id, device.credential).device);
    }
}

INSTANTIATE_TEST_SUITE_P(Request_decoders, Local_predecessor,
    ::testing::Values(
        Named_predecessor { "own_credential",
            [](Issued_credential const& device, Issued_credential const&) { return held(device); },
            true },
        Named_predecessor { "wrong_secret",
            [](Issued_credential const& device, Issued_credential const& other) {
                Stored_client_credential spoilt = held(device);
                // A well-formed secret of another paired device, so the failure comes from its not
                // belonging to this id rather than from its shape.
                spoilt.credential = other.credential;
                return spoilt;
            },
            false },
        Named_predecessor { "unknown_credential",
            [](Issued_credential const& device, Issued_credential const&) {
                Stored_client_credential spoilt = held(device);
                // The secret is still the device's own; under a different id it must name nobody.
                spoilt.credential_id = credential_id(99);
                return spoilt;
            },
            false }),
    [](::testing::TestParamInfo<Named_predecessor> const& named) { return named.param.name; });

TEST_F(Request_decoders, name_no_revoked_predecessor)
{
    // Same id and secret as in the own_credential case; the revocation alone makes the difference,
    // and the request itself still decodes.
    Issued_credential const device = pair(std::nullopt);
    ASSERT_TRUE(authority().revoke_device(device.credential_id, nullptr));
    Stored_client_credential const held_credential = held(device);
    std::optional<Pairing_request> const request =
        decode_local_channel_pairing_request(local_text(offer(), 8, &held_credential), authority());
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->predecessor_credential_id.isEmpty());
}

TEST_F(Request_decoders, read_a_relay_request_against_the_invitation_with_a_relay_identity)
{
    // Paired with the key of seed 8, the seed that also signs the relay request below.
    Issued_credential const joint = pair(phone_key(8), relay_scope());
    Window_offer const window = offer(relay_scope());
    Relay_invitation const sent = invitation(window);
    Stored_client_credential held_credential = held(joint);
    QByteArray const bytes = encode_relay_pairing_request(
        wire_request(window), sent, relay_samples::installation_identity(8), &held_credential);
    // The encoder's failure is caught here, so it cannot pass for a refusal by the decoder.
    ASSERT_FALSE(bytes.isEmpty());

    std::optional<Pairing_request> const request =
        decode_relay_channel_pairing_request(bytes, sent, authority());
    ASSERT_TRUE(request);
    // Same key as the stored pairing, but the carrier is now relay: it comes from the decoder
    // used, not from the earlier record.
    EXPECT_EQ(request->device_identity, phone_key(8, Paired_device_carrier::relay));
    EXPECT_EQ(request->optional_relay_version, 1);
    EXPECT_EQ(request->predecessor_credential_id, joint.credential_id);
    Pairing_error error;
    std::optional<Prepared_device_credential> const prepared =
        prepare_from_source(*request, &error);
    ASSERT_TRUE(prepared) << error.message.toStdString();
    // Takes the id of the credential that was just prepared and has not been committed.
    EXPECT_TRUE(authority().begin_relay_device_replacement(prepared->device.credential_id));

    // Another invitation, or a credential that does not authenticate, names nothing.
    Relay_invitation other = invitation(window);
    // The pairing secret, scope and installation still match; only the pre-shared key and the
    // expiry differ. A decoder that compared the secret alone would accept these bytes.
    other.pre_shared_key = Pairing_secret_buffer(QByteArray(32, '\x01'));
    other.expires_at_ms += 1;
    EXPECT_FALSE(decode_relay_channel_pairing_request(bytes, other, authority()));
    // The key of seed 8 still matches the stored device, so the empty predecessor below shows that
    // a matching key is not enough without the credential.
    held_credential.credential = relay_samples::base64url(QByteArray(32, '\x02'));
    std::optional<Pairing_request> const unproven = decode_relay_channel_pairing_request(
        encode_relay_pairing_request(
            wire_request(window), sent, relay_samples::installation_identity(8), &held_credential),
        sent, authority());
    ASSERT_TRUE(unproven);
    EXPECT_TRUE(unproven->predecessor_credential_id.isEmpty());
    // Last written by prepare_from_source(). The decoders take no error argument and report a
    // refusal only by returning nothing.
    EXPECT_EQ(Code::none, error.code);
}

} // namespace
} // namespace corvantic::companion::test
