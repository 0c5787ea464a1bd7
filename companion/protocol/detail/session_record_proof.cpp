/*
 * Proves, while a message is being scanned, that an array consists of complete session records
 * with distinct ids, without a parsed document. Calls nest as the JSON does: begin_array, then
 * begin_record to end_record for a record, then end_array, with begin_value ahead of the calls
 * that deliver a member's value. begin_value sets a member's present bit, and its valid bit
 * follows only if the value passes its rule; end_record compares the two masks. A failed check
 * leaves the array unproven, which does not by itself mean that the records are invalid.
 */
#include "companion/protocol/detail/session_record_proof.h"

#include "companion/protocol/detail/name_index.h"
#include "companion/protocol/detail/session_record_fields.h"
#include "companion/protocol/detail/vocabulary_bytes.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvantic::companion::detail {

namespace {

using corvantic::detail::Json_literal;

// The JSON type a member must have. The value handlers test it, and a value of another type leaves
// the member present but not valid, which end_record refuses.
enum class Kind : std::uint8_t {
    text,
    display, // the display member of a summary triplet
    boolean,
    integer,
    title_sources,
    capabilities,
};

// What a text member must be beyond its row: the kind of its row, or a vocabulary.
enum class Check : std::uint8_t {
    any,
    identity,
    decimal,
    lifecycle,
    phase,
    outcome,
    evidence,
};

// A row's position in `rules` is the member number passed to the methods below and also its bit in
// the 64-bit masks, so the table cannot grow beyond 64 rows.
struct Rule {
    QLatin1StringView name;
    Kind kind = Kind::text;
    bool required = false;
    bool empty_allowed = false;
    std::int64_t maximum_length = 0; // UTF-16 code units, for texts
    Check check = Check::any;
    // Ties together the display text, the complete flag and the byte count of one summary, as the
    // index into m_display_bytes, m_complete and m_summary_bytes; -1 for members outside a
    // triplet.
    std::int8_t triplet = -1; // 0: repository path, 1: diagnostic
    std::int64_t minimum = 0; // for integers
    std::int64_t maximum = 0;
};

// `row` counts within record_text_fields, so 0 is session_id. The kind in the row wins: a
// vocabulary passed for an identity or decimal row would be ignored.
constexpr Rule text_rule(std::size_t row, Check vocabulary = Check::any)
{
    Session_field_spec const& spec = record_text_fields[row];
    Check const check = spec.kind == Session_field_kind::canonical_identity ? Check::identity
        : spec.kind == Session_field_kind::canonical_decimal                ? Check::decimal
                                                                            : vocabulary;
    return { spec.name, Kind::text, spec.required, spec.empty_allowed, spec.maximum_length, check,
        -1, 0, 0 };
}

// The empty and length settings are placeholders here, since check_text, which reads them, runs
// for Kind::text only.
constexpr Rule other_rule(char const* name, Kind kind, bool required, std::int8_t triplet = -1,
    std::int64_t minimum = 0, std::int64_t maximum = 0)
{
    return { QLatin1StringView(name), kind, required, false, 0, Check::any, triplet, minimum,
        maximum };
}

// The members that validate_complete_session_record reads; every other member is ignored.
constexpr std::array<Rule, 33> rules { {
    text_rule(0),
    text_rule(1),
    text_rule(2),
    text_rule(3),
    text_rule(4),
    text_rule(5),
    text_rule(6, Check::lifecycle),
    text_rule(7, Check::evidence),
    text_rule(8, Check::phase),
    text_rule(9, Check::evidence),
    text_rule(10, Check::outcome),
    text_rule(11, Check::evidence),
    text_rule(12, Check::evidence),
    text_rule(13),
    text_rule(14),
    text_rule(15),
    text_rule(16),
    text_rule(17),
    other_rule("repository_path_display", Kind::display, true, 0),
    other_rule("diagnostic_preview", Kind::display, true, 1),
    other_rule("attention", Kind::boolean, true),
    other_rule("read_only", Kind::boolean, false),
    other_rule("repository_path_complete", Kind::boolean, true, 0),
    other_rule("diagnostic_complete", Kind::boolean, true, 1),
    other_rule("repository_path_utf8_bytes", Kind::integer, true, 0, 0, maximum_json_safe_integer),
    other_rule("diagnostic_utf8_bytes", Kind::integer, true, 1, 0, maximum_json_safe_integer),
    other_rule("completed_task_count", Kind::integer, true, -1, 0, 4'096),
    other_rule("task_count", Kind::integer, false, -1, 1, 4'097),
    other_rule("phase_age_ms", Kind::integer, false, -1, 0, maximum_json_safe_integer),
    other_rule("activity_age_ms", Kind::integer, false, -1, 0, maximum_json_safe_integer),
    other_rule("session_age_ms", Kind::integer, false, -1, 0, maximum_json_safe_integer),
    other_rule("title_sources", Kind::title_sources, false),
    other_rule("capabilities", Kind::capabilities, true),
} };

// Compares at compile time. The final size test keeps a mere prefix from matching:
// "phase_evidence" against "phase" ends the loop at 5, but the name has 14 bytes.
constexpr bool same_name(QLatin1StringView name, char const* expected)
{
    std::size_t at = 0;
    for (; expected[at] != 0; ++at) {
        if (at >= static_cast<std::size_t>(name.size()) || name.data()[at] != expected[at])
            return false;
    }
    return at == static_cast<std::size_t>(name.size());
}

// The vocabularies go with these rows of the text table.
static_assert(same_name(rules[6].name, "lifecycle")
    && same_name(rules[7].name, "lifecycle_evidence") && same_name(rules[8].name, "phase")
    && same_name(rules[9].name, "phase_evidence") && same_name(rules[10].name, "outcome")
    && same_name(rules[11].name, "outcome_evidence")
    && same_name(rules[12].name, "attention_evidence"));
// This and the next two assertions guard positions that are written as constants, so reordering
// `rules` stops the build instead of applying a wrong rule.
static_assert(same_name(rules[0].name, "session_id"));
static_assert(same_name(rules[Session_records_proof::title_sources_member].name, "title_sources"));
static_assert(same_name(rules[Session_records_proof::capabilities_member].name, "capabilities"));
constexpr int session_id_member = 0;

// Bit i is set when rules[i] is required, which lets end_record test for missing members with one
// comparison.
constexpr std::uint64_t required_members = [] {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].required)
            mask |= std::uint64_t { 1 } << i;
    }
    return mask;
}();

