#pragma once

// A Flickable whose content comes to rest on whole pixels when it is pixel-aligned. The stock
// item rounds only what it draws; the position it settles on after a flick or drag can keep a
// fraction, which later layout arithmetic then carries along.

#include <QtQuick/private/qquickflickable_p.h>

class KZR_Pixel_aligned_flickable : public QQuickFlickable {
    Q_OBJECT

public:
    explicit KZR_Pixel_aligned_flickable(QQuickItem* parent = nullptr);
};
