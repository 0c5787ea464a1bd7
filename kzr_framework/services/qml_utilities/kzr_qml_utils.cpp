/*
 * Turns loosely typed QML values into display text and gives QML access to the clipboard, JSON
 * files, the desktop's file opener and disk figures. The number formatters first pass their value
 * through number_of, which yields a finite double or nothing, and then build the text with grouped
 * or trimmed_fixed. The class methods mostly forward to free functions in kzr, which need no
 * object. Facts only the application knows arrive through set_providers; until then those getters
 * return a fallback or an empty string. The object's own state is that provider set and the time
 * of the last throughput sample.
 */
#include "kzr_framework/services/qml_utilities/kzr_qml_utils.h"

#include "kzr_framework/services/color/color_math.h"
#include "kzr_framework/services/plugin_parameters/plugin_parameters.h"
#include "kzr_logger/log_stream.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>
#include <QUrl>

#include <cmath>
#include <optional>

namespace {

// Taken when the framework is loaded, before any object exists.
QDateTime const process_start_time = QDateTime::currentDateTimeUtc();

// The accepted types are listed one by one because QVariant would also convert others, such as
// bool, to a number. An invalid variant or a QML null ends in the default branch and gives
// nothing.
std::optional<double> number_of(QVariant const& value)
{
    double number = 0.0;
    switch (value.typeId()) {
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        number = value.toDouble();
        break;
    case QMetaType::QString: {
        QString text = value.toString();
        text.remove(u',');
        bool ok = false;
        number = text.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        break;
    }
    default:
        return std::nullopt;
    }
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// Inserts commas from the decimal point leftwards, so the positions still to be visited don't
// shift. -1234567.5 with two decimals becomes "-1234567.50", then "-1234,567.50", then
// "-1,234,567.50".
QString grouped(double number, int decimals)
{
    if (!std::isfinite(number))
        return {};
    QString text = QString::number(number, 'f', decimals);
    qsizetype const sign = text.startsWith(u'-') ? 1 : 0;
    qsizetype point = text.indexOf(u'.');
    // With zero decimals there is no point, and grouping starts from the end of the text.
    if (point < 0)
        point = text.size();
    // Subtracting the sign stops a comma from landing right after the minus: for "-123456" the
    // position goes 4, then 1, and 1 - 1 ends the loop at "-123,456".
    for (qsizetype at = point - 3; at - sign > 0; at -= 3)
        text.insert(at, u',');
    return text;
}

QString trimmed_fixed(double number, int decimals)
{
    QString text = QString::number(number, 'f', decimals);
    // Only zeros after a decimal point may go: "1.50" becomes "1.5" and "2.00" becomes "2", but
    // "100" must stay whole.
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text;
}

} // namespace

namespace kzr {

// Gives an empty string for a value that isn't a number, where format_money shows a dash.
QString format_price(QVariant const& value)
{
    std::optional<double> const number = number_of(value);
    return number ? grouped(*number, 2) : QString();
}

QString format_money(QVariant const& value)
{
    std::optional<double> const number = number_of(value);
    if (!number)
        return QStringLiteral("-");
    QString const sign = *number < 0 ? QStringLiteral("-") : QString();
    // The sign is taken off and put before the currency symbol: -1234.5 gives "-$1,234.50".
    return sign + u'$' + grouped(std::abs(*number), 2);
}

QString format_integer_text(QVariant const& value)
{
    std::optional<double> const number = number_of(value);
    // Truncated first because formatting with zero decimals would round: 1999.9 gives "1,999", not
    // "2,000".
    return number ? grouped(std::trunc(*number), 0) : QString();
}

QString format_compact_number(QVariant const& value)
{
    std::optional<double> const number = number_of(value);
    if (!number)
        return {};
    double const a = std::abs(*number);
    QString const s = *number < 0 ? QStringLiteral("-") : QString();
    // Truncating keeps this branch below the first unit: 999.9 shows as "999" rather than rounding
    // up to "1,000".
    if (a < 1000.0)
        return s + grouped(std::trunc(a), 0);
    double scale = 1e3;
    QChar suffix = u'K';
    if (a >= 1e12) {
        scale = 1e12;
        suffix = u'T';
    } else if (a >= 1e9) {
        scale = 1e9;
        suffix = u'B';
    } else if (a >= 1e6) {
        scale = 1e6;
        suffix = u'M';
    }
    double const quotient = a / scale;
    // Fewer decimals as the quotient grows, about three significant digits: 1234 gives "1.23K",
    // 45600 gives "45.6K" and 250000 gives "250K". Trailing zeros are then dropped, so 1500 gives
    // "1.5K".
    int const decimals = quotient < 10.0 ? 2 : (quotient < 100.0 ? 1 : 0);
    return s + trimmed_fixed(quotient, decimals) + suffix;
}

// Units are powers of 1024, tested from the largest down. 2.5 * 1048576 bytes give "2.5 MB" and 20
// * 1048576 give "20 MB". The suffix follows the unit without a space, so "/s" turns the result
// into a rate.
QString format_byte_quantity(double bytes, QString const& suffix)
{
    constexpr double gib = 1073741824.0;
    constexpr double mib = 1048576.0;
    if (bytes >= gib) {
        double const q = bytes / gib;
        return QStringLiteral("%1 GB%2").arg(QString::number(q, 'f', q < 10.0 ? 2 : 1), suffix);
    }
    if (bytes >= mib) {
        double const q = bytes / mib;
        return QStringLiteral("%1 MB%2").arg(QString::number(q, 'f', q < 10.0 ? 1 : 0), suffix);
    }
    if (bytes >= 1024.0)
        return QStringLiteral("%1 KB%2").arg(QString::number(bytes / 1024.0, 'f', 0), suffix);
    // The cast drops any fraction, which matters for rates: 0.9 bytes per second shows as 0.
    return QStringLiteral("%1 B%2").arg(QString::number(static_cast<qint64>(bytes)), suffix);
}

// Each unit is cut from the remainder of the next larger one: 93784 seconds are 1 day, 7384 / 3600
// = 2 hours and 184 / 60 = 3 minutes, giving "1d 2h 3m". Seconds are dropped, so anything under a
// minute is "0m".
QString format_uptime(std::int64_t seconds)
{
    if (seconds < 0)
        return QStringLiteral("0s");
    std::int64_t const d = seconds / 86400;
    std::int64_t const h = (seconds % 86400) / 3600;
    std::int64_t const m = (seconds % 3600) / 60;
    if (d > 0)
        return QStringLiteral("%1d %2h %3m").arg(d).arg(h).arg(m);
    if (h > 0)
        return QStringLiteral("%1h %2m").arg(h).arg(m);
    return QStringLiteral("%1m").arg(m);
}

QUrl url_for_path(QString const& path)
{
    // Only these schemes count as URLs. Parsing every path as a URL would take the drive letter of
    // a Windows path for a scheme.
    for (QLatin1StringView const scheme : { QLatin1StringView("http://"),
             QLatin1StringView("https://"), QLatin1StringView("file://") }) {
        if (path.startsWith(scheme, Qt::CaseInsensitive))
            return QUrl(path);
    }
    return QUrl::fromLocalFile(path);
}

} // namespace kzr

// Starts the throughput clock, so the first sample covers the time since construction.
KZR_qml_utils::KZR_qml_utils(QObject* parent)
    : QObject(parent)
    , m_last_throughput_sample(std::chrono::steady_clock::now())
{
}

// Replaces the whole set at once; fields left empty in the new one go back to their fallbacks.
void KZR_qml_utils::set_providers(Providers providers)
{
    m_providers = std::move(providers);
}

QString KZR_qml_utils::get_application_name() const
{
    QString const name = QCoreApplication::applicationName().trimmed();
    return name.isEmpty() ? QStringLiteral("KZR") : name;
}

QString KZR_qml_utils::get_date_stamp() const
{
    if (!m_providers.date_stamp.isEmpty())
        return m_providers.date_stamp;
    // The UTC date at the time of the call, so the fallback stamp changes at UTC midnight while
    // the program runs.
    return QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("yyMMdd"));
}

