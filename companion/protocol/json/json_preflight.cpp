/*
 * Runs the JSON scan for preflight_json and gives observers default hooks that ignore containers
 * and leave array items unclassified.
 */
#include "companion/protocol/json/json_preflight.h"

#include "companion/protocol/json/detail/json_scanner.h"

namespace corvantic {

void Json_preflight_observer::begin_container(long long, Json_root_kind)
{
}
void Json_preflight_observer::end_container()
{
}
long long Json_preflight_observer::classify_array_item(int, long long)
{
    return -1;
}

Json_preflight_result preflight_json(
    QByteArray const& bytes, Json_preflight_limits const& limits, Json_preflight_observer* observer)
{
    if (observer)
        return detail::scan_json(bytes, limits, observer);
    // The observer type is spelled out because nullptr gives the template nothing to deduce.
    return detail::scan_json<void>(bytes, limits, nullptr);
}

} // namespace corvantic
