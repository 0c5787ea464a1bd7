#pragma once

#include "companion/protocol/json/detail/json_literal.h"

#include <QByteArrayView>
#include <QLatin1StringView>

#include <array>
#include <cstdint>
#include <vector>

namespace corvantic::companion::detail {

// Watches the scan of an array of session records (a sessions snapshot fragment's "records", an
// upsert's "payload"."sessions") and tells whether every item certainly passes
// validate_complete_session_record and the session ids are distinct. It only ever says yes when
// the checks over the parsed document would; a no (anything unusual, a fraction, an escape in a
// vocabulary word) just leaves the records to those checks, which then name the first fault.
//
// The observer of the scan routes the values of the record members here: member() gives the
// index of a record member by name, title_member() of a title_sources member.
class Session_records_proof {
public:
    static constexpr int no_member = -1;
    static constexpr int title_sources_member = 31;
    static constexpr int capabilities_member = 32;

    [[nodiscard]] static int member(QByteArrayView name) noexcept;
    [[nodiscard]] static QLatin1StringView member_name(int member) noexcept;
    [[nodiscard]] static int title_member(QByteArrayView name) noexcept;

    void begin_array() noexcept;
    void array_item() noexcept; // every item, records or not
    void end_array();
    [[nodiscard]] bool proven() const noexcept { return m_proven; }

    // One record object.
    void begin_record() noexcept;
    void end_record();

    // The value of record member `member`.
    void begin_value(int member) noexcept;
    void string_bytes(int member, QByteArrayView chunk) noexcept;
    void end_string(int member) noexcept;
    void number(int member, QByteArrayView lexeme, bool is_integer) noexcept;
    void literal(int member, corvantic::detail::Json_literal literal) noexcept;
    void container(int member, bool is_object) noexcept;
    void end_container(int member) noexcept; // title_sources or capabilities

    // Inside title_sources: every member counts; known ones have their value checked.
    void count_title_sources_member() noexcept;
    void begin_title_value(int title) noexcept;
    void title_string_bytes(int title, QByteArrayView chunk) noexcept;
    void end_title_string(int title) noexcept;
    void title_number(int title, QByteArrayView lexeme, bool is_integer) noexcept;
    void title_other(int title) noexcept; // a literal or a container

    // Items of capabilities.
    void begin_capability() noexcept;
    void capability_bytes(QByteArrayView chunk) noexcept;
    void end_capability_string() noexcept;
    void capability_other() noexcept; // not a string

private:
    // The text of the string being read: its lengths, and its bytes while they are few.
    struct Text {
        std::int64_t utf8_bytes = 0;
        std::int64_t utf16_units = 0;
        std::array<char, 40> bytes; // the first `length` bytes
        int length = 0;
        bool overflow = false;

        void clear() noexcept;
        // The bytes are kept only where a value is compared with something.
        void append(QByteArrayView chunk, bool keep_bytes) noexcept;
        [[nodiscard]] QByteArrayView view() const noexcept { return { bytes.data(), length }; }
    };

    void fail() noexcept { m_record_ok = false; }
    // Whether the text read for a text member passes its rule; a session id is kept as well.
    [[nodiscard]] bool check_text(int member) noexcept;

    bool m_proven = false;
    std::int64_t m_items = 0;
    std::int64_t m_records = 0;
    std::vector<std::array<std::uint64_t, 2>> m_session_ids;

    // The record being read.
    bool m_record_ok = false;
    std::uint64_t m_present = 0;
    std::uint64_t m_valid = 0;
    Text m_text;
    std::array<std::uint64_t, 2> m_session_id {};
    std::array<std::int64_t, 2> m_display_bytes {};
    std::array<bool, 2> m_complete {};
    std::array<std::int64_t, 2> m_summary_bytes {};
    std::uint32_t m_capabilities = 0;
    bool m_capabilities_ok = false;
    // Its title_sources.
    int m_title_members = 0;
    std::uint32_t m_title_present = 0;
    std::uint32_t m_title_valid = 0;
    std::int64_t m_title_version = 0;
};

} // namespace corvantic::companion::detail
