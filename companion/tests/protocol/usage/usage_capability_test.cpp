/*
 * Tests the decoding of a usage publication, which consists of an envelope and a list of records
 * for accounts and another pair for launchers. Refusal cases take the valid sample publication,
 * change it through small composable functions and compare the error code, the path and the
 * message of the first failure. That makes the order of checks part of what is tested: cost,
 * negotiated version, envelopes, records, and then the references between records. Further tests
 * cover the cost limits, the check on the producer's side and the text of the envelope itself.
 */
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_capability_records.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/usage/usage_json.h"
#include "companion/tests/protocol/usage/usage_publication_sample.h"

#include <QDate>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;
using namespace usage_sample;

// An undefined value asks for a member to be taken out of a record or envelope.
QJsonValue const removed = QJsonValue(QJsonValue::Undefined);
// The value that the accounting reports when a publication cannot be costed. As the largest 64-bit
// number it exceeds any smaller limit it is compared with.
constexpr std::uint64_t uncountable = UINT64_MAX;

// Checks that a ready pair decodes without an error summary, that the records come back equal to
// those sent, and that the cost is reported along with the value.
TEST(Usage_capability_pair, a_ready_publication_decodes_as_received)
{
    Publication const publication = ready_publication();
    Usage_capability_decode_result const result = publication.decode();

    ASSERT_TRUE(result.error.ok()) << result.error.message.toStdString();
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(result.value->state, Usage_capability_state::ready);
    EXPECT_EQ(result.value->projection_revision, 7u);
    EXPECT_TRUE(result.value->error_display.isEmpty());
    EXPECT_TRUE(result.value->error_complete);
    EXPECT_EQ(result.value->error_utf8_bytes, 0);
    EXPECT_EQ(result.value->accounts, publication.accounts);
    EXPECT_EQ(result.value->launchers, publication.launchers);

    // The cost covers one object holding both envelopes and both lists under these member names,
    // not the sum of four separate texts. Renaming a key here would change the byte count.
    QJsonObject const measured {
        { "accounts_capability"_L1, publication.accounts_envelope },
        { "accounts"_L1, publication.accounts },
        { "launchers_capability"_L1, publication.launchers_envelope },
        { "launchers"_L1, publication.launchers },
    };
    auto const bytes =
        static_cast<std::uint64_t>(QJsonDocument(measured).toJson(QJsonDocument::Compact).size());
    EXPECT_EQ(result.resources.json_bytes, bytes);
    EXPECT_EQ(result.resources.wire_bytes, bytes);
    EXPECT_EQ(result.resources.buffered_bytes, bytes);
    // The two accounts and four launchers of the sample.
    EXPECT_EQ(result.resources.records, 6u);
    // A lower bound rather than an exact count of the values.
    EXPECT_GT(result.resources.json_values, 100u);
}

