#pragma once

// The companion's terminal canvas item, so far the least the mirror relies on: the canvas model
// it shows and the scroll target of the canvas it presents, which it sets as frames arrive.
#include "mobile/src/corvantic_mobile_terminal_scroll_source.h"
#include "mobile/src/mirrored_values.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include <optional>

namespace corvantic_mobile {

class Corvantic_mobile_terminal_canvas_item : public QQuickItem,
                                              public Corvantic_mobile_terminal_scroll_source {
    Q_OBJECT
    Q_INTERFACES(corvantic_mobile::Corvantic_mobile_terminal_scroll_source)

public:
    explicit Corvantic_mobile_terminal_canvas_item(QQuickItem* parent = nullptr);
    ~Corvantic_mobile_terminal_canvas_item() override;

    // The terminal canvas model the item shows; null when it shows none.
    [[nodiscard]] QObject* model() const override;
    void set_model(QObject* model);
    // The canvas and viewport a scroll or click on the item refers to; empty while no canvas is
    // presented.
    [[nodiscard]] std::optional<Terminal_viewport_scroll_target>
    viewport_scroll_target() const override;
    void set_viewport_scroll_target(std::optional<Terminal_viewport_scroll_target> target);

private:
    QPointer<QObject> m_model;
    std::optional<Terminal_viewport_scroll_target> m_viewport_scroll_target;
};

} // namespace corvantic_mobile
