// PathDocument over the document of a real TextEdit: its blocks wrap as PathText's paragraphs do,
// edits are laid out again, and the layout is installed once however many options change.
// Path_document_layout alone over plain text documents: margins, sizes, hits and painting.
#include "kzr_msdf_text/text_layout/path_document.h"
#include "kzr_msdf_text/text_layout/path_document_layout.h"
#include "kzr_msdf_text/text_layout/tests/support/text_layout_test_support.h"
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickTextDocument>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace Qt::StringLiterals;
using kzr::text_layout::Path_document;
using kzr::text_layout::Path_document_layout;
using kzr::text_layout::Path_syntax;
using kzr::text_layout::testing::lines_of;
using kzr::text_layout::testing::Monospace;
using kzr::text_layout::testing::run_posted_work;
using kzr::text_layout::testing::run_until;

// The two paragraphs are 32 and 29 columns long, one with a POSIX path and one with a Windows
// path. The space in "Program Files" is what tells path wrapping from ordinary wrapping: an
// ordinary break may fall there, while a path prefers to break after a backslash.
const QString two_paragraphs =
    u"see /usr/local/lib/libfoo.so now\nat D:\\Program Files\\App\\x.exe"_s;

// The laid-out lines of every block, in order.
std::vector<QString> document_lines(const QTextDocument& document)
{
    std::vector<QString> all;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const std::vector<QString> some = lines_of(*block.layout(), block.text());
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// Null means that the document uses some other layout, because the cast fails. Asking also has an
// effect: a document without a layout creates its default one inside documentLayout().
Path_document_layout* path_layout_of(const QTextDocument& document)
{
    return qobject_cast<Path_document_layout*>(document.documentLayout());
}

// test_family and initial_text are context properties, so they must be set before the component is
// created. The object names are what SetUp searches for. The conditional in the document binding
// gives null once the editor is gone.
const QByteArray editor_qml = R"(
import QtQuick
import KZR_TextLayout 1.0

Item {
    width: 600
    height: 400

    TextEdit {
        id: edit
        objectName: "edit"
        width: 300
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        font.family: test_family
        font.pixelSize: 16
        text: initial_text
    }

    PathDocument {
        objectName: "path_document"
        document: edit ? edit.textDocument : null
        detect_paths: true
        path_syntax: PathDocument.AUTOMATIC
    }
}
)";

// Each test gets a fresh view with a TextEdit and a PathDocument bound to its document. The raw
// pointers point into the view's item tree and do not own anything; a test that deletes one of
// those objects sets its pointer to null.
class Path_document_editor : public ::testing::Test {
public:
    // Both calls must come before the first view: Qt Quick takes the graphics API only before its
    // first window is made, and the QML source imports a module that has to be registered by then.
    static void SetUpTestSuite()
    {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        kzr_register_text_layout_qml_types();
    }

    // When this returns, the PathDocument has already put its layout on the editor's document,
    // which the last assertion checks. Tests can therefore take path_layout_of(*document) without
    // first running posted work.
    void SetUp() override
    {
        mono = kzr::text_layout::testing::monospace_font();
        ASSERT_GT(mono.column, 0.0);
        view = std::make_unique<QQuickView>();
        QQmlContext* const context = view->engine()->rootContext();
        context->setContextProperty(u"test_family"_s, mono.font.family());
        context->setContextProperty(u"initial_text"_s, two_paragraphs);
        QQmlComponent component(view->engine());
        component.setData(editor_qml, QUrl(u"file:///path_document_test.qml"_s));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        auto* const root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        view->setContent(QUrl(), &component, root);
        view->resize(600, 400);
        view->show();
        // Frames are swapped only for an exposed window, so frame_drawn() depends on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        edit = root->findChild<QQuickItem*>(u"edit"_s);
        path_document = root->findChild<Path_document*>(u"path_document"_s);
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(path_document, nullptr);
        text_document = edit->property("textDocument").value<QQuickTextDocument*>();
        ASSERT_NE(text_document, nullptr);
        document = text_document->textDocument();
        ASSERT_NE(document, nullptr);
        ASSERT_NE(path_layout_of(*document), nullptr);
    }

