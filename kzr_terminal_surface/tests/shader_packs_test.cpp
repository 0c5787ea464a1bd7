// The shader packs in the resource tree: each one's stage and shader languages, and the
// hand-written GLSL 150 form of the dual-source glyph shader.
#include <QFile>
#include <QString>

#include <algorithm>
#include <gtest/gtest.h>
#include <rhi/qshader.h>
#include <vector>

namespace {

// A number alone does not identify a GLSL form, as desktop and ES versions are separate keys. `es`
// defaults to false so that entries for the other languages can leave it out.
struct Language {
    QShader::Source source;
    int version;
    bool es = false;
};

// Gives an invalid QShader when the resource cannot be opened, and fromSerialized does the same
// for data it cannot read, so callers test isValid() instead of handling an error.
QShader load_pack(const QString& name)
{
    QFile file(QStringLiteral(":/kzr_terminal_surface/shaders/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QShader::fromSerialized(file.readAll());
}

// Builds the keys a pack should hold, in sorted order, so the order in which the tables list
// languages has no effect. Only the standard variant is produced; a pack that also carried a
// batchable vertex variant would have extra keys and fail the comparison.
std::vector<QShaderKey> keys_of(const std::vector<Language>& languages)
{
    std::vector<QShaderKey> keys;
    for (const Language& language : languages) {
        const QShaderVersion version(
            language.version, language.es ? QShaderVersion::GlslEs : QShaderVersion::Flags());
        keys.emplace_back(language.source, version, QShader::StandardShader);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Renders keys for failure messages as source, version and an ES mark: GLSL ES 3.00 comes out as
// "1:300es", because GlslShader has the enum value 1.
QString describe(const std::vector<QShaderKey>& keys)
{
    QString text;
    for (const QShaderKey& key : keys)
        text += QStringLiteral("%1:%2%3 ")
                    .arg(int(key.source()))
                    .arg(key.sourceVersion().version())
                    .arg(key.sourceVersion().flags() ? QStringLiteral("es") : QString());
    return text;
}

TEST(Shader_packs, stages_and_languages)
{
    using S = QShader;
    // The versions follow Qt's shader key numbering, in which 50 is HLSL shader model 5.0 and 12
    // is Metal 1.2.
    const Language spirv { S::SpirvShader, 100 };
    const Language hlsl { S::HlslShader, 50 };
    const Language msl { S::MslShader, 12 };
    const auto glsl = [](int version) { return Language { S::GlslShader, version }; };
    const auto glsl_es = [](int version) { return Language { S::GlslShader, version, true }; };
    const std::vector<Language> quad { spirv, glsl_es(100), glsl(120), glsl(150), hlsl, msl };
    const std::vector<Language> alpha { spirv, glsl(120), glsl(130), glsl(150), glsl(330),
        glsl_es(300), hlsl, msl };
    struct Case {
        const char* name;
        QShader::Stage stage;
        std::vector<Language> languages;
    };
    const std::vector<Case> cases {
        { "atlas_quad.vert.qsb", S::VertexStage, quad },
        { "atlas_quad.frag.qsb", S::FragmentStage, quad },
        { "atlas_glyph.vert.qsb", S::VertexStage,
            { spirv, glsl(120), glsl(150), glsl_es(300), hlsl, msl } },
        { "atlas_glyph.frag.qsb", S::FragmentStage,
            { spirv, glsl(120), glsl(150), glsl(330), hlsl, msl } },
        { "atlas_glyph_alpha.frag.qsb", S::FragmentStage, alpha },
        { "atlas_dual_source_probe.frag.qsb", S::FragmentStage,
            { spirv, glsl_es(100), glsl(120), glsl(150), glsl(330), hlsl, msl } },
        { "atlas_image.frag.qsb", S::FragmentStage, alpha },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QShader shader = load_pack(QString::fromLatin1(c.name));
        // An unreadable pack ends the test here, before its stage and empty key list are compared;
        // the packs after it in the table are then not examined.
        ASSERT_TRUE(shader.isValid());
        EXPECT_EQ(shader.stage(), c.stage);
        // The returned list is kept in a variable so that begin() and end() come from the same
        // container.
        QList<QShaderKey> available = shader.availableShaders();
        std::vector<QShaderKey> actual(available.begin(), available.end());
        std::sort(actual.begin(), actual.end());
        const std::vector<QShaderKey> expected = keys_of(c.languages);
        // The comparison is for the exact set: a missing language fails, and so does an additional
        // one. Comparing inside EXPECT_TRUE lets describe() supply the readable text.
        EXPECT_TRUE(actual == expected) << "actual " << describe(actual).toStdString()
                                        << "\nexpected " << describe(expected).toStdString();
    }
}

TEST(Shader_packs, unused_distance_field_text_packs_are_present)
{
    EXPECT_EQ(load_pack(QStringLiteral("atlas_msdf_text.vert.qsb")).stage(), QShader::VertexStage);
    EXPECT_EQ(
        load_pack(QStringLiteral("atlas_msdf_text.frag.qsb")).stage(), QShader::FragmentStage);
    // Confirms that the loader reports an absent resource as an invalid shader.
    EXPECT_FALSE(load_pack(QStringLiteral("missing.frag.qsb")).isValid());
}

// The GLSL 150 form is the hand-written one: it asks for the output index that GLSL 150 lacks
// and, like every other form, inverts the brightness.
TEST(Shader_packs, dual_source_glyph_glsl150_form)
{
    const QShader shader = load_pack(QStringLiteral("atlas_glyph.frag.qsb"));
    // Asking for a key the pack does not hold yields empty source, so the four checks below also
    // fail if the 150 form is absent.
    const QByteArray glsl150 =
        shader.shader(QShaderKey(QShader::GlslShader, QShaderVersion(150))).shader();
    EXPECT_TRUE(glsl150.contains("#extension GL_ARB_blend_func_extended : require"));
    EXPECT_TRUE(glsl150.contains("layout(location = 0, index = 1) out vec4"));
    EXPECT_TRUE(glsl150.contains("invert_data.invert_brightness > 0.5"));
    EXPECT_TRUE(glsl150.contains("inverted_brightness(rgb)"));
    const QByteArray glsl330 =
        shader.shader(QShaderKey(QShader::GlslShader, QShaderVersion(330))).shader();
    // GLSL 3.30 has the output index in the core language, so its form needs no extension. The
    // next check finds text in the same source, which rules out that this one passes merely
    // because the source is empty.
    EXPECT_FALSE(glsl330.contains("GL_ARB_blend_func_extended"));
    EXPECT_TRUE(glsl330.contains("invert_brightness"));
}

} // namespace
