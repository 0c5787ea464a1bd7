// The push client's registration records as real protected files in a temporary folder:
// registrations kept and read back by a new client, retired records discovered and set aside,
// killed writes and corrupt records.
#include "companion/storage/keyless_record_protection.h"
#include "mobile/src/corvantic_mobile_push_client.h"
#include "platform/host/host_record_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Client = Corvantic_mobile_push_client;

// Repeats one character 64 times, the length the records use for ids and scopes. digest('a')
// passes as lower-case hex, while digest('A') serves below as an id that must be refused.
QString digest(char c)
{
    return QString(64, QChar::fromLatin1(c));
}

QByteArray secret_of(char c)
{
    return QByteArray(32, c);
}

// Takes the address from the list of push service endpoints instead of spelling it out, because a
// record with a foreign endpoint is refused. The list must hold at least one entry for first() to
// be valid.
QString endpoint_text()
{
    return corvantic::companion::push_service_endpoints().first().toString();
}

Client::Registration registration(char id, bool retiring, std::int64_t expires_at = 0)
{
    Client::Registration value;
    value.id = digest(id);
    value.scope = digest('5');
    value.secret = secret_of(id);
    value.endpoint = QUrl(endpoint_text());
    value.retiring = retiring;
    value.expires_at = expires_at;
    return value;
}

// Holds exactly the six members a stored registration may have; a seventh makes the reader refuse
// the record. The 32 secret bytes become 43 characters of base64url once the trailing "=" is left
// off.
QJsonObject registration_json(char id, bool retiring)
{
    return {
        { u"endpoint"_s, endpoint_text() },
        { u"expires_at"_s, 0 },
        { u"id"_s, digest(id) },
        { u"retiring"_s, retiring },
        { u"scope"_s, digest('5') },
        { u"secret"_s,
            QString::fromLatin1(secret_of(id).toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) },
    };
}

// Gives each test its own folder for both the protection and the profile. The protection is
// installed for the process, not for one client, so it has to be in place before a client or a
// helper touches a record.
class Push_registration_store : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        corvantic::install_keyless_record_protection(
            std::make_shared<corvantic::host::Host_record_protection>(
                m_folder.filePath(u"protection"_s)));
    }
    // Runs before m_folder is destroyed, so no protection bound to a deleted folder is left
    // installed for the next test.
    void TearDown() override { corvantic::install_keyless_record_protection(nullptr); }

    [[nodiscard]] QString profile() const { return m_folder.filePath(u"profile"_s); }
    [[nodiscard]] QString path_of(QByteArray const& file_name) const
    {
        return corvantic::protected_profile_record_path(
            push_registration_record_spec(file_name), profile());
    }
    [[nodiscard]] QString main_path() const { return path_of(Client::main_store_file_name); }
    [[nodiscard]] std::unique_ptr<Client> client() const
    {
        return std::make_unique<Client>(profile(), nullptr);
    }
    // Writes `plaintext` sealed as the client seals it, so any content can be tried.
    bool write_plaintext(QByteArray const& plaintext,
        QByteArray const& file_name = Client::main_store_file_name) const
    {
        auto const spec = push_registration_record_spec(file_name);
        // The folder has to exist before the atomic write, and && skips the write when it cannot
        // be made. The same spec and context as in read_plaintext() are needed, since a record
        // sealed under another label is refused.
        return corvantic::ensure_protected_profile_record_directory(spec, profile())
            && corvantic::write_protected_profile_secret_atomically(
                spec, plaintext, push_registration_record_context(), profile());
    }
    [[nodiscard]] std::optional<QByteArray> read_plaintext(
        QByteArray const& file_name = Client::main_store_file_name) const
    {
        return corvantic::read_protected_profile_secret(push_registration_record_spec(file_name),
            push_registration_record_context(), profile());
    }

    QTemporaryDir m_folder;
};

