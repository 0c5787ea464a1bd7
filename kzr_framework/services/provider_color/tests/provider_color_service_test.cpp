// Provider colours: stable per name, spread apart, kept across runs in "ui_state.json".
#include "kzr_framework/services/property_provider/kzr_property_provider.h"
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"

#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

namespace {

using namespace Qt::StringLiterals;
using kzr::Color_rgb;

// Compares by exact QColor equality, so the tests rely on the service building its colour from the
// same floats with alpha 0.85. `service` can't be const because toned_color_for_index isn't a
// const method.
QColor expected_color(KZR_provider_color_service& service, int index)
{
    Color_rgb const toned = service.toned_color_for_index(index);
    return QColor::fromRgbF(toned.r, toned.g, toned.b, 0.85F);
}

// The modulus is taken while the hash is still unsigned, so the result stays in 0..255 even for
// hashes above the int range. "claude" hashes to 4138156339, which leaves 51.
int hash_position(QString const& key)
{
    return static_cast<int>(KZR_provider_color_service::stable_hash(key) % 256U);
}

// A stored index lies in 0..255, so the default of -1 tells "nothing persisted" apart from every
// real choice.
int persisted_index(KZR_property_provider const& settings, QString const& provider)
{
    return settings.conf_get_int(u"provider_color_index_"_s + provider, -1);
}

TEST(Provider_color_service, helpers)
{
    struct Hash_case {
        QString text;
        std::uint32_t hash;
    };
    // Each step is hash * 33 + unit, starting at 5381: "a" gives 177573 + 97 = 177670, and "ab"
    // gives 177670 * 33 + 98 = 5863208. The "é" case is one UTF-16 unit; hashing its two UTF-8
    // bytes would give another value.
    Hash_case const hashes[] = {
        { QString(), 5381U }, { u"a"_s, 177670U }, { u"ab"_s, 5863208U },
        { u"é"_s, 5381U * 33U + 0xe9U }, { u"claude"_s, 4138156339U },
        { u"provider_color_index_claude"_s, 4180301906U }, // wraps around 32 bits
    };
    for (Hash_case const& item : hashes)
        EXPECT_EQ(KZR_provider_color_service::stable_hash(item.text), item.hash);

    struct Index_case {
        int given;
        int normalized;
    };
    // In C++ -257 % 256 is -1, so a negative remainder needs 256 added to land on 255. The int
    // minimum is a multiple of 256 and gives 0; it also rules out negating the index first, which
    // would overflow.
    Index_case const indices[] = { { 0, 0 }, { 255, 255 }, { 256, 0 }, { 300, 44 }, { -1, 255 },
        { -257, 255 }, { std::numeric_limits<int>::min(), 0 } };
    for (Index_case const& item : indices)
        EXPECT_EQ(KZR_provider_color_service::normalize_index(item.given), item.normalized)
            << item.given;

    // 1 + 0.25 + 0.0625 = 1.3125: the sum of squares, with no square root taken.
    EXPECT_FLOAT_EQ(
        KZR_provider_color_service::color_distance_squared({ 0, 0, 0 }, { 1, 0.5F, 0.25F }),
        1.3125F);
}

TEST(Provider_color_service, the_palette_is_fixed_distinct_and_toned_down)
{
    std::vector<Color_rgb> const& palette = KZR_provider_color_service::palette();
    ASSERT_EQ(KZR_provider_color_service::palette_size(), 256);
    // Pins the order as well as the values. What gets persisted is an index, so moving palette
    // entries would change the colour of providers that already have one.
    std::uint32_t const first[] = { 0x9978ba, 0x33cc33, 0xcc8033, 0x66ccbb, 0x3333cc, 0xcc3366,
        0xcccc33, 0x588f3d, 0xcc33cc, 0x875045, 0x457187, 0xbaaf78, 0x773399, 0x33cc80, 0x3366cc,
        0xcc4c33 };
    // Compares hex strings, so two entries that differ only below 8-bit precision would count as
    // the same colour.
    QSet<QString> distinct;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        std::string const hex = kzr::color_data_to_hex(palette[i], {});
        distinct.insert(QString::fromStdString(hex));
        if (i < std::size(first)) {
            // Room for '#', six hex digits and the terminating null.
            char expected[8];
            std::snprintf(expected, sizeof expected, "#%06x", first[i]);
            EXPECT_EQ(hex, expected) << i;
        }
        kzr::Color_hsl const original = kzr::rgb_to_hsl(palette[i]);
        kzr::Color_hsl const toned =
            kzr::rgb_to_hsl(KZR_provider_color_service::tone_down(palette[i]));
        // The small tolerances in these checks absorb float rounding from converting HSL to RGB
        // and back.
        EXPECT_LE(toned.s, 0.58F + 1e-4F) << i;
        EXPECT_GE(toned.l, 0.38F - 1e-4F) << i;
        EXPECT_LE(toned.l, 0.62F + 1e-4F) << i;
        // A grey has no hue of its own, so there is nothing to compare when the saturation is
        // zero.
        if (original.s > 0.0F) {
            // Hue runs in a circle from 0 to 1, so the shorter way round counts: 0.9999 and 0.0001
            // differ by 0.9998 directly but only by 0.0002 across the wrap.
            float const hue_step = std::fabs(toned.h - original.h);
            EXPECT_LT(std::min(hue_step, 1.0F - hue_step), 1e-3F) << i;
        }
    }
    EXPECT_EQ(distinct.size(), 256);

