// Feeds the provider presentation cache a sequence of desktop payloads, in order, and checks after
// each one that a refused or ignored payload changed nothing, that the answer tells the state
// truly, and that every image the cache presents is one it accepted as a fetched PNG.
//
// The input is one JSON object a line: an object with a "resources" member is an index event
// payload, any other line a fetch result.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/presentation/presentation_fetch.h"
#include "mobile/src/corvantic_mobile_provider_presentation.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;
using namespace corvantic::companion;
using corvantic_mobile::Corvantic_mobile_provider_presentation;

namespace {

Presentation_resource_limits production_limits()
{
    Provider_presentation_policy const policy = k_provider_presentation_production_policy;
    return { policy.resource_byte_bound, policy.cache_byte_bound, policy.admitted_resources };
}

struct State {
    std::uint64_t revision;
    bool pending;
    bool complete;
    QList<corvantic_mobile::Mirrored_provider_presentation> presentations;
    QList<corvantic_mobile::Provider_presentation_fetch_request> fetches;

    friend bool operator==(State const&, State const&) = default;
};

State state_of(Corvantic_mobile_provider_presentation const& cache)
{
    return { cache.revision(), cache.has_pending_index(), cache.pending_is_complete(),
        cache.presentations(), cache.pending_fetches() };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Corvantic_mobile_provider_presentation cache(production_limits());
    QSet<QString> accepted_images;
    QList<QByteArray> const lines = corvantic::companion::fuzz::fuzz_input(data, size).split('\n');
    for (QByteArray const& line : lines) {
        QJsonObject const object = QJsonDocument::fromJson(line).object();
        State const before = state_of(cache);
        Protocol_error error;
        int answer = 0;
        if (object.contains("resources"_L1)) {
            answer = cache.accept_index(object, 1, &error);
        } else {
            answer = cache.accept_resource(object, 1, &error);
            if (answer >= 2) {
                Protocol_error ignored;
                auto const fetched = decode_presentation_fetch_result(
                    object, 1, production_limits(), ignored, u"response.result"_s);
                require(fetched.has_value());
                accepted_images.insert(
                    u"data:image/png;base64,"_s + QString::fromLatin1(fetched->bytes.toBase64()));
            }
        }
        State const after = state_of(cache);
        require(answer >= 0 && answer <= 3);
        require((answer == 0) == !error.ok());
        if (answer <= 1)
            require(after == before);
        if (answer == 2)
            require(after.pending && !after.complete && !after.fetches.isEmpty()
                && after.revision == before.revision);
        if (answer == 3)
            require(!after.pending && after.fetches.isEmpty() && after.revision > before.revision);
        for (auto const& record : after.presentations)
            require(accepted_images.contains(record.light_source)
                && accepted_images.contains(record.dark_source));
    }
    return 0;
}