    // Destroying the view destroys the whole item tree, so the raw pointers are invalid from here
    // on. Path_document objects that a test makes on its own stack are gone before this runs.
    void TearDown() override { view.reset(); }

    // Asks for a repaint and waits until at least one frame has been swapped. Without update() an
    // unchanged scene may swap no frame, and the wait would fail for no good reason.
    [[nodiscard]] bool frame_drawn()
    {
        int frames = 0;
        const QMetaObject::Connection counted =
            QObject::connect(view.get(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
        edit->update();
        const bool drawn = run_until([&frames] { return frames > 0; });
        // The lambda holds a reference to the local counter, so the connection must end before
        // this function returns; a later frame would otherwise write to a dead variable.
        QObject::disconnect(counted);
        return drawn;
    }

    // The editor's own view of its lines agrees with the document's layout.
    void expect_editor_follows_layout()
    {
        // Runs on across blocks, so that at the end it is the line total to compare with the
        // editor's lineCount.
        int lines = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const QTextLayout* const layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i, ++lines) {
                const QTextLine line = layout->lineAt(i);
                // A line's textStart counts from its block, whereas the editor counts from the
                // start of the document. At 18 columns the second block starts at 33, after 32
                // characters and the paragraph separator, and its line "D:\Program Files\" starts
                // 3 further on, at 36.
                const int position = block.position() + line.textStart();
                QRectF cursor;
                QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, cursor),
                    Q_ARG(int, position));
                // A line's y is relative to its layout, so the layout's own position has to be
                // added to get the editor's coordinate.
                EXPECT_NEAR(cursor.y(), layout->position().y() + line.y(), 0.01)
                    << "line " << lines;
                // Left of the text, a tap finds the start of the line.
                int found = -1;
                QMetaObject::invokeMethod(edit, "positionAt", Q_RETURN_ARG(int, found),
                    Q_ARG(qreal, -20.0), Q_ARG(qreal, cursor.center().y()));
                EXPECT_EQ(found, position) << "line " << lines;
            }
        }
        EXPECT_EQ(edit->property("lineCount").toInt(), lines);
        EXPECT_DOUBLE_EQ(edit->property("contentHeight").toDouble(), document->size().height());
    }

    Monospace mono;
    std::unique_ptr<QQuickView> view;
    QQuickItem* edit = nullptr;
    Path_document* path_document = nullptr;
    QQuickTextDocument* text_document = nullptr;
    QTextDocument* document = nullptr;
};

TEST_F(Path_document_editor, blocks_wrap_only_after_separators_at_every_width)
{
    // At 18 columns "see /usr/local/" takes 15 and "lib/" would make it 19, so the line ends
    // there. "at D:\" would fit too, yet the drive is kept with its first directory. At 12 columns
    // "D:\Program Files\" needs 17 and has no separator to break at in time, so the space inside
    // the path is used after all.
    const struct {
        int width;
        std::vector<QString> expected;
    } cases[] = {
        { 40, { u"see /usr/local/lib/libfoo.so now"_s, u"at D:\\Program Files\\App\\x.exe"_s } },
        { 18,
            { u"see /usr/local/"_s, u"lib/libfoo.so now"_s, u"at"_s, u"D:\\Program Files\\"_s,
                u"App\\x.exe"_s } },
        { 12,
            { u"see /usr/"_s, u"local/lib/"_s, u"libfoo.so"_s, u"now"_s, u"at"_s, u"D:\\Program"_s,
                u"Files\\App\\"_s, u"x.exe"_s } },
    };
    // The same editor goes from wide to narrow, so each case also shows that a new width lays out
    // lines that were already placed for another one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " columns");
        edit->setWidth(mono.columns(c.width));
        EXPECT_EQ(document_lines(*document), c.expected);
        // The first paragraph is the wider one with its 32 columns. The value must stay the same
        // while the editor is narrowed, so it cannot come from the wrapped lines.
        expect_editor_follows_layout();
        // Its natural width is the widest block unwrapped.
        EXPECT_NEAR(edit->implicitWidth(), 32 * mono.column, 1.0);
        // The layout must leave an explicitly set width alone, even though it reports a different
        // natural one.
        EXPECT_EQ(edit->width(), mono.columns(c.width));
        ASSERT_TRUE(frame_drawn());
    }
}

