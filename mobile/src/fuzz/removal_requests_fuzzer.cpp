// Reads the removal requests file: records the reader accepts must write and read back equal, and
// their written form must be a fixed point.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/corvantic_mobile_removal_store.h"

using namespace corvantic_mobile;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using corvantic::companion::fuzz::require;
    QByteArray const bytes = corvantic::companion::fuzz::fuzz_input(data, size);
    Mobile_removal_store_result const read = read_removal_requests(bytes);
    if (!read.ok)
        return 0;
    QString error;
    QByteArray const written = write_removal_requests(read.records, &error);
    require(!written.isEmpty() && error.isEmpty());
    Mobile_removal_store_result const again = read_removal_requests(written);
    require(again.ok && again.records == read.records);
    require(write_removal_requests(again.records, &error) == written);
    return 0;
}
