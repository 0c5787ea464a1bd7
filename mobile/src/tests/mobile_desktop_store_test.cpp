/*
 * Exercises the store that keeps the phone's paired desktops in one JSON file: reserving storage
 * roots, confirming, selecting, renaming, forgetting, migrating a single-desktop layout and
 * locking. A pairing takes three steps: pairing_data_root saves an unconfirmed entry, credentials
 * are put into the root it returns, and a later load finds them and confirms the entry. The tests
 * play the middle step with the credential samples. They often open a second store over the same
 * root, so that a result is read from the file and not from the first store's memory.
 */
#include "companion/tests/storage/storage_test_support.h"
#include "mobile/src/detail/mobile_desktop_list.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/tests/mobile_credential_samples.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace corvantic_mobile {

// Stands outside the unnamed namespace, next to the type's own namespace, where GoogleTest looks
// for it. Without it a failed comparison would not show which member differs.
inline void PrintTo(Mobile_paired_desktop const& desktop, std::ostream* out)
{
    *out << "{" << desktop.installation_id.toStdString() << " \""
         << desktop.display_name.toStdString() << "\" root " << desktop.storage_root.toStdString()
         << " carrier " << static_cast<int>(desktop.carrier)
         << (desktop.confirmed ? " confirmed" : " unconfirmed") << " profile \""
         << desktop.profile_name.toStdString() << "\"}";
}

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Stored_client_credential;
using corvantic::testing::file_bytes;
using corvantic::testing::Helper_process;
using corvantic::testing::put_file;
using samples::identity;

// A malformed list and a selection that does not fit a well-formed list are told apart by these
// two texts.
QString const invalid_list_text = u"The saved Companion desktop list is invalid."_s;
QString const invalid_selection_text = u"The saved Companion desktop selection is invalid."_s;
QString const not_confirmed_text = u"The desktop pairing has not been confirmed."_s;
// More than a wording check: the concurrency test retries on exactly this text and treats any
// other as a failure.
QString const locked_text = u"The Companion desktop list could not be locked."_s;

// The numbers used here run from 0 to 128, giving identities 100 to 228, which stay clear of the
// credential ids that start from 1'000.
QString desktop_id(int n)
{
    return identity(100 + n);
}

// One element of a list file, with the members a valid one has.
QJsonObject element(QString const& id, QString const& storage_root = u"desktop"_s,
    bool confirmed = false, QString const& carrier = u"local"_s)
{
    return QJsonObject { { u"carrier"_s, carrier }, { u"confirmed"_s, confirmed },
        { u"display_name"_s, u"Desk"_s }, { u"installation_id"_s, id },
        { u"profile_name"_s, u"Work"_s }, { u"storage_root"_s, storage_root } };
}

// QJsonObject writes its members in sorted order, so the compact bytes are fixed by the content
// and can be compared directly with the file the store wrote.
QByteArray list_file(QJsonArray const& desktops, QJsonValue const& selected = u""_s)
{
    return QJsonDocument(QJsonObject { { u"desktops"_s, desktops },
                             { u"selected_installation_id"_s, selected }, { u"version"_s, 1 } })
        .toJson(QJsonDocument::Compact);
}

