#pragma once

// What a plot series is and where its samples come from: data sources with immutable snapshots,
// access policies that read a timestamp, value and range out of an opaque sample, and the series
// records producers hand to the plot widget.

#include "kzr/plot/profiler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec4.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kzr::plot {

enum class Snapshot_status : std::int32_t {
    READY = 0,
    EMPTY = 1,
    BUSY = 2,
    FAILED = 3,
};

// Samples in time order: the first count - tail_count at data, the rest at tail_data.
struct Data_snapshot {
    std::byte const* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::uint64_t sequence = 0;
    std::byte const* tail_data = nullptr;
    std::size_t tail_count = 0;
    std::shared_ptr<void const> holder;

    // Null when the index or the snapshot's shape cannot address a sample.
    [[nodiscard]] void const* at(std::size_t i) const;
    // Non-null data, non-zero count and stride and a consistent tail.
    [[nodiscard]] bool usable() const;
};

struct snapshot_result_t {
    Data_snapshot snapshot;
    Snapshot_status status = Snapshot_status::EMPTY;
};

enum class V_range_status : std::int32_t {
    OK = 0,
    EMPTY = 1,
    BUSY = 2,
    UNSUPPORTED = 3,
    FAILED = 4,
};

struct v_range_result_t {
    V_range_status status = V_range_status::UNSUPPORTED;
    float v_min = 0.0f;
    float v_max = 0.0f;
    std::uint64_t sequence = 0;
};

// What a non-finite value (NaN or an infinity) does to its sample.
enum class Nonfinite_sample_policy : std::int32_t {
    GAP = 0,
    SKIP = 1,
    ZERO = 2,
    REJECT = 3,
};

enum class Display_style : std::uint32_t {
    NONE = 0,
    DOTS = 1,
    LINE = 2,
    AREA = 4,
};

constexpr Display_style operator|(Display_style a, Display_style b)
{
    return Display_style(std::uint32_t(a) | std::uint32_t(b));
}
constexpr bool has_style(Display_style set, Display_style bit)
{
    return (std::uint32_t(set) & std::uint32_t(bit)) != 0;
}

class Data_access_policy;

namespace detail {

struct erased_access_policy_t;
using erased_timestamp_fn = std::int64_t (*)(erased_access_policy_t const&, void const*);
using erased_value_fn = float (*)(erased_access_policy_t const&, void const*);
using erased_range_fn = std::pair<float, float> (*)(erased_access_policy_t const&, void const*);

// The fast path of a policy, copied by value into hot loops.
struct erased_access_policy_t {
    // The owning Data_access_policy when the entries call its std::functions; null otherwise.
    void const* context = nullptr;
    erased_timestamp_fn timestamp_fn = nullptr;
    erased_value_fn value_fn = nullptr;
    erased_range_fn range_fn = nullptr;
    // Bit 1: member accessors; bit 2: std::function fallbacks installed.
    std::uint8_t kind = 0;
    std::size_t timestamp_offset = 0;
    std::size_t value_offset = 0;
    std::uint64_t layout_extra_0 = 0;
    std::uint64_t layout_extra_1 = 0;