    // Pure red: saturation capped, lightness kept; black is raised to the floor.
    kzr::Color_hsl const red = kzr::rgb_to_hsl(KZR_provider_color_service::tone_down({ 1, 0, 0 }));
    EXPECT_NEAR(red.s, 0.58F, 1e-4F);
    EXPECT_NEAR(red.l, 0.5F, 1e-4F);
    kzr::Color_hsl const black =
        kzr::rgb_to_hsl(KZR_provider_color_service::tone_down({ 0, 0, 0 }));
    // Black starts with saturation 0 and comes out at 0.05, so saturation has a lower bound as
    // well as the 0.58 cap.
    EXPECT_NEAR(black.s, 0.05F, 1e-4F);
    EXPECT_NEAR(black.l, 0.38F, 1e-4F);
}

TEST(Provider_color_service, providers_are_stable_and_spread_apart)
{
    KZR_provider_color_service service;
    KZR_property_provider settings;
    service.register_provider_category(u"provider"_s);
    EXPECT_TRUE(service.is_provider_category(u"provider"_s));
    // Category names are matched case-sensitively.
    EXPECT_FALSE(service.is_provider_category(u"Provider"_s));

    // The first provider takes its hash position.
    QColor const claude = service.get_provider_color(u"claude"_s, u"provider"_s, &settings);
    EXPECT_EQ(persisted_index(settings, u"claude"_s), 51);
    EXPECT_EQ(claude, expected_color(service, 51));
    // Names are trimmed before the lookup, so padded spellings share one colour, and the untrimmed
    // text never becomes a settings key.
    EXPECT_EQ(service.get_provider_color(u"  claude\t"_s, u"provider"_s, &settings), claude);
    EXPECT_FALSE(settings.conf_exists(u"provider_color_index_  claude\t"_s));

    // Each next provider takes the colour farthest from those shown.
    QHash<int, QString> used { { 51, u"claude"_s } };
    // `used` mirrors what the service has handed out so far, so it has to grow in the same order
    // as the requests.
    for (QString const& name : { u"codex"_s, u"kimi"_s, u"opencode"_s, u"bash"_s }) {
        SCOPED_TRACE(name.toStdString());
        (void)service.get_provider_color(name, u"provider"_s, &settings);
        int const chosen = persisted_index(settings, name);
        ASSERT_GE(chosen, 0);
        EXPECT_FALSE(used.contains(chosen));
        // Measured before `chosen` joins `used`; afterwards its distance to itself would be 0 and
        // the comparison below would fail.
        float const distance = service.min_distance_to_used(chosen, used);
        for (int candidate = 0; candidate < 256; ++candidate) {
            if (!used.contains(candidate)) {
                // Less-or-equal, because several free candidates may be equally far away; the test
                // doesn't fix which of them wins.
                ASSERT_LE(service.min_distance_to_used(candidate, used), distance) << candidate;
            }
        }
        used.insert(chosen, name);
    }
    // Once handed out, a colour stays, whatever is persisted later.
    settings.conf_set_int(u"provider_color_index_codex"_s, 7);
    // The service's own memory takes precedence over the settings for the rest of its life. The
    // expected index is found by searching `used` backwards, from name to index.
    EXPECT_EQ(service.get_provider_color(u"codex"_s, u"provider"_s, &settings),
        expected_color(service, used.key(u"codex"_s)));
}