TEST_F(Path_document_editor, edits_are_laid_out_again)
{
    edit->setWidth(mono.columns(12));
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // The edit goes straight to the document, not through the editor, which still has to follow.
    // In the new block "then ./build/" would need 13 columns and "build/release/" 14, so both
    // break earlier at 12.
    cursor.insertText(u"\nthen ./build/release/out"_s);
    EXPECT_EQ(document_lines(*document),
        (std::vector<QString> { u"see /usr/"_s, u"local/lib/"_s, u"libfoo.so"_s, u"now"_s, u"at"_s,
            u"D:\\Program"_s, u"Files\\App\\"_s, u"x.exe"_s, u"then ./"_s, u"build/"_s,
            u"release/out"_s }));
    expect_editor_follows_layout();
    ASSERT_TRUE(frame_drawn());

    // Through the editor's own editing, the first block loses its path's middle.
    QMetaObject::invokeMethod(edit, "remove", Q_ARG(int, 9), Q_ARG(int, 19));
    EXPECT_EQ(document->begin().text(), u"see /usr/libfoo.so now"_s);
    EXPECT_EQ(lines_of(*document->begin().layout(), document->begin().text()),
        (std::vector<QString> { u"see /usr/"_s, u"libfoo.so"_s, u"now"_s }));
    expect_editor_follows_layout();

    // Position 9 is just after "/usr/". Both "see /usr/opt/" and "opt/libfoo.so" take 13 columns,
    // one too many, so "opt/" ends up on a line of its own.
    QMetaObject::invokeMethod(edit, "insert", Q_ARG(int, 9), Q_ARG(QString, u"opt/"_s));
    EXPECT_EQ(lines_of(*document->begin().layout(), document->begin().text()),
        (std::vector<QString> { u"see /usr/"_s, u"opt/"_s, u"libfoo.so"_s, u"now"_s }));
    expect_editor_follows_layout();
    ASSERT_TRUE(frame_drawn());
}

// New options are set on the installed layout instead of making another one. The property signal
// comes at once, but the relayout waits for posted work, and each batch ends in one
// contentsChanged.
TEST_F(Path_document_editor, option_changes_lay_the_same_layout_out_again)
{
    edit->setWidth(mono.columns(18));
    Path_document_layout* const layout = path_layout_of(*document);
    QSignalSpy contents(document, &QTextDocument::contentsChanged);
    QSignalSpy relaid(layout, &QAbstractTextDocumentLayout::update);
    QSignalSpy detect(path_document, &Path_document::detect_paths_changed);

    path_document->set_detect_paths(false);
    EXPECT_EQ(detect.count(), 1);
    EXPECT_EQ(relaid.count(), 0) << "installs are deferred";
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(path_layout_of(*document), layout);
    EXPECT_FALSE(layout->detect_paths());
    EXPECT_EQ(contents.count(), 1);
    // A lower bound only: one relayout may emit update more than once, whereas contentsChanged is
    // counted exactly.
    EXPECT_GE(relaid.count(), 1);
    // The space in "Program Files" is an ordinary break again.
    EXPECT_EQ(document_lines(*document)[2], u"at D:\\Program"_s);
    expect_editor_follows_layout();

    // Listing the path brings its wrapping back.
    path_document->set_paths({ u"D:\\Program Files\\App\\x.exe"_s });
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(layout->paths(), QList<QString> { u"D:\\Program Files\\App\\x.exe"_s });
    EXPECT_EQ(document_lines(*document)[2], u"at"_s);
    EXPECT_EQ(contents.count(), 2);
}