// An unavailable pair has no records and explains itself by a bounded summary. The reason of 1,100
// characters is cut to 1,024, while the byte count still gives the full 1,100 and the complete
// flag turns false, so a reader can tell that text was lost.
TEST(Usage_capability_pair, an_unavailable_publication_carries_its_summary)
{
    Publication publication;
    QString const reason(1'100, u'r');
    publication.set_envelopes(
        usage_capability_envelope(Usage_capability_state::unavailable, 3, reason, 2));
    // The negotiated version has to equal the one written in the envelopes, here 2.
    publication.version = 2;
    Usage_capability_decode_result const result = publication.decode();

    ASSERT_TRUE(result.value.has_value()) << result.error.message.toStdString();
    EXPECT_EQ(result.value->state, Usage_capability_state::unavailable);
    EXPECT_EQ(result.value->projection_revision, 3u);
    EXPECT_EQ(result.value->error_display, reason.left(1'024));
    EXPECT_FALSE(result.value->error_complete);
    EXPECT_EQ(result.value->error_utf8_bytes, 1'100);
    EXPECT_EQ(publication.accounts_envelope.toObject().size(), 7);
}

// Ready without any account or launcher is valid; the lists may be empty.
TEST(Usage_capability_pair, an_empty_ready_publication_decodes)
{
    Publication publication;
    publication.set_envelopes(ready_envelope());
    EXPECT_TRUE(publication.decode().value.has_value());
}

using Change = std::function<void(Publication&)>;

// One refusal: the change that causes it and the code, path and message it must give. An empty
// field means that the failure belongs to the publication as a whole, as with references between
// records.
struct Pair_case {
    char const* label;
    Change change;
    Code code;
    char const* field; // after the publication's path
    char const* message;
};

// Lets GoogleTest name a failing parameter by its label.
void PrintTo(Pair_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Usage_capability_refusal : public testing::TestWithParam<Pair_case> { };

// Every row starts from a fresh ready publication, so a change has to break one rule and keep
// those checked earlier.
TEST_P(Usage_capability_refusal, names_the_first_failure)
{
    Publication publication = ready_publication();
    GetParam().change(publication);
    Usage_capability_decode_result const result = publication.decode();
    EXPECT_FALSE(result.value.has_value());
    EXPECT_EQ(result.error,
        refusal(GetParam().code, publication_path + QString::fromUtf8(GetParam().field),
            QString::fromUtf8(GetParam().message)));
    // The costing comes first and is kept on failure.
    EXPECT_EQ(result.resources.records,
        static_cast<std::uint64_t>(publication.accounts.size() + publication.launchers.size()));
}

// Changes the accounts envelope and then gives the result to both sides. The two stay equal, so
// the failure is the altered member and not a mismatch, and it is reported for accounts, which is
// read first.
Change set_envelope_member(char const* name, QJsonValue value)
{
    return [name, value](Publication& p) {
        p.set_envelopes(with(p.accounts_envelope.toObject(), { { name, value } }));
    };
}

// Returns a change that edits one account and puts it back, since at() and toObject() give copies.
// The index must exist in the sample.
Change set_account(
    qsizetype index, std::initializer_list<std::pair<char const*, QJsonValue>> changes)
{
    // An initializer list does not own its elements, and they are gone by the time the change
    // runs. The vector keeps them alive inside the lambda; capturing the list itself would leave
    // it dangling.
    std::vector<std::pair<char const*, QJsonValue>> const copied(changes);
    return [index, copied](Publication& p) {
        QJsonObject record = p.accounts.at(index).toObject();
        for (auto const& [name, value] : copied)
            record = with(record, { { name, value } });
        p.accounts.replace(index, record);
    };
}

// Does for launchers what set_account does for accounts, with the same copy of the changes.
Change set_launcher(
    qsizetype index, std::initializer_list<std::pair<char const*, QJsonValue>> changes)
{
    std::vector<std::pair<char const*, QJsonValue>> const copied(changes);
    return [index, copied](Publication& p) {
        QJsonObject record = p.launchers.at(index).toObject();
        for (auto const& [name, value] : copied)
            record = with(record, { { name, value } });
        p.launchers.replace(index, record);
    };
}

// Applies the changes to a ready usage of 1,000 tokens a day and gives it to the first account.
// The calendar sums to 14 x 1,000 = 14,000, so a case that alters the points may have to alter
// period_tokens as well.
Change set_usage(std::initializer_list<std::pair<char const*, QJsonValue>> changes)
{
    QJsonObject const usage = with(ready_usage(1'000), changes);
    return set_account(0, { { "usage", usage } });
}

// Swaps one of the fourteen daily points, index 0 to 13, and leaves the others in place. The
// points start on 2025-02-20, so index 3 stands for 2025-02-23.
QJsonArray points_with(qsizetype index, QJsonObject const& point)
{
    QJsonArray points = fourteen_points(1'000);
    points.replace(index, point);
    return points;
}

QJsonObject point(QString const& date, QString const& tokens)
{
    return QJsonObject { { "date"_L1, date }, { "tokens"_L1, tokens } };
}

// Envelopes are checked one by one before they are compared, which is why a faulty member names
// .accounts while a mismatch names no field. A revision is a decimal text from 1 upwards without
// leading zeros, so "0", "01" and the number 5 all fail.
INSTANTIATE_TEST_SUITE_P(Envelopes, Usage_capability_refusal,
    testing::Values(Pair_case { "negotiated version 1",
                        [](Publication& p) {
                            // The envelopes are written for the same version, so the two agree and
                            // the refusal is about the version itself. The path is empty because
                            // the negotiated version is checked before the envelopes.
                            p.version = 1;
                            p.set_envelopes(ready_envelope(1));
                        },
                        Code::unknown_capability, "", "usage capability version is unsupported" },
        Pair_case { "negotiated version 4",
            [](Publication& p) {
                p.version = 4;
                p.set_envelopes(ready_envelope(4));
            },
            Code::unknown_capability, "", "usage capability version is unsupported" },
        Pair_case { "envelope of another version", set_envelope_member("version", 2),
            Code::unknown_capability, ".accounts", "usage capability version is unsupported" },
        Pair_case { "envelope of another name", set_envelope_member("name", u"usage.history"_s),
            Code::unknown_capability, ".accounts", "usage capability version is unsupported" },
        Pair_case { "envelope without a name", set_envelope_member("name", removed),
            Code::missing_field, ".accounts", "capability envelope requires name and version" },
        Pair_case { "launchers envelope not an object",
            [](Publication& p) { p.launchers_envelope = QJsonArray {}; }, Code::invalid_field_type,
            ".launchers", "capability envelope must be an object" },
        Pair_case { "revision 0", set_envelope_member("projection_revision", u"0"_s),
            Code::field_out_of_range, ".accounts", "usage revision is invalid" },
        Pair_case { "revision 01", set_envelope_member("projection_revision", u"01"_s),
            Code::field_out_of_range, ".accounts", "usage revision is invalid" },
        Pair_case { "revision as a number", set_envelope_member("projection_revision", 5),
            Code::field_out_of_range, ".accounts", "usage revision is invalid" },
        Pair_case { "ready with a fifth member", set_envelope_member("error_display", u"x"_s),
            Code::invalid_message, ".accounts", "usage capability state is invalid" },
        Pair_case { "unknown state", set_envelope_member("state", u"stale"_s),
            Code::invalid_message, ".accounts", "usage capability state is invalid" },
        Pair_case { "unavailable summary untrue",
            [](Publication& p) {
                // "Offline" is 7 bytes long, so a count of 8 contradicts the text. The lists are
                // emptied as well, because an unavailable publication with records would break
                // another rule.
                QJsonObject const envelope = usage_capability_envelope(
                    Usage_capability_state::unavailable, 7, u"Offline"_s, 3);
                p.set_envelopes(with(envelope, { { "error_utf8_bytes", 8 } }));
                p.accounts = {};
                p.launchers = {};
            },
            Code::invalid_message, ".accounts", "usage capability state is invalid" },
        Pair_case { "revisions differ",
            [](Publication& p) {
                // Valid alone at revision 8, while the accounts envelope stays at 7, so just the
                // comparison of the two can fail.
                p.launchers_envelope =
                    usage_capability_envelope(Usage_capability_state::ready, 8, QString(), 3);
            },
            Code::invalid_message, "", "usage collection metadata does not match" },
        Pair_case { "error texts differ",
            [](Publication& p) {
                // Both envelopes are valid and have the same state and revision; they differ in
                // their error text alone.
                p.accounts_envelope = usage_capability_envelope(
                    Usage_capability_state::unavailable, 7, u"Offline"_s, 3);
                p.launchers_envelope = usage_capability_envelope(
                    Usage_capability_state::unavailable, 7, u"Signed out"_s, 3);
                p.accounts = {};
                p.launchers = {};
            },
            Code::invalid_message, "", "usage collection metadata does not match" },
        Pair_case { "unavailable with a launcher",
            [](Publication& p) {
                p.set_envelopes(usage_capability_envelope(
                    Usage_capability_state::unavailable, 7, u"Offline"_s, 3));
                // The launchers stay, so one filled list is enough for the refusal.
                p.accounts = {};
            },
            Code::invalid_message, "", "unavailable usage carries records" }));

// Faults inside one record give its index, while those between records give an empty path. Where
// an account takes another representative, its quota is changed to the same launcher; otherwise
// the quota source would no longer match its representative, and that would be a different error.
INSTANTIATE_TEST_SUITE_P(Accounts, Usage_capability_refusal,
    testing::Values(
        Pair_case { "account not an object", [](Publication& p) { p.accounts.replace(1, 7); },
            Code::invalid_message, ".accounts[1]", "usage account is not an object" },
        Pair_case { "uppercase account id",
            set_account(1, { { "account_id", account_id('2').toUpper() } }), Code::invalid_message,
            ".accounts[1]", "account record is invalid" },
        Pair_case { "unknown member", set_account(0, { { "plan", u"pro"_s } }),
            Code::invalid_message, ".accounts[0]", "account record is invalid" },
        Pair_case { "provider missing", set_account(0, { { "provider_id", removed } }),
            Code::invalid_message, ".accounts[0]", "account record is invalid" },
        Pair_case { "lowercase accent", set_account(0, { { "account_accent", u"#d97757"_s } }),
            Code::invalid_message, ".accounts[0]", "account record is invalid" },
        Pair_case { "name summary untrue", set_account(0, { { "name_utf8_bytes", 9 } }),
            Code::field_out_of_range, ".accounts[0]",
            "summary does not preserve its bounded truth" },
        Pair_case { "provider name summary missing",
            set_account(0, { { "provider_name_complete", removed } }), Code::invalid_field_type,
            ".accounts[0]", "summary triplet is invalid" },
        Pair_case { "quota invalid",
            set_account(1,
                { { "quota",
                    with(
                        unversioned_quota(u"claude-home"_s), { { "windows", QJsonArray {} } }) } }),
            Code::invalid_message, ".accounts[1]", "empty quota state carries data" },
        Pair_case { "quota names another launcher",
            set_account(1, { { "quota", unversioned_quota(u"shell"_s) } }), Code::invalid_message,
            "", "account quota source is not its representative" },
        Pair_case { "representative shared",
            set_account(1,
                { { "representative_launcher_id", u"claude-work"_s },
                    { "quota", unversioned_quota(u"claude-work"_s) } }),
            Code::invalid_message, "", "usage account identity is duplicated" },
        Pair_case { "account id repeated", set_account(1, { { "account_id", account_id('1') } }),
            Code::invalid_message, "", "usage account identity is duplicated" }));

// Rows alter one property and keep the rest right where that matters. The late date is first_day +
// 14 after first_day + 12, a step of two days. The total "+14000" has the right value but not the
// plain decimal form. In the overflow row, 1,000 + 18446744073709551615 passes 64 bits at the
// second point, so the calendar is refused before its total is compared.
INSTANTIATE_TEST_SUITE_P(Usage, Usage_capability_refusal,
    testing::Values(Pair_case { "thirteen points",
                        [](Publication& p) {
                            // Thirteen days of 1,000 are 13,000, so the total is lowered to match
                            // and the number of points remains the fault.
                            QJsonArray points = fourteen_points(1'000);
                            points.removeLast();
                            set_usage({ { "points", points }, { "period_tokens", u"13000"_s } })(p);
                        },
                        Code::collection_limit_exceeded, ".accounts[0]",
                        "ready usage requires fourteen dates" },
        Pair_case { "a gap of two days",
            set_usage({ { "points",
                points_with(13, point(first_day.addDays(14).toString(Qt::ISODate), u"1000"_s)) } }),
            Code::invalid_message, ".accounts[0]", "usage calendar is invalid" },
        Pair_case { "dates not ascending",
            set_usage({ { "points",
                points_with(0, point(first_day.addDays(1).toString(Qt::ISODate), u"1000"_s)) } }),
            Code::invalid_message, ".accounts[0]", "usage calendar is invalid" },
        Pair_case { "tokens with a leading zero",
            set_usage({ { "points", points_with(3, point(u"2025-02-23"_s, u"01000"_s)) } }),
            Code::invalid_message, ".accounts[0]", "usage calendar is invalid" },
        Pair_case { "tokens past 64 bits",
            set_usage(
                { { "points", points_with(1, point(u"2025-02-21"_s, u"18446744073709551615"_s)) },
                    { "period_tokens", u"0"_s } }),
            Code::invalid_message, ".accounts[0]", "usage calendar is invalid" },
        Pair_case { "point with a third member",
            set_usage({ { "points",
                points_with(
                    2, with(point(u"2025-02-22"_s, u"1000"_s), { { "estimated", true } })) } }),
            Code::invalid_message, ".accounts[0]", "usage point shape is invalid" },
        Pair_case { "point date a number",
            set_usage({ { "points",
                points_with(2, QJsonObject { { "date"_L1, 1 }, { "tokens"_L1, u"1000"_s } }) } }),
            Code::invalid_message, ".accounts[0]", "usage point shape is invalid" },
        Pair_case { "total off by one", set_usage({ { "period_tokens", u"14001"_s } }),
            Code::invalid_message, ".accounts[0]", "usage total does not equal its dates" },
        Pair_case { "total not canonical", set_usage({ { "period_tokens", u"+14000"_s } }),
            Code::field_out_of_range, ".accounts[0]", "usage total is invalid" },
        Pair_case { "coverage missing", set_usage({ { "coverage_complete", removed } }),
            Code::invalid_message, ".accounts[0]", "usage state is invalid" },
        Pair_case { "reconciling missing", set_usage({ { "reconciling", removed } }),
            Code::invalid_message, ".accounts[0]", "usage shape is invalid" },
        Pair_case { "unknown usage member", set_usage({ { "source", u"x"_s } }),
            Code::invalid_message, ".accounts[0]", "usage shape is invalid" },
        Pair_case { "unknown usage state", set_usage({ { "state", u"partial"_s } }),
            Code::invalid_message, ".accounts[0]", "usage state is invalid" },
        Pair_case { "error without its summary",
            set_account(
                0, { { "usage", json_object(R"({"state":"error","reconciling":false})") } }),
            Code::invalid_message, ".accounts[0]", "usage error lacks its summary" },
        Pair_case { "absent with points",
            set_account(1,
                { { "usage",
                    json_object(R"({"state":"absent","reconciling":true,"points":[]})") } }),
            Code::invalid_message, ".accounts[1]", "absent usage carries data" }));

// A launcher refers to an account or carries its own quota, not both. References are checked after
// the shape of the records, in both directions: a launcher must name a known account, and the
// representative of an account must name that account in return. The repeated launcher changes its
// quota source along with its id, so that the repeated id is what fails.
INSTANTIATE_TEST_SUITE_P(Launchers, Usage_capability_refusal,
    testing::Values(Pair_case { "launcher not an object",
                        [](Publication& p) { p.launchers.replace(2, u"x"_s); },
                        Code::invalid_message, ".launchers[2]", "usage launcher is not an object" },
        Pair_case { "account and quota together",
            set_launcher(0, { { "quota", unversioned_quota(u"claude-home"_s) } }),
            Code::invalid_message, ".launchers[0]", "launcher record is invalid" },
        Pair_case { "visible under version 2",
            [](Publication& p) {
                // The records stay as they were; the visible member that version 3 accepts is
                // refused once version 2 is negotiated.
                p.version = 2;
                p.set_envelopes(ready_envelope(2));
            },
            Code::invalid_message, ".launchers[1]", "launcher record is invalid" },
        Pair_case { "visible not a boolean", set_launcher(1, { { "visible", 1 } }),
            Code::invalid_message, ".launchers[1]", "launcher record is invalid" },
        Pair_case { "launcher quota invalid",
            set_launcher(3,
                { { "quota", with(unversioned_quota(u"codex"_s), { { "state", u"ready"_s } }) } }),
            Code::invalid_message, ".launchers[3]", "quota state is invalid" },
        Pair_case { "unknown account", set_launcher(1, { { "account_id", account_id('9') } }),
            Code::invalid_message, "", "usage launcher reference is invalid" },
        Pair_case { "launcher repeated",
            set_launcher(
                3, { { "launcher_id", u"shell"_s }, { "quota", unversioned_quota(u"shell"_s) } }),
            Code::invalid_message, "", "usage launcher reference is invalid" },
        Pair_case { "quota of another launcher",
            set_launcher(3, { { "quota", unversioned_quota(u"shell"_s) } }), Code::invalid_message,
            "", "usage launcher reference is invalid" },
        Pair_case { "representative names another account",
            set_launcher(2, { { "account_id", account_id('2') } }), Code::invalid_message, "",
            "representative launcher does not refer back" },
        Pair_case { "representative without an account",
            set_launcher(2, { { "account_id", removed } }), Code::invalid_message, "",
            "representative launcher does not refer back" },
        Pair_case { "representative missing", [](Publication& p) { p.launchers.removeAt(2); },
            Code::invalid_message, "", "representative launcher is missing" }));

// The envelopes are compared as values, so neither the order of the members nor the spacing of the
// text matters. The revision still has to be "7" to match the accounts side.
TEST(Usage_capability_pair, envelopes_compare_as_json_values)
{
    Publication publication = ready_publication();
    // The same members written in another order.
    publication.launchers_envelope = json_object(
        R"({"projection_revision":"7","state":"ready","version":3,"name":"usage.read"})");
    EXPECT_TRUE(publication.decode().value.has_value());
}

// 70,000 launchers of one value each cost more JSON values than the production limits allow;
// the limit is checked before any envelope is read.
TEST(Usage_capability_pair, costing_past_the_limits_fails_first)
{
    Publication publication = ready_publication();
    // Empty envelopes would be refused for lacking name and version. The resource error expected
    // below therefore shows that the cost is checked first.
    publication.set_envelopes(QJsonObject {});
    for (int i = 0; i < 70'000; ++i)
        publication.launchers.append(i);
    Usage_capability_decode_result const result = publication.decode();
    EXPECT_EQ(result.error,
        refusal(Code::collection_limit_exceeded, publication_path,
            u"usage capability resource limit exceeded"_s));
    EXPECT_GT(result.resources.json_values, 65'536u);

    // The sample itself costs six records, one more than this limit, so an otherwise valid
    // publication is refused too.
    Usage_resource_limits tight = k_usage_read_production_policy.limits;
    tight.records = 5;
    EXPECT_EQ(ready_publication().decode(tight).error.message,
        u"usage capability resource limit exceeded"_s);
}

// A producer checks its values before sending them, with the same rules as decoding but with its
// own message when the cost cannot be determined.
TEST(Usage_capability_pair, the_producer_check_refuses_what_cannot_be_costed)
{
    Publication publication = ready_publication();
    // A name longer than any message string the JSON bounds admit.
    publication.launchers.append(launcher(QString(300'000, u'n')));
    Usage_resource_accounting const costed =
        account_usage_publication_resources(publication.accounts_envelope, publication.accounts,
            publication.launchers_envelope, publication.launchers);
    // Bytes and values both take the marker, while the records are still counted from the lists:
    // two accounts and five launchers.
    EXPECT_EQ(costed.json_bytes, uncountable);
    EXPECT_EQ(costed.json_values, uncountable);
    EXPECT_EQ(costed.records, 7u);

    Usage_capability_decode_result const refused =
        validate_usage_capability_pair(publication.accounts_envelope, publication.accounts,
            publication.launchers_envelope, publication.launchers, 3, publication_path);
    EXPECT_FALSE(refused.value.has_value());
    EXPECT_EQ(refused.error,
        refusal(Code::collection_limit_exceeded, publication_path,
            u"usage producer value cannot be accounted"_s));

    // For a valid publication the producer check and decoding agree, down to the cost they report.
    // If the two accountings drifted apart, a producer could pass what the receiver refuses.
    Publication const fine = ready_publication();
    Usage_capability_decode_result const accepted =
        validate_usage_capability_pair(fine.accounts_envelope, fine.accounts,
            fine.launchers_envelope, fine.launchers, 3, publication_path);
    EXPECT_TRUE(accepted.value.has_value());
    EXPECT_EQ(accepted.resources, fine.decode().resources);
}

// The expected texts list their members alphabetically because QJsonObject writes its keys in
// sorted order.
TEST(Usage_capability_envelope, writes_the_four_or_seven_members)
{
    // The reason "x" is dropped: a ready envelope has four members and no error summary, whatever
    // text it is given.
    EXPECT_EQ(compact(usage_capability_envelope(Usage_capability_state::ready, 42, u"x"_s, 2)),
        uR"({"name":"usage.read","projection_revision":"42","state":"ready","version":2})"_s);
    // The byte count is that of UTF-8, so "café" has four characters but 3 + 2 = 5 bytes. The
    // revision is written as text and keeps all the digits of the largest 64-bit number.
    EXPECT_EQ(compact(usage_capability_envelope(Usage_capability_state::unavailable,
                  18'446'744'073'709'551'615ULL, u"caf\u00e9"_s, 3)),
        u"{\"error_complete\":true,\"error_display\":\"caf\u00e9\",\"error_utf8_bytes\":5,"
        u"\"name\":\"usage.read\",\"projection_revision\":\"18446744073709551615\","
        u"\"state\":\"unavailable\",\"version\":3}"_s);
    // Versions 2 and 3 are supported; 1 and 4 test the values just outside that range.
    EXPECT_TRUE(is_usage_read_version_supported(2));
    EXPECT_TRUE(is_usage_read_version_supported(3));
    EXPECT_FALSE(is_usage_read_version_supported(1));
    EXPECT_FALSE(is_usage_read_version_supported(4));
}

} // namespace
} // namespace corvantic::companion