// Built from the names in rule order, so a found position is the member number. With 33 names in
// 128 slots there are always empty slots, which end the search for an unknown name.
constexpr Name_index<rules.size(), 128> member_index { [] {
    std::array<QLatin1StringView, rules.size()> names {};
    for (std::size_t i = 0; i < rules.size(); ++i)
        names[i] = rules[i].name;
    return names;
}() };

// version, then the four titles in the order of title_source_fields.
constexpr int title_version = 0;
// Titles are numbered 1 to 4 here, so title - 1 is the row in title_source_fields.
constexpr Name_index<5, 16> title_member_index { std::array<QLatin1StringView, 5> {
    QLatin1StringView("version"), title_source_fields[0].name, title_source_fields[1].name,
    title_source_fields[2].name, title_source_fields[3].name } };

// The index must be from 0 to 63. The -1 that a lookup gives for an unknown name must be filtered
// out before it gets here.
std::uint64_t bit(int index) noexcept
{
    return std::uint64_t { 1 } << index;
}

// A plain non-negative integer lexeme of at most sixteen digits: exactly representable as a
// double, so the document's value equals it. Anything else is left to the document.
bool small_integer(QByteArrayView lexeme, bool is_integer, std::int64_t& value) noexcept
{
    if (!is_integer || lexeme.isEmpty() || lexeme.size() > 16 || lexeme.front() == '-')
        return false;
    // Sixteen digits cannot overflow 64 bits. The range is left to the callers, whose maxima do
    // not exceed 2^53 - 1.
    std::int64_t read = 0;
    for (char const c : lexeme)
        read = read * 10 + (c - '0');
    value = read;
    return true;
}

