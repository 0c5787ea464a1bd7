// QML utilities: formatting tables, JSON files, the clipboard, directory queries and QML calls.
#include "kzr_framework/services/color/color_math.h"
#include "kzr_framework/services/plugin_parameters/plugin_parameters.h"
#include "kzr_framework/services/qml_utilities/kzr_qml_utils.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace Qt::StringLiterals;

struct Format_case {
    QVariant value;
    QString price;
    QString money;
    QString integer;
    QString compact;
};

TEST(Qml_utils_format, numbers_money_and_compact_forms)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    Format_case const cases[] = {
        { 1234.5, u"1,234.50"_s, u"$1,234.50"_s, u"1,234"_s, u"1.23K"_s },
        { u"1,234.5"_s, u"1,234.50"_s, u"$1,234.50"_s, u"1,234"_s, u"1.23K"_s },
        { -1234567.891, u"-1,234,567.89"_s, u"-$1,234,567.89"_s, u"-1,234,567"_s, u"-1.23M"_s },
        { -999.9, u"-999.90"_s, u"-$999.90"_s, u"-999"_s, u"-999"_s },
        { 1234.99, u"1,234.99"_s, u"$1,234.99"_s, u"1,234"_s, u"1.23K"_s },
        { 0, u"0.00"_s, u"$0.00"_s, u"0"_s, u"0"_s },
        { 999.9, u"999.90"_s, u"$999.90"_s, u"999"_s, u"999"_s },
        { 1000, u"1,000.00"_s, u"$1,000.00"_s, u"1,000"_s, u"1K"_s },
        { 1500, u"1,500.00"_s, u"$1,500.00"_s, u"1,500"_s, u"1.5K"_s },
        { 12345, u"12,345.00"_s, u"$12,345.00"_s, u"12,345"_s, u"12.3K"_s },
        { 123456, u"123,456.00"_s, u"$123,456.00"_s, u"123,456"_s, u"123K"_s },
        { 999999, u"999,999.00"_s, u"$999,999.00"_s, u"999,999"_s, u"1000K"_s },
        { 1234567, u"1,234,567.00"_s, u"$1,234,567.00"_s, u"1,234,567"_s, u"1.23M"_s },
        { 1e9, u"1,000,000,000.00"_s, u"$1,000,000,000.00"_s, u"1,000,000,000"_s, u"1B"_s },
        { 2.5e12, u"2,500,000,000,000.00"_s, u"$2,500,000,000,000.00"_s, u"2,500,000,000,000"_s,
            u"2.5T"_s },
        { -4200, u"-4,200.00"_s, u"-$4,200.00"_s, u"-4,200"_s, u"-4.2K"_s },
        { -123, u"-123.00"_s, u"-$123.00"_s, u"-123"_s, u"-123"_s },
        { QVariant::fromValue<std::int8_t>(-5), u"-5.00"_s, u"-$5.00"_s, u"-5"_s, u"-5"_s },
        { QVariant::fromValue<std::uint64_t>(4096), u"4,096.00"_s, u"$4,096.00"_s, u"4,096"_s,
            u"4.1K"_s },
        { QVariant::fromValue(2.5F), u"2.50"_s, u"$2.50"_s, u"2"_s, u"2"_s },
        { true, {}, u"-"_s, {}, {} },
        { u"abc"_s, {}, u"-"_s, {}, {} },
        { u""_s, {}, u"-"_s, {}, {} },
        { QVariant(), {}, u"-"_s, {}, {} },
        { QVariant::fromValue(nullptr), {}, u"-"_s, {}, {} },
        { QVariantList { 1, 2 }, {}, u"-"_s, {}, {} },
        { nan, {}, u"-"_s, {}, {} },
        { inf, {}, u"-"_s, {}, {} },
        { u"inf"_s, {}, u"-"_s, {}, {} },
    };
    KZR_qml_utils utils;
    for (Format_case const& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString() + " of type "
            + std::string(c.value.isValid() ? c.value.typeName() : "invalid"));
        EXPECT_EQ(kzr::format_price(c.value), c.price);
        EXPECT_EQ(kzr::format_money(c.value), c.money);
        EXPECT_EQ(kzr::format_integer_text(c.value), c.integer);
        EXPECT_EQ(kzr::format_compact_number(c.value), c.compact);
        EXPECT_EQ(utils.format_price(c.value), c.price);
        EXPECT_EQ(utils.format_money(c.value), c.money);
        EXPECT_EQ(utils.format_integer_text(c.value), c.integer);
        EXPECT_EQ(utils.format_compact_number(c.value), c.compact);
    }
}

