/*
 * Supplies the embedded font through a small store of named assets. init_embedded_assets registers
 * the compiled-in font, which is read once per process, and load then returns a copy of the bytes
 * under that name; an unknown name is logged and gives nullopt.
 */
#include "kzr/plot/frame_context.h"

#include <QByteArray>
#include <QFile>

#include <mutex>

// Outside any namespace, as the resource initialiser requires.
static void initialize_kzr_plot_fonts_resource()
{
    Q_INIT_RESOURCE(kzr_plot_fonts);
}

namespace kzr::plot {

namespace {

// Read once and kept to process exit: the loaders hold views of these bytes.
QByteArray const& plot_font_bytes()
{
    static QByteArray bytes;
    static std::once_flag once;
    // The resource must be initialised before the file is opened. If the open fails, bytes stays
    // empty for the rest of the process and init_embedded_assets registers nothing.
    std::call_once(once, [] {
        initialize_kzr_plot_fonts_resource();
        QFile file(QStringLiteral(":/kzr_plot/fonts/monospace.ttf"));
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    });
    return bytes;
}

} // namespace

Asset_loader::Asset_loader()
{
    m_assets.max_load_factor(1.0f);
}

void Asset_loader::set_log_callback(std::function<void(std::string const&)> callback)
{
    m_log_callback = std::move(callback);
}

void Asset_loader::log_error(std::string const& message) const
{
    if (m_log_callback)
        m_log_callback(message);
}

// Registering a name a second time replaces the bytes of the first.
void Asset_loader::register_embedded(std::string_view name, std::string_view bytes)
{
    m_assets.insert_or_assign(std::string(name), bytes);
}

std::optional<std::string> Asset_loader::load(std::string_view name) const
{
    auto const found = m_assets.find(std::string(name));
    if (found == m_assets.end()) {
        log_error("Asset not found: " + std::string(name));
        return std::nullopt;
    }
    return std::string(found->second);
}

void init_embedded_assets(Asset_loader& loader)
{
    QByteArray const& bytes = plot_font_bytes();
    if (!bytes.isEmpty())
        loader.register_embedded(
            "fonts/monospace.ttf", std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

} // namespace kzr::plot