// Identifies the file: an atomic write replaces it with another.
ino_t inode_of(QString const& path)
{
    // Yields 0 when the file cannot be examined, so callers first check for a number other than 0.
    // A rewrite with equal content shows up here, which comparing bytes would miss.
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The fixture fixes the layout on disk: the list lies under the profile root, and each desktop
// after the first has a directory named by its id beside it.
class Mobile_desktop_store_test : public corvantic::testing::Storage_test {
protected:
    QString list_path() const { return root() + u"/companion/mobile-desktops.json"_s; }
    QString desktop_root(QString const& id) const
    {
        return root() + u"/companion/desktops/"_s + id;
    }

    // A desktop reserved in the list and paired into its root.
    QString pair(Mobile_desktop_store& store, QString const& id,
        std::function<void(QString const& root)> const& store_credentials)
    {
        // Does not load the store afterwards, so a caller that needs the entry confirmed has to
        // load one itself. Without a root the credentials are skipped and an empty string comes
        // back, with the test already marked as failed.
        QString error;
        std::optional<QString> const pairing_root = store.pairing_data_root(id, &error);
        EXPECT_TRUE(pairing_root) << error.toStdString();
        if (pairing_root)
            store_credentials(*pairing_root);
        return pairing_root.value_or(QString());
    }

    // Reads the raw members, such as the kind of storage root, which the store's own interface
    // turns into a path. A file that does not parse yields an empty object.
    QJsonObject saved_list() const
    {
        return QJsonDocument::fromJson(file_bytes(list_path())).object();
    }
};

TEST_F(Mobile_desktop_store_test, the_first_pairing_gets_the_profile_root_and_later_ones_their_own)
{
    // The redundant "/./" must be cleaned away: the first pairing root below has to equal root()
    // exactly.
    Mobile_desktop_store store(root() + u"/./"_s, Pairing_carrier::local);
    QString error;
    ASSERT_TRUE(store.load(&error)) << error.toStdString();
    EXPECT_TRUE(store.desktops().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(list_path())) << "a root without credentials writes nothing";

    // The first desktop shares the profile root itself. Later ones get a directory of their own,
    // and the store creates it before handing out the path.
    EXPECT_EQ(store.pairing_data_root(desktop_id(1), &error), root());
    EXPECT_EQ(store.pairing_data_root(desktop_id(2), &error), desktop_root(desktop_id(2)));
    EXPECT_TRUE(QFileInfo(desktop_root(desktop_id(2))).isDir());
    EXPECT_EQ(store.pairing_data_root(desktop_id(3), &error), desktop_root(desktop_id(3)));
    // Asking again for a reserved id returns the same root and adds nothing: the file compared
    // below has three entries after five requests.
    EXPECT_EQ(store.pairing_data_root(desktop_id(1), &error), root()) << "the entry is kept";
    EXPECT_EQ(store.pairing_data_root(desktop_id(2), &error), desktop_root(desktop_id(2)));
    EXPECT_TRUE(store.desktops().isEmpty()) << "reserved entries are not confirmed";
    EXPECT_TRUE(store.selected_installation_id().isEmpty());

    // The file holds no paths. It records only "original" or "desktop", and a path follows from
    // the store's root and the desktop's id.
    EXPECT_EQ(file_bytes(list_path()),
        list_file({ QJsonObject { { u"carrier"_s, u"local"_s }, { u"confirmed"_s, false },
                        { u"display_name"_s, u""_s }, { u"installation_id"_s, desktop_id(1) },
                        { u"profile_name"_s, u""_s }, { u"storage_root"_s, u"original"_s } },
            QJsonObject { { u"carrier"_s, u"local"_s }, { u"confirmed"_s, false },
                { u"display_name"_s, u""_s }, { u"installation_id"_s, desktop_id(2) },
                { u"profile_name"_s, u""_s }, { u"storage_root"_s, u"desktop"_s } },
            QJsonObject { { u"carrier"_s, u"local"_s }, { u"confirmed"_s, false },
                { u"display_name"_s, u""_s }, { u"installation_id"_s, desktop_id(3) },
                { u"profile_name"_s, u""_s }, { u"storage_root"_s, u"desktop"_s } } }));

    // This store defaults to the relay, yet the entry reads back as local: the saved carrier wins
    // over the constructor's.
    Mobile_desktop_store reader(root(), Pairing_carrier::relay);
    ASSERT_TRUE(reader.load(&error)) << error.toStdString();
    EXPECT_EQ(reader.desktop(desktop_id(3)),
        (Mobile_paired_desktop {
            desktop_id(3), {}, desktop_root(desktop_id(3)), Pairing_carrier::local, false, {} }));

    EXPECT_FALSE(store.pairing_data_root(u"not-an-id"_s, &error));
    EXPECT_EQ(error, u"The desktop pairing identity is invalid.");
    // QUuid would parse an id in braces, so a parse alone is not enough; the id must already be in
    // its plain form.
    EXPECT_FALSE(store.pairing_data_root(u"{"_s + desktop_id(4) + u"}"_s, &error));
}

TEST_F(Mobile_desktop_store_test, refuses_a_list_that_breaks_a_rule_and_never_writes_over_it)
{
    QString const a = desktop_id(1);
    QString const b = desktop_id(2);
    QJsonObject without_profile_name = element(a);
    without_profile_name.remove(u"profile_name"_s);
    QJsonObject long_name = element(a);
    long_name[u"display_name"_s] = QString(257, u'n');
    QJsonObject longest_name = element(a);
    // Names are limited by UTF-8 bytes and not by characters. 128 letters of two bytes make 256
    // and are accepted; adding one "n" makes 257 and is refused, though that is only 129
    // characters.
    longest_name[u"display_name"_s] = QString(128, u'\u00e9');
    QJsonObject wide_name = element(a);
    wide_name[u"display_name"_s] = QString(128, u'\u00e9') + u'n';
    QJsonObject nul_name = element(a);
    // The literal carries its length, so the U+0000 stays inside the string as its second
    // character and does not end it.
    nul_name[u"display_name"_s] = u"a\u0000b"_s;
    QJsonObject long_profile = element(a);
    long_profile[u"profile_name"_s] = QString(1025, u'p');
    QJsonObject longest_profile = element(a);
    longest_profile[u"profile_name"_s] = QString(1024, u'p');
    QJsonObject null_profile = element(a);
    // A missing profile name is accepted, but one that is present must be text, so null is
    // refused.
    null_profile[u"profile_name"_s] = QJsonValue::Null;
    QJsonObject unknown_member = element(a);
    unknown_member[u"colour"_s] = u"blue"_s;
    QJsonObject text_confirmed = element(a);
    text_confirmed[u"confirmed"_s] = u"true"_s;

    struct Case {
        char const* name;
        QByteArray bytes;
        QString expected; // empty: accepted
    };
    // Where a rule has a limit, the row just inside it stands beside the row just outside. No
    // credentials are stored in this test, so the outcome rests on the file alone. The literal
    // rows cover shapes that list_file cannot produce, such as a missing member or broken JSON.
    Case const cases[] = {
        { "two original roots", list_file({ element(a, u"original"_s), element(b, u"original"_s) }),
            invalid_list_text },
        { "one original root", list_file({ element(a, u"original"_s), element(b) }), {} },
        { "an unconfirmed selection", list_file({ element(a), element(b, u"desktop"_s, true) }, a),
            invalid_selection_text },
        { "a confirmed selection", list_file({ element(a), element(b, u"desktop"_s, true) }, b),
            {} },
        { "a selection of nothing", list_file({ element(a) }, b), invalid_selection_text },
        { "a 257-byte name", list_file({ long_name }), invalid_list_text },
        { "a 256-byte name", list_file({ longest_name }), {} },
        { "a 257-byte name of two-byte letters", list_file({ wide_name }), invalid_list_text },
        { "a name with U+0000", list_file({ nul_name }), invalid_list_text },
        { "without a profile name", list_file({ without_profile_name }), {} },
        { "a 1025-byte profile name", list_file({ long_profile }), invalid_list_text },
        { "a 1024-byte profile name", list_file({ longest_profile }), {} },
        { "a null profile name", list_file({ null_profile }), invalid_list_text },
        { "an unknown member", list_file({ unknown_member }), {} },
        { "a text for confirmed", list_file({ text_confirmed }), invalid_list_text },
        { "the same desktop twice", list_file({ element(a), element(a) }), invalid_list_text },
        { "an id in braces", list_file({ element(u"{"_s + a + u"}"_s) }), invalid_list_text },
        { "an id in capitals", list_file({ element(u"0000000A-0000-4000-8000-000000000101"_s) }),
            invalid_list_text },
        { "another root kind", list_file({ element(a, u"shared"_s) }), invalid_list_text },
        { "another carrier", list_file({ element(a, u"desktop"_s, false, u"Relay"_s) }),
            invalid_list_text },
        { "a relay carrier", list_file({ element(a, u"desktop"_s, false, u"relay"_s) }), {} },
        { "version 2", R"({"desktops":[],"selected_installation_id":"","version":2})",
            invalid_list_text },
        { "version as text", R"({"desktops":[],"selected_installation_id":"","version":"1"})",
            invalid_list_text },
        { "no selection member", R"({"desktops":[],"version":1})", invalid_list_text },
        { "a null selection", R"({"desktops":[],"selected_installation_id":null,"version":1})",
            invalid_list_text },
        { "desktops as an object", R"({"desktops":{},"selected_installation_id":"","version":1})",
            invalid_list_text },
        { "an element that is no object",
            R"({"desktops":[1],"selected_installation_id":"","version":1})", invalid_list_text },
        { "an array document", "[]", invalid_list_text },
        { "broken JSON", R"({"desktops":[)", invalid_list_text },
        { "spaced and reordered",
            R"({ "version": 1, "selected_installation_id": "", "desktops": [] })", {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file of the previous row, and a new store is made for each row, so no row
        // depends on an earlier one.
        put_file(list_path(), c.bytes);
        Mobile_desktop_store store(root(), Pairing_carrier::local);
        QString error;
        bool const loaded = store.load(&error);
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(loaded) << error.toStdString();
            EXPECT_TRUE(error.isEmpty());
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, c.expected);
        EXPECT_TRUE(store.desktops().isEmpty());
        // This id is not in the list, so a reservation would normally append it and save. After a
        // refused load it must pass on the same error; otherwise an empty list plus one entry
        // would replace the file.
        std::optional<QString> const pairing_root = store.pairing_data_root(desktop_id(9), &error);
        EXPECT_FALSE(pairing_root);
        EXPECT_EQ(error, c.expected);
        EXPECT_FALSE(store.forget_desktop(a, &error));
        EXPECT_FALSE(store.update_desktop_name(a, u"Desk"_s, &error));
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(file_bytes(list_path()), c.bytes) << "the file is left as it is";
    }
}

// One load has to judge four reserved desktops by the credentials in their roots: three have an
// active credential and are confirmed, while the fourth has only a pending one and stays reserved.
TEST_F(Mobile_desktop_store_test, a_reserved_pairing_is_confirmed_on_its_carrier_when_it_completed)
{
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    QString error;
    QString const plain = desktop_id(1);
    QString const relay_only = desktop_id(2);
    QString const joint = desktop_id(3);
    QString const pending = desktop_id(4);
    pair(store, plain,
        [&](QString const& r) { samples::activate(samples::plain_credential(plain, 1), r); });
    pair(store, relay_only, [&](QString const& r) {
        samples::activate(samples::joint_credential(relay_only, 2, false), r);
    });
    pair(store, joint,
        [&](QString const& r) { samples::activate(samples::joint_credential(joint, 3, true), r); });
    pair(store, pending,
        [&](QString const& r) { samples::stage(samples::plain_credential(pending, 4), r); });

    Mobile_desktop_store transport(root(), Pairing_carrier::relay);
    ASSERT_TRUE(transport.load(&error)) << error.toStdString();
    QList<Mobile_paired_desktop> const confirmed = transport.desktops();
    ASSERT_EQ(confirmed.size(), 3);
    EXPECT_EQ(confirmed[0],
        (Mobile_paired_desktop { plain, {}, root(), Pairing_carrier::local, true, {} }));
    // This entry was reserved as local, but its credential has no endpoint, so confirming moves it
    // to the relay. The joint desktop can use both and keeps the carrier it was reserved with.
    EXPECT_EQ(confirmed[1],
        (Mobile_paired_desktop {
            relay_only, {}, desktop_root(relay_only), Pairing_carrier::relay, true, {} }))
        << "only the relay reaches a desktop without an endpoint";
    EXPECT_EQ(confirmed[2].carrier, Pairing_carrier::local);
    EXPECT_EQ(transport.selected_installation_id(), plain) << "the first one confirmed";
    // The unconfirmed entry is missing from desktops() but can still be looked up by its id.
    EXPECT_EQ(transport.desktop(pending)->confirmed, false);

    Mobile_desktop_store reader(root(), Pairing_carrier::local);
    ASSERT_TRUE(reader.load(&error));
    EXPECT_EQ(reader.desktops(), confirmed) << "the confirmation was saved";
    EXPECT_EQ(reader.selected_installation_id(), plain);

    // Selecting checks the carrier's credential.
    EXPECT_FALSE(reader.select_desktop(plain, Pairing_carrier::relay, &error));
    // The desktop is confirmed but its credential has no relay part, so the relay is refused with
    // the same text as a desktop that is still pending. An id that is not in the list gets a
    // different text.
    EXPECT_EQ(error, not_confirmed_text);
    EXPECT_FALSE(reader.select_desktop(pending, Pairing_carrier::local, &error));
    EXPECT_EQ(error, not_confirmed_text);
    EXPECT_FALSE(reader.select_desktop(desktop_id(9), Pairing_carrier::local, &error));
    EXPECT_EQ(error, u"The paired desktop is no longer saved.");
    EXPECT_EQ(reader.selected_installation_id(), plain);
    // The joint credential serves both carriers, so the same desktop can be selected either way,
    // and the choice is kept in its entry.
    ASSERT_TRUE(reader.select_desktop(joint, Pairing_carrier::relay, &error))
        << error.toStdString();
    EXPECT_EQ(reader.selected_desktop()->carrier, Pairing_carrier::relay);
    ASSERT_TRUE(reader.select_desktop(joint, Pairing_carrier::local, &error));
    EXPECT_EQ(reader.selected_desktop()->carrier, Pairing_carrier::local);
    // `transport` still holds what it read earlier. It has to load again to see the selection that
    // `reader` saved.
    ASSERT_TRUE(transport.load(&error));
    EXPECT_EQ(transport.selected_installation_id(), joint);

    // Pending pairings are listed with their carrier.
    QList<Mobile_paired_desktop> const listed = transport.pending_desktops(&error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].installation_id, pending);
    EXPECT_EQ(listed[0].carrier, Pairing_carrier::local);
}

// For a pending joint credential the carrier comes from the entry, and for a plain one from the
// credential. The test changes an entry's carrier and lists again to show it.
TEST_F(Mobile_desktop_store_test, pending_pairings_are_listed_on_their_carrier)
{
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    QString error;
    QString const local = desktop_id(1);
    QString const joint = desktop_id(2);
    QString const unreadable = desktop_id(3);
    pair(store, local,
        [&](QString const& r) { samples::stage(samples::plain_credential(local, 1), r); });
    pair(store, joint,
        [&](QString const& r) { samples::stage(samples::joint_credential(joint, 2, true), r); });
    QList<Mobile_paired_desktop> listed = store.pending_desktops(&error);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[1].carrier, Pairing_carrier::local)
        << "an entry reserved on the local network";

    // An entry last used with the relay lists a joint pending pairing on the relay.
    QList<Mobile_paired_desktop> all { *store.desktop(local), *store.desktop(joint) };
    all[1].carrier = Pairing_carrier::relay;
    // save takes the whole list, not a change to it. The selection is passed empty because neither
    // desktop is confirmed.
    ASSERT_TRUE(store.save(all, {}, &error)) << error.toStdString();
    listed = store.pending_desktops(&error);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].carrier, Pairing_carrier::local);
    EXPECT_EQ(listed[1].carrier, Pairing_carrier::relay);

    // One unreadable record fails the whole listing: the two good pairings are dropped as well.
    pair(store, unreadable, [&](QString const& r) { samples::spoil_credentials(r); });
    listed = store.pending_desktops(&error);
    // The result is a plain list, so an empty one can mean either nothing pending or a failure.
    // The error text is what tells them apart.
    EXPECT_TRUE(listed.isEmpty());
    EXPECT_EQ(error, u"stored paired client credentials are invalid");
}