TEST(Qml_utils_format, byte_quantities_and_uptime)
{
    struct Bytes_case {
        double bytes;
        QString suffix;
        QString expected;
    };
    Bytes_case const bytes[] = {
        { 0, {}, u"0 B"_s },
        { 512, {}, u"512 B"_s },
        { 1023, u"/s"_s, u"1023 B/s"_s },
        { 1024, {}, u"1 KB"_s },
        { 1536, {}, u"2 KB"_s },
        { 5.0 * 1048576, {}, u"5.0 MB"_s },
        { 15.0 * 1048576, u"/s"_s, u"15 MB/s"_s },
        { 3.0 * 1073741824, {}, u"3.00 GB"_s },
        { 12.0 * 1073741824, {}, u"12.0 GB"_s },
    };
    for (Bytes_case const& c : bytes)
        EXPECT_EQ(kzr::format_byte_quantity(c.bytes, c.suffix), c.expected) << c.bytes;

    struct Uptime_case {
        std::int64_t seconds;
        QString expected;
    };
    Uptime_case const uptimes[] = {
        { -1, u"0s"_s },
        { 0, u"0m"_s },
        { 59, u"0m"_s },
        { 3 * 3600 + 5 * 60, u"3h 5m"_s },
        { 2 * 86400 + 3 * 3600 + 4 * 60, u"2d 3h 4m"_s },
        { 86400, u"1d 0h 0m"_s },
    };
    for (Uptime_case const& c : uptimes)
        EXPECT_EQ(kzr::format_uptime(c.seconds), c.expected) << c.seconds;
    EXPECT_FALSE(KZR_qml_utils().uptime_string().isEmpty());
}

TEST(Qml_utils, names_stamps_and_providers)
{
    QString const saved = QCoreApplication::applicationName();
    KZR_qml_utils utils;
    QCoreApplication::setApplicationName(u"  "_s);
    EXPECT_EQ(utils.get_application_name(), u"KZR"_s);
    QCoreApplication::setApplicationName(u" Host app "_s);
    EXPECT_EQ(utils.get_application_name(), u"Host app"_s);
    QCoreApplication::setApplicationName(saved);

    EXPECT_EQ(utils.get_date_stamp().size(), 6);
    EXPECT_FALSE(utils.is_debug_build());
    EXPECT_EQ(utils.get_feed_max_samples(8, u"trades"_s, 0), u"n/a"_s);
    EXPECT_EQ(utils.get_feed_max_samples(8, u"trades"_s, u"x"_s), u"n/a"_s);
    EXPECT_EQ(utils.get_feed_max_samples(8, u"trades"_s, 4096), u"4096"_s);

    int network_calls = 0;
    KZR_qml_utils::Providers providers;
    providers.date_stamp = u"240131"_s;
    providers.build_tooltip = u"built here"_s;
    providers.configuration_file_path = u"/etc/host.conf"_s;
    providers.feed_max_samples = [](QVariant mb, QString type, QVariant actual) {
        return u"%1:%2:%3"_s.arg(mb.toString(), type, actual.toString());
    };
    providers.network_bytes = [&network_calls]() -> std::uint64_t {
        ++network_calls;
        return 0;
    };
    utils.set_providers(std::move(providers));
    EXPECT_EQ(utils.get_date_stamp(), u"240131"_s);
    EXPECT_EQ(utils.get_build_tooltip(), u"built here"_s);
    EXPECT_EQ(utils.configuration_file_path(), u"/etc/host.conf"_s);
    EXPECT_EQ(utils.get_feed_max_samples(8, u"trades"_s, 0), u"8:trades:0"_s);
    EXPECT_EQ(utils.network_throughput_string(), u"0 B/s"_s);
    EXPECT_EQ(network_calls, 1);
}