QString KZR_qml_utils::get_build_tooltip() const
{
    return m_providers.build_tooltip;
}

bool KZR_qml_utils::is_debug_build() const
{
    return false;
}

// An unreadable file, broken JSON and a top level that isn't an array all give an empty list,
// which callers can't tell from an empty array; only the log shows the difference.
QVariantList KZR_qml_utils::read_json(QString const& file_path) const
{
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ls_error() << "Failed to open file for reading: " << file_path;
        return {};
    }
    QJsonParseError error;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        ls_error() << "JSON parse error in file " << file_path << ": " << error.errorString();
        return {};
    }
    QVariantList result;
    // Elements pass through the same normalisation as plugin parameters, so QML doesn't receive
    // the raw JSON variants.
    for (QVariant const& element : document.array().toVariantList())
        result.append(kzr::normalize_plugin_parameter(element));
    return result;
}

QString KZR_qml_utils::format_price(QVariant const& value) const
{
    return kzr::format_price(value);
}

QString KZR_qml_utils::format_money(QVariant const& value) const
{
    return kzr::format_money(value);
}

QString KZR_qml_utils::format_integer_text(QVariant const& value) const
{
    return kzr::format_integer_text(value);
}

QString KZR_qml_utils::format_compact_number(QVariant const& value) const
{
    return kzr::format_compact_number(value);
}

QString KZR_qml_utils::get_feed_max_samples(QVariant const& buffer_size_mb,
    QString const& data_type, QVariant const& max_samples_actual) const
{
    if (m_providers.feed_max_samples)
        return m_providers.feed_max_samples(buffer_size_mb, data_type, max_samples_actual);
    bool ok = false;
    // Without a provider the buffer size and data type are ignored. Zero and values that don't
    // convert both read as "n/a".
    qulonglong const samples = max_samples_actual.toULongLong(&ok);
    return ok && samples != 0 ? QString::number(samples) : QStringLiteral("n/a");
}