TEST_F(Path_document_editor, unchanged_options_signal_and_schedule_nothing)
{
    QSignalSpy contents(document, &QTextDocument::contentsChanged);
    // The values match what the QML set or left at its default: no paths, detection on, AUTOMATIC
    // and the same text document. A setter has to compare before it emits or schedules.
    const struct {
        const char* name;
        std::function<void()> set;
        QMetaMethod signal;
    } cases[] = {
        { "paths", [this] { path_document->set_paths({}); },
            QMetaMethod::fromSignal(&Path_document::paths_changed) },
        { "detect_paths", [this] { path_document->set_detect_paths(true); },
            QMetaMethod::fromSignal(&Path_document::detect_paths_changed) },
        { "path_syntax", [this] { path_document->set_path_syntax(Path_document::AUTOMATIC); },
            QMetaMethod::fromSignal(&Path_document::path_syntax_changed) },
        { "document", [this] { path_document->set_document(text_document); },
            QMetaMethod::fromSignal(&Path_document::document_changed) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy changed(path_document, c.signal);
        c.set();
        // Installs are deferred, so posted work must run before a count of zero proves that
        // nothing was scheduled.
        ASSERT_TRUE(run_posted_work());
        EXPECT_EQ(changed.count(), 0);
        EXPECT_EQ(contents.count(), 0);
    }
}

// Three setters, each with a real change, share one deferred install. The count is zero before
// posted work runs and one after it, and the layout then holds all three values together.
TEST_F(Path_document_editor, changes_in_one_turn_install_once)
{
    QSignalSpy contents(document, &QTextDocument::contentsChanged);
    path_document->set_paths({ u"now"_s });
    path_document->set_detect_paths(false);
    path_document->set_path_syntax(Path_document::WINDOWS);
    EXPECT_EQ(contents.count(), 0);
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(contents.count(), 1);
    Path_document_layout* const layout = path_layout_of(*document);
    EXPECT_EQ(layout->paths(), QList<QString> { u"now"_s });
    EXPECT_FALSE(layout->detect_paths());
    EXPECT_EQ(layout->path_syntax(), Path_syntax::WINDOWS);
}

TEST_F(Path_document_editor, properties_set_while_building_install_once_at_completion)
{
    Path_document built;
    // From here until componentComplete() the object counts as under construction, as it does when
    // the QML engine builds it, and must hold its install back.
    built.classBegin();
    QSignalSpy contents(document, &QTextDocument::contentsChanged);
    QSignalSpy replaced(document, &QTextDocument::documentLayoutChanged);
    // A fresh editor document, so that this object's install is the one counted.
    document->setDocumentLayout(nullptr);
    // Asking for the layout makes the document create its default one now, not while counting.
    ASSERT_EQ(path_layout_of(*document), nullptr);
    // Removing the old layout and creating the default one were signalled as well, so those
    // signals are dropped before counting starts.
    replaced.clear();
    // Detaches the fixture's own object from the document, so that it cannot install a layout
    // during the counting.
    path_document->set_document(nullptr);

    built.set_document(text_document);
    built.set_paths({ u"now"_s });
    built.set_detect_paths(true);
    built.set_path_syntax(Path_document::POSIX);
    // Even with posted work run, nothing may be installed yet; the document keeps its default
    // layout.
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(contents.count(), 0);
    EXPECT_EQ(path_layout_of(*document), nullptr);

    // Completion installs directly rather than through posted work, so the counts are checked at
    // once. The later run shows that no second install was left waiting.
    built.componentComplete();
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_EQ(contents.count(), 1);
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(contents.count(), 1);
    ASSERT_NE(path_layout_of(*document), nullptr);
    EXPECT_EQ(path_layout_of(*document)->paths(), QList<QString> { u"now"_s });
    EXPECT_EQ(path_layout_of(*document)->path_syntax(), Path_syntax::POSIX);
    expect_editor_follows_layout();
}

// Several objects may serve one document. A later one finds the path layout in place and keeps it:
// with equal options nothing happens, and with different ones they are written into the same
// layout, so the last install decides.
TEST_F(Path_document_editor, a_second_path_document_keeps_the_installed_layout)
{
    Path_document_layout* const layout = path_layout_of(*document);
    QSignalSpy relaid(layout, &QAbstractTextDocumentLayout::update);
    QSignalSpy replaced(document, &QTextDocument::documentLayoutChanged);

    Path_document same;
    same.set_detect_paths(true);
    same.set_path_syntax(Path_document::AUTOMATIC);
    same.set_document(text_document);
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(path_layout_of(*document), layout);
    EXPECT_EQ(relaid.count(), 0) << "the same options need no new layout";

    // Left at its defaults, which are no detection and NATIVE, so that it differs from the options
    // installed so far.
    Path_document other;
    other.set_document(text_document);
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(path_layout_of(*document), layout);
    EXPECT_FALSE(layout->detect_paths());
    EXPECT_EQ(layout->path_syntax(), Path_syntax::NATIVE);
    EXPECT_GE(relaid.count(), 1);
    EXPECT_EQ(replaced.count(), 0);
}

// The layout belongs to the text document, not to the object that installed it, so wrapping goes
// on working after that object is deleted.
TEST_F(Path_document_editor, the_layout_outlives_its_path_document)
{
    Path_document_layout* const layout = path_layout_of(*document);
    delete path_document;
    path_document = nullptr;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(u" /a/b"_s);
    EXPECT_EQ(path_layout_of(*document), layout);
    expect_editor_follows_layout();
}

TEST_F(Path_document_editor, a_replaced_text_document_gets_a_layout_too)
{
    // Its parent is the QQuickTextDocument, which therefore frees it.
    auto* const replacement = new QTextDocument(text_document);
    replacement->setPlainText(u"x /usr/local/lib"_s);
    QSignalSpy changed(path_document, &Path_document::document_changed);
    text_document->setTextDocument(replacement);
    ASSERT_TRUE(run_until([&] { return path_layout_of(*replacement) != nullptr; }));
    EXPECT_TRUE(path_layout_of(*replacement)->detect_paths());
    // The document property holds the QQuickTextDocument wrapper, which is still the same object;
    // only the QTextDocument inside it was swapped.
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Path_document_editor, a_destroyed_editor_leaves_no_document)
{
    // Made here, so that no binding hands it a null document when the editor goes.
    Path_document alone;
    alone.set_document(text_document);
    ASSERT_TRUE(run_posted_work());
    QSignalSpy changed(&alone, &Path_document::document_changed);
    // The editor takes its text document with it. The property then reads null without a change
    // signal, and the setter and install_document() called next must cope with having no document.
    delete edit;
    edit = nullptr;
    EXPECT_EQ(alone.document(), nullptr);
    alone.set_paths({ u"x"_s });
    alone.install_document();
    ASSERT_TRUE(run_posted_work());
    EXPECT_EQ(changed.count(), 0);

    // Null again is no change.
    alone.set_document(nullptr);
    EXPECT_EQ(changed.count(), 0);
}

// Plain documents, laid out with nothing else involved.
class Path_document_layout_alone : public ::testing::Test {
protected:
    // setDocumentLayout() hands the layout to the document, so the raw pointer is not deleted
    // here. The margin is set to zero so that positions are plain multiples of a column; tests
    // that need a margin set their own.
    void SetUp() override
    {
        mono = kzr::text_layout::testing::monospace_font();
        ASSERT_GT(mono.column, 0.0);
        document.setDefaultFont(mono.font);
        document.setDocumentMargin(0.0);
        layout = new Path_document_layout(&document, {}, Path_syntax::AUTOMATIC, true);
        document.setDocumentLayout(layout);
    }

    [[nodiscard]] QRectF rect_of(int block) const
    {
        return layout->blockBoundingRect(document.findBlockByNumber(block));
    }

    Monospace mono;
    QTextDocument document;
    Path_document_layout* layout = nullptr;
};

// Between two blocks only the larger of the touching margins counts: 10 below the first and 6
// above the second give a gap of 10, not 16. The left edge adds up document margin, left margin
// and indent steps: 5 + 7 + 2 * 30 = 72.
TEST_F(Path_document_layout_alone, margins_collapse_and_indents_move_blocks)
{
    document.setDocumentMargin(5.0);
    document.setIndentWidth(30.0);
    document.setPlainText(u"first /a/b\nsecond /c/d\nthird"_s);
    QTextCursor cursor(document.findBlockByNumber(0));
    QTextBlockFormat first;
    first.setBottomMargin(10.0);
    cursor.mergeBlockFormat(first);
    cursor = QTextCursor(document.findBlockByNumber(1));
    QTextBlockFormat second;
    second.setTopMargin(6.0);
    second.setLeftMargin(7.0);
    second.setIndent(2);
    cursor.mergeBlockFormat(second);
    // The extra 10 makes up for the document margin of 5 on either side, which leaves exactly 40
    // columns for the blocks.
    document.setTextWidth(mono.columns(40) + 10.0);

    EXPECT_DOUBLE_EQ(rect_of(0).top(), 5.0);
    EXPECT_DOUBLE_EQ(rect_of(1).top(), rect_of(0).bottom() + 10.0);
    EXPECT_DOUBLE_EQ(rect_of(2).top(), rect_of(1).bottom());
    EXPECT_DOUBLE_EQ(rect_of(0).left(), 5.0);
    EXPECT_DOUBLE_EQ(rect_of(1).left(), 5.0 + 7.0 + 60.0);
    EXPECT_DOUBLE_EQ(document.findBlockByNumber(1).layout()->position().x(), rect_of(1).left());
    // A wrapping block is as wide as the room it was given.
    EXPECT_DOUBLE_EQ(rect_of(1).width(), mono.columns(40) - 7.0 - 60.0);
    EXPECT_DOUBLE_EQ(layout->documentSize().height(), rect_of(2).bottom() + 5.0);
    EXPECT_DOUBLE_EQ(layout->documentSize().width(), document.textWidth());
    EXPECT_EQ(layout->frameBoundingRect(document.rootFrame()),
        QRectF(QPointF(0.0, 0.0), layout->documentSize()));
    EXPECT_EQ(layout->pageCount(), 1);
}

TEST_F(Path_document_layout_alone, without_wrapping_the_text_width_follows_the_widest_block)
{
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    document.setDefaultTextOption(option);
    document.setDocumentMargin(3.0);
    // Five columns are too few for the longest block, and without wrapping this width is not kept:
    // the layout replaces it with the width it needs, 14 columns for "/a/b/c/d/e/f/g" plus a
    // margin of 3 on both sides.
    document.setTextWidth(mono.columns(5));
    document.setPlainText(u"/a/b/c\n/a/b/c/d/e/f/g\n/x"_s);

    const double widest = 3.0 + 14 * mono.column + 3.0;
    EXPECT_NEAR(layout->documentSize().width(), widest, 0.01);
    EXPECT_DOUBLE_EQ(document.textWidth(), layout->documentSize().width());
    EXPECT_DOUBLE_EQ(document.idealWidth(), layout->documentSize().width());
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        EXPECT_EQ(block.layout()->lineCount(), 1) << block.text().toStdString();
}

TEST_F(Path_document_layout_alone, size_changes_are_signalled_once)
{
    // Eight columns are just enough for "/usr/lib". With the eight characters appended at the end
    // the path no longer fits on that line, so the document grows taller and its size really
    // changes.
    document.setTextWidth(mono.columns(8));
    QSignalSpy size(layout, &QAbstractTextDocumentLayout::documentSizeChanged);
    document.setPlainText(u"see /usr/lib"_s);
    ASSERT_GE(size.count(), 1);
    EXPECT_EQ(size.last().at(0).toSizeF(), layout->documentSize());
    size.clear();

    // Laying out the same text again, or with options that do not move it, is no change.
    document.markContentsDirty(0, document.characterCount());
    // The listed "/usr" lies within "/usr/lib", which detection finds anyway, so the options
    // differ but the lines do not.
    layout->set_path_options({ u"/usr"_s }, Path_syntax::AUTOMATIC, true);
    EXPECT_EQ(size.count(), 0);

    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(u"/a/b/c/d"_s);
    EXPECT_EQ(size.count(), 1);
}

// FuzzyHit takes the nearest position even outside the text, while ExactHit gives -1 there. Within
// a line the closer character edge wins: 2.4 columns gives the start plus 2, and 2.6 gives the
// start plus 3.
TEST_F(Path_document_layout_alone, hits_land_in_the_nearest_line)
{
    document.setTextWidth(mono.columns(12));
    document.setPlainText(u"see /usr/local/lib/libfoo.so now\nnext"_s);
    const QTextBlock first = document.begin();
    const QTextLayout* const lines = first.layout();
    ASSERT_EQ(lines->lineCount(), 4);
    const QTextLine second = lines->lineAt(1);
    const double y = lines->position().y() + second.y() + second.height() / 2;

    EXPECT_EQ(layout->hitTest(QPointF(-10.0, y), Qt::FuzzyHit), second.textStart());
    EXPECT_EQ(layout->hitTest(QPointF(-10.0, y), Qt::ExactHit), -1);
    EXPECT_EQ(layout->hitTest(QPointF(2.4 * mono.column, y), Qt::ExactHit), second.textStart() + 2);
    EXPECT_EQ(layout->hitTest(QPointF(2.6 * mono.column, y), Qt::FuzzyHit), second.textStart() + 3);
    // Above everything, the first line; below everything, the end of the last block.
    EXPECT_EQ(layout->hitTest(QPointF(0.0, -50.0), Qt::FuzzyHit), 0);
    const QTextBlock last = document.lastBlock();
    EXPECT_EQ(layout->hitTest(QPointF(1000.0, 1000.0), Qt::FuzzyHit), last.position() + 4);

    QTextDocument empty;
    // This layout is not set on its document and has laid nothing out, which is why its size is
    // still (-1, -1). A fuzzy hit must return a valid position even then.
    auto* const nothing = new Path_document_layout(&empty, {}, Path_syntax::NATIVE, false);
    EXPECT_EQ(nothing->hitTest(QPointF(1.0, 1.0), Qt::FuzzyHit), 0);
    EXPECT_EQ(nothing->hitTest(QPointF(1.0, 1.0), Qt::ExactHit), -1);
    EXPECT_EQ(nothing->documentSize(), QSizeF(-1.0, -1.0));
}

// A block or frame of another document must give a null rectangle, although its block number also
// exists in this one.
TEST_F(Path_document_layout_alone, unknown_blocks_and_frames_have_no_rectangle)
{
    document.setPlainText(u"one\ntwo"_s);
    QTextDocument other;
    other.setPlainText(u"elsewhere"_s);
    EXPECT_TRUE(layout->blockBoundingRect(other.begin()).isNull());
    EXPECT_TRUE(layout->frameBoundingRect(other.rootFrame()).isNull());
    EXPECT_FALSE(rect_of(1).isNull());
}

TEST_F(Path_document_layout_alone, hidden_blocks_take_no_room)
{
    document.setPlainText(u"one\ntwo\nthree"_s);
    QTextBlock hidden = document.findBlockByNumber(1);
    hidden.setVisible(false);
    // Changing a block's visibility does not start a relayout by itself, so the contents are
    // marked dirty by hand.
    document.markContentsDirty(0, document.characterCount());
    EXPECT_TRUE(rect_of(1).isNull());
    EXPECT_DOUBLE_EQ(rect_of(2).top(), rect_of(0).bottom());
    EXPECT_EQ(hidden.layout()->lineCount(), 0);
}

TEST_F(Path_document_layout_alone, painting_draws_text_selections_backgrounds_and_the_cursor)
{
    document.setTextWidth(200.0);
    document.setPlainText(u"first\nsecond"_s);
    QTextCursor format_cursor(document.findBlockByNumber(1));
    QTextBlockFormat background;
    background.setBackground(QColor(0, 0, 255));
    format_cursor.mergeBlockFormat(background);

    // Sized a little beyond the 200 wide text and its height, so that the blocks lie fully inside
    // the image.
    QImage image(220, int(std::ceil(layout->documentSize().height())) + 4,
        QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, QColor(255, 0, 0));
    QAbstractTextDocumentLayout::Selection selection;
    selection.cursor = QTextCursor(&document);
    // Anchor 1 and position 3 select "ir" in "first", so green may show up in the first block
    // only.
    selection.cursor.setPosition(1);
    selection.cursor.setPosition(3, QTextCursor::KeepAnchor);
    selection.format.setBackground(QColor(0, 255, 0));
    context.selections.append(selection);
    context.cursorPosition = 0;
    {
        QPainter painter(&image);
        layout->draw(&painter, context);
    }
    // The area is cut to the image before pixels are read, since an aligned rectangle may reach
    // past its edge. QRect's right and bottom are inclusive, hence the <= comparisons.
    const auto count = [&image](const QRect& area, auto predicate) {
        int found = 0;
        for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y)
            for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1);
                ++x)
                found += predicate(image.pixelColor(x, y)) ? 1 : 0;
        return found;
    };
    const QRect first = rect_of(0).toAlignedRect();
    const QRect second = rect_of(1).toAlignedRect();
    const auto reddish = [](const QColor& c) {
        return c.red() > 150 && c.green() < 100 && c.blue() < 100;
    };
    const auto green = [](const QColor& c) {
        return c.green() > 200 && c.red() < 100 && c.blue() < 100;
    };
    const auto blue = [](const QColor& c) {
        return c.blue() > 200 && c.red() < 100 && c.green() < 100;
    };
    EXPECT_GT(count(first, reddish), 0);
    EXPECT_GT(count(first, green), 0);
    EXPECT_EQ(count(second, green), 0);
    // More than half, not all, because the red glyphs cover part of the background, which spans
    // the full width of the block and not just its text.
    EXPECT_GT(count(second, blue), second.width() * second.height() / 2);
    EXPECT_EQ(count(first, blue), 0);

    // With a clip around the first block only, the second is left untouched.
    image.fill(Qt::white);
    // The clip is the exact rectangle of the first block, which ends where the second begins, so
    // any blue pixel would mean that drawing ignored it.
    context.clip = rect_of(0);
    {
        QPainter painter(&image);
        layout->draw(&painter, context);
    }
    EXPECT_GT(count(first, reddish), 0);
    EXPECT_EQ(count(second, blue), 0);
}

