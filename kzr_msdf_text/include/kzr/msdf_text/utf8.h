#pragma once

// UTF-8 conversions around the atlas: malformed input decodes to U+FFFD, and values that are no
// Unicode scalar value are left out when encoding.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kzr::msdf_text {

[[nodiscard]] std::vector<char32_t> utf8_to_codepoints(std::string_view text);
[[nodiscard]] std::string codepoints_to_utf8(std::span<const char32_t> codepoints);

} // namespace kzr::msdf_text