// The value of a lower-case hex digit, or 16 for any other byte.
constexpr std::array<std::uint8_t, 256> hex_digits = [] {
    std::array<std::uint8_t, 256> digits {};
    for (std::uint8_t& digit : digits)
        digit = 16;
    for (int c = '0'; c <= '9'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return digits;
}();

// Lower-case hex in groups of 8, 4, 4, 4 and 12, not all zero: the text a QUuid writes back
// lower-cased, and the only one is_canonical_identity accepts.
bool canonical_identity(QByteArrayView text, std::array<std::uint64_t, 2>& value) noexcept
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-'
        || text[23] != '-')
        return false;
    // The 32 digit offsets, which skip the hyphens at 8, 13, 18 and 23.
    constexpr std::array<std::uint8_t, 32> positions { 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 14,
        15, 16, 17, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35 };
    std::array<std::uint64_t, 2> read {};
    unsigned invalid = 0;
    for (std::size_t digit = 0; digit < 32; ++digit) {
        std::uint8_t const nibble = hex_digits[static_cast<unsigned char>(text[positions[digit]])];
        // The table's 16 is the one entry value with bit 4 set, so a single bad byte anywhere
        // leaves `invalid` nonzero and one test after the loop is enough.
        invalid |= nibble & 16u;
        // Digits 0 to 15 fill the first word and 16 to 31 the second, most significant first: "1a"
        // becomes 0x1a.
        read[digit / 16] = read[digit / 16] << 4 | (nibble & 15u);
    }
    if (invalid != 0 || (read[0] == 0 && read[1] == 0))
        return false;
    value = read;
    return true;
}

// The canonical decimal rule: digits, no leading zero, an unsigned 64-bit value other than 0.
bool canonical_decimal(QByteArrayView text) noexcept
{
    if (text.isEmpty() || text.size() > 20 || text.front() == '0')
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Of twenty digits on both sides, byte order is numeric order, so 18446744073709551615 passes
    // and 18446744073709551616 does not. Shorter texts always fit.
    return text.size() < 20 || text <= QByteArrayView("18446744073709551615");
}

// The number of bytes of `word` whose high bit is set in `highs_mask` (only high bits set).
int count_high_bits(std::uint64_t highs_mask) noexcept
{
    // The shift turns each marked byte into 1, and the multiplication adds all eight bytes up in
    // the top one. The sum is at most 8, so nothing carries: 0x8080 becomes 0x0101 and gives 2.
    return static_cast<int>(((highs_mask >> 7) * 0x0101010101010101ULL) >> 56);
}

// A code unit per character of well-formed UTF-8, two for one beyond the basic plane: the bytes
// less the continuation bytes, plus the lead bytes of four-byte sequences. Eight bytes a step.
std::int64_t utf16_length(QByteArrayView utf8) noexcept
{
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto const* p = reinterpret_cast<unsigned char const*>(utf8.data());
    auto const* const end = p + utf8.size();
    // Starts at one unit per byte and is then corrected: C3 A9 gives 2 - 1 = 1, and F0 9F 98 80
    // gives 4 - 3 + 1 = 2. Each byte is judged alone, so a character split between words or chunks
    // still adds up correctly.
    std::int64_t units = utf8.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t const word = qFromLittleEndian<std::uint64_t>(p);
        if ((word & highs) == 0)
            continue;
        // Shifting by one brings bit 6 of each byte under its bit 7. Bits that cross over from the
        // neighbouring byte land in low positions, which `highs` masks away; the same holds for
        // the shifts by two and three below.
        std::uint64_t const continuation = word & ~(word << 1) & highs; // 10xxxxxx
        std::uint64_t const four_byte_lead = word & (word << 1) & (word << 2) & (word << 3) & highs;
        units += count_high_bits(four_byte_lead) - count_high_bits(continuation);
    }
    for (; p != end; ++p)
        units += (*p >= 0xF0 ? 1 : 0) - ((*p & 0xC0) == 0x80 ? 1 : 0);
    return units;
}

} // namespace

