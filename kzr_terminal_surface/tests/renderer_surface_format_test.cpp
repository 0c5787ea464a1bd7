// The default surface format the terminal renderer asks for before any window exists: raised to
// OpenGL ES 3.0 or desktop OpenGL 3.3 when Qt Quick draws through OpenGL, never lowered, and
// left alone for any other graphics API.
#include "kzr_terminal/kzr_terminal_canvas.h"

#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using Api = QSGRendererInterface::GraphicsApi;
using Version = std::pair<int, int>;

TEST(Renderer_surface_format, the_default_format_is_raised_only_for_opengl)
{
    // The first row leaves the renderable type at its default and expects 3.3, which holds only
    // where that default means desktop OpenGL. The assertion stops the test before it changes
    // process-wide state.
    ASSERT_EQ(QOpenGLContext::openGLModuleType(), QOpenGLContext::LibGL)
        << "the table below expects desktop OpenGL as the default renderable type";
    struct Case {
        const char* name;
        Api api;
        QSurfaceFormat::RenderableType renderable;
        Version before;
        Version after;
    };
    const std::vector<Case> cases = {
        { "desktop by default", Api::OpenGL, QSurfaceFormat::DefaultRenderableType, { 2, 0 },
            { 3, 3 } },
        { "desktop 3.2", Api::OpenGL, QSurfaceFormat::OpenGL, { 3, 2 }, { 3, 3 } },
        { "desktop 4.1 kept", Api::OpenGL, QSurfaceFormat::OpenGL, { 4, 1 }, { 4, 1 } },
        { "OpenGL ES 2.0", Api::OpenGL, QSurfaceFormat::OpenGLES, { 2, 0 }, { 3, 0 } },
        { "OpenGL ES 3.1 kept", Api::OpenGL, QSurfaceFormat::OpenGLES, { 3, 1 }, { 3, 1 } },
        { "software", Api::Software, QSurfaceFormat::OpenGL, { 2, 0 }, { 2, 0 } },
        { "Vulkan", Api::Vulkan, QSurfaceFormat::OpenGL, { 2, 0 }, { 2, 0 } },
    };
    // The graphics API and the default format belong to the whole process, so both are saved here
    // and put back after the table; otherwise tests run later would inherit the last row.
    const Api api = QQuickWindow::graphicsApi();
    const QSurfaceFormat original = QSurfaceFormat::defaultFormat();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QQuickWindow::setGraphicsApi(row.api);
        // Starting from the saved format keeps the rows independent: the 3.3 produced by one row
        // cannot become the input of the next.
        QSurfaceFormat format = original;
        format.setRenderableType(row.renderable);
        format.setVersion(row.before.first, row.before.second);
        // A depth size set by hand shows whether the version was changed within the given format
        // or a fresh format was put in its place.
        format.setDepthBufferSize(8);
        QSurfaceFormat::setDefaultFormat(format);

        kzr_terminal::apply_terminal_renderer_minimum_surface_format();
        const QSurfaceFormat result = QSurfaceFormat::defaultFormat();
        EXPECT_EQ(result.version(), row.after);
        EXPECT_EQ(result.renderableType(), row.renderable);
        EXPECT_EQ(result.depthBufferSize(), 8) << "the rest of the format is kept";
    }
    // The software row can select a scene graph backend as well as an API, so the backend request
    // is cleared separately before the API is restored.
    QQuickWindow::setSceneGraphBackend(QString());
    QQuickWindow::setGraphicsApi(api);
    QSurfaceFormat::setDefaultFormat(original);
}

} // namespace