TEST(Provider_color_service, no_two_providers_share_a_colour_until_the_palette_is_full)
{
    KZR_provider_color_service service;
    KZR_property_provider settings;
    service.register_provider_category(u"agents"_s);
    QSet<int> indices;
    for (int i = 0; i < 256; ++i) {
        QString const name = u"agent %1"_s.arg(i);
        (void)service.get_provider_color(name, u"agents"_s, &settings);
        // Reads the index back from the settings, since the returned colour alone doesn't tell
        // which index was taken.
        indices.insert(persisted_index(settings, name));
    }
    EXPECT_EQ(indices.size(), 256);
    // With every index taken, a further provider gets its hash position.
    (void)service.get_provider_color(u"one more"_s, u"agents"_s, &settings);
    // From here on colours are shared: with no free index left, distance no longer decides and the
    // hash alone does.
    EXPECT_EQ(persisted_index(settings, u"one more"_s), hash_position(u"one more"_s));
}

TEST(Provider_color_service, a_persisted_index_is_kept_unless_taken_or_too_close)
{
    // Only supplies toned colours for picking the examples below. Closeness is judged on toned
    // colours, not on raw palette entries.
    KZR_provider_color_service probe;
    int const first_index = hash_position(u"first"_s);
    // A colour too close to the first one's, and one far from it.
    std::optional<int> near;
    std::optional<int> far;
    for (int i = 0; i < 256; ++i) {
        // Its distance to itself is 0, so it would otherwise qualify as the close example and
        // duplicate the "taken" case.
        if (i == first_index)
            continue;
        // These are squared distances: 0.04 means 0.2 apart and 0.1 about 0.32. The examples keep
        // clear of the range between, so they don't pin the exact limit.
        float const distance = KZR_provider_color_service::color_distance_squared(
            probe.toned_color_for_index(i), probe.toned_color_for_index(first_index));
        if (!near && distance < 0.04F)
            near = i;
        if (!far && distance > 0.1F)
            far = i;
    }
    ASSERT_TRUE(near && far);

    // An empty `kept` means the persisted index must be rejected and replaced by a fresh choice.
    struct Case {
        char const* name;
        int persisted;
        std::optional<int> kept;
    };
    // The out-of-range value adds 768, which wraps back to *far, and the wrapped index is what
    // must be stored. The "none" case expects -1 to be read as no choice, although normalize_index
    // would turn it into 255.
    Case const cases[] = {
        { "free and far", *far, *far },
        { "free and far, out of range", *far + 3 * 256, *far },
        { "taken by the first", first_index, std::nullopt },
        { "too close to the first", *near, std::nullopt },
        { "none", -1, std::nullopt },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.name);
        KZR_provider_color_service service;
        KZR_property_provider settings;
        service.register_provider_category(u"provider"_s);
        (void)service.get_provider_color(u"first"_s, u"provider"_s, &settings);
        ASSERT_EQ(persisted_index(settings, u"first"_s), first_index);
        // Has to be set before "second" is first requested; once a name has a colour, its
        // persisted index is no longer consulted.
        settings.conf_set_int(u"provider_color_index_second"_s, item.persisted);
        QColor const color = service.get_provider_color(u"second"_s, u"provider"_s, &settings);

        // The used map is passed in explicitly and holds only "first", so the index "second" has
        // just received doesn't influence the result.
        int const fresh = service.choose_spread_index(u"second"_s, { { first_index, u"first"_s } });
        int const expected = item.kept.value_or(fresh);
        EXPECT_EQ(color, expected_color(service, expected));
        // Written back either way.
        EXPECT_EQ(persisted_index(settings, u"second"_s), expected);
    }

    // Without a property provider the choice is the spread one and nothing is kept.
    KZR_provider_color_service service;
    service.register_provider_category(u"provider"_s);
    QObject not_settings;
    // With no colours handed out yet, the spread choice is the hash position.
    EXPECT_EQ(service.get_provider_color(u"first"_s, u"provider"_s, &not_settings),
        expected_color(service, first_index));
}