// Runs through the selection as desktops go: second is forgotten while selected and the selection
// falls to first, then from first to third, and after third nothing is selected.
TEST_F(Mobile_desktop_store_test, forgetting_keeps_the_entry_and_moves_the_selection)
{
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    QString error;
    QString const first = desktop_id(1);
    QString const second = desktop_id(2);
    QString const third = desktop_id(3);
    for (int n : { 1, 2, 3 }) {
        QString const id = desktop_id(n);
        pair(store, id,
            [&](QString const& r) { samples::activate(samples::plain_credential(id, n), r); });
    }
    // This load confirms the three pairings; selecting the second one below depends on it.
    ASSERT_TRUE(store.load(&error));
    ASSERT_TRUE(store.select_desktop(second, Pairing_carrier::local, &error));
    ASSERT_TRUE(store.update_desktop_name(second, u"Study"_s, &error, u"Ada"_s))
        << error.toStdString();
    EXPECT_EQ(store.desktop(second)->display_name, u"Study");
    EXPECT_EQ(store.desktop(second)->profile_name, u"Ada");

    // The transport removes the credentials first; the entry and its root stay.
    auto const remove_credentials = [&error](QString const& r) {
        // The client id is looked up in the same root, since that is the client the credential was
        // stored for. The assertion leaves only the lambda, so the test would run on after a
        // failure.
        ASSERT_TRUE(corvantic::companion::remove_stored_client_credential(
            samples::client_of(r), r, &error, true))
            << error.toStdString();
    };
    // The credential has to go before the entry is forgotten. One left in the root makes the next
    // load confirm the desktop again, as the third desktop shows further down.
    remove_credentials(desktop_root(second));
    ASSERT_TRUE(store.forget_desktop(second, &error)) << error.toStdString();
    // Forgetting clears both names and the confirmation. The id, the root and the carrier stay, so
    // a new pairing finds its old place.
    Mobile_paired_desktop const forgotten { second, {}, desktop_root(second),
        Pairing_carrier::local, false, {} };
    EXPECT_EQ(store.desktop(second), forgotten);
    EXPECT_EQ(store.selected_installation_id(), first) << "the first confirmed desktop";
    QList<Mobile_paired_desktop> const remaining = store.desktops();
    ASSERT_EQ(remaining.size(), 2);
    EXPECT_EQ(remaining[0].installation_id, first);
    EXPECT_EQ(remaining[1].installation_id, third);
    Mobile_desktop_store reader(root(), Pairing_carrier::local);
    ASSERT_TRUE(reader.load(&error));
    EXPECT_EQ(reader.desktop(second), forgotten);
    EXPECT_EQ(reader.desktops(), remaining);

    // Forgetting another desktop keeps the selection; while its credential is stored the next
    // load confirms it again.
    ASSERT_TRUE(store.forget_desktop(third, &error));
    // The third desktop was not the selected one, so forgetting it leaves the selection alone.
    EXPECT_EQ(store.selected_installation_id(), first);
    EXPECT_FALSE(store.desktop(third)->confirmed);
    ASSERT_TRUE(store.load(&error));
    EXPECT_TRUE(store.desktop(third)->confirmed);

    // The first desktop's credential lies in the profile root and not under the desktops
    // directory.
    remove_credentials(root());
    ASSERT_TRUE(store.forget_desktop(first, &error));
    EXPECT_EQ(store.selected_installation_id(), third);
    remove_credentials(desktop_root(third));
    ASSERT_TRUE(store.forget_desktop(third, &error));
    EXPECT_TRUE(store.selected_installation_id().isEmpty());
    EXPECT_TRUE(store.desktops().isEmpty());
    ASSERT_TRUE(store.forget_desktop(desktop_id(9), &error)) << "nothing to forget";
    // The other entries do not matter here: the first desktop's kept entry still holds the profile
    // root, so it gets that root back and not a directory of its own.
    EXPECT_EQ(store.pairing_data_root(first, &error), root()) << "a desktop paired again";
    EXPECT_EQ(store.pairing_data_root(second, &error), desktop_root(second));
}