void KZR_qml_utils::ensure_and_open_directory(QString const& dir_path) const
{
    if (dir_path.isEmpty()) {
        ls_warning() << "ensure_and_open_directory called with empty path";
        return;
    }
    // A relative path is resolved against the current working directory, and the same absolute
    // path is then used for the check, the creation and the opening.
    QString const absolute = QFileInfo(dir_path).absoluteFilePath();
    // If a plain file occupies the path, isDir is false and mkpath fails, so the call ends here
    // instead of opening that file.
    if (!QFileInfo(absolute).isDir() && !QDir().mkpath(absolute)) {
        ls_error() << "Failed to create directory: " << absolute;
        return;
    }
    (void)open_path_in_default_application(absolute);
}

// True means that the desktop accepted the request, not that an application has shown the path.
bool KZR_qml_utils::open_path_in_default_application(QString const& path) const
{
    if (path.isEmpty())
        return false;
    QUrl const url = kzr::url_for_path(path);
    if (!url.isValid()) {
        ls_error() << "Failed to open path: " << path << ". Invalid URL.";
        return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        ls_error() << "Failed to open path: " << path;
        return false;
    }
    return true;
}

QString KZR_qml_utils::adjust_color_for_contrast(
    QString const& foreground_hex, QString const& background_hex, float target_contrast) const
{
    return kzr::adjust_color_for_contrast_q(foreground_hex, background_hex, target_contrast);
}

QVariantList KZR_qml_utils::read_all_plugin_parameters(QString const& plugins_dir) const
{
    return kzr::read_all_plugin_parameters(plugins_dir);
}

QString KZR_qml_utils::configuration_file_path() const
{
    return m_providers.configuration_file_path;
}

void KZR_qml_utils::set_clipboard_text(QString const& text)
{
    // The clipboard needs a QGuiApplication. In a console program, or before the application
    // object exists, the cast gives null and the call does nothing, without emitting the signal.
    QClipboard* const clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        ? QGuiApplication::clipboard()
        : nullptr;
    if (clipboard == nullptr)
        return;
    clipboard->setText(text);
    // Emitted for each write made through this object, even with unchanged text. Clipboard changes
    // made by other programs aren't watched here, so bindings on the property don't notice them.
    Q_EMIT clipboard_text_changed(text);
}

QString KZR_qml_utils::clipboard_text() const
{
    QClipboard* const clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        ? QGuiApplication::clipboard()
        : nullptr;
    return clipboard != nullptr ? clipboard->text() : QString();
}

QString KZR_qml_utils::uptime_string() const
{
    // Measured on the wall clock, so adjusting the system time shifts the result; a clock set back
    // before the start gives "0s".
    return kzr::format_uptime(process_start_time.secsTo(QDateTime::currentDateTimeUtc()));
}

QString KZR_qml_utils::free_disk_space_string() const
{
    // Looks at the volume that holds the executable, which need not be the one holding the user's
    // data.
    QStorageInfo const storage(QCoreApplication::applicationDirPath());
    if (!storage.isValid())
        return QStringLiteral("--");
    qint64 const available = storage.bytesAvailable();
    if (available < 0)
        return QStringLiteral("--");
    return kzr::format_byte_quantity(static_cast<double>(available), {});
}

// Walks the whole output tree on the calling thread at every call, so the cost grows with the
// number of files. A missing directory counts as empty.
QString KZR_qml_utils::app_storage_string() const
{
    QString const directory = app_output_directory();
    if (!QFileInfo(directory).isDir())
        return QStringLiteral("0 B");
    qint64 total = 0;
    // Hidden and system files count too. Symbolic links are left out, so data that is merely
    // linked into the directory isn't added.
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    if (total < 0)
        return QStringLiteral("--");
    return kzr::format_byte_quantity(static_cast<double>(total), {});
}

QString KZR_qml_utils::app_output_directory() const
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/output");
}

// Divides the provider's byte count by the time since the previous call, so network_bytes has to
// return the bytes since it was last asked, not a running total. 3145728 bytes over 2 seconds give
// "1.5 MB/s". Callers sharing one object shorten each other's intervals.
QString KZR_qml_utils::network_throughput_string()
{
    auto const now = std::chrono::steady_clock::now();
    auto const previous = m_last_throughput_sample;
    // Moved forward before any early return, so a provider installed later isn't averaged over the
    // time before the last call.
    m_last_throughput_sample = now;
    if (!m_providers.network_bytes)
        return QStringLiteral("0 B/s");
    std::uint64_t const bytes = m_providers.network_bytes();
    double const seconds = std::chrono::duration<double>(now - previous).count();
    // Two calls within one clock tick give zero seconds, which must not reach the division.
    if (bytes == 0 || seconds <= 0.0)
        return QStringLiteral("0 B/s");
    return kzr::format_byte_quantity(static_cast<double>(bytes) / seconds, QStringLiteral("/s"));
}
