// The about page's build description: the file the build writes into the resources, and how the
// Qt component gets its version.
#include "mobile/src/about_information.h"

#include <QRegularExpression>
#include <QVariantList>

#include <gtest/gtest.h>

namespace corvantic {
namespace {

using namespace Qt::Literals::StringLiterals;

// Checks the description twice: once as about_information() reads it from the running build, and
// once through detail::about_information_from(), which takes the JSON bytes and a runtime Qt
// version directly, so that bad input and a differing Qt can be tried. Both tests measure the
// reported Qt version against this constant, which is fixed when the test is compiled.
QString const build_qt = QStringLiteral(QT_VERSION_STR);

TEST(About_information, the_build_describes_itself_in_the_resources)
{
    QVariantMap const about = about_information();
    EXPECT_EQ(about.value(u"product_name"_s).toString(), u"Corvantic Companion"_s);
    EXPECT_EQ(about.value(u"version"_s).toString(), u"1.0.1"_s);
    EXPECT_EQ(about.value(u"source_modified"_s).typeId(), QMetaType::Bool);
    QString const revision = about.value(u"revision"_s).toString();
    // Outside a git checkout the revision is unknown.
    EXPECT_TRUE(revision.isEmpty()
        || QRegularExpression(u"^([0-9a-f]{40}|SHA-256 [0-9a-f]{64})$"_s)
            .match(revision)
            .hasMatch())
        << revision.toStdString();
    QVariantList const components = about.value(u"components"_s).toList();
    // Must stop the test here, since front() on an empty list is undefined.
    ASSERT_FALSE(components.isEmpty());
    QVariantMap const qt = components.front().toMap();
    EXPECT_EQ(qt.value(u"name"_s).toString(), u"Qt"_s);
    // qVersion() names the library loaded at run time, which may differ from the headers compiled
    // against; the expectation below accepts either situation in its own form.
    QString const running = QString::fromLatin1(qVersion());
    EXPECT_EQ(qt.value(u"version"_s).toString(),
        running == build_qt ? build_qt : u"%1 (build)\n%2 (runtime)"_s.arg(build_qt, running));
}

TEST(About_information, the_first_qt_component_gets_the_version)
{
    struct Case {
        char const* name;
        QByteArray json;
        QString running;
        QVariantList components;
    };
    QVariantMap const qt_same { { u"name"_s, u"Qt"_s }, { u"version"_s, build_qt } };
    QVariantMap const qt_other { { u"name"_s, u"Qt"_s },
        { u"version"_s, build_qt + u" (build)\n6.99.1 (runtime)"_s } };
    QVariantMap const plain_qt { { u"name"_s, u"Qt"_s } };
    // The first four inputs hold no usable list and must still give an empty one. A version
    // already in the JSON ("old") is replaced, only the first of two Qt entries gets one, and the
    // name is matched with its case.
    Case const cases[] = {
        { "no components", R"({"product_name": "Corvantic Companion"})", build_qt, {} },
        { "components that are no list", R"({"components": {"name": "Qt"}})", build_qt, {} },
        { "not JSON", "components", build_qt, {} },
        { "no file", QByteArray(), build_qt, {} },
        { "the same Qt", R"({"components": [{"name": "OpenSSL"}, {"name": "Qt"}]})", build_qt,
            { QVariantMap { { u"name"_s, u"OpenSSL"_s } }, qt_same } },
        { "another Qt at run time", R"({"components": [{"name": "Qt", "version": "old"}]})",
            u"6.99.1"_s, { qt_other } },
        { "two named Qt", R"({"components": [{"name": "Qt"}, {"name": "Qt"}]})", build_qt,
            { qt_same, plain_qt } },
        { "a lower-case qt", R"({"components": [{"name": "qt"}]})", build_qt,
            { QVariantMap { { u"name"_s, u"qt"_s } } } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap const about = detail::about_information_from(c.json, c.running);
        // value() would also give an empty list for a missing key, so the key itself is checked.
        ASSERT_TRUE(about.contains(u"components"_s));
        EXPECT_EQ(about.value(u"components"_s).toList(), c.components);
    }
    QVariantMap const about = detail::about_information_from(
        R"({"product_name": "P", "source_modified": true, "components": []})", build_qt);
    EXPECT_EQ(about.value(u"product_name"_s), QVariant(u"P"_s));
    EXPECT_EQ(about.value(u"source_modified"_s), QVariant(true));
    // Three keys went in and three come out: without a Qt component nothing is added.
    EXPECT_EQ(about.size(), 3);
}

} // namespace
} // namespace corvantic
