/*
 * Builds an error result whose text is copied into its own fixed buffer.
 */
#include "kzr/msdf_text/rhi/text_result.h"

#include <algorithm>
#include <cstring>

namespace kzr::msdf_text::rhi {

text_result_t make_text_result(text_error_t code, std::string_view message)
{
    text_result_t result;
    result.code = code;
    // One byte stays free for the terminator; longer messages are cut.
    const std::size_t length = std::min(message.size(), sizeof(result.message) - 1);
    std::memcpy(result.message, message.data(), length);
    result.message[length] = '\0';
    return result;
}

} // namespace kzr::msdf_text::rhi
