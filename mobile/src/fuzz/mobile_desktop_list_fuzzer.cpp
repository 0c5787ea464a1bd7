// Reads the paired-desktop list: a list the reader accepts must save and read back equal, and
// its saved form must be a fixed point.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/detail/mobile_desktop_list.h"

using namespace corvantic_mobile;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using corvantic::companion::fuzz::require;
    QString const profile_root = QStringLiteral("/profile");
    QByteArray const bytes = corvantic::companion::fuzz::fuzz_input(data, size);
    corvantic::Result<detail::Mobile_desktop_list, detail::Mobile_desktop_list_fault> const list =
        detail::decode_mobile_desktop_list(bytes, profile_root, profile_root);
    if (!list)
        return 0;
    QByteArray const saved = detail::encode_mobile_desktop_list(*list, profile_root);
    corvantic::Result<detail::Mobile_desktop_list, detail::Mobile_desktop_list_fault> const again =
        detail::decode_mobile_desktop_list(saved, profile_root, profile_root);
    require(again && *again == *list);
    require(detail::encode_mobile_desktop_list(*again, profile_root) == saved);
    return 0;
}
