#include "companion/protocol/companion_preflight_observer.h"

#include "companion/protocol/message_format.h"

#include <algorithm>

namespace corvantic::companion {

namespace {

// What the innermost open container is.
enum Context : std::int32_t {
    no_interest = 0,
    root_object = 1,
    capability_versions_object = 2,
    capability_offer_array = 3,
    records_array = 4,
    record_object = 5,
    payload_object = 6,
    payload_sessions_array = 7,
    payload_session_object = 8,
};

// Ids of the values the decoder cares about; every other value is -1.
enum Value_id : long long {
    unclassified = -1,
    type_value = 1,
    name_value = 2,
    first_number_value = 3, // protocol_major; the six captured numbers follow in capture order
    last_number_value = 8, // offset
    capability_versions_value = 9,
    capability_member_value = 10,
    capability_offer_item = 11,
    records_value = 12,
    record_item = 13,
    payload_value = 14,
    payload_sessions_value = 15,
    payload_session_item = 16,
    record_counter_value = 17,
    payload_session_counter_value = 18,
};

bool is_number_value(long long id) noexcept
{
    return id >= first_number_value && id <= last_number_value;
}

bool is_session_counter(QByteArrayView name) noexcept
{
    return std::ranges::any_of(session_counter_member_names, [name](QLatin1StringView counter) {
        return QByteArrayView(counter.data(), counter.size()) == name;
    });
}

long long classify_root_member(QByteArrayView name) noexcept
{
    if (name == "type")
        return type_value;
    if (name == "name")
        return name_value;
    for (std::size_t i = 0; i < captured_number_members.size(); ++i) {
        QLatin1StringView const member = captured_number_members[i];
        if (QByteArrayView(member.data(), member.size()) == name)
            return first_number_value + static_cast<long long>(i);
    }
    if (name == "capability_versions")
        return capability_versions_value;
    if (name == "records")
        return records_value;
    if (name == "payload")
        return payload_value;
    return unclassified;
}

Context nested_context(long long id, Json_root_kind kind) noexcept
{
    bool const object = kind == Json_root_kind::object;
    bool const array = kind == Json_root_kind::array;
    switch (id) {
    case capability_versions_value:
        return object ? capability_versions_object : no_interest;
    case capability_member_value:
        return array ? capability_offer_array : no_interest;
    case records_value:
        return array ? records_array : no_interest;
    case record_item:
        return object ? record_object : no_interest;
    case payload_value:
        return object ? payload_object : no_interest;
    case payload_sessions_value:
        return array ? payload_sessions_array : no_interest;
    case payload_session_item:
        return object ? payload_session_object : no_interest;
    default:
        return no_interest;
    }
}

} // namespace

Preflight_number_capture const* Companion_preflight_facts::number_capture(
    QLatin1StringView key) const
{
    auto const found = std::ranges::find(captured_number_members, key);
    if (found == captured_number_members.end())
        return nullptr;
    return &number_captures[static_cast<std::size_t>(found - captured_number_members.begin())];
}

Companion_preflight_observer::~Companion_preflight_observer() = default;

void Companion_preflight_observer::begin_container(long long id, Json_root_kind kind)
{
    if (m_contexts.isEmpty()) {
        m_contexts.append(kind == Json_root_kind::object ? root_object : no_interest);
        return;
    }
    m_contexts.append(nested_context(id, kind));
}

void Companion_preflight_observer::end_container()
{
    if (!m_contexts.isEmpty())
        m_contexts.removeLast();
}

long long Companion_preflight_observer::classify_member(int, QByteArrayView name)
{
    if (m_contexts.isEmpty())
        return unclassified;
    switch (m_contexts.last()) {
    case root_object:
        return classify_root_member(name);
    case capability_versions_object:
        return capability_member_value;
    case record_object:
        return is_session_counter(name) ? record_counter_value : unclassified;
    case payload_object:
        return name == "sessions" ? payload_sessions_value : unclassified;
    case payload_session_object:
        return is_session_counter(name) ? payload_session_counter_value : unclassified;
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
        return record_item;
    case payload_sessions_array:
        return payload_session_item;
    default:
        return unclassified;
    }
}

// Clearing at each value makes a capture describe the value actually scanned.
void Companion_preflight_observer::begin_value(long long id)
{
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
    }
}

void Companion_preflight_observer::string_bytes(long long id, QByteArrayView chunk)
{
    if (id == type_value)
        m_facts->type_capture.append(chunk);
    else if (id == name_value)
        m_facts->name_capture.append(chunk);
}

void Companion_preflight_observer::end_string(long long id)
{
    if (id == type_value)
        m_facts->type_capture.complete = true;
    else if (id == name_value)
        m_facts->name_capture.complete = true;
}

void Companion_preflight_observer::number_value(
    long long id, QByteArrayView lexeme, bool is_integer)
{
    if (is_number_value(id)) {
        Preflight_number_capture& capture =
            m_facts->number_captures[static_cast<std::size_t>(id - first_number_value)];
        capture.append(lexeme);
        capture.present = true;
        return;
    }
    if (is_integer)
        return;
    if (id == capability_member_value || id == capability_offer_item)
        m_facts->capability_versions_exact = false;
    else if (id == record_counter_value)
        m_facts->record_counters_exact = false;
    else if (id == payload_session_counter_value)
        m_facts->payload_session_counters_exact = false;
}

std::optional<QLatin1StringView> Companion_preflight_observer::captured_number_member(long long id)
{
    if (!is_number_value(id))
        return std::nullopt;
    return captured_number_members[static_cast<std::size_t>(id - first_number_value)];
}

} // namespace corvantic::companion
