// The desktop's pairing authority: loading and its lock, the pairing window and its failure
// limits, preparing, authenticating and committing device credentials, and predecessors.
#include "companion/tests/pairing/pairing_authority_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <functional>
#include <ostream>

namespace corvantic::companion::test {
namespace {

using namespace authority_samples;
using Code = Pairing_error_code;
using Stage = Pairing_error_stage;
using File = Companion_protected_file;

// Has the 22 characters of a real pairing secret, so it passes the form check and is refused as
// `authentication_failed`, which counts towards the failure limits. A malformed secret would be
// refused as `invalid_request` and count nothing.
QString const wrong_secret = u"AAAAAAAAAAAAAAAAAAAAAA"_s;

// Gives the tests below the fixture's protected helpers.
class Authority : public Pairing_authority_test {
protected:
    // Expects `prepare` to fail and hands back its error for the caller to compare. The
    // expectation is non-fatal, so if `prepare` succeeds the test is marked failed but carries on
    // with whatever `error` then holds.
    Pairing_error refuse(Pairing_request const& pairing_request)
    {
        Pairing_error error;
        EXPECT_FALSE(prepare(pairing_request, &error));
        return error;
    }
};

TEST_F(Authority, loads_an_empty_state_and_writes_nothing)
{
    // Loading must not create the file. A missing file counts as an empty state, not as an error.
    EXPECT_FALSE(QFileInfo::exists(file_path(File::pairing_authority)));
    EXPECT_TRUE(authority().devices().isEmpty());
    EXPECT_FALSE(authority().pairing_window_is_active());
    EXPECT_EQ(authority().installation_id(), installation_id);
}

TEST_F(Authority, refuses_to_load_with_an_invalid_identity_or_clock)
{
    // Each row spoils one argument: an upper-case id, an id in braces, then an empty
    // `std::function`, which would throw if it were called. The fixture's own authority already
    // holds the lock here, so getting `invalid_request` and not the lock error shows that the
    // arguments are checked before the lock is tried.
    std::pair<QString, std::function<std::int64_t()>> const cases[] = {
        { installation_id.toUpper(), [] { return 1; } },
        { u"{"_s + installation_id + u"}"_s, [] { return 1; } },
        { installation_id, {} },
    };
    for (auto const& [id, clock] : cases) {
        Pairing_error error;
        EXPECT_FALSE(Companion_pairing_authority::load(id, root(), clock, &error));
        EXPECT_EQ(error,
            error_of(Code::invalid_request, u"pairing authority identity or clock is invalid"_s));
    }
}

TEST_F(Authority, a_second_load_fails_after_five_seconds_and_succeeds_once_the_first_is_gone)
{
    QElapsedTimer waited;
    waited.start();
    Pairing_error error;
    EXPECT_FALSE(load(&error));
    // The wait is five seconds; the bound leaves 100 ms for timer rounding. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(waited.elapsed(), 4'900);
    EXPECT_EQ(error,
        error_of(Code::storage_unavailable, u"could not lock pairing authority storage"_s,
            Stage::protected_storage));
    // The lock lives as long as the authority that took it, so destroying the first lets the same
    // call succeed.
    drop_authority();
    EXPECT_TRUE(load(&error)) << error.message.toStdString();
}

TEST_F(Authority, keeps_no_secret_or_device_label_in_clear)
{
    QString const secret = open_window();
    Issued_credential const issued = pair(device_key(1));
    ASSERT_TRUE(authority().rename_device(issued.credential_id, u"Ada’s phone"_s, nullptr));
    QByteArray const disk = everything_on_disk();
    // Guards the loop below: with nothing on disk, each `contains` would be false and the test
    // would pass without proving anything.
    EXPECT_GT(disk.size(), 200);
    // The labels are searched for as UTF-8 because the curly apostrophe has no Latin-1 form and
    // would turn into a question mark. Ids, credentials and secrets are plain ASCII, so Latin-1
    // gives the same bytes.
    for (QByteArray const& text : { u"Pixel of Ada"_s.toUtf8(), u"Ada’s phone"_s.toUtf8(),
             issued.credential.toLatin1(), secret.toLatin1(), issued.credential_id.toLatin1() })
        EXPECT_FALSE(disk.contains(text)) << text.toStdString();
}

TEST_F(Authority, reloads_the_state_it_wrote)
{
    Issued_credential const first = pair(device_key(1));
    Issued_credential const second = pair(device_key(2));
    ASSERT_TRUE(authority().rename_device(second.credential_id, u"Tablet"_s, nullptr));
    ASSERT_TRUE(authority().revoke_device(first.credential_id, nullptr));
    (void)open_window();
    // The first failure for this source, made before the reload so that the count has to survive
    // on disk.
    EXPECT_EQ(refuse(request(wrong_secret, device_key(3))).code, Code::authentication_failed);
    // Copied before the reload to compare with what is read back. The revoked first device is
    // still in the list, and the renamed second one comes last.
    QList<Paired_device_record> const devices = authority().devices();

    reload();
    EXPECT_EQ(authority().devices(), devices);
    EXPECT_EQ(devices.back().display_name, u"Tablet"_s);
    EXPECT_TRUE(authority().pairing_window_is_active());
    EXPECT_TRUE(authority().authenticate(second.credential_id, second.credential).device);
    // The window kept its count for that source: its fifth failure reaches the limit.
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(refuse(request(wrong_secret, device_key(3))).code, Code::authentication_failed);
    // One failure before the reload and three after it make four, so this is the fifth. Had the
    // reload lost the count, this would be the fourth and would still answer
    // `authentication_failed`.
    EXPECT_EQ(refuse(request(wrong_secret, device_key(3))).code, Code::source_rate_limited);
}

// One way to make the stored state unreadable, with the message that `load` must then give. `name`
// also becomes the suffix of the test's name, so it may hold only letters, digits and underscores
// and must be unique among the rows.
struct Unreadable_state {
    char const* name;
    // Takes the base fixture because `Authority_load` is declared below and itself needs this
    // struct. The callbacks cast down to `Authority_load`, which holds because the test body
    // passes its own `*this`.
    std::function<void(Pairing_authority_test&)> spoil;
    QString message;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it,
    // the parameter would be shown as raw bytes.
    friend void PrintTo(Unreadable_state const& state, std::ostream* out) { *out << state.name; }
};

// The helpers are public because the callbacks in the parameter list call them from outside the
// class.
class Authority_load : public Authority, public ::testing::WithParamInterface<Unreadable_state> {
public:
    // Seals the text with the entropy `load` uses for this installation, so the record opens and
    // the refusal has to come from its content.
    void spoil_state(QByteArray const& plaintext)
    {
        seal(File::pairing_authority, plaintext, pairing_authority_state_entropy(installation_id));
    }
    // Inverts one bit of the third byte from the end and keeps the length, so that only the seal's
    // check can notice. A failed `ASSERT` here leaves this helper but not the calling test.
    void flip_state_byte()
    {
        QFile file(file_path(File::pairing_authority));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x20);
        // `readAll` left the position at the end, so without the seek the changed bytes would be
        // appended to the old ones. The `QFile` destructor then flushes and closes the file before
        // `load` reads it.
        ASSERT_TRUE(file.seek(0));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
};

TEST_P(Authority_load, fails_on_a_state_it_cannot_read)
{
    (void)pair(device_key(1));
    // Must follow the pairing, which writes the file that the callbacks replace or alter, and must
    // precede `load`, which would otherwise fail on the lock with the same code and stage but
    // another message.
    drop_authority();
    GetParam().spoil(*this);
    Pairing_error error;
    EXPECT_FALSE(load(&error));
    // Code and stage are the same for each row, so the message is what tells the causes apart.
    EXPECT_EQ(
        error, error_of(Code::storage_unavailable, GetParam().message, Stage::protected_storage));
}

// An open window and a pending credential exclude each other, since preparing a credential closes
// the window. The document can be encoded, but `load` must reject the combination.
Pairing_authority_state window_and_pending()
{
    Pairing_authority_state state = state_with_pending();
    state.window = window();
    return state;
}

INSTANTIATE_TEST_SUITE_P(Pairing_authority, Authority_load,
    ::testing::Values(Unreadable_state { "invalid_document",
                          [](Pairing_authority_test& test) {
                              static_cast<Authority_load&>(test).spoil_state(
                                  encode_pairing_authority_state(
                                      installation_id, window_and_pending()));
                          },
                          u"stored pairing authority is invalid"_s },
        Unreadable_state { "other_installation",
            [](Pairing_authority_test& test) {
                // The seal belongs to this installation but the document inside names another id,
                // so the record opens and is then refused for the id it carries.
                static_cast<Authority_load&>(test).spoil_state(
                    encode_pairing_authority_state(credential_id(5), state_with_window()));
            },
            u"stored pairing authority is invalid"_s },
        Unreadable_state { "altered_seal",
            [](Pairing_authority_test& test) {
                // The damage is found when the seal is opened, so the message is about the
                // protected record and not about an invalid document.
                static_cast<Authority_load&>(test).flip_state_byte();
            },
            u"the protected record could not be opened"_s },
        // As on Android, where these files have no keystore key.
        Unreadable_state { "no_protection",
            [](Pairing_authority_test&) { install_keyless_record_protection(nullptr); },
            u"protected secret storage is unavailable on this platform"_s }),
    [](::testing::TestParamInfo<Unreadable_state> const& state) { return state.param.name; });

TEST_F(Authority, loads_a_device_with_a_relay_activation_marker_but_no_relay_scope_as_revoked)
{
    Issued_credential const marked = pair(device_key(1));
    Issued_credential const plain = pair(device_key(2));
    // The marker is read during loading, so it is put in place while no authority is running and
    // takes effect at `reload`.
    drop_authority();
    // The entropy covers both the installation and the credential id, which ties the marker to
    // this one device and leaves `plain` untouched.
    seal(File::credential_activation, "companion-relay/v1:complete",
        credential_activation_entropy(installation_id, marked.credential_id), marked.credential_id);
    reload();
    QList<Paired_device_record> const devices = authority().devices();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_TRUE(devices[0].revoked);
    EXPECT_FALSE(devices[1].revoked);
    EXPECT_TRUE(authority().unsupported_relay_credential(marked.credential_id));
    EXPECT_EQ(authority().has_credential_record(marked.credential_id), false);
    // The device stays in the list as revoked although `has_credential_record` denies a record for
    // it, so the answer is `credential_revoked` and not `credential_not_found`.
    EXPECT_EQ(authority().authenticate(marked.credential_id, marked.credential).error.code,
        Code::credential_revoked);
    // Without a marker there is no activation to complete, and the device loads as an ordinary
    // local one.
    EXPECT_EQ(authority().credential_activation_state(plain.credential_id),
        Credential_activation_state::not_required);
}

TEST_F(Authority, a_new_window_replaces_the_last_with_a_new_secret_and_no_failures)
{
    QString const first = open_window();
    EXPECT_EQ(refuse(request(wrong_secret)).code, Code::authentication_failed);
    QString const second = open_window();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 22);
    // To the new window the old secret is simply a wrong one, so this counts as its first failure.
    EXPECT_EQ(refuse(request(first)),
        error_of(Code::authentication_failed, u"the pairing secret was not accepted"_s));
    // The failure before the new window is forgotten: this source's fifth is still ahead.
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(refuse(request(wrong_secret)).code, Code::authentication_failed);
    // The old secret and three wrong ones make four, so this is the fifth. Had the failure from
    // the first window been carried over, the last pass of the loop would already have been rate
    // limited.
    EXPECT_EQ(refuse(request(wrong_secret)).code, Code::source_rate_limited);
    // Opening or replacing a window and limiting a single source report no change of demand. The
    // count rises when a window ends through its failure limit, its expiry or a prepared
    // credential.
    EXPECT_EQ(demand_changes, 0);
}

TEST_F(Authority, refuses_a_window_of_an_invalid_scope)
{
    // The rows are an approval that names nothing, a name with a capital letter, and a pair of
    // names refused together. The file check after the loop shows that a refused scope leaves no
    // trace on disk.
    QSet<QString> const refused[] = {
        {},
        { u"Sessions.read"_s },
        { u"pairing.optional_relay"_s, u"sessions.read"_s },
    };
    for (QSet<QString> const& scope : refused) {
        Pairing_error error;
        EXPECT_FALSE(authority().begin_pairing_window(scope, &error));
        EXPECT_EQ(error, error_of(Code::invalid_request, u"approved pairing scope is invalid"_s));
    }
    EXPECT_FALSE(QFileInfo::exists(file_path(File::pairing_authority)));
}

TEST_F(Authority, a_pending_credential_blocks_a_window_only_while_kept_and_unexpired)
{
    ASSERT_TRUE(prepare(request(open_window())));
    Pairing_error error;
    // The default policy protects a prepared credential that its device may still confirm, so the
    // caller gets an error and the credential is kept.
    EXPECT_FALSE(authority().begin_pairing_window(local_scope(), &error));
    EXPECT_EQ(error,
        error_of(Code::pending_credential_exists,
            u"a prepared device credential is awaiting confirmation"_s));
    ASSERT_TRUE(authority().active_pending_credential_expires_at_ms());

    // `replace_pending` gives up the prepared credential for the new window; the next check finds
    // no pending expiry left.
    EXPECT_TRUE(authority().begin_pairing_window(
        local_scope(), &error, Pending_pairing_policy::replace_pending));
    EXPECT_FALSE(authority().active_pending_credential_expires_at_ms());

    ASSERT_TRUE(prepare(request(open_window())));
    // Exactly the pending credential's lifetime, so it no longer counts. The default policy then
    // opens a window without being told to replace anything.
    now += 300'000;
    EXPECT_FALSE(authority().active_pending_credential_expires_at_ms());
    EXPECT_TRUE(authority().begin_pairing_window(local_scope(), &error))
        << error.message.toStdString();
}

TEST_F(Authority, a_window_is_active_until_exactly_its_expiry)
{
    (void)open_window();
    EXPECT_EQ(authority().active_pairing_window_expires_at_ms(), start_ms + 300'000);
    // The window is active while `now` is below its expiry: 299,999 ms after the start it is open,
    // at 300,000 ms it is closed and reports no expiry either.
    now = start_ms + 299'999;
    EXPECT_TRUE(authority().pairing_window_is_active());
    now = start_ms + 300'000;
    EXPECT_FALSE(authority().pairing_window_is_active());
    EXPECT_FALSE(authority().active_pairing_window_expires_at_ms());
}

TEST_F(Authority, cancelling_closes_the_window_and_without_one_writes_nothing)
{
    Pairing_error error;
    // Cancelling with no window open is a success with nothing to do, so callers need not check
    // for a window first.
    EXPECT_TRUE(authority().cancel_pairing_window(&error));
    EXPECT_FALSE(QFileInfo::exists(file_path(File::pairing_authority)));
    QString const secret = open_window();
    EXPECT_TRUE(authority().cancel_pairing_window(&error));
    EXPECT_FALSE(authority().pairing_window_is_active());
    EXPECT_EQ(refuse(request(secret)),
        error_of(Code::no_active_window, u"no pairing window is active"_s));
}

TEST_F(Authority, four_wrong_secrets_from_a_source_then_the_fifth_reaches_its_limit)
{
    (void)open_window();
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(refuse(request(wrong_secret)),
            error_of(Code::authentication_failed, u"the pairing secret was not accepted"_s));
    // The attempt that reaches the limit already gets the rate-limit error, so a source sees four
    // plain refusals and not five.
    EXPECT_EQ(refuse(request(wrong_secret)),
        error_of(Code::source_rate_limited, u"this pairing source reached its failure limit"_s));
    // Taken after the limit was reached. The sixth attempt must leave the file byte for byte the
    // same, so a source that is already limited causes no more writes.
    QByteArray const state = state_file();
    EXPECT_EQ(refuse(request(wrong_secret)),
        error_of(Code::source_rate_limited, u"this pairing source reached its failure limit"_s));
    EXPECT_EQ(state_file(), state);
    // Another source is still heard.
    EXPECT_EQ(refuse(request(wrong_secret, device_key(1), local_scope(), u"192.0.2.2"_s)).code,
        Code::authentication_failed);
    EXPECT_EQ(demand_changes, 0);
}

TEST_F(Authority, the_twentieth_wrong_secret_closes_the_window)
{
    QString const secret = open_window();
    for (int n = 0; n < 19; ++n) {
        Pairing_error const error =
            refuse(request(wrong_secret, device_key(1), local_scope(), u"192.0.2.%1"_s.arg(n)));
        ASSERT_EQ(error.code, Code::authentication_failed) << n;
    }
    EXPECT_EQ(demand_changes, 0);
    EXPECT_EQ(refuse(request(wrong_secret, device_key(1), local_scope(), u"198.51.100.1"_s)),
        error_of(Code::global_rate_limited, u"the pairing window reached its failure limit"_s));
    EXPECT_EQ(demand_changes, 1);
    EXPECT_FALSE(authority().pairing_window_is_active());
    // After a reload even the right secret finds no window, which shows that the closing was
    // stored and not just held in memory.
    reload();
    EXPECT_EQ(refuse(request(secret)),
        error_of(Code::no_active_window, u"no pairing window is active"_s));
}

TEST_F(Authority, a_request_at_exactly_the_expiry_finds_the_window_expired)
{
    QString const secret = open_window();
    now = start_ms + 300'000;
    // The first request after the expiry is told `window_expired` and removes the window, which is
    // the one change of demand counted below. After the reload the same request gets
    // `no_active_window`.
    EXPECT_EQ(refuse(request(secret)),
        error_of(Code::window_expired, u"the pairing window has expired"_s));
    EXPECT_EQ(demand_changes, 1);
    reload();
    EXPECT_EQ(refuse(request(secret)),
        error_of(Code::no_active_window, u"no pairing window is active"_s));
}

TEST_F(Authority, a_scope_that_differs_by_one_name_counts_no_failure)
{
    QString const secret = open_window();
    QSet<QString> scope = local_scope();
    // The secret is right and the scope holds all the approved names plus one, so an exact match
    // is required and a larger set is refused. The unchanged file shows that the attempt was not
    // counted.
    scope.insert(u"terminals.write"_s);
    QByteArray const state = state_file();
    EXPECT_EQ(refuse(request(secret, device_key(1), scope)),
        error_of(Code::invalid_request, u"pairing request scope does not match approval"_s));
    EXPECT_EQ(state_file(), state);
}

TEST_F(Authority, refuses_a_malformed_request_before_its_secret_is_checked)
{
    QString const secret = open_window();
    // Builds a request that would be accepted and then changes one thing in it, so each refusal
    // can only come from that change.
    auto const with = [&](std::function<void(Pairing_request&)> const& change) {
        Pairing_request value = request(secret);
        change(value);
        return value;
    };
    // `QStringLiteral` takes its length from the array, so the label keeps its embedded null and
    // has three characters. The last row asks for a relay scope without a device identity; that
    // scope also differs from the approved one, so the message shows that the form is checked
    // before the scopes are compared.
    Pairing_request const refused[] = {
        with([](Pairing_request& r) { r.installation_id = credential_id(5); }),
        with([](Pairing_request& r) { r.source_address.clear(); }),
        with([](Pairing_request& r) { r.source_address = QString(257, u's'); }),
        with([](Pairing_request& r) { r.pairing_secret += u"="_s; }),
        with([](Pairing_request& r) { r.device_label = QStringLiteral("a\u0000b"); }),
        with([](Pairing_request& r) { r.optional_relay_version = 1; }),
        with([](Pairing_request& r) { r.device_identity->public_key.chop(1); }),
        with([](Pairing_request& r) { r.device_identity->carrier = Paired_device_carrier::relay; }),
        request(secret, std::nullopt, relay_scope()),
    };
    QByteArray const state = state_file();
    for (Pairing_request const& value : refused)
        EXPECT_EQ(refuse(value), error_of(Code::invalid_request, u"pairing request is invalid"_s));
    EXPECT_EQ(state_file(), state);
    // More than five of the refused requests share one source, so had they counted as failures
    // this valid request would be rate limited.
    EXPECT_TRUE(prepare(request(secret)));
}

TEST_F(Authority, a_prepared_credential_is_pending_until_its_first_use_commits_it)
{
    // Preparing uses up the window: the credential is handed out, but no device is listed until it
    // is first used.
    std::optional<Prepared_device_credential> const prepared = prepare(request(open_window()));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(demand_changes, 1);
    // 43 characters are 32 bytes in base64url without padding: 256 bits at six bits a character,
    // rounded up.
    EXPECT_EQ(prepared->credential.size(), 43);
    EXPECT_EQ(prepared->expires_at_ms, start_ms + 300'000);
    EXPECT_EQ(prepared->device.paired_at_ms, start_ms);
    EXPECT_EQ(prepared->device.identity, device_key(1));
    EXPECT_FALSE(authority().pairing_window_is_active());
    QString const& id = prepared->device.credential_id;

    // The three calls treat a pending credential differently: `authenticate` does not know it,
    // `authenticate_including_pending` accepts it and changes nothing, and
    // `authenticate_or_commit_pending` turns it into a device.
    EXPECT_EQ(authority().authenticate(id, prepared->credential).error,
        error_of(Code::credential_not_found, u"device credential is unknown"_s));
    Credential_authentication const pending =
        authority().authenticate_including_pending(id, prepared->credential);
    ASSERT_TRUE(pending.device);
    EXPECT_FALSE(pending.committed);
    EXPECT_TRUE(authority().devices().isEmpty());

    now += 1'000;
    Credential_authentication const committed =
        authority().authenticate_or_commit_pending(id, prepared->credential);
    ASSERT_TRUE(committed.device) << committed.error.message.toStdString();
    EXPECT_TRUE(committed.committed);
    // The commit sets the pairing time anew: 1,000 ms after the start, not the `start_ms` recorded
    // when the credential was prepared.
    EXPECT_EQ(committed.device->paired_at_ms, start_ms + 1'000);
    EXPECT_EQ(demand_changes, 2);
    // Using the credential again through the same call succeeds with `committed` false, so a
    // device that repeats its first request creates no second record.
    Credential_authentication const again =
        authority().authenticate_or_commit_pending(id, prepared->credential);
    ASSERT_TRUE(again.device);
    EXPECT_FALSE(again.committed);
    EXPECT_TRUE(authority().authenticate(id, prepared->credential).device);
    EXPECT_EQ(authority().devices().size(), 1);
    EXPECT_FALSE(authority().active_pending_credential_expires_at_ms());
}

TEST_F(Authority, authentication_tells_each_failure_apart)
{
    Issued_credential const issued = pair(device_key(1));
    Issued_credential const revoked = pair(device_key(2));
    ASSERT_TRUE(authority().revoke_device(revoked.credential_id, nullptr));
    QString one_byte_off = issued.credential;
    // Picks a letter that surely differs from the present one. Changing the first character keeps
    // the credential well formed, whereas the last one also carries two spare bits, and setting
    // those could make it malformed and give the other message.
    one_byte_off[0] = one_byte_off[0] == u'A' ? u'B' : u'A';
    struct Case {
        QString id;
        QString credential;
        Pairing_error error;
    };
    // Malformed ids and credentials are `invalid`, while a well-formed credential that does not
    // match is `not accepted`. In the last row the credential is genuine but belongs to another
    // device, so it counts only together with its own id.
    Case const cases[] = {
        { issued.credential_id.toUpper(), issued.credential,
            error_of(Code::authentication_failed, u"device credential is invalid"_s) },
        { issued.credential_id, issued.credential.left(42),
            error_of(Code::authentication_failed, u"device credential is invalid"_s) },
        { issued.credential_id, pairing_random_base64url(31),
            error_of(Code::authentication_failed, u"device credential is invalid"_s) },
        { credential_id(5), issued.credential,
            error_of(Code::credential_not_found, u"device credential is unknown"_s) },
        { revoked.credential_id, revoked.credential,
            error_of(Code::credential_revoked, u"device credential is revoked"_s) },
        { issued.credential_id, one_byte_off,
            error_of(Code::authentication_failed, u"device credential was not accepted"_s) },
        { issued.credential_id, revoked.credential,
            error_of(Code::authentication_failed, u"device credential was not accepted"_s) },
    };
    for (Case const& c : cases) {
        Credential_authentication const result = authority().authenticate(c.id, c.credential);
        EXPECT_FALSE(result.device);
        EXPECT_EQ(result.error, c.error) << c.id.toStdString();
        // The committing call must refuse for the same reasons, so the caller's choice between the
        // two does not change the error.
        EXPECT_EQ(authority().authenticate_or_commit_pending(c.id, c.credential).error, c.error);
    }
}

TEST_F(Authority, a_pending_credential_used_after_its_expiry_is_removed_as_unknown)
{
    std::optional<Prepared_device_credential> const prepared = prepare(request(open_window()));
    ASSERT_TRUE(prepared);
    now += 300'000;
    QString const& id = prepared->device.credential_id;
    EXPECT_EQ(authority().authenticate_including_pending(id, prepared->credential).error.code,
        Code::credential_not_found);
    // The late use is answered as unknown, not as expired, and it also drops the record. The
    // reload below proves that it is gone from disk.
    EXPECT_EQ(authority().authenticate_or_commit_pending(id, prepared->credential).error,
        error_of(Code::credential_not_found, u"device credential is unknown"_s));
    reload();
    EXPECT_EQ(authority().has_credential_record(id), false);
    EXPECT_TRUE(authority().devices().isEmpty());
}

TEST_F(Authority, the_device_limit_purges_revoked_devices_for_a_new_one)
{
    Pairing_authority_state full;
    // Fills the list to its limit of 64, with number 30 as the only revoked device.
    for (int n = 1; n <= 64; ++n)
        full.devices.append(device(n, n == 30));
    drop_authority();
    seal(File::pairing_authority, encode_pairing_authority_state(installation_id, full),
        pairing_authority_state_entropy(installation_id));
    reload();

    std::optional<Prepared_device_credential> const prepared = prepare(request(open_window()));
    ASSERT_TRUE(prepared);
    QList<Paired_device_record> const devices = authority().devices();
    // Purging already happens while the credential is prepared: 64 devices less the revoked one
    // leave 63, and the new one is not listed yet.
    ASSERT_EQ(devices.size(), 63);
    EXPECT_TRUE(std::none_of(
        devices.begin(), devices.end(), [](Paired_device_record const& d) { return d.revoked; }));
    // Order is kept: indexes 0 to 28 still hold numbers 1 to 29, and number 31 moves up into the
    // place of number 30.
    EXPECT_EQ(devices[29].credential_id, credential_id(31));
    // The commit brings the list back to 64, this time with nothing to purge, so the next request
    // must be refused.
    ASSERT_TRUE(authority()
            .authenticate_or_commit_pending(prepared->device.credential_id, prepared->credential)
            .committed);

    // Sixty-four devices, none revoked.
    EXPECT_EQ(refuse(request(open_window(), device_key(9))),
        error_of(Code::device_limit_reached, u"the paired-device limit has been reached"_s));
}

TEST_F(Authority, a_local_device_pairing_again_with_its_key_replaces_itself)
{
    Issued_credential const before = pair(device_key(1));
    Issued_credential const other = pair(device_key(2));
    // Moves the clock so that the replacement's pairing time can be told from the first one's.
    now += 5'000;
    std::optional<Prepared_device_credential> const prepared =
        prepare(request(open_window(), device_key(1)));
    ASSERT_TRUE(prepared);
    // A prepared replacement is not reported as a pending credential, yet the next call accepts it
    // and names the device it will replace.
    EXPECT_FALSE(authority().active_pending_credential_expires_at_ms());
    Credential_authentication const replacing = authority().authenticate_including_pending(
        prepared->device.credential_id, prepared->credential);
    ASSERT_TRUE(replacing.device);
    EXPECT_EQ(replacing.replaced_credential_id, before.credential_id);
    Credential_authentication const committed = authority().authenticate_or_commit_pending(
        prepared->device.credential_id, prepared->credential);
    ASSERT_TRUE(committed.committed) << committed.error.message.toStdString();
    EXPECT_EQ(committed.replaced_credential_id, before.credential_id);

    QList<Paired_device_record> const devices = authority().devices();
    ASSERT_EQ(devices.size(), 2);
    // The new record takes the old one's place in the list instead of going to the end.
    EXPECT_EQ(devices[0].credential_id, prepared->device.credential_id);
    EXPECT_EQ(devices[0].paired_at_ms, start_ms + 5'000);
    EXPECT_EQ(devices[1].credential_id, other.credential_id);
    // The old credential is removed, not revoked, so it is answered as unknown.
    EXPECT_EQ(authority().authenticate(before.credential_id, before.credential).error.code,
        Code::credential_not_found);
    EXPECT_EQ(authority().has_credential_record(before.credential_id), false);
    // The replacement document went with the commit: a new window opens at once.
    EXPECT_FALSE(open_window().isEmpty());
}

TEST_F(Authority, two_devices_of_one_key_make_a_pairing_of_that_key_ambiguous)
{
    Issued_credential const keyed = pair(device_key(1));
    Issued_credential const unkeyed = pair(std::nullopt);
    // Pairing twice with one key would replace the first device, so the second record gets the key
    // afterwards. Two devices then match it, and the request is refused instead of one of them
    // being picked.
    ASSERT_TRUE(
        authority().remember_device_identity(unkeyed.credential_id, device_key(1), nullptr));
    EXPECT_EQ(refuse(request(open_window(), device_key(1))),
        error_of(Code::invalid_request, u"the device predecessor is ambiguous"_s));
    EXPECT_FALSE(keyed.credential_id.isEmpty());
}

TEST_F(Authority, checks_a_named_local_predecessor_against_the_key)
{
    Issued_credential const keyed = pair(device_key(1));
    Issued_credential const unkeyed = pair(std::nullopt);
    Issued_credential const other = pair(device_key(3));
    struct Case {
        QString predecessor;
        Paired_device_identity key;
        Pairing_error error;
    };
    // The first predecessor is stored with key 1 but the request shows key 2. The second id
    // belongs to no device. In the third, the name points to `unkeyed` while key 3 points to
    // `other`, so name and key disagree about which device to replace.
    Case const cases[] = {
        { keyed.credential_id, device_key(2),
            error_of(Code::authentication_failed, u"the predecessor device identity differs"_s) },
        { credential_id(77), device_key(2),
            error_of(Code::credential_not_found, u"the device being replaced is unavailable"_s) },
        { unkeyed.credential_id, device_key(3),
            error_of(Code::invalid_request, u"the device predecessor is ambiguous"_s) },
    };
    for (Case const& c : cases) {
        Pairing_request value = request(open_window(), c.key);
        value.predecessor_credential_id = c.predecessor;
        EXPECT_EQ(refuse(value), c.error) << c.predecessor.toStdString();
    }
    // A named device without a stored key is taken at its word: the decoders name one only once
    // its credential authenticated.
    Pairing_request named = request(open_window(), device_key(4));
    named.predecessor_credential_id = unkeyed.credential_id;
    std::optional<Prepared_device_credential> const prepared = prepare(named);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(authority()
            .authenticate_or_commit_pending(prepared->device.credential_id, prepared->credential)
            .committed);
    // The device named in the request is replaced even though no key could be compared; `other`,
    // with a key of its own, keeps working.
    EXPECT_EQ(authority().has_credential_record(unkeyed.credential_id), false);
    EXPECT_TRUE(authority().authenticate(other.credential_id, other.credential).device);
}

} // namespace
} // namespace corvantic::companion::test