TEST(Path_document_support, plain_paragraphs_only)
{
    // A table and a nested frame show up as child frames of the document, but a list is a property
    // of its blocks and an image is a character within an ordinary paragraph. A check of the
    // frames alone would therefore accept the last two.
    const struct {
        const char* name;
        std::function<void(QTextCursor&)> build;
        bool supported;
    } cases[] = {
        { "plain paragraphs", [](QTextCursor& c) { c.insertText(u"one /a/b\ntwo"_s); }, true },
        { "formatted text",
            [](QTextCursor& c) {
                QTextCharFormat bold;
                bold.setFontWeight(QFont::Bold);
                c.insertText(u"bold"_s, bold);
            },
            true },
        { "a list",
            [](QTextCursor& c) {
                c.insertText(u"before"_s);
                c.insertList(QTextListFormat::ListDisc);
                c.insertText(u"item"_s);
            },
            false },
        { "a table", [](QTextCursor& c) { c.insertTable(2, 2); }, false },
        { "a nested frame", [](QTextCursor& c) { c.insertFrame(QTextFrameFormat()); }, false },
        { "an image",
            [](QTextCursor& c) {
                c.insertText(u"look "_s);
                c.insertImage(u"picture.png"_s);
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTextDocument document;
        QTextCursor cursor(&document);
        c.build(cursor);
        EXPECT_EQ(kzr::text_layout::supports_path_document(document), c.supported);
    }
}

TEST(Text_layout_qml, registers_the_module_once)
{
    kzr_register_text_layout_qml_types();
    // qmlTypeId() gives -1 for an unknown type. Equal ids before and after the second call show
    // that registering again adds no new types, which matters because the editor tests call the
    // same function.
    const int path_text = qmlTypeId("KZR_TextLayout", 1, 0, "PathText");
    const int path_document = qmlTypeId("KZR_TextLayout", 1, 0, "PathDocument");
    EXPECT_GE(path_text, 0);
    EXPECT_GE(path_document, 0);
    kzr_register_text_layout_qml_types();
    EXPECT_EQ(qmlTypeId("KZR_TextLayout", 1, 0, "PathText"), path_text);
    EXPECT_EQ(qmlTypeId("KZR_TextLayout", 1, 0, "PathDocument"), path_document);
}

} // namespace