void Session_records_proof::Text::clear() noexcept
{
    utf8_bytes = 0;
    utf16_units = 0;
    length = 0;
    overflow = false;
}

// Both counts grow even when the bytes are not kept, so a plain text longer than the buffer can
// still be measured across chunks.
void Session_records_proof::Text::append(QByteArrayView chunk, bool keep_bytes) noexcept
{
    utf8_bytes += chunk.size();
    utf16_units += utf16_length(chunk);
    if (!keep_bytes || overflow)
        return;
    if (chunk.size() > static_cast<qsizetype>(bytes.size()) - length) {
        // Nothing of this chunk or later ones is stored, so `bytes` holds an incomplete text that
        // must not be compared.
        overflow = true;
        return;
    }
    std::memcpy(bytes.data() + length, chunk.data(), static_cast<std::size_t>(chunk.size()));
    length += static_cast<int>(chunk.size());
}

int Session_records_proof::member(QByteArrayView name) noexcept
{
    return member_index.find(name);
}

QLatin1StringView Session_records_proof::member_name(int member) noexcept
{
    return rules[static_cast<std::size_t>(member)].name;
}

int Session_records_proof::title_member(QByteArrayView name) noexcept
{
    return title_member_index.find(name);
}

// Starts out proven, so an empty array ends proven: no items, no records and no repeated id.
void Session_records_proof::begin_array() noexcept
{
    m_proven = true;
    m_items = 0;
    m_records = 0;
    m_session_ids.clear();
}

void Session_records_proof::array_item() noexcept
{
    ++m_items;
}

void Session_records_proof::end_array()
{
    if (!m_proven)
        return;
    // Items and records are counted separately, so an item that did not complete as a record shows
    // up as a difference.
    if (m_records != m_items) {
        m_proven = false;
        return;
    }
    // Sorting puts equal ids side by side. They are compared as numbers, which is enough because
    // canonical_identity accepts only one spelling of a value.
    std::sort(m_session_ids.begin(), m_session_ids.end());
    m_proven =
        std::adjacent_find(m_session_ids.begin(), m_session_ids.end()) == m_session_ids.end();
}

void Session_records_proof::begin_record() noexcept
{
    // After one failed record the array cannot be proven any more, so later records start as not
    // ok and their values are skipped.
    m_record_ok = m_proven;
    m_present = 0;
    m_valid = 0;
    m_capabilities = 0;
    m_capabilities_ok = false;
    m_title_members = 0;
    m_title_present = 0;
    m_title_valid = 0;
    m_title_version = 0;
}

void Session_records_proof::end_record()
{
    // A present member must also be valid even if it is optional: task_count may be missing, but a
    // task_count of 0 fails the record.
    if (!m_record_ok || (m_present & required_members) != required_members
        || m_present != m_valid) {
        m_proven = false;
        return;
    }
    for (std::size_t t = 0; t < 2; ++t) {
        // A complete display must have exactly the stated byte count, a shortened one fewer: 1'024
        // display bytes marked incomplete need a count of at least 1'025. The mask test above must
        // come first, as it ensures that all three parts were set by this record.
        bool const consistent = m_complete[t] ? m_summary_bytes[t] == m_display_bytes[t]
                                              : m_summary_bytes[t] > m_display_bytes[t];
        if (!consistent) {
            m_proven = false;
            return;
        }
    }
    ++m_records;
    m_session_ids.push_back(m_session_id);
}

// Must precede the value's own calls, because it also empties m_text, the buffer that members,
// titles and capabilities share.
void Session_records_proof::begin_value(int member) noexcept
{
    if (!m_record_ok)
        return;
    m_present |= bit(member);
    m_text.clear();
}

void Session_records_proof::string_bytes(int member, QByteArrayView chunk) noexcept
{
    if (!m_record_ok)
        return;
    Rule const& rule = rules[static_cast<std::size_t>(member)];
    // The bytes themselves are kept only when a check will read them; otherwise the counts
    // suffice.
    if (rule.kind == Kind::text || rule.kind == Kind::display)
        m_text.append(chunk, rule.check != Check::any);
}