// Watches the file's inode to see whether a rename wrote anything, then checks the limits of both
// names.
TEST_F(Mobile_desktop_store_test, names_are_checked_and_an_unchanged_name_writes_nothing)
{
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    QString error;
    QString const id = desktop_id(1);
    pair(store, id,
        [&](QString const& r) { samples::activate(samples::plain_credential(id, 1), r); });
    ASSERT_TRUE(store.update_desktop_name(id, u"Study"_s, &error, u"Ada"_s));
    ino_t const written = inode_of(list_path());
    ASSERT_NE(written, 0U);
    // Leaving the profile name out means keep it, so this changes nothing. The next call passes
    // the same values and must not write either.
    EXPECT_TRUE(store.update_desktop_name(id, u"Study"_s, &error));
    EXPECT_TRUE(store.update_desktop_name(id, u"Study"_s, &error, u"Ada"_s));
    EXPECT_EQ(inode_of(list_path()), written);
    // An empty profile name is a value and clears the old one, unlike an omitted one. The inode is
    // compared after this single write, because a number that has been freed can be given out
    // again by a later one.
    EXPECT_TRUE(store.update_desktop_name(id, u"Study"_s, &error, u""_s));
    EXPECT_NE(inode_of(list_path()), written);
    EXPECT_EQ(store.desktop(id)->profile_name, u"");

    struct Case {
        char const* name;
        QString display_name;
        std::optional<QString> profile_name;
        bool accepted;
    };
    // The limits are those of the list file, 256 bytes for the display name and 1024 for the
    // profile name, so a name accepted here can be loaded again. A lone surrogate has no UTF-8
    // form and is refused.
    Case const cases[] = {
        { "256 bytes", QString(256, u'n'), std::nullopt, true },
        { "257 bytes", QString(257, u'n'), std::nullopt, false },
        { "U+0000", u"a\u0000"_s, std::nullopt, false },
        { "a lone surrogate", QString(QChar(0xd800)), std::nullopt, false },
        { "profile of 1024 bytes", u"n"_s, QString(1024, u'p'), true },
        { "profile of 1025 bytes", u"n"_s, QString(1025, u'p'), false },
        { "profile with U+0000", u"n"_s, u"\u0000"_s, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds on what the rows before it left, so the state is taken anew here. A
        // refused rename must leave the whole entry unchanged, not just the name that was wrong.
        Mobile_paired_desktop const before = *store.desktop(id);
        EXPECT_EQ(
            store.update_desktop_name(id, c.display_name, &error, c.profile_name), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(store.desktop(id)->display_name, c.display_name);
            continue;
        }
        EXPECT_EQ(error, u"The desktop name is invalid.");
        EXPECT_EQ(store.desktop(id), before);
    }
    EXPECT_FALSE(store.update_desktop_name(desktop_id(9), u"n"_s, &error));
    EXPECT_EQ(error, u"The paired desktop is no longer saved.");
}

// Starts from roots that hold credentials but no list file, and expects load itself to derive the
// entry and save it.
TEST_F(Mobile_desktop_store_test, the_single_desktop_layout_migrates_to_a_list)
{
    QString const desktop = desktop_id(1);
    QString const other = desktop_id(2);
    // The storage root is left empty in `expected` because each row gets its own directory; the
    // loop fills it in.
    struct Case {
        char const* name;
        std::function<void(QString const& root)> credentials;
        Pairing_carrier default_carrier;
        std::optional<Mobile_paired_desktop> expected; // nothing: no entry, no file
    };
    // The store's default carrier counts only where the credential leaves a choice. A plain
    // credential ends up local under a relay default, a relay-only one ends up on the relay under
    // a local default, and the joint one follows its relay default. A pending credential alone
    // gives an unconfirmed entry, and an active one makes it confirmed.
    Case const cases[] = {
        { "no credentials", [](QString const&) {}, Pairing_carrier::local, std::nullopt },
        { "only a pending one",
            [&](QString const& r) { samples::stage(samples::plain_credential(desktop, 1), r); },
            Pairing_carrier::local,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::local, false, {} } },
        { "an active one",
            [&](QString const& r) { samples::activate(samples::plain_credential(desktop, 1), r); },
            Pairing_carrier::local,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::local, true, {} } },
        { "an active one for the local network, relay default",
            [&](QString const& r) { samples::activate(samples::plain_credential(desktop, 1), r); },
            Pairing_carrier::relay,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::local, true, {} } },
        { "a joint one, relay default",
            [&](QString const& r) {
                samples::activate(samples::joint_credential(desktop, 1, true), r);
            },
            Pairing_carrier::relay,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::relay, true, {} } },
        { "a relay-only one, local default",
            [&](QString const& r) {
                samples::activate(samples::joint_credential(desktop, 1, false), r);
            },
            Pairing_carrier::local,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::relay, true, {} } },
        { "a pending relay-only one, local default",
            [&](QString const& r) {
                samples::stage(samples::joint_credential(desktop, 1, false), r);
            },
            Pairing_carrier::local,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::relay, false, {} } },
        { "active and pending of one desktop",
            [&](QString const& r) {
                // Both credentials name the same desktop, so they make one entry. The numbers 1
                // and 2 give them different credential ids.
                samples::activate(samples::plain_credential(desktop, 1), r);
                samples::stage(samples::plain_credential(desktop, 2), r);
            },
            Pairing_carrier::local,
            Mobile_paired_desktop { desktop, {}, {}, Pairing_carrier::local, true, {} } },
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on into the second table, so no two rows share a directory and none
        // finds the files of another.
        QString const profile = temporary_path(u"migration-%1"_s.arg(++n));
        c.credentials(profile);
        Mobile_desktop_store store(profile, c.default_carrier);
        QString error;
        ASSERT_TRUE(store.load(&error)) << error.toStdString();
        QString const file = profile + u"/companion/mobile-desktops.json"_s;
        // Nothing to migrate is a success without a trace: no entry and no file.
        if (!c.expected) {
            EXPECT_FALSE(store.desktop(desktop));
            EXPECT_FALSE(QFileInfo::exists(file));
            continue;
        }
        Mobile_paired_desktop expected = *c.expected;
        expected.storage_root = profile;
        EXPECT_EQ(store.desktop(desktop), expected);
        // A confirmed desktop is also selected by the migration, while a pending one leaves the
        // selection empty.
        EXPECT_EQ(store.selected_installation_id(), expected.confirmed ? desktop : QString());
        EXPECT_TRUE(QFileInfo::exists(file));
        // This store defaults to local, yet the relay rows must read back as relay. Once the file
        // exists, the carrier comes from it.
        Mobile_desktop_store reader(profile, Pairing_carrier::local);
        ASSERT_TRUE(reader.load(&error));
        EXPECT_EQ(reader.desktop(desktop), expected) << "saved as migrated";
    }

    // A layout that cannot become a list loads empty and hands out no pairing root.
    struct Unusable {
        char const* name;
        std::function<void(QString const& root)> credentials;
        QString error;
    };
    Unusable const unusable[] = {
        { "an unreadable credential record", samples::spoil_credentials,
            u"stored paired client credentials are invalid"_s },
        { "a pending pairing of another desktop",
            [&](QString const& r) {
                // One root cannot serve two desktops: the active credential names one installation
                // and the pending one another, so there is no single entry to derive.
                samples::activate(samples::plain_credential(desktop, 1), r);
                samples::stage(samples::plain_credential(other, 2), r);
            },
            u"This pairing code belongs to a different desktop. Forget this desktop before "
            u"pairing another installation."_s },
    };
    for (Unusable const& c : unusable) {
        SCOPED_TRACE(c.name);
        QString const profile = temporary_path(u"migration-%1"_s.arg(++n));
        c.credentials(profile);
        Mobile_desktop_store store(profile, Pairing_carrier::local);
        QString error;
        // The load still reports success here. The reason comes out when a pairing root is asked
        // for, and the refusal must not leave a list file behind.
        ASSERT_TRUE(store.load(&error)) << error.toStdString();
        EXPECT_TRUE(store.desktops().isEmpty());
        EXPECT_FALSE(store.pairing_data_root(desktop, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(QFileInfo::exists(profile + u"/companion/mobile-desktops.json"_s));
    }
}

// Without a profile root the list lives in the platform's local data directory, while the first
// desktop's root is reported as an empty string.
TEST_F(Mobile_desktop_store_test, a_store_without_profile_root_keeps_the_original_root_empty)
{
    Mobile_desktop_store store(QString(), Pairing_carrier::local);
    QString error;
    QString const data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Stops the test before its first write unless the data directory lies in the test's own data
    // home; otherwise the store would write among the user's real files.
    ASSERT_TRUE(data.startsWith(data_home()));
    // The result is an optional that holds an empty string. A refusal would hold nothing and would
    // not compare equal.
    EXPECT_EQ(store.pairing_data_root(desktop_id(1), &error), QString()) << error.toStdString();
    EXPECT_EQ(store.pairing_data_root(desktop_id(2), &error),
        data + u"/companion/desktops/"_s + desktop_id(2));
    EXPECT_TRUE(QFileInfo::exists(data + u"/companion/mobile-desktops.json"_s));
    Mobile_desktop_store reader(QString(), Pairing_carrier::local);
    ASSERT_TRUE(reader.load(&error));
    EXPECT_EQ(reader.desktop(desktop_id(1))->storage_root, QString());

    // A relative root would depend on the working directory. Loading and reserving both refuse it
    // with the same text.
    Mobile_desktop_store relative(u"relative/profile"_s, Pairing_carrier::local);
    EXPECT_FALSE(relative.load(&error));
    EXPECT_EQ(error, u"The Companion desktop storage path is invalid.");
    EXPECT_FALSE(relative.pairing_data_root(desktop_id(1), &error));
    EXPECT_EQ(error, u"The Companion desktop storage path is invalid.");
}

TEST_F(Mobile_desktop_store_test, a_list_lock_held_elsewhere_fails_each_operation)
{
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    QString error;
    // A first reservation makes the list exist, so the refusals below can be checked against its
    // bytes.
    ASSERT_TRUE(store.pairing_data_root(desktop_id(1), &error));
    QByteArray const before = file_bytes(list_path());
    // Another process takes the lock beside the list file. Waiting for its "locked" line ensures
    // that the timed calls start only once the lock is held.
    Helper_process holder({ u"hold-lock"_s, list_path() + u".lock"_s });
    ASSERT_EQ(holder.read_line(), u"locked");
    std::pair<char const*, std::function<bool(QString*)>> const calls[] = {
        { "load", [&store](QString* e) { return store.load(e); } },
        { "reserve",
            [&store](
                QString* e) { return store.pairing_data_root(desktop_id(2), e).has_value(); } },
    };
    for (auto const& [name, call] : calls) {
        SCOPED_TRACE(name);
        QElapsedTimer waited;
        waited.start();
        EXPECT_FALSE(call(&error));
        EXPECT_EQ(error, locked_text);
        // The bound leaves half a second of slack under the 5 s. Both calls wait in full, so this
        // test takes about ten seconds.
        EXPECT_GE(waited.elapsed(), 4'500) << "the lock is tried for 5 s";
    }
    EXPECT_EQ(file_bytes(list_path()), before);
    holder.release();
    // The same store works again as soon as the lock is free, so a refusal leaves no lasting state
    // behind.
    ASSERT_TRUE(store.pairing_data_root(desktop_id(2), &error)) << error.toStdString();
}

// Eight threads reserve desktops while a ninth renames another one, each through its own store
// over the same file. An update based on a stale copy of the list would drop an entry or bring
// back an old name, and the checks at the end would find it.
TEST_F(Mobile_desktop_store_test, stores_over_one_file_lose_no_update)
{
    // Paired first and alone, so it takes the profile root. The 128 desktops reserved later must
    // therefore each get a directory of their own.
    QString const renamed = desktop_id(0);
    {
        Mobile_desktop_store store(root(), Pairing_carrier::local);
        pair(store, renamed,
            [&](QString const& r) { samples::activate(samples::plain_credential(renamed, 1), r); });
        QString error;
        ASSERT_TRUE(store.load(&error)) << error.toStdString();
        ASSERT_TRUE(store.desktop(renamed)->confirmed);
    }

    constexpr int reservers = 8;
    constexpr int per_reserver = 16;
    // Another store may hold the lock for long on a loaded machine: that refusal is no lost
    // update, so it is tried again. Any other failure counts.
    auto const retrying = [](auto const& operation) {
        // An empty result means success. The loop needs no pause of its own, because a lock
        // refusal comes only after the store has waited for the lock.
        QString error;
        for (;;) {
            if (operation(&error))
                return QString();
            if (error != locked_text)
                return error;
        }
    };
    std::atomic<int> finished { 0 };
    // One slot for each reserver and the last one for the renamer. Each thread touches only its
    // own slot, so no mutex is needed as long as the vector keeps its size while they run.
    std::vector<QString> failures(reservers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < reservers; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and stays valid because the threads are joined in this scope.
        threads.emplace_back([&, t] {
            Mobile_desktop_store store(root(), Pairing_carrier::local);
            for (int i = 0; i < per_reserver && failures[t].isEmpty(); ++i) {
                // The ranges do not overlap: thread 0 reserves desktops 1 to 16 and thread 7
                // reserves 113 to 128.
                QString const id = desktop_id(1 + t * per_reserver + i);
                failures[t] = retrying(
                    [&](QString* error) { return store.pairing_data_root(id, error).has_value(); });
            }
            // Counted even when a reserver stopped on a failure; otherwise the renamer would wait
            // for it up to its own limit.
            ++finished;
        });
    }
    // The renamer pauses between renames, as a person would: a waiter only looks at the lock
    // now and then, so a loop that takes it back at once would starve every reserver.
    constexpr int most_renames = 64;
    // A plain int is enough: only the renamer changes it, and the test reads it after the join.
    int renames = 0;
    threads.emplace_back([&] {
        Mobile_desktop_store store(root(), Pairing_carrier::local);
        while (finished.load() < reservers && renames < most_renames
            && failures[reservers].isEmpty()) {
            // Counted before the attempt, and a locked attempt is repeated under the same name.
            // Without a failure, the last number is therefore the name that must be in the file.
            QString const name = u"Desk %1"_s.arg(++renames);
            failures[reservers] = retrying(
                [&](QString* error) { return store.update_desktop_name(renamed, name, error); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    for (QString const& failure : failures)
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Without a single rename, the final name would say nothing about updates made side by side.
    EXPECT_GT(renames, 0);

    Mobile_desktop_store reader(root(), Pairing_carrier::local);
    QString error;
    ASSERT_TRUE(reader.load(&error)) << error.toStdString();
    int original = 0;
    QJsonArray const saved = saved_list().value(u"desktops"_s).toArray();
    // 1 + 8 * 16 = 129 entries; a smaller number means that one store wrote over another's
    // reservation.
    EXPECT_EQ(saved.size(), 1 + reservers * per_reserver);
    for (QJsonValue const& entry : saved)
        original += entry.toObject().value(u"storage_root"_s) == u"original"_s ? 1 : 0;
    // Two stores that both took themselves for the first would each claim the profile root, and
    // the list would then break its own rule of one original root.
    EXPECT_EQ(original, 1);
    for (int n = 1; n <= reservers * per_reserver; ++n) {
        std::optional<Mobile_paired_desktop> const desktop = reader.desktop(desktop_id(n));
        ASSERT_TRUE(desktop) << n;
        EXPECT_EQ(desktop->storage_root, desktop_root(desktop_id(n)));
    }
    EXPECT_EQ(reader.desktop(renamed)->storage_root, root());
    // The last rename must have survived the reservations written around it, and the selection
    // must still be the desktop that was confirmed at the start.
    EXPECT_EQ(reader.desktop(renamed)->display_name, u"Desk %1"_s.arg(renames));
    EXPECT_EQ(reader.selected_installation_id(), renamed);
}

} // namespace
} // namespace corvantic_mobile