TEST(Qml_utils, throughput_without_provider_and_with_bytes)
{
    KZR_qml_utils utils;
    EXPECT_EQ(utils.network_throughput_string(), u"0 B/s"_s);
    EXPECT_EQ(utils.network_throughput_string(), u"0 B/s"_s);

    KZR_qml_utils::Providers providers;
    providers.network_bytes = []() -> std::uint64_t { return 1; };
    utils.set_providers(std::move(providers));
    // The rate needs a positive interval since the previous sample.
    auto const previous = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == previous) { }
    QString const text = utils.network_throughput_string();
    EXPECT_TRUE(text.endsWith(u"/s"_s)) << text.toStdString();
    EXPECT_NE(text, u"0 B/s"_s);
}

TEST(Qml_utils, read_json_files)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto write = [&dir](QString const& name, QByteArray const& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    };
    KZR_qml_utils utils;
    QVariantList const expected { kzr::normalize_plugin_parameter(1),
        kzr::normalize_plugin_parameter(u"two"_s),
        kzr::normalize_plugin_parameter(QVariantMap { { u"k"_s, true } }) };
    EXPECT_EQ(utils.read_json(write(u"good.json"_s, R"([1, "two", {"k": true}])")), expected);
    EXPECT_TRUE(utils.read_json(write(u"empty.json"_s, "[]")).isEmpty());

    struct Bad_case {
        QString name;
        QByteArray content;
    };
    Bad_case const bad[] = {
        { u"object.json"_s, R"({"a": 1})" },
        { u"broken.json"_s, "[1, 2" },
        { u"blank.json"_s, "" },
        { u"number.json"_s, "3" },
    };
    for (Bad_case const& c : bad)
        EXPECT_TRUE(utils.read_json(write(c.name, c.content)).isEmpty()) << c.name.toStdString();
    EXPECT_TRUE(utils.read_json(dir.filePath(u"missing.json"_s)).isEmpty());
    EXPECT_TRUE(utils.read_json(dir.path()).isEmpty());
    EXPECT_TRUE(utils.read_json({}).isEmpty());
}

TEST(Qml_utils, clipboard_round_trip_and_signal)
{
    ASSERT_NE(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    KZR_qml_utils utils;
    QSignalSpy changed(&utils, &KZR_qml_utils::clipboard_text_changed);
    utils.set_clipboard_text(u"first copy"_s);
    EXPECT_EQ(utils.clipboard_text(), u"first copy"_s);
    utils.set_clipboard_text(u"first copy"_s);
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), u"first copy"_s);

    // Another writer changes the clipboard: seen on reading, but not signalled.
    QGuiApplication::clipboard()->setText(u"from elsewhere"_s);
    EXPECT_EQ(utils.clipboard_text(), u"from elsewhere"_s);
    EXPECT_EQ(changed.size(), 2);
}

TEST(Qml_utils, urls_for_paths)
{
    struct Url_case {
        QString path;
        QString expected;
    };
    Url_case const cases[] = {
        { u"HTTPS://Example.org/a b"_s, u"https://example.org/a%20b"_s },
        { u"http://example.org"_s, u"http://example.org"_s },
        { u"File:///tmp/x"_s, u"file:///tmp/x"_s },
        { u"/tmp/some dir/file.txt"_s, u"file:///tmp/some%20dir/file.txt"_s },
        { u"ftp://host/x"_s, QUrl::fromLocalFile(u"ftp://host/x"_s).toString(QUrl::FullyEncoded) },
    };
    for (Url_case const& c : cases)
        EXPECT_EQ(kzr::url_for_path(c.path).toString(QUrl::FullyEncoded), c.expected)
            << c.path.toStdString();
    EXPECT_FALSE(KZR_qml_utils().open_path_in_default_application({}));
}