TEST(Provider_color_service, colours_survive_a_restart_through_ui_state_json)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QStringList const names { u"claude"_s, u"codex"_s, u"kimi"_s, u"antigravity"_s };
    QList<QColor> first_run;
    {
        // The inner scope destroys the first service and its settings before the second pair is
        // created, so the colours can only come back from the folder.
        KZR_property_provider settings;
        settings.set_persistence_path(folder.path());
        KZR_provider_color_service service;
        service.register_provider_category(u"provider"_s);
        for (QString const& name : names)
            first_run.append(service.get_provider_color(name, u"provider"_s, &settings));
    }
    // The next run meets them in another order: each still takes its own colour back.
    KZR_property_provider settings;
    settings.set_persistence_path(folder.path());
    // Stops here if the stored state wasn't taken up; the colour mismatches that followed would
    // hide the real cause.
    ASSERT_EQ(settings.persistence_state(), KZR_property_provider::active);
    KZR_provider_color_service service;
    service.register_provider_category(u"provider"_s);
    // Reversed on purpose: without the persisted indices "antigravity" would now come first and
    // take its plain hash position, and the others would spread around it. The signed index lets
    // the loop end below zero.
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(service.get_provider_color(names[i], u"provider"_s, &settings), first_run[i]);
    }
}

TEST(Provider_color_service, other_categories_hash_category_and_name)
{
    KZR_provider_color_service service;
    KZR_property_provider settings;
    QColor const branch = service.get_provider_color(u" main "_s, u"branch"_s, &settings);
    // The hashed key is the category, "::" and the trimmed name, so " main " and "main" in
    // "branch" give the same colour.
    EXPECT_EQ(branch, expected_color(service, hash_position(u"branch::main"_s)));
    // An empty category is replaced by "generic" before hashing, which makes it interchangeable
    // with the literal category of that name.
    EXPECT_EQ(service.get_provider_color(u"x"_s, QString(), &settings),
        expected_color(service, hash_position(u"generic::x"_s)));
    EXPECT_EQ(service.get_provider_color(u"x"_s, u"generic"_s, &settings),
        service.get_provider_color(u"x"_s, QString(), &settings));
    EXPECT_EQ(service.get_provider_color(u"main"_s, u"branch"_s, &settings), branch);
    // Nothing persisted for them.
    EXPECT_FALSE(settings.conf_exists(u"provider_color_index_main"_s));
    EXPECT_FALSE(settings.conf_exists(u"provider_color_index_x"_s));
}

TEST(Provider_color_service, an_empty_name_is_translucent_grey_and_takes_nothing)
{
    KZR_provider_color_service service;
    KZR_property_provider settings;
    service.register_provider_category(u"provider"_s);
    for (QString const& name : { QString(), u"   "_s }) {
        QColor const grey = service.get_provider_color(name, u"provider"_s, &settings);
        // QColor stores 16-bit integer channels, which can't hold 0.5 exactly, hence the
        // tolerance. The alpha of 0.7 sets this grey apart from the 0.85 of real colours.
        EXPECT_NEAR(grey.redF(), 0.5F, 1e-4F);
        EXPECT_NEAR(grey.greenF(), 0.5F, 1e-4F);
        EXPECT_NEAR(grey.blueF(), 0.5F, 1e-4F);
        EXPECT_NEAR(grey.alphaF(), 0.7F, 1e-4F);
    }
    EXPECT_FALSE(settings.conf_exists(u"provider_color_index_"_s));
    // So the next provider is still the first.
    (void)service.get_provider_color(u"claude"_s, u"provider"_s, &settings);
    // Had a blank name reserved an index, "claude" would have been spread away from it instead of
    // landing on its hash position.
    EXPECT_EQ(persisted_index(settings, u"claude"_s), 51);
}

} // namespace
