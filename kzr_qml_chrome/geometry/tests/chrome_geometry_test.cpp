/*
 * Pins the results of the edge-snapping and resize-extent arithmetic, mostly as tables that pair
 * an input with the value worked out for it. The free functions are called directly first, with
 * zero, negative, NaN and infinite input next to ordinary numbers. The last test registers the
 * QObject wrapper as a QML singleton and reads each of its functions through a binding, so a
 * forwarding mistake shows up there and not in the tables. Exact and tolerant comparisons are
 * chosen case by case: exact where two results must agree to the bit, tolerant where thirds are
 * involved.
 */
#include "kzr_qml_chrome/geometry/chrome_geometry.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRectF>
#include <QtQml>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace kzr_qml_chrome {
namespace {

// NaN is unequal even to itself, so it appears in the tables only as an input; each expected value
// is an ordinary number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(Chrome_geometry_ratio, falls_back_to_one_for_unusable_ratios)
{
    struct Case {
        double given;
        double expected;
    };
    // Zero, a negative ratio, NaN and infinity must each come back as 1, because a later division
    // by the ratio would otherwise give useless edges. Usable ratios, whole or fractional, come
    // back unchanged.
    for (Case const entry : { Case { 0.0, 1.0 }, Case { -2.0, 1.0 }, Case { nan, 1.0 },
             Case { infinity, 1.0 }, Case { 1.5, 1.5 }, Case { 3.0, 3.0 } }) {
        SCOPED_TRACE(entry.given);
        EXPECT_EQ(normalized_device_pixel_ratio(entry.given), entry.expected);
    }
}

TEST(Chrome_geometry_edges, snap_to_the_nearest_physical_pixel_halves_away_from_zero)
{
    struct Case {
        double edge;
        double ratio;
        double expected;
    };
    // An edge is scaled, rounded and scaled back: 10.3 × 1.5 = 15.45 gives pixel 15, which is
    // 10.0, while 10.4 × 1.5 = 15.6 gives pixel 16, which is 32/3. The signed pairs hold halves to
    // rounding away from zero: -0.25 × 2 = -0.5 goes to pixel -1, so -0.5. The last two cases have
    // unusable ratios, which count as 1.
    for (Case const entry : { Case { 0.5, 1.0, 1.0 }, Case { -0.5, 1.0, -1.0 },
             Case { 10.3, 1.5, 10.0 }, Case { 10.4, 1.5, 32.0 / 3.0 }, Case { 0.25, 2.0, 0.5 },
             Case { -0.25, 2.0, -0.5 }, Case { 7.3, 0.0, 7.0 }, Case { 7.5, nan, 8.0 } }) {
        SCOPED_TRACE(testing::Message() << entry.edge << " at " << entry.ratio);
        EXPECT_DOUBLE_EQ(snapped_logical_edge(entry.edge, entry.ratio), entry.expected);
    }
}

TEST(Chrome_geometry_rects, snap_edges_and_never_give_a_negative_size)
{
    struct Case {
        QRectF given;
        double ratio;
        QRectF expected;
    };
    for (Case const& entry : {
             // The size follows from the snapped edges. At ratio 1 the right edge 10.3 + 100.2 =
             // 110.5 goes to 111, so the width is 111 - 10 = 101, though 100.2 alone would round
             // to 100. The bottom edge 71.1 goes to 71, so the height is 71 - 21 = 50.
             Case { { 10.3, 20.7, 100.2, 50.4 }, 1.0, { 10.0, 21.0, 101.0, 50.0 } },
             Case { { 10.3, 20.7, 100.2, 50.4 }, 1.5,
                 { 10.0, 62.0 / 3.0, 100.0 + 2.0 / 3.0, 50.0 + 2.0 / 3.0 } },
             // Snapped right edge on the left edge: no width.
             Case { { 10.2, 0.0, 0.2, 5.0 }, 1.0, { 10.0, 0.0, 0.0, 5.0 } },
             Case { { 10.0, 5.0, -4.0, -3.0 }, 1.0, { 10.0, 5.0, 0.0, 0.0 } },
             Case { { 0.0, 0.0, nan, 4.0 }, 1.0, { 0.0, 0.0, 0.0, 4.0 } },
         }) {
        SCOPED_TRACE(testing::Message() << entry.given.x() << "," << entry.given.y() << " "
                                        << entry.given.width() << "x" << entry.given.height());
        QRectF const snapped = snapped_logical_rect(entry.given, entry.ratio);
        // At ratio 1.5 the edges are thirds and the sizes are differences of thirds, so the last
        // bits may vary.
        EXPECT_NEAR(snapped.x(), entry.expected.x(), 1e-9);
        EXPECT_NEAR(snapped.y(), entry.expected.y(), 1e-9);
        EXPECT_NEAR(snapped.width(), entry.expected.width(), 1e-9);
        EXPECT_NEAR(snapped.height(), entry.expected.height(), 1e-9);
    }
}

TEST(Chrome_geometry_rects, neighbours_keep_sharing_their_edge)
{
    // The shared edge 33.4 × 1.25 = 41.75 goes to pixel 42, which is 33.6, from both sides.
    // Rounding the width separately could open a gap or an overlap between the two.
    QRectF const left = snapped_logical_rect({ 0.0, 0.0, 33.4, 10.0 }, 1.25);
    QRectF const right = snapped_logical_rect({ 33.4, 0.0, 20.0, 10.0 }, 1.25);
    // Compared exactly: even a tiny difference would mean the neighbours no longer meet.
    EXPECT_EQ(left.x() + left.width(), right.x());
}

TEST(Chrome_geometry_rects, report_whether_every_edge_is_on_a_physical_pixel)
{
    struct Case {
        QRectF rect;
        double ratio;
        bool snapped;
    };
    // The far edges count as well as the origin: 10 + 5.5 = 15.5 misses a pixel at ratio 1 but is
    // pixel 31 at ratio 2. At 1.5, an origin of 1/3 lands on 0.5 and fails, while 2/3 lands on 1.
    // An error of 1e-9 is tolerated, and a NaN edge is reported as not snapped.
    for (Case const& entry : { Case { { 10.0, 20.0, 5.0, 6.0 }, 1.0, true },
             Case { { 10.0, 20.0, 5.5, 6.0 }, 1.0, false },
             Case { { 10.0, 20.0, 5.5, 6.0 }, 2.0, true },
             Case { { 1.0 / 3.0, 2.0 / 3.0, 1.0, 1.0 }, 1.5, false },
             Case { { 2.0 / 3.0, 4.0 / 3.0, 2.0, 2.0 / 3.0 }, 1.5, true },
             Case { { 10.0 + 1e-9, 20.0, 5.0, 6.0 }, 1.0, true },
             Case { { nan, 20.0, 5.0, 6.0 }, 1.0, false } }) {
        SCOPED_TRACE(testing::Message() << entry.rect.x() << " at " << entry.ratio);
        EXPECT_EQ(rect_has_snapped_physical_edges(entry.rect, entry.ratio), entry.snapped);
    }
}

TEST(Chrome_geometry_far_edges, follow_the_physical_size_only_when_it_is_close)
{
    struct Case {
        double logical;
        double physical;
        double ratio;
        bool matches;
        double far_edge;
    };
    // 1201 / 1.5 = 800.67 is within one logical pixel of 800, so the physical size wins; 1300 /
    // 1.5 = 866.67 is not, so the snapped 800 is used. The limit is inclusive: 1201.5 / 1.5 = 801
    // is exactly one away and still matches. A physical size that is zero, negative or not finite
    // never matches, and 800.3 then snaps to 800.
    for (Case const entry : { Case { 800.0, 1201.0, 1.5, true, 1201.0 / 1.5 },
             Case { 800.0, 1300.0, 1.5, false, 800.0 }, Case { 800.0, 1201.5, 1.5, true, 801.0 },
             Case { 800.3, 0.0, 1.0, false, 800.0 }, Case { 800.3, -5.0, 1.0, false, 800.0 },
             Case { 800.3, nan, 1.0, false, 800.0 }, Case { 800.3, infinity, 1.0, false, 800.0 },
             Case { 0.5, 1.0, 1.0, true, 1.0 } }) {
        SCOPED_TRACE(testing::Message() << entry.logical << " / " << entry.physical);
        EXPECT_EQ(physical_extent_matches_logical(entry.logical, entry.physical, entry.ratio),
            entry.matches);
        EXPECT_DOUBLE_EQ(
            physical_far_edge(entry.logical, entry.physical, entry.ratio), entry.far_edge);
    }
    // The logical side needs its own check, since the table feeds only finite logical values.
    EXPECT_FALSE(physical_extent_matches_logical(nan, 100.0, 1.0));
    EXPECT_FALSE(physical_extent_matches_logical(infinity, 100.0, 1.0));
}

TEST(Chrome_geometry_resize_extents, split_what_the_frame_leaves_three_to_eight)
{
    struct Case {
        double frame;
        double target;
        double remainder;
        double inward;
    };
    // The remainder is the target less the frame, and 3/11 of it goes inward: 11 - 1 = 10 gives
    // 30/11, and 24 - 2 = 22 gives 6. A frame as wide as the target or wider leaves nothing. A
    // negative or NaN frame counts as no frame, while a NaN target leaves no area at all.
    for (Case const entry : { Case { 1.0, 11.0, 10.0, 30.0 / 11.0 }, Case { 0.0, 11.0, 11.0, 3.0 },
             Case { 11.0, 11.0, 0.0, 0.0 }, Case { 14.0, 11.0, 0.0, 0.0 },
             Case { -5.0, 11.0, 11.0, 3.0 }, Case { nan, 11.0, 11.0, 3.0 },
             Case { 2.0, nan, 0.0, 0.0 }, Case { 2.0, 24.0, 22.0, 6.0 } }) {
        SCOPED_TRACE(testing::Message() << entry.frame << " of " << entry.target);
        double const remainder = entry.remainder;
        EXPECT_DOUBLE_EQ(resize_inward_extent(entry.frame, entry.target), entry.inward);
        // Bit for bit the form the chrome's layers were laid out with.
        EXPECT_EQ(resize_outward_extent(entry.frame, entry.target),
            remainder + (remainder * -3.0) / 11.0);
    }
    // Ties the outward formula to its plain meaning, 8/11 of the remainder: 10 × 8 / 11 = 80/11.
    // The tolerance is there because the two ways of writing it may round differently.
    EXPECT_NEAR(resize_outward_extent(1.0, 11.0), 80.0 / 11.0, 1e-12);
}

TEST(Chrome_geometry_singleton, forwards_every_invokable_from_qml)
{
    // Type registration is process-wide, so this module name is kept apart from the one the
    // runtime registers. It has to happen before the component is created, or the import fails.
    // The engine takes ownership of the object the factory returns.
    qmlRegisterSingletonType<Chrome_geometry>("Chrome_geometry_test", 1, 0, "KZR_chrome_geometry",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new Chrome_geometry; });
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // One binding stands for each call. The one-argument resize calls pick the overloads that fill
    // in the default target, and the two-argument calls use 24 so that the two overloads cannot be
    // mistaken for each other.
    component.setData(R"(import QtQml
import Chrome_geometry_test
QtObject {
    readonly property real target: KZR_chrome_geometry.default_resize_target_extent
    readonly property real ratio: KZR_chrome_geometry.normalized_device_pixel_ratio(0)
    readonly property real edge: KZR_chrome_geometry.snapped_logical_edge(10.3, 1.5)
    readonly property rect snapped: KZR_chrome_geometry.snapped_logical_rect(Qt.rect(10.2, 0, 0.2, 5), 1)
    readonly property bool on_pixels: KZR_chrome_geometry.rect_has_snapped_physical_edges(Qt.rect(1, 2, 3, 4), 1)
    readonly property bool matches: KZR_chrome_geometry.physical_extent_matches_logical(800, 1201, 1.5)
    readonly property real far_edge: KZR_chrome_geometry.physical_far_edge(800, 1300, 1.5)
    readonly property real inward_default: KZR_chrome_geometry.resize_inward_extent(1)
    readonly property real outward_default: KZR_chrome_geometry.resize_outward_extent(1)
    readonly property real inward: KZR_chrome_geometry.resize_inward_extent(2, 24)
    readonly property real outward: KZR_chrome_geometry.resize_outward_extent(2, 24)
})",
        QUrl());
    // The caller owns what create() returns. Declared after the engine and the component, the
    // pointer is destroyed before them.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("target").toDouble(), 11.0);
    EXPECT_EQ(object->property("ratio").toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(object->property("edge").toDouble(), 10.0);
    // The right edge 10.2 + 0.2 = 10.4 snaps to 10, the same as the left, so the width is 0 after
    // the trip through QML's rect type too.
    EXPECT_EQ(object->property("snapped").toRectF(), QRectF(10.0, 0.0, 0.0, 5.0));
    EXPECT_TRUE(object->property("on_pixels").toBool());
    EXPECT_TRUE(object->property("matches").toBool());
    EXPECT_DOUBLE_EQ(object->property("far_edge").toDouble(), 800.0);
    EXPECT_DOUBLE_EQ(object->property("inward_default").toDouble(), 30.0 / 11.0);
    // A QML real is a double, so nothing may be lost on the way and the exact comparison holds.
    EXPECT_EQ(object->property("outward_default").toDouble(), resize_outward_extent(1.0, 11.0));
    EXPECT_DOUBLE_EQ(object->property("inward").toDouble(), 6.0);
    EXPECT_EQ(object->property("outward").toDouble(), resize_outward_extent(2.0, 24.0));
}

} // namespace
} // namespace kzr_qml_chrome
