/*
 * Makes a pixel-aligned flickable settle on whole pixels by giving the base class a private object
 * with its own fix-up. Positions at or beyond a bound keep the stock behaviour.
 */
#include "kzr_framework/screen/pixel_aligned_flickable.h"

#include <QtQuick/private/qquickflickable_p_p.h>

#include <cmath>

namespace {

class Pixel_aligned_flickable_private : public QQuickFlickablePrivate {
public:
    void fixup(AxisData& data, qreal min_extent, qreal max_extent) override
    {
        // The move value is the negated content position: 120.4 is held as -120.4 and rounds to
        // -120.
        qreal const position = data.move.value();
        // Positions run from the minimum extent at the start down to the maximum at the end.
        bool const inside = position < min_extent && position > max_extent;
        if (pixelAligned && inside && position != std::floor(position)) {
            resetTimeline(data);
            timeline.set(data.move, std::round(position));
            data.inOvershoot = false;
            fixupMode = Normal;
            data.vTime = timeline.time();
            return;
        }
        QQuickFlickablePrivate::fixup(data, min_extent, max_extent);
    }
};

} // namespace

KZR_Pixel_aligned_flickable::KZR_Pixel_aligned_flickable(QQuickItem* parent)
    : QQuickFlickable(*new Pixel_aligned_flickable_private, parent)
{
}
