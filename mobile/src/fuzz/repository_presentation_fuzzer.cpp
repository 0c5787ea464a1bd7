// The repository presentation model under random operations (change sets, filter texts,
// selection, expansion, transitions, presentation off and on), each byte choosing the next step
// or value. After every step the rows equal their shadow built from the model's signals, the row
// index is exact, each group is one block and, outside transitions, the rows equal a fresh
// model's given the same records and state.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/tests/repository_presentation_checks.h"

#include <cstddef>
#include <cstdint>

using corvantic::companion::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::size_t at = 0;
    corvantic_mobile::testing::Presentation_driver driver([&](unsigned bound, unsigned& chosen) {
        if (at >= size)
            return false;
        chosen = data[at++] % bound;
        return true;
    });
    require(driver.run(static_cast<int>(size)).isEmpty());
    return 0;
}