TEST(Qml_utils, directory_queries)
{
    KZR_qml_utils utils;
    EXPECT_EQ(utils.app_output_directory(), QCoreApplication::applicationDirPath() + u"/output"_s);
    QString const free_space = utils.free_disk_space_string();
    EXPECT_TRUE(free_space == u"--"_s || free_space.endsWith(u"B"_s)) << free_space.toStdString();

    // The output folder sits beside the test binary; make it only for this test.
    QDir output(utils.app_output_directory());
    ASSERT_FALSE(output.exists()) << "leftover output folder beside the test binary";
    EXPECT_EQ(utils.app_storage_string(), u"0 B"_s);
    struct Remove_output {
        QDir& dir;
        ~Remove_output() { dir.removeRecursively(); }
    } const remove_output { output };
    ASSERT_TRUE(QDir().mkpath(output.filePath(u"deep/er"_s)));
    auto write = [](QString const& path, qsizetype size) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    };
    write(output.filePath(u"a.bin"_s), 1000);
    write(output.filePath(u".hidden"_s), 500);
    write(output.filePath(u"deep/er/b.bin"_s), 548);
    QFile::link(output.filePath(u"a.bin"_s), output.filePath(u"link.bin"_s));
    EXPECT_EQ(utils.app_storage_string(), u"2 KB"_s); // 2048 bytes; the link counts nothing

    // An empty path and a path that cannot be made open nothing.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const blocker = dir.filePath(u"plain_file"_s);
    write(blocker, 1);
    utils.ensure_and_open_directory({});
    utils.ensure_and_open_directory(blocker + u"/child"_s);
    EXPECT_FALSE(QFileInfo::exists(blocker + u"/child"_s));
}

TEST(Qml_utils, called_from_qml)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile json(dir.filePath(u"list.json"_s));
    ASSERT_TRUE(json.open(QIODevice::WriteOnly));
    json.write(R"(["a", "b"])");
    json.close();

    QQmlEngine engine;
    KZR_qml_utils utils;
    engine.rootContext()->setContextProperty(u"kzr_startup_utils"_s, &utils);
    engine.rootContext()->setContextProperty(u"json_path"_s, json.fileName());
    engine.rootContext()->setContextProperty(u"plugins_dir"_s, dir.path());
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml
        QtObject {
            property string price: kzr_startup_utils.format_price(1234.5)
            property string money: kzr_startup_utils.format_money(-1234.5)
            property string integer: kzr_startup_utils.format_integer_text("1,234.99")
            property string compact: kzr_startup_utils.format_compact_number(2.5e12)
            property string bad_money: kzr_startup_utils.format_money(true)
            property string name: kzr_startup_utils.get_application_name()
            property int json_count: kzr_startup_utils.read_json(json_path).length
            property string json_first: kzr_startup_utils.read_json(json_path)[0]
            property int plugin_count: kzr_startup_utils.read_all_plugin_parameters(plugins_dir).length
            property string adjusted: kzr_startup_utils.adjust_color_for_contrast("#202020", "#000000")
            property string adjusted_three: kzr_startup_utils.adjust_color_for_contrast("#202020", "#000000", 4.5)
            property string throughput: kzr_startup_utils.network_throughput_string()
            property string output_dir: kzr_startup_utils.app_output_directory()
            function copy(text) { kzr_startup_utils.clipboard_text = text; return kzr_startup_utils.clipboard_text }
        }
    )",
        QUrl(u"qrc:/qml_utils_test.qml"_s));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(root->property("price").toString(), u"1,234.50"_s);
    EXPECT_EQ(root->property("money").toString(), u"-$1,234.50"_s);
    EXPECT_EQ(root->property("integer").toString(), u"1,234"_s);
    EXPECT_EQ(root->property("compact").toString(), u"2.5T"_s);
    EXPECT_EQ(root->property("bad_money").toString(), u"-"_s);
    EXPECT_EQ(root->property("name").toString(), utils.get_application_name());
    EXPECT_EQ(root->property("json_count").toInt(), 2);
    EXPECT_EQ(root->property("json_first").toString(), u"a"_s);
    EXPECT_EQ(root->property("plugin_count").toInt(), 0);
    QString const adjusted = root->property("adjusted").toString();
    EXPECT_EQ(adjusted, kzr::adjust_color_for_contrast_q(u"#202020"_s, u"#000000"_s, 4.5F));
    EXPECT_EQ(root->property("adjusted_three").toString(), adjusted);
    EXPECT_NE(adjusted, u"#202020"_s);
    EXPECT_EQ(root->property("throughput").toString(), u"0 B/s"_s);
    EXPECT_EQ(root->property("output_dir").toString(), utils.app_output_directory());

    QSignalSpy changed(&utils, &KZR_qml_utils::clipboard_text_changed);
    QVariant copied;
    ASSERT_TRUE(QMetaObject::invokeMethod(
        root.get(), "copy", Q_RETURN_ARG(QVariant, copied), Q_ARG(QVariant, u"from qml"_s)));
    EXPECT_EQ(copied.toString(), u"from qml"_s);
    EXPECT_EQ(changed.size(), 1);
}

} // namespace
