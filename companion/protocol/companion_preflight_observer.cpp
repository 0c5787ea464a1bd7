/*
 * Gathers facts about a companion message while its JSON is being scanned, without building a
 * document. scan_companion_message passes the observer to the scanner, whose callbacks arrive
 * here. The classify functions turn a name or an array item into an id, judged by the innermost
 * open container, and the other callbacks use that id to decide where a value belongs. Containers
 * are tracked on the stack m_contexts, which begin_container and end_container must keep in step.
 * Results go to m_facts, while the members of session records are passed on to m_records, whose
 * verdict is copied into the facts when the array closes.
 */
#include "companion/protocol/companion_preflight_observer.h"

#include "companion/protocol/detail/name_index.h"
#include "companion/protocol/json/detail/json_scanner.h"
#include "companion/protocol/message_format.h"

#include <algorithm>

namespace corvantic::companion {

namespace {

using corvantic::detail::Json_literal;
using detail::Session_records_proof;

// What the innermost open container is.
enum Context : std::int32_t {
    // Members and items of such a container stay unclassified, and so does all that is nested in
    // them.
    no_interest = 0,
    root_object = 1,
    capability_versions_object = 2,
    capability_offer_array = 3,
    records_array = 4,
    record_object = 5,
    payload_object = 6,
    payload_sessions_array = 7,
    payload_session_object = 8,
    title_sources_object = 9,
    capabilities_array = 10,
};

// Ids of the values the decoder cares about; every other value is -1. The root members come
// first, their id less one being their bit in the facts' root_members.
enum Value_id : long long {
    unclassified = -1,
    type_value = 1,
    name_value = 2,
    first_number_value = 3, // protocol_major; the six captured numbers follow in capture order
    last_number_value = 8, // offset
    first_text_value = 9, // instance_epoch; the captured texts follow in capture order
    last_text_value = 19, // credential_id
    first_noted_value = 20, // capability_versions; the noted members follow in their order
    capability_versions_value = 20,
    records_value = 21,
    payload_value = 22,
    ok_value = 23,
    last_noted_value = 28,
    capability_member_value = 30,
    capability_offer_item = 31,
    record_item = 32,
    payload_sessions_value = 33,
    payload_session_item = 34,
    // Each block of members is 100 ids wide, so an id tells both the place and the member: member
    // 7 is 107 in a snapshot record and 207 in an upsert's session, and title member 3 is 303.
    first_record_member = 100, // + the proof's member index, in the records of a snapshot part
    first_payload_member = 200, // the same in the sessions of an upsert
    first_title_member = 300, // + the proof's title member index
    capability_item = 400,
};

// Ids are turned into array indexes by subtraction, so each range must be as long as its list of
// names: 6 numbers, 11 texts and 9 noted members. A name added to a list without widening its
// range stops the build here.
static_assert(last_number_value - first_number_value + 1 == captured_number_members.size());
static_assert(last_text_value - first_text_value + 1 == captured_text_members.size());
static_assert(last_noted_value - first_noted_value + 1 == noted_root_members.size());
// Root ids become bit positions in a 64-bit mask, and a shift by 64 or more would be undefined.
static_assert(last_noted_value < 64);

// The width of an id block; a member index of 100 or more would run into the next block.
constexpr int proof_members = 100;

bool is_number_value(long long id) noexcept
{
    return id >= first_number_value && id <= last_number_value;
}

bool is_text_value(long long id) noexcept
{
    return id >= first_text_value && id <= last_text_value;
}

bool is_record_member(long long id) noexcept
{
    // Covers both blocks, 100 to 299; callers that must tell snapshot from upsert compare with
    // first_payload_member.
    return id >= first_record_member && id < first_payload_member + proof_members;
}

int record_member(long long id) noexcept
{
    // The higher block is tested first, since its ids also lie above the start of the lower one:
    // 207 and 107 both give 7.
    return static_cast<int>(
        id >= first_payload_member ? id - first_payload_member : id - first_record_member);
}

bool is_title_member(long long id) noexcept
{
    return id >= first_title_member && id < first_title_member + proof_members;
}

int title_member(long long id) noexcept
{
    return static_cast<int>(id - first_title_member);
}

bool is_session_counter(int member) noexcept
{
    // The counters are listed by name and the proof counts by index, so the index is turned back
    // into its name.
    QLatin1StringView const name = Session_records_proof::member_name(member);
    return std::ranges::find(session_counter_member_names, name)
        != session_counter_member_names.end();
}

// The root members the observer knows, in the order of their ids.
constexpr std::array<QLatin1StringView, last_noted_value> root_member_names = [] {
    // Slot id - 1 holds the name with that id. The four groups fill 2 + 6 + 11 + 9 = 28 slots, so
    // none stays empty.
    std::array<QLatin1StringView, last_noted_value> names {};
    names[type_value - 1] = QLatin1StringView("type");
    names[name_value - 1] = QLatin1StringView("name");
    for (std::size_t i = 0; i < captured_number_members.size(); ++i)
        names[first_number_value - 1 + i] = captured_number_members[i];
    for (std::size_t i = 0; i < captured_text_members.size(); ++i)
        names[first_text_value - 1 + i] = captured_text_members[i];
    for (std::size_t i = 0; i < noted_root_members.size(); ++i)
        names[first_noted_value - 1 + i] = noted_root_members[i];
    return names;
}();

constexpr detail::Name_index<root_member_names.size(), 64> root_member_index { root_member_names };

long long classify_root_member(QByteArrayView name) noexcept
{
    int const at = root_member_index.find(name);
    // The position is one less than the id: "type" at 0 gives 1.
    return at < 0 ? static_cast<long long>(unclassified) : at + 1;
}

template <std::size_t N>
std::optional<std::size_t> index_of(
    std::array<QLatin1StringView, N> const& names, QLatin1StringView key) noexcept
{
    auto const found = std::ranges::find(names, key);
    if (found == names.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - names.begin());
}

} // namespace

Preflight_number_capture const* Companion_preflight_facts::number_capture(
    QLatin1StringView key) const
{
    std::optional<std::size_t> const at = index_of(captured_number_members, key);
    // Null means that the key is not among the captured ones. A pointer alone does not mean that
    // the message had the number; its `present` flag tells that. The pointer leads into these
    // facts and must not outlive them.
    return at ? &number_captures[*at] : nullptr;
}

Preflight_text_capture<256> const* Companion_preflight_facts::text_capture(
    QLatin1StringView key) const
{
    // The name is kept apart from the array of texts, so it needs its own case.
    if (key == QLatin1StringView("name"))
        return &name_capture;
    std::optional<std::size_t> const at = index_of(captured_text_members, key);
    return at ? &text_captures[*at] : nullptr;
}

std::optional<bool> Companion_preflight_facts::has_root_member(QLatin1StringView key) const
{
    // No answer is different from false: false is given only for a name the observer looks for, in
    // a message whose root is an object. For other names the mask has no bit, so absence cannot be
    // claimed.
    if (!root_members_known)
        return std::nullopt;
    long long const id = classify_root_member(QByteArrayView(key.data(), key.size()));
    if (id == unclassified)
        return std::nullopt;
    return (root_members & (std::uint64_t { 1 } << (id - 1))) != 0;
}

Companion_preflight_facts Companion_preflight_facts::without_shortcuts() const
{
    // Works on a copy and lowers only the flags that vouch for a result. The captured bytes, the
    // number captures and the root member bits stay as they were, but has_root_member gives no
    // answer once root_members_known is false.
    Companion_preflight_facts facts = *this;
    facts.type_capture.complete = false;
    facts.name_capture.complete = false;
    for (Preflight_text_capture<256>& capture : facts.text_captures)
        capture.complete = false;
    facts.root_members_known = false;
    facts.ok_value.reset();
    facts.records_proven = false;
    facts.payload_sessions_proven = false;
    return facts;
}

Companion_preflight_observer::~Companion_preflight_observer() = default;

void Companion_preflight_observer::begin_container(long long id, Json_root_kind kind)
{
    bool const object = kind == Json_root_kind::object;
    bool const array = kind == Json_root_kind::array;
    // An empty stack means that this is the root. A root array gets no interest, so nothing inside
    // it is classified.
    if (m_contexts.isEmpty()) {
        m_contexts.append(object ? root_object : no_interest);
        m_facts->root_members_known = object;
        return;
    }
    // Stays in force when the container is of the wrong kind: an object under "records", for
    // example, starts no array in the proof, so records_proven is not set from it.
    Context context = no_interest;
    switch (id) {
    case capability_versions_value:
        context = object ? capability_versions_object : no_interest;
        break;
    case capability_member_value:
        context = array ? capability_offer_array : no_interest;
        break;
    case records_value:
    case payload_sessions_value:
        if (array) {
            // One proof object serves both arrays, so end_container has to store its verdict under
            // the array that is closing.
            m_records.begin_array();
            context = id == records_value ? records_array : payload_sessions_array;
        }
        break;
    case record_item:
    case payload_session_item:
        if (object) {
            m_records.begin_record();
            context = id == record_item ? record_object : payload_session_object;
        }
        break;
    case payload_value:
        context = object ? payload_object : no_interest;
        break;
    case capability_item:
        // Only strings are collected as capabilities; a nested object or array is reported as
        // something else.
        m_records.capability_other();
        break;
    default:
        if (is_record_member(id)) {
            int const member = record_member(id);
            // The proof hears of every container in a known record member, but only an object of
            // title sources and an array of capabilities are looked into.
            m_records.container(member, object);
            if (object && member == Session_records_proof::title_sources_member)
                context = title_sources_object;
            else if (array && member == Session_records_proof::capabilities_member)
                context = capabilities_array;
        } else if (is_title_member(id)) {
            m_records.title_other(title_member(id));
        }
        break;
    }
    // Pushed even without interest, because end_container removes one entry for every container
    // that closes.
    m_contexts.append(context);
}

void Companion_preflight_observer::end_container()
{
    if (m_contexts.isEmpty())
        return;
    switch (m_contexts.last()) {
    case records_array:
        // The array must be ended before the verdict is read.
        m_records.end_array();
        m_facts->records_proven = m_records.proven();
        break;
    case payload_sessions_array:
        m_records.end_array();
        m_facts->payload_sessions_proven = m_records.proven();
        break;
    case record_object:
    case payload_session_object:
        m_records.end_record();
        break;
    case title_sources_object:
        m_records.end_container(Session_records_proof::title_sources_member);
        break;
    case capabilities_array:
        m_records.end_container(Session_records_proof::capabilities_member);
        break;
    default:
        break;
    }
    m_contexts.removeLast();
}

long long Companion_preflight_observer::classify_member(int, QByteArrayView name)
{
    if (m_contexts.isEmpty())
        return unclassified;
    switch (m_contexts.last()) {
    case root_object: {
        long long const id = classify_root_member(name);
        // The bit is set when the name is seen, whatever value follows, and a repeated name sets
        // the same bit again. "ok" with id 23 sets bit 22.
        if (id != unclassified)
            m_facts->root_members |= std::uint64_t { 1 } << (id - 1);
        return id;
    }
    case capability_versions_object:
        // The member names here are capability names and are not looked at; what matters is
        // whether their numbers are whole.
        return capability_member_value;
    case record_object:
    case payload_session_object: {
        int const member = Session_records_proof::member(name);
        if (member == Session_records_proof::no_member)
            return unclassified;
        return (m_contexts.last() == record_object ? first_record_member : first_payload_member)
            + member;
    }
    case payload_object:
        return name == "sessions" ? payload_sessions_value : unclassified;
    case title_sources_object: {
        // Counted before the lookup, so that unknown names are included.
        m_records.count_title_sources_member();
        int const title = Session_records_proof::title_member(name);
        return title == Session_records_proof::no_member ? unclassified
                                                         : first_title_member + title;
    }
    default:
        return unclassified;
    }
}

long long Companion_preflight_observer::classify_array_item(int, long long)
{
    if (m_contexts.isEmpty())
        return unclassified;
    switch (m_contexts.last()) {
    case capability_offer_array:
        return capability_offer_item;
    case records_array:
        // The proof is told of each item, but begin_record follows only for an object, so an item
        // of another kind is counted without being opened as a record.
        m_records.array_item();
        return record_item;
    case payload_sessions_array:
        m_records.array_item();
        return payload_session_item;
    case capabilities_array:
        return capability_item;
    default:
        return unclassified;
    }
}

// Clearing at each value makes a capture describe the value actually scanned.
void Companion_preflight_observer::begin_value(long long id)
{
    // If a member is repeated, the later value replaces the earlier one. With "type" first a
    // string and then a number, the capture ends up empty and incomplete and does not keep the old
    // text.
    if (id == type_value) {
        m_facts->type_capture.clear();
        m_facts->type_capture.complete = false;
    } else if (id == name_value) {
        m_facts->name_capture.clear();
        m_facts->name_capture.complete = false;
    } else if (is_number_value(id)) {
        Preflight_number_capture& capture =
            m_facts->number_captures[static_cast<std::size_t>(id - first_number_value)];
        capture.clear();
        capture.present = false;
    } else if (is_text_value(id)) {
        Preflight_text_capture<256>& capture =
            m_facts->text_captures[static_cast<std::size_t>(id - first_text_value)];
        capture.clear();
        capture.complete = false;
    } else if (id == ok_value) {
        m_facts->ok_value.reset();
    } else if (is_record_member(id)) {
        m_records.begin_value(record_member(id));
    } else if (is_title_member(id)) {
        m_records.begin_title_value(title_member(id));
    } else if (id == capability_item) {
        m_records.begin_capability();
    }
}

void Companion_preflight_observer::string_bytes(long long id, QByteArrayView chunk)
{
    // A string may arrive in several pieces, so each is appended. Ids without a branch, such as
    // those of captured numbers, ignore strings: their capture stays cleared and not present.
    if (id == type_value)
        m_facts->type_capture.append(chunk);
    else if (id == name_value)
        m_facts->name_capture.append(chunk);
    else if (is_text_value(id))
        m_facts->text_captures[static_cast<std::size_t>(id - first_text_value)].append(chunk);
    else if (is_record_member(id))
        m_records.string_bytes(record_member(id), chunk);
    else if (is_title_member(id))
        m_records.title_string_bytes(title_member(id), chunk);
    else if (id == capability_item)
        m_records.capability_bytes(chunk);
}

void Companion_preflight_observer::end_string(long long id)
{
    // Completeness is granted only at the end of a string, so a value of another type, or a string
    // the scan did not finish, leaves the flag false.
    if (id == type_value)
        m_facts->type_capture.complete = true;
    else if (id == name_value)
        m_facts->name_capture.complete = true;
    else if (is_text_value(id))
        m_facts->text_captures[static_cast<std::size_t>(id - first_text_value)].complete = true;
    else if (is_record_member(id))
        m_records.end_string(record_member(id));
    else if (is_title_member(id))
        m_records.end_title_string(title_member(id));
    else if (id == capability_item)
        m_records.end_capability_string();
}

void Companion_preflight_observer::number_value(
    long long id, QByteArrayView lexeme, bool is_integer)
{
    if (is_number_value(id)) {
        Preflight_number_capture& capture =
            m_facts->number_captures[static_cast<std::size_t>(id - first_number_value)];
        // Captured as written, whether whole or not: 1.5 is kept as "1.5", and is_integer plays no
        // part here.
        capture.append(lexeme);
        capture.present = true;
        return;
    }
    if (is_record_member(id)) {
        int const member = record_member(id);
        m_records.number(member, lexeme, is_integer);
        // One counter that is not written as an integer lowers the flag for its whole array. The
        // id block tells which array it was, since the member index is the same in both.
        if (!is_integer && is_session_counter(member)) {
            if (id >= first_payload_member)
                m_facts->payload_session_counters_exact = false;
            else
                m_facts->record_counters_exact = false;
        }
        return;
    }
    if (is_title_member(id)) {
        m_records.title_number(title_member(id), lexeme, is_integer);
        return;
    }
    if (id == capability_item) {
        m_records.capability_other();
        return;
    }
    // A version may stand directly under its capability or inside an array of offers: {"x": 1.5}
    // and {"x": [1, 2.5]} both lower the flag.
    if (!is_integer && (id == capability_member_value || id == capability_offer_item))
        m_facts->capability_versions_exact = false;
}

void Companion_preflight_observer::literal_value(long long id, Json_literal literal)
{
    if (id == ok_value) {
        // Null leaves the value unset, as begin_value made it. The root member bit still shows
        // that "ok" was there.
        if (literal != Json_literal::null_value)
            m_facts->ok_value = literal == Json_literal::true_value;
    } else if (is_record_member(id)) {
        m_records.literal(record_member(id), literal);
    } else if (is_title_member(id)) {
        // True, false and null are all the same to the proof here: not a text and not a number.
        m_records.title_other(title_member(id));
    } else if (id == capability_item) {
        m_records.capability_other();
    }
}

Json_preflight_result scan_companion_message(
    QByteArray const& json, Companion_preflight_observer& observer)
{
    // The observer is filled while the scan runs, so after a failed scan its facts may describe
    // only the part that was read.
    return corvantic::detail::scan_json(json, companion_message_json_limits, &observer);
}

std::optional<QLatin1StringView> Companion_preflight_observer::captured_number_member(long long id)
{
    if (!is_number_value(id))
        return std::nullopt;
    // The reverse of the id assignment: id 3 gives the first captured number member and id 8 the
    // last.
    return captured_number_members[static_cast<std::size_t>(id - first_number_value)];
}

} // namespace corvantic::companion