    friend bool operator==(erased_access_policy_t const&, erased_access_policy_t const&) = default;
};

std::int64_t member_timestamp_access(erased_access_policy_t const& policy, void const* sample);
float member_value_access(erased_access_policy_t const& policy, void const* sample);
std::int64_t std_function_access_timestamp(
    erased_access_policy_t const& policy, void const* sample);
float std_function_access_value(erased_access_policy_t const& policy, void const* sample);
std::pair<float, float> std_function_access_range(
    erased_access_policy_t const& policy, void const* sample);

// Links of a slot into the policy that owns it, so that setting a function invalidates the
// policy's fast path and keys.
struct access_policy_links_t {
    erased_access_policy_t* erased = nullptr;
    std::uint64_t* generation = nullptr;
    std::uint64_t* semantics_key = nullptr;
    std::uint64_t* key_revision = nullptr;
    bool* keys_stale = nullptr;
};

template <class Signature> class Access_function_slot;

template <class R, class Arg> class Access_function_slot<R(Arg)> {
public:
    using function_type = std::function<R(Arg)>;

    Access_function_slot() = default;
    // Only the owning policy copies slots; it links the copy to itself.
    Access_function_slot(Access_function_slot const& other)
        : m_function(other.m_function)
    {
    }
    Access_function_slot& operator=(Access_function_slot const& other)
    {
        if (this != &other)
            set(other.m_function);
        return *this;
    }
    Access_function_slot& operator=(function_type function)
    {
        set(std::move(function));
        return *this;
    }

    void set(function_type function)
    {
        m_function = std::move(function);
        if (m_links.erased)
            *m_links.erased = erased_access_policy_t {};
        if (m_links.semantics_key)
            *m_links.semantics_key = 0;
        if (m_links.key_revision)
            *m_links.key_revision = 0;
        if (m_links.keys_stale)
            *m_links.keys_stale = true;
        if (m_links.generation)
            ++*m_links.generation;
    }

    [[nodiscard]] explicit operator bool() const { return bool(m_function); }
    [[nodiscard]] function_type const& function() const { return m_function; }
    R operator()(Arg argument) const { return m_function(argument); }

    void link(access_policy_links_t links) { m_links = links; }

private:
    function_type m_function;
    access_policy_links_t m_links;
};

// The common layout of typed and erased access policies.
template <class Arg, class Derived> class Access_policy_base {
public:
    Access_function_slot<long long(Arg)> timestamp;
    Access_function_slot<float(Arg)> value;
    Access_function_slot<std::pair<float, float>(Arg)> range;
    std::uint64_t layout_key = 0;
    std::uint64_t semantics_key = 0;
    std::uint64_t key_revision = 0;
    bool keys_stale = true;
    erased_access_policy_t erased;
    std::uint64_t generation = 1;

    Access_policy_base() { relink(); }
    Access_policy_base(Access_policy_base const& other)
        : timestamp(other.timestamp)
        , value(other.value)
        , range(other.range)
        , layout_key(other.layout_key)
        , semantics_key(other.semantics_key)
        , key_revision(other.key_revision)
        , keys_stale(other.keys_stale)
        , erased(other.erased)
        , generation(other.generation)
    {
        relink();
    }
    // Grows the generation by four (three slots and the copy), so a cache keyed by it never
    // meets an old value again.
    Access_policy_base& operator=(Access_policy_base const& other)
    {
        if (this == &other)
            return *this;
        timestamp.set(other.timestamp.function());
        value.set(other.value.function());
        range.set(other.range.function());
        layout_key = other.layout_key;
        semantics_key = other.semantics_key;
        key_revision = other.key_revision;
        keys_stale = other.keys_stale;
        erased = other.erased;
        ++generation;
        return *this;
    }
    ~Access_policy_base() = default;

private:
    void relink()
    {
        access_policy_links_t const links { &erased, &generation, &semantics_key, &key_revision,
            &keys_stale };
        timestamp.link(links);
        value.link(links);
        range.link(links);
    }
};

std::uint64_t compute_sample_layout_key(std::uint64_t size, std::uint64_t timestamp_offset,
    std::uint64_t value_offset, bool has_range, std::uint64_t extra_0, std::uint64_t extra_1);
std::uint64_t compute_sample_semantics_key(std::uint64_t size, std::uint64_t timestamp_offset,
    std::uint64_t timestamp_type, std::uint64_t value_offset, std::uint64_t value_type,
    bool has_range, std::uint64_t extra_0, std::uint64_t extra_0_type, std::uint64_t extra_1,
    std::uint64_t extra_1_type);

} // namespace detail

// The erased policy the renderers read samples through.
class Data_access_policy : public detail::Access_policy_base<void const*, Data_access_policy> { };

template <class T>
class Data_access_policy_typed
    : public detail::Access_policy_base<T const&, Data_access_policy_typed<T>> {
public:
    [[nodiscard]] Data_access_policy erase() const
    {
        Data_access_policy result;
        if (this->timestamp) {
            result.timestamp = [f = this->timestamp.function()](void const* sample) {
                return f(*static_cast<T const*>(sample));
            };
        }
        if (this->value) {
            result.value = [f = this->value.function()](
                               void const* sample) { return f(*static_cast<T const*>(sample)); };
        }
        if (this->range) {
            result.range = [f = this->range.function()](
                               void const* sample) { return f(*static_cast<T const*>(sample)); };
        }
        result.layout_key = this->layout_key;
        result.semantics_key = this->semantics_key;
        result.key_revision = this->key_revision;
        result.keys_stale = this->keys_stale;
        result.erased = this->erased;
        ++result.generation;
        return result;
    }
};

