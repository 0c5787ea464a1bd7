#pragma once

// The outcome of every fallible operation of the text objects and their renderer: a code and an
// English sentence, never an exception.

#include <cstdint>
#include <string_view>

namespace kzr::msdf_text::rhi {

enum class text_error_t : std::int32_t {
    OK = 0,
    INVALID_ARGUMENT = 1,
    BUILD_FAILED = 2,
    NO_FONT = 3,
    MISSING_FRAME_RESOURCES = 4,
    NOT_UPLOADED = 5,
    SHADERS_UNAVAILABLE = 6,
    RESOURCE_CREATION_FAILED = 7,
    CAPACITY_EXCEEDED = 8,
    UNSUPPORTED_VERSION = 9,
    ALLOCATION_FAILED = 10,
};

struct text_result_t {
    text_error_t code = text_error_t::OK;
    // NUL-terminated; empty on success.
    char message[160] = {};

    [[nodiscard]] bool ok() const { return code == text_error_t::OK; }
    [[nodiscard]] std::string_view text() const { return message; }
};

// A longer message is cut to 159 chars.
[[nodiscard]] text_result_t make_text_result(text_error_t code, std::string_view message);

} // namespace kzr::msdf_text::rhi
