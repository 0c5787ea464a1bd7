#pragma once

// The scene-graph node through which a terminal canvas draws: it takes the frame the canvas
// captured while the scene graph synchronises, prepares it on the render thread (the CPU pass,
// then the atlas texture array, pipelines, instance buffers and inline image textures) and
// records instanced draws. A frame that cannot be prepared never replaces the picture on screen;
// the node then asks the canvas for a bounded number of delayed repaints.

#include "kzr_terminal/internal/qsg_atlas_frame_state.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSGNode;
class QShader;

namespace kzr_terminal::internal {

class Qsg_atlas_recorder;

struct Qsg_atlas_update_request {
    // The canvas item (GUI thread).
    QObject* context = nullptr;
    std::function<void()> request_update;
};

// An invalid shader when the pack cannot be opened or read.
[[nodiscard]] QShader load_qsg_atlas_shader(const QString& path);

// Creates the node, or keeps the old one while the render epoch stays, and hands it the frame.
// During synchronisation, with the GUI thread blocked.
[[nodiscard]] QSGNode* update_qsg_atlas_node(QSGNode* old_node, Captured_atlas_frame frame,
    const std::shared_ptr<Qsg_atlas_recorder>& recorder, const Qsg_atlas_update_request& request);

} // namespace kzr_terminal::internal