// A policy over a long long timestamp member and a float value member of T.
template <class T, class Timestamp, class Value>
Data_access_policy_typed<T> make_access_policy(Timestamp T::* timestamp, Value T::* value)
{
    static_assert(std::is_same_v<Timestamp, long long> && std::is_same_v<Value, float>,
        "member accessors read a long long timestamp and a float value");
    static_assert(std::is_standard_layout_v<T>, "member offsets need a standard-layout sample");
    Data_access_policy_typed<T> policy;
    policy.timestamp = [timestamp](T const& sample) { return sample.*timestamp; };
    policy.value = [value](T const& sample) { return sample.*value; };
    // Offsets of the members, taken from a sample object (offsetof needs a member name).
    T const probe {};
    auto const base = reinterpret_cast<std::byte const*>(&probe);
    std::size_t const timestamp_offset =
        std::size_t(reinterpret_cast<std::byte const*>(&(probe.*timestamp)) - base);
    std::size_t const value_offset =
        std::size_t(reinterpret_cast<std::byte const*>(&(probe.*value)) - base);
    policy.erased = detail::erased_access_policy_t { nullptr, &detail::member_timestamp_access,
        &detail::member_value_access, nullptr, 1, timestamp_offset, value_offset, 0, 0 };
    ++policy.generation;
    bool const has_range = policy.erased.range_fn != nullptr;
    policy.layout_key = detail::compute_sample_layout_key(
        sizeof(T), timestamp_offset, value_offset, has_range, 0, 0);
    policy.semantics_key = detail::compute_sample_semantics_key(sizeof(T), timestamp_offset,
        0x0200000000000008ull, value_offset, 0x0100000000000004ull, has_range, 0, 0, 0, 0);
    policy.key_revision = 0;
    policy.keys_stale = false;
    return policy;
}

namespace detail {

struct sample_draw_value_t {
    float value = 0.0f;
    float low = 0.0f;
    float high = 0.0f;
};

// The policy's fast path with std::function fallbacks filled in where it has none.
erased_access_policy_t make_erased_access_policy_view(Data_access_policy const& policy);

// 0: drawn with out filled; 1: skipped; 2: refused.
int read_sample_draw_value(erased_access_policy_t const& policy, void const* sample,
    Nonfinite_sample_policy nonfinite_policy, sample_draw_value_t& out);
int read_sample_draw_value(Data_access_policy const& policy, void const* sample,
    Nonfinite_sample_policy nonfinite_policy, sample_draw_value_t& out);

} // namespace detail

struct data_query_context_t {
    Data_access_policy const* policy = nullptr;
    // Receives named counts through record_value; may be null.
    Profiler* counters = nullptr;
    std::uint64_t semantics_key = 0;
    std::uint64_t policy_version = 0;
    bool key_unknown = true;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int32_t hold_previous = 0;
    std::int32_t hold_last = 0;
    std::int32_t nonfinite_policy = 0;
};

class Data_source {
public:
    virtual ~Data_source();
    virtual snapshot_result_t try_snapshot(std::size_t lod) = 0;
    [[nodiscard]] virtual std::size_t lod_levels() const { return 1; }
    [[nodiscard]] virtual std::size_t lod_scale(std::size_t /*level*/) const { return 1; }
    [[nodiscard]] virtual std::size_t sample_stride() const = 0;
    [[nodiscard]] virtual void const* identity() const { return this; }
    [[nodiscard]] virtual std::uint64_t current_sequence(std::size_t /*lod*/) const { return 0; }
    [[nodiscard]] virtual std::vector<std::size_t> lod_scales() const;
    // The base scans every sample of the level once; a source with an index overrides it.
    virtual v_range_result_t query_v_range(std::size_t lod, data_query_context_t const& context);
};

namespace detail {
std::vector<std::size_t> compute_lod_scales(Data_source const& source);
}

