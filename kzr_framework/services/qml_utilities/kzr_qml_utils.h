#pragma once
// Small services for the framework's QML: names and build stamps, number and money formatting,
// JSON and plugin parameter files, the clipboard, opening paths and short status strings.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <functional>

namespace kzr {

[[nodiscard]] QString format_price(QVariant const& value);
[[nodiscard]] QString format_money(QVariant const& value);
[[nodiscard]] QString format_integer_text(QVariant const& value);
[[nodiscard]] QString format_compact_number(QVariant const& value);
// "512 B", "2 KB", "5.0 MB", "3.00 GB", each followed by the suffix.
[[nodiscard]] QString format_byte_quantity(double bytes, QString const& suffix);
// "0m", "3h 5m", "2d 3h 4m".
[[nodiscard]] QString format_uptime(std::int64_t seconds);
// "http://", "https://" and "file://" paths (any case) as they stand, others as local files.
[[nodiscard]] QUrl url_for_path(QString const& path);

} // namespace kzr

class KZR_qml_utils : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString clipboard_text READ clipboard_text WRITE set_clipboard_text NOTIFY
            clipboard_text_changed)

public:
    struct Providers {
        QString date_stamp;
        QString build_tooltip;
        QString configuration_file_path;
        std::function<QString(QVariant, QString, QVariant)> feed_max_samples;
        std::function<std::uint64_t()> network_bytes;
    };

    explicit KZR_qml_utils(QObject* parent = nullptr);

    void set_providers(Providers providers);

    Q_INVOKABLE QString get_application_name() const;
    Q_INVOKABLE QString get_date_stamp() const;
    Q_INVOKABLE QString get_build_tooltip() const;
    Q_INVOKABLE bool is_debug_build() const;
    Q_INVOKABLE QVariantList read_json(QString const& file_path) const;
    Q_INVOKABLE QString format_price(QVariant const& value) const;
    Q_INVOKABLE QString format_money(QVariant const& value) const;
    Q_INVOKABLE QString format_integer_text(QVariant const& value) const;
    Q_INVOKABLE QString format_compact_number(QVariant const& value) const;
    Q_INVOKABLE QString get_feed_max_samples(QVariant const& buffer_size_mb,
        QString const& data_type, QVariant const& max_samples_actual) const;
    Q_INVOKABLE void ensure_and_open_directory(QString const& dir_path) const;
    Q_INVOKABLE bool open_path_in_default_application(QString const& path) const;
    Q_INVOKABLE QString adjust_color_for_contrast(QString const& foreground_hex,
        QString const& background_hex, float target_contrast = 4.5F) const;
    Q_INVOKABLE QVariantList read_all_plugin_parameters(QString const& plugins_dir) const;
    Q_INVOKABLE QString configuration_file_path() const;
    Q_INVOKABLE void set_clipboard_text(QString const& text);
    Q_INVOKABLE QString clipboard_text() const;
    Q_INVOKABLE QString uptime_string() const;
    Q_INVOKABLE QString free_disk_space_string() const;
    Q_INVOKABLE QString app_storage_string() const;
    Q_INVOKABLE QString app_output_directory() const;
    Q_INVOKABLE QString network_throughput_string();

Q_SIGNALS:
    void clipboard_text_changed(QString text);

private:
    Providers m_providers;
    std::chrono::steady_clock::time_point m_last_throughput_sample;
};