// Builds the record's JSON without checking a rule, so broken records can be made too. `change`
// runs last and can add a member or overwrite one, such as setting version to 2. QJsonObject sorts
// its keys, hence active_id, registrations, version in the output.
QByteArray document(QString const& active_id, QJsonArray const& registrations,
    std::function<void(QJsonObject&)> const& change = {})
{
    QJsonObject root { { u"version"_s, 1 }, { u"active_id"_s, active_id },
        { u"registrations"_s, registrations } };
    if (change)
        change(root);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

TEST_F(Push_registration_store, saved_registrations_are_read_back_by_a_new_client)
{
    auto writer = client();
    EXPECT_TRUE(writer->store().loaded); // absent: an empty, valid store
    EXPECT_TRUE(writer->store().registrations.isEmpty());
    Client::Store store;
    store.file_name = Client::main_store_file_name;
    store.registrations.insert(digest('a'), registration('a', false, 1'900'000'000));
    store.registrations.insert(digest('b'), registration('b', true));
    store.active_id = digest('a');
    // Set beforehand so that the false seen after save() must come from save() itself.
    store.save_pending = true;
    ASSERT_TRUE(writer->save(store));
    EXPECT_FALSE(store.save_pending);
    writer.reset();

    // Compact JSON, members in key order, the secret in unpadded base64url.
    std::optional<QByteArray> const plaintext = read_plaintext();
    ASSERT_TRUE(plaintext);
    EXPECT_TRUE(plaintext->startsWith(
        "{\"active_id\":\"" + digest('a').toLatin1() + "\",\"registrations\":[{\"endpoint\":"));
    EXPECT_TRUE(plaintext->endsWith("],\"version\":1}"));

    auto const reader = client();
    Client::Store const& read = reader->store();
    ASSERT_TRUE(read.loaded);
    EXPECT_EQ(read.active_id, digest('a'));
    ASSERT_EQ(read.registrations.size(), 2);
    for (char id : { 'a', 'b' }) {
        Client::Registration const& kept = read.registrations.value(digest(id));
        Client::Registration const& saved = store.registrations.value(digest(id));
        EXPECT_EQ(kept.id, saved.id);
        EXPECT_EQ(kept.scope, saved.scope);
        EXPECT_EQ(kept.secret, saved.secret);
        EXPECT_EQ(kept.endpoint, saved.endpoint);
        EXPECT_EQ(kept.retiring, saved.retiring);
        EXPECT_EQ(kept.expires_at, saved.expires_at);
        // attempts_left and backoff_ms are not among the six stored members, so a freshly read
        // registration starts with 3 attempts and 60,000 ms.
        EXPECT_EQ(kept.attempts_left, 3);
        EXPECT_EQ(kept.backoff_ms, 60'000);
    }

    // An empty main store is written too, with an empty list.
    Client::Store empty;
    empty.file_name = Client::main_store_file_name;
    // This save replaces the two registrations written above. An emptied retired record is deleted
    // instead, as a later test shows.
    ASSERT_TRUE(reader->save(empty));
    EXPECT_EQ(read_plaintext(), QByteArray(R"({"active_id":"","registrations":[],"version":1})"));
}

TEST_F(Push_registration_store, records_that_break_a_rule_are_refused_whole)
{
    // QJsonObject::insert overwrites an existing key and adds a new one, so "extra" yields a
    // seventh member while "secret" swaps a value. The registration is retiring, which lets
    // active_id stay empty and leaves the changed member as the one broken rule.
    auto const with_member = [](char id, QString const& key, QJsonValue const& value) {
        QJsonObject object = registration_json(id, true);
        object.insert(key, value);
        return object;
    };
    QJsonArray many;
    for (int n = 0; n < 129; ++n) {
        QJsonObject object = registration_json('c', true);
        // Writes n as 64 hex digits with leading zeros: 10 ends in "0a" and 128 in "80". The ids
        // are thus distinct, and the refusal of 129 cannot come from the rule against repeated
        // ids.
        object[u"id"_s] = u"%1"_s.arg(n, 64, 16, QChar(u'0'));
        many.append(object);
    }
    QJsonArray const allowed_many = [&] {
        QJsonArray copy = many;
        copy.removeLast();
        return copy;
    }();
    QString const padded =
        QString::fromLatin1(secret_of('a').toBase64(QByteArray::Base64UrlEncoding));
    // Bytes of 0xff give "/" in standard base64 and "_" in base64url. A secret such as
    // secret_of('a') encodes to the same text in both alphabets and would not tell them apart.
    QByteArray const slashes(32, char(0xff));
    struct Case {
        char const* name;
        QByteArray plaintext;
        bool accepted;
    };
    // Accepted rows sit beside refused ones to fix the limits, as 128 beside 129 registrations and
    // expires_at 0 beside -1. The rows on active_id show the pairing rule: either one registration
    // is not retiring and active_id names it, or there is none and active_id is empty.
    Case const cases[] {
        { "128 registrations", document({}, allowed_many), true },
        { "129 registrations", document({}, many), false },
        { "a fourth member", document({}, {}, [](QJsonObject& r) { r[u"extra"_s] = 1; }), false },
        { "version 2", document({}, {}, [](QJsonObject& r) { r[u"version"_s] = 2; }), false },
        { "a seventh member", document({}, { with_member('a', u"extra"_s, 1) }), false },
        { "a padded secret", document({}, { with_member('a', u"secret"_s, padded) }), false },
        { "a standard base64 secret",
            document({},
                { with_member('a', u"secret"_s,
                    QString::fromLatin1(slashes.toBase64(QByteArray::OmitTrailingEquals))) }),
            false },
        { "a 31-byte secret",
            document({},
                { with_member('a', u"secret"_s,
                    QString::fromLatin1(QByteArray(31, 'x').toBase64(
                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))) }),
            false },
        { "a 33-byte secret",
            document({},
                { with_member('a', u"secret"_s,
                    QString::fromLatin1(QByteArray(33, 'x').toBase64(
                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))) }),
            false },
        { "expires_at 1.5", document({}, { with_member('a', u"expires_at"_s, 1.5) }), false },
        { "expires_at -1", document({}, { with_member('a', u"expires_at"_s, -1) }), false },
        { "expires_at as text", document({}, { with_member('a', u"expires_at"_s, u"5"_s) }),
            false },
        { "expires_at 0", document({}, { with_member('a', u"expires_at"_s, 0) }), true },
        { "an upper-case id", document({}, { with_member('a', u"id"_s, digest('A')) }), false },
        { "a foreign endpoint",
            document({},
                { with_member('a', u"endpoint"_s,
                    u"https://elsewhere.example/functions/v1/companion-push"_s) }),
            false },
        { "retiring as a number", document({}, { with_member('a', u"retiring"_s, 1) }), false },
        { "the same id twice",
            document({}, { registration_json('a', true), registration_json('a', true) }), false },
        { "two active registrations",
            document(digest('a'), { registration_json('a', false), registration_json('b', false) }),
            false },
        { "an active registration not named",
            document(digest('b'), { registration_json('a', false), registration_json('b', true) }),
            false },
        { "active_id naming a retiring one",
            document(digest('a'), { registration_json('a', true) }), false },
        { "active_id naming none", document(digest('c'), { registration_json('a', true) }), false },
        { "only retiring ones and no active id",
            document({}, { registration_json('a', true), registration_json('b', true) }), true },
        { "one active among retiring ones",
            document(digest('b'),
                { registration_json('a', true), registration_json('b', false),
                    registration_json('c', true) }),
            true },
        { "not JSON", QByteArray("{\"version\":1,"), false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(write_plaintext(test.plaintext));
        auto const reader = client();
        Client::Store probe;
        probe.file_name = Client::main_store_file_name;
        // No accepted record could supply this value, since an active_id must name a registration.
        // If it is still there after a refused load, load() did not fill the store halfway.
        probe.active_id = u"kept"_s;
        // The record is read twice, by the client for its own store and by this explicit load into
        // a separate one, and both must agree. Passing false reads it as a main store.
        EXPECT_EQ(reader->load(probe, false), test.accepted);
        EXPECT_EQ(reader->store().loaded, test.accepted);
        if (!test.accepted) {
            EXPECT_EQ(probe.active_id, u"kept"_s); // a refused load changes nothing
        }
    }
}

TEST_F(Push_registration_store, unreadable_bytes_are_refused_and_can_be_set_aside)
{
    ASSERT_TRUE(write_plaintext(document(digest('a'), { registration_json('a', false) })));
    QFile file(main_path());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Flips one bit of the third byte from the end and keeps the length, so the damage lies in the
    // sealed bytes and not in the file's size.
    bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x40);
    // readAll() left the position at the end; without going back the bytes would be appended to
    // the intact record.
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();

    auto const reader = client();
    // Finding damage moves nothing by itself: no retired store is listed until
    // preserve_unreadable_store() is called.
    EXPECT_FALSE(reader->store().loaded);
    EXPECT_TRUE(reader->retired_stores().isEmpty());
    // Setting the record aside frees the main name, so the same client goes on with an empty,
    // loaded store and lists the moved file under its new name.
    ASSERT_TRUE(reader->preserve_unreadable_store());
    EXPECT_FALSE(QFileInfo::exists(main_path()));
    EXPECT_TRUE(reader->store().loaded);
    EXPECT_TRUE(reader->store().registrations.isEmpty());
    ASSERT_EQ(reader->retired_stores().size(), 1);
    QByteArray const retired_name = reader->retired_stores().firstKey();
    // 27 characters of prefix, 36 of a UUID and 4 of ".bin" make 67.
    EXPECT_EQ(retired_name.size(), 67);
    EXPECT_TRUE(
        QRegularExpression(u"^push-registrations-retired-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                           u"[0-9a-f]{4}-[0-9a-f]{12}\\.bin$"_s)
            .match(QString::fromLatin1(retired_name))
            .hasMatch());
    EXPECT_EQ(QFile(path_of(retired_name)).size(), bytes.size()); // moved whole, not rewritten

    // The record written with another label is refused as well.
    ASSERT_TRUE(corvantic::write_protected_profile_secret_atomically(
        push_registration_record_spec(Client::main_store_file_name), document({}, {}),
        "another kind of record", profile()));
    EXPECT_FALSE(client()->store().loaded);
}

TEST_F(Push_registration_store, a_killed_write_keeps_the_last_good_record)
{
    ASSERT_TRUE(write_plaintext(document(digest('a'), { registration_json('a', false) })));
    QByteArray const good = QFile(main_path()).exists() ? [&] {
        QFile f(main_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }()
                                                        : QByteArray();
    ASSERT_FALSE(good.isEmpty());
    // What a writer killed before its rename leaves: the temporary beside the record, torn.
    QFile torn(main_path() + u".abcdef"_s);
    ASSERT_TRUE(torn.open(QIODevice::WriteOnly));
    torn.write(good.left(good.size() / 2));
    torn.close();

    auto const reader = client();
    ASSERT_TRUE(reader->store().loaded);
    EXPECT_EQ(reader->store().active_id, digest('a'));
    EXPECT_TRUE(reader->retired_stores().isEmpty()); // the temporary is no retired record

    // A later write replaces the record whole.
    Client::Store next = reader->store();
    next.registrations[digest('a')].expires_at = 1'900'000'000;
    ASSERT_TRUE(reader->save(next));
    Client::Store read;
    read.file_name = Client::main_store_file_name;
    ASSERT_TRUE(client()->load(read, false));
    EXPECT_EQ(read.registrations.value(digest('a')).expires_at, 1'900'000'000);
}

TEST_F(Push_registration_store, retired_records_stay_until_emptied)
{
    QByteArray const retired_name =
        "push-registrations-retired-0b7e9f52-3c1d-4e0a-9a8b-1f2e3d4c5b6a.bin";
    ASSERT_TRUE(write_plaintext(
        document(digest('b'), { registration_json('a', true), registration_json('b', false) }),
        retired_name));
    // Look-alikes that are no retired records: a symbolic link, a folder, another name.
    ASSERT_TRUE(QFile::link(path_of(retired_name),
        path_of("push-registrations-retired-11111111-2222-4333-8444-555555555555.bin")));
    ASSERT_TRUE(QDir().mkpath(path_of("push-registrations-retired-folder.bin")));
    ASSERT_TRUE(write_plaintext(document({}, {}), "push-registrations-other.bin"));

    auto const reader = client();
    ASSERT_EQ(reader->retired_stores().size(), 1);
    ASSERT_TRUE(reader->retired_stores().contains(retired_name));
    // value() returns a copy, so the changes below leave the client's own list alone. Listing a
    // retired record does not read it: it stays unloaded and empty until load() is called.
    Client::Store retired = reader->retired_stores().value(retired_name);
    EXPECT_FALSE(retired.loaded);
    EXPECT_TRUE(retired.registrations.isEmpty());

    // Read as retired: every registration retiring and no active one, the file as it was.
    ASSERT_TRUE(reader->load(retired, true));
    EXPECT_TRUE(retired.active_id.isEmpty());
    ASSERT_EQ(retired.registrations.size(), 2);
    for (auto const& kept : std::as_const(retired.registrations))
        EXPECT_TRUE(kept.retiring);
    // Reading the same file as a main store still finds 'b' active, which shows that the load
    // above did not write its changes back.
    Client::Store as_main;
    as_main.file_name = retired_name;
    ASSERT_TRUE(reader->load(as_main, false));
    EXPECT_EQ(as_main.active_id, digest('b'));

    // Shrinking keeps the file; the last revocation removes it.
    retired.registrations.remove(digest('a'));
    ASSERT_TRUE(reader->save(retired));
    EXPECT_TRUE(QFileInfo::exists(path_of(retired_name)));
    retired.registrations.clear();
    retired.save_pending = true;
    ASSERT_TRUE(reader->save(retired));
    EXPECT_FALSE(retired.save_pending);
    EXPECT_FALSE(QFileInfo::exists(path_of(retired_name)));
    EXPECT_TRUE(reader->save(retired)); // already gone counts as removed
}

TEST_F(Push_registration_store, a_symbolic_link_in_place_of_the_record_is_left_alone)
{
    ASSERT_TRUE(write_plaintext(document({}, {}), "elsewhere.bin"));
    // The link points at a well-formed record in the same folder. Setting aside must fail, leave
    // the link where it is and list no retired record.
    ASSERT_TRUE(QFile::link(path_of("elsewhere.bin"), main_path()));
    auto const reader = client();
    EXPECT_FALSE(reader->preserve_unreadable_store());
    EXPECT_TRUE(QFileInfo(main_path()).isSymLink());
    EXPECT_TRUE(reader->retired_stores().isEmpty());
}

TEST_F(Push_registration_store, unavailable_storage_fails_every_step)
{
    // A file where the profile's folder should be: no directory can be made.
    {
        QFile blocker(profile());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    auto const blocked = client();
    EXPECT_FALSE(blocked->store().loaded);
    EXPECT_FALSE(blocked->preserve_unreadable_store());
    // Clears the way for the second half, where the missing protection has to be the cause of the
    // failure.
    ASSERT_TRUE(QFile::remove(profile()));

    // Without the platform's protection nothing is sealed: the write fails and says so.
    corvantic::install_keyless_record_protection(nullptr);
    auto const unprotected = client();
    EXPECT_TRUE(unprotected->store().loaded); // nothing there yet
    QStringList statuses;
    // No event loop runs between here and the check, so the signal has to reach the lambda before
    // save() returns. A functor connected without a context object is called directly, which gives
    // that.
    QObject::connect(unprotected.get(), &Client::status_changed,
        [&statuses](QString const& status) { statuses.append(status); });
    Client::Store store;
    store.file_name = Client::main_store_file_name;
    store.registrations.insert(digest('a'), registration('a', true));
    EXPECT_FALSE(unprotected->save(store));
    EXPECT_TRUE(store.save_pending);
    // Compares the whole list, so one failed save must report exactly once.
    EXPECT_EQ(statuses,
        QStringList { u"Background alert settings could not be saved securely. Pending removals "
                      u"will retry."_s });
    EXPECT_FALSE(QFileInfo::exists(main_path()));
}

} // namespace
} // namespace corvantic_mobile