// Samples of one level held in a vector; set_data publishes a new immutable payload.
template <class T> class Vector_data_source : public Data_source {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    struct Payload {
        std::vector<T> samples;
        std::uint64_t sequence = 0;
    };

    Vector_data_source()
        : m_payload(std::make_shared<Payload const>())
    {
    }

    void set_data(std::vector<T> samples)
    {
        auto next = std::make_shared<Payload>();
        next->samples = std::move(samples);
        std::shared_ptr<Payload const> previous;
        {
            std::lock_guard lock(m_mutex);
            next->sequence = m_payload->sequence + 1;
            previous = std::exchange(m_payload, std::move(next));
        }
        // A render thread may still hold the old payload through a snapshot; it goes with its
        // last holder, outside the lock.
    }

    snapshot_result_t try_snapshot(std::size_t /*lod*/) override
    {
        std::shared_ptr<Payload const> payload;
        {
            std::lock_guard lock(m_mutex);
            payload = m_payload;
        }
        snapshot_result_t result;
        result.snapshot.stride = sizeof(T);
        result.snapshot.sequence = payload->sequence;
        if (payload->samples.empty()) {
            result.status = Snapshot_status::EMPTY;
        } else {
            result.status = Snapshot_status::READY;
            result.snapshot.data = reinterpret_cast<std::byte const*>(payload->samples.data());
            result.snapshot.count = payload->samples.size();
        }
        result.snapshot.holder = std::move(payload);
        return result;
    }

    [[nodiscard]] std::size_t sample_stride() const override { return sizeof(T); }

    [[nodiscard]] std::uint64_t current_sequence(std::size_t /*lod*/) const override
    {
        std::lock_guard lock(m_mutex);
        return m_payload->sequence;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Payload const> m_payload;
};

struct Data_source_ref {
    std::shared_ptr<Data_source> owner;
    Data_source* source = nullptr;

    Data_source_ref() = default;
    template <class Source>
        requires std::is_base_of_v<Data_source, Source>
    Data_source_ref(std::shared_ptr<Source> owned)
        : owner(std::move(owned))
        , source(owner.get())
    {
    }
    [[nodiscard]] explicit operator bool() const { return source != nullptr; }
};

struct series_preview_config_t {
    Data_source_ref data_source;
    Data_access_policy access;
    std::optional<Display_style> style;
    std::optional<std::int32_t> hold_previous;
};

struct series_data_t {
    bool enabled = true;
    Display_style style = Display_style::NONE;
    std::int32_t hold_previous = 0;
    std::int32_t hold_last = 0;
    Nonfinite_sample_policy nonfinite_policy = Nonfinite_sample_policy::GAP;
    glm::vec4 color { 0.16f, 0.45f, 0.64f, 1.0f };
    std::string name;
    std::int32_t stack_group = 0;
    Data_source_ref data_source;
    Data_access_policy access;
    std::optional<series_preview_config_t> preview_config;

    series_data_t() = default;
    series_data_t(series_data_t const&) = default;
    series_data_t& operator=(series_data_t const&) = default;
    virtual ~series_data_t() = default;
    [[nodiscard]] virtual std::shared_ptr<series_data_t> clone() const
    {
        return std::make_shared<series_data_t>(*this);
    }
};

namespace detail {
// A custom layer of the series renderer; no producer of this tree adds one.
class Series_render_layer;
} // namespace detail

struct rhi_series_data_t : series_data_t {
    std::vector<std::shared_ptr<detail::Series_render_layer>> layers;

    [[nodiscard]] std::shared_ptr<series_data_t> clone() const override
    {
        return std::make_shared<rhi_series_data_t>(*this);
    }
};

namespace detail {

template <class Builder, class Record> class Basic_series_builder {
public:
    Builder& style(Display_style value) { return set(m_record.style, value); }
    Builder& hold_previous(std::int32_t value) { return set(m_record.hold_previous, value); }
    Builder& hold_last(std::int32_t value) { return set(m_record.hold_last, value); }
    Builder& nonfinite_policy(Nonfinite_sample_policy value)
    {
        return set(m_record.nonfinite_policy, value);
    }
    Builder& color(glm::vec4 value) { return set(m_record.color, value); }
    Builder& name(std::string value) { return set(m_record.name, std::move(value)); }
    Builder& stack_group(std::int32_t value) { return set(m_record.stack_group, value); }
    Builder& data_source(Data_source_ref value) { return set(m_record.data_source, value); }
    Builder& access(Data_access_policy const& value) { return set(m_record.access, value); }
    Builder& enabled(bool value) { return set(m_record.enabled, value); }

    [[nodiscard]] std::shared_ptr<Record> build() const
    {
        return std::make_shared<Record>(m_record);
    }
    [[nodiscard]] Record const& record() const { return m_record; }

private:
    template <class Field, class Value> Builder& set(Field& field, Value&& value)
    {
        field = std::forward<Value>(value);
        return static_cast<Builder&>(*this);
    }

    Record m_record;
};

} // namespace detail

class Rhi_series_builder
    : public detail::Basic_series_builder<Rhi_series_builder, rhi_series_data_t> { };

// Reads "AARRGGBB" (eight hex digits, no prefix) as RGBA in [0, 1]; other characters count as 0.
glm::vec4 hex_to_vec4(char const* text);

struct Color_palette {
    glm::vec4 background = hex_to_vec4("ff1b1c20");
    glm::vec4 h_label_background = hex_to_vec4("ff343940");
    glm::vec4 v_label_background = hex_to_vec4("ff292c31");
    glm::vec4 preview_background = hex_to_vec4("ff1e1f22");
    glm::vec4 border = hex_to_vec4("ff8f9399");
    glm::vec4 grid_line = hex_to_vec4("ffd5d7da");
    glm::vec4 preview_shade = hex_to_vec4("26555555");
    glm::vec4 preview_window_pad = hex_to_vec4("10505050");
    glm::vec4 text = hex_to_vec4("ffe6dfcc");

    static Color_palette dark() { return {}; }
    static Color_palette light();

    friend bool operator==(Color_palette const&, Color_palette const&) = default;
};

} // namespace kzr::plot
