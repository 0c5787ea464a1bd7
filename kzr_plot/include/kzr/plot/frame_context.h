#pragma once

// The one record every render-thread part of a plot reads in a frame, and the registry of
// embedded byte blobs through which the font renderer finds the plot font.

#include "kzr/msdf_text/lcd_subpixel_order.h"
#include "kzr/plot/layout_calculator.h"
#include "kzr/plot/plot_config.h"

#include <cstdint>
#include <functional>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

class QRhi;
class QRhiCommandBuffer;
class QRhiRenderTarget;
class QRhiResourceUpdateBatch;

namespace kzr::plot {

// Filled once per frame by the frame renderer; the parts it hands it to never change it. Pixels
// are framebuffer pixels, origin top-left, y down.
struct frame_context_t {
    frame_layout_result_t const* layout = nullptr;
    float v_min = 0.0f;
    float v_max = 0.0f;
    float preview_v_min = 0.0f;
    float preview_v_max = 0.0f;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t t_available_min = 0;
    std::int64_t t_available_max = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Pixel space to clip space.
    glm::mat4 pmv { 1.0f };
    double font_px = 0.0;
    double label_band_px = 0.0;
    double reserved_bottom_px = 0.0;
    double preview_height_px = 0.0;
    std::int32_t visible_info = 0;
    std::string info_text;
    bool dark_mode = false;
    glm::vec4 background_color { 0.0f };
    msdf_text::lcd::Resolved_lcd_subpixel_order lcd_order =
        msdf_text::lcd::Resolved_lcd_subpixel_order::NONE;
    Plot_config const* config_ptr = nullptr;
    std::optional<std::pair<double, double>> area_hover_px;
    QRhi* rhi = nullptr;
    QRhiCommandBuffer* command_buffer = nullptr;
    QRhiRenderTarget* render_target = nullptr;
    // Committed by the frame's beginPass.
    QRhiResourceUpdateBatch* resource_updates = nullptr;
};

// Named views of bytes that outlive the loader; loads hand out copies.
class Asset_loader {
public:
    Asset_loader();

    void set_log_callback(std::function<void(std::string const&)> callback);
    void log_error(std::string const& message) const;
    // Inserts the name or replaces its view; the bytes are not copied.
    void register_embedded(std::string_view name, std::string_view bytes);
    [[nodiscard]] std::optional<std::string> load(std::string_view name) const;

private:
    std::function<void(std::string const&)> m_log_callback;
    std::unordered_map<std::string, std::string_view> m_assets;
};

// Registers the plot font as "fonts/monospace.ttf", read once per process from the resources.
void init_embedded_assets(Asset_loader& loader);

} // namespace kzr::plot