bool Session_records_proof::check_text(int member) noexcept
{
    Rule const& rule = rules[static_cast<std::size_t>(member)];
    // For example, run_id may be "", but an empty attention_evidence is not proven although its
    // row allows it.
    if (m_text.utf8_bytes == 0) {
        // An empty text passes the kind checks, but is no word of a vocabulary.
        return rule.empty_allowed
            && (rule.check == Check::any || rule.check == Check::identity
                || rule.check == Check::decimal);
    }
    if (m_text.utf16_units > rule.maximum_length
        || m_text.utf8_bytes > maximum_session_text_utf8_bytes || m_text.overflow)
        return rule.check == Check::any && m_text.utf16_units <= rule.maximum_length
            && m_text.utf8_bytes <= maximum_session_text_utf8_bytes;
    QByteArrayView const text = m_text.view();
    switch (rule.check) {
    case Check::any:
        return true;
    case Check::identity: {
        std::array<std::uint64_t, 2> value {};
        if (!canonical_identity(text, value))
            return false;
        // Other identities, such as run_id, are only checked; this one is kept for end_record to
        // collect.
        if (member == session_id_member)
            m_session_id = value;
        return true;
    }
    case Check::decimal:
        return canonical_decimal(text);
    case Check::lifecycle:
        return is_session_lifecycle_wire_bytes(text);
    case Check::phase:
        return is_session_phase_wire_bytes(text);
    case Check::outcome:
        return is_session_outcome_wire_bytes(text);
    case Check::evidence:
        return is_session_evidence_wire_bytes(text);
    }
    return false;
}

void Session_records_proof::end_string(int member) noexcept
{
    if (!m_record_ok)
        return;
    Rule const& rule = rules[static_cast<std::size_t>(member)];
    // Displays bypass check_text because their rules carry a maximum length of 0; they have a byte
    // limit instead. An empty display passes with 0 bytes.
    if (rule.kind == Kind::display) {
        if (m_text.utf8_bytes <= maximum_session_display_utf8_bytes) {
            m_valid |= bit(member);
            m_display_bytes[static_cast<std::size_t>(rule.triplet)] = m_text.utf8_bytes;
        }
        return;
    }
    if (rule.kind != Kind::text || !check_text(member))
        return;
    m_valid |= bit(member);
}

void Session_records_proof::number(int member, QByteArrayView lexeme, bool is_integer) noexcept
{
    if (!m_record_ok)
        return;
    Rule const& rule = rules[static_cast<std::size_t>(member)];
    std::int64_t value = 0;
    // Both bounds are inclusive, so task_count accepts 1 and 4'097. A refused number leaves the
    // valid bit unset.
    if (rule.kind != Kind::integer || !small_integer(lexeme, is_integer, value)
        || value < rule.minimum || value > rule.maximum)
        return;
    m_valid |= bit(member);
    if (rule.triplet >= 0)
        m_summary_bytes[static_cast<std::size_t>(rule.triplet)] = value;
}

void Session_records_proof::literal(int member, Json_literal literal) noexcept
{
    if (!m_record_ok)
        return;
    Rule const& rule = rules[static_cast<std::size_t>(member)];
    // A null is not a boolean, so the member stays present without being valid.
    if (rule.kind != Kind::boolean || literal == Json_literal::null_value)
        return;
    m_valid |= bit(member);
    if (rule.triplet >= 0)
        m_complete[static_cast<std::size_t>(rule.triplet)] = literal == Json_literal::true_value;
}

// Prepares the nested state for the right shape only. An object given for capabilities leaves
// m_capabilities_ok false from begin_record, while an empty array is valid.
void Session_records_proof::container(int member, bool is_object) noexcept
{
    if (!m_record_ok)
        return;
    Kind const kind = rules[static_cast<std::size_t>(member)].kind;
    if (kind == Kind::title_sources && is_object) {
        m_title_members = 0;
        m_title_present = 0;
        m_title_valid = 0;
        m_title_version = 0;
    } else if (kind == Kind::capabilities && !is_object) {
        m_capabilities = 0;
        m_capabilities_ok = true;
    }
}

