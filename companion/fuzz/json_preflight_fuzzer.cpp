// Scans arbitrary bytes with the message limits and an observer that classifies everything.
// Whatever the scanner accepts as an object or array, Qt's parser must accept too.
#include "companion/protocol/json/json_preflight.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdint>
#include <cstdlib>

namespace {

class Classify_all final : public corvantic::Json_preflight_observer {
public:
    long long classify_member(int depth, QByteArrayView name) override { return depth + name.size(); }
    long long classify_array_item(int, long long index) override { return index; }
    void begin_value(long long) override { ++values; }
    void string_bytes(long long, QByteArrayView chunk) override { bytes += chunk.size(); }
    void end_string(long long) override {}
    void number_value(long long, QByteArrayView lexeme, bool) override { bytes += lexeme.size(); }

    long long values = 0;
    long long bytes = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    corvantic::Json_preflight_limits const limits{32, 1'000'000, 256, 32'768, 262'144, 128, false, true};
    Classify_all observer;
    corvantic::Json_preflight_result const observed = corvantic::preflight_json(input, limits, &observer);
    corvantic::Json_preflight_result const plain = corvantic::preflight_json(input, limits, nullptr);
    if (observed.error != plain.error || observed.message != plain.message
        || observed.value_count != plain.value_count)
        std::abort();
    if (observed.ok() && observed.root_kind != corvantic::Json_root_kind::other) {
        QJsonParseError error{};
        QJsonDocument::fromJson(input, &error);
        if (error.error != QJsonParseError::NoError)
            std::abort();
    }
    return 0;
}