void Session_records_proof::end_container(int member) noexcept
{
    if (!m_record_ok)
        return;
    Kind const kind = rules[static_cast<std::size_t>(member)].kind;
    if (kind == Kind::capabilities) {
        if (m_capabilities_ok)
            m_valid |= bit(member);
        return;
    }
    // Without a valid version the member fails, whatever titles it has.
    if (kind != Kind::title_sources || (m_title_valid & bit(title_version)) == 0)
        return;
    // Other versions carry titles that are not checked.
    constexpr std::uint32_t every_title = 0b11110;
    // Bits 1 to 4 stand for the titles, so the mask leaves out the version in bit 0. With all four
    // present, a sixth counted member still fails the exact count.
    if (m_title_version == title_sources_full_version
        && (m_title_members != title_sources_full_members
            || (m_title_present & every_title) != every_title
            || (m_title_valid & every_title) != every_title))
        return;
    m_valid |= bit(member);
}

// The caller has to count members with unknown names too, or the exact count in end_container
// would miss them.
void Session_records_proof::count_title_sources_member() noexcept
{
    ++m_title_members;
}

void Session_records_proof::begin_title_value(int title) noexcept
{
    if (!m_record_ok)
        return;
    m_title_present |= static_cast<std::uint32_t>(bit(title));
    m_text.clear();
}

void Session_records_proof::title_string_bytes(int title, QByteArrayView chunk) noexcept
{
    // Titles are only measured, so their bytes are never kept.
    if (m_record_ok && title != title_version)
        m_text.append(chunk, false);
}

void Session_records_proof::end_title_string(int title) noexcept
{
    if (!m_record_ok || title == title_version)
        return;
    // The empty text needs no case of its own, as all four title rows allow it.
    Session_field_spec const& spec = title_source_fields[static_cast<std::size_t>(title - 1)];
    if (m_text.utf16_units <= spec.maximum_length
        && m_text.utf8_bytes <= maximum_session_text_utf8_bytes)
        m_title_valid |= static_cast<std::uint32_t>(bit(title));
}

void Session_records_proof::title_number(int title, QByteArrayView lexeme, bool is_integer) noexcept
{
    std::int64_t value = 0;
    // A number given for a title ends here, leaving that title present but not valid.
    if (!m_record_ok || title != title_version || !small_integer(lexeme, is_integer, value)
        || value < 1 || value > 65'535)
        return;
    m_title_version = value;
    m_title_valid |= static_cast<std::uint32_t>(bit(title));
}

// Needs no action: begin_title_value has marked the title present, and its valid bit stays unset.
void Session_records_proof::title_other(int) noexcept
{
}

void Session_records_proof::begin_capability() noexcept
{
    m_text.clear();
}

void Session_records_proof::capability_bytes(QByteArrayView chunk) noexcept
{
    if (m_record_ok && m_capabilities_ok)
        m_text.append(chunk, true);
}

void Session_records_proof::end_capability_string() noexcept
{
    if (!m_record_ok || !m_capabilities_ok)
        return;
    // An overflowed text is treated as an unknown name, since its stored bytes are incomplete.
    int const index = m_text.overflow ? -1 : capability_name_index(m_text.view());
    // An unknown or repeated name fails the whole list. Testing the index first also keeps -1 out
    // of the shift.
    if (index < 0 || (m_capabilities & (std::uint32_t { 1 } << index)) != 0) {
        m_capabilities_ok = false;
        return;
    }
    m_capabilities |= std::uint32_t { 1 } << index;
}

// An item that is not a string fails the list; the next begin_record resets the flag, so no test
// of m_record_ok is needed.
void Session_records_proof::capability_other() noexcept
{
    m_capabilities_ok = false;
}

} // namespace corvantic::companion::detail
