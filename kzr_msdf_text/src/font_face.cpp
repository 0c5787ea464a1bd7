/*
 * Reads glyph outlines and metrics through FreeType from a font held in memory, and gives lengths
 * in design units divided by 64. open() must succeed first; until then the queries answer with
 * nullopt or false. load_glyph walks the glyph's outline with four callbacks, which share an
 * Outline_builder and turn drawing commands into edges of the shape's last contour.
 */
#include "kzr/msdf_text/detail/font_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <limits>

namespace kzr::msdf_text::detail {

namespace {

// Unscaled values are design units; dividing by 64 reads them as 26.6 fixed point.
constexpr double k_units_per_value = 64.0;

Vector2 to_vector(const FT_Vector* v)
{
    return { static_cast<double>(v->x) / k_units_per_value,
        static_cast<double>(v->y) / k_units_per_value };
}

// State handed to the callbacks through FreeType's user pointer. The shape belongs to the caller,
// and position is the pen, where the next edge starts.
struct Outline_builder {
    Shape* shape;
    Vector2 position;
};

void add_edge(Outline_builder& builder, const Edge_segment& edge)
{
    if (builder.shape->contours.empty())
        builder.shape->contours.emplace_back();
    builder.shape->contours.back().edges.push_back(edge);
    builder.position = edge.end();
}

int move_to(const FT_Vector* to, void* user)
{
    auto& builder = *static_cast<Outline_builder*>(user);
    // A contour still without edges is reused, so several moves in a row leave no empty contours
    // between others.
    if (builder.shape->contours.empty() || !builder.shape->contours.back().edges.empty())
        builder.shape->contours.emplace_back();
    builder.position = to_vector(to);
    return 0;
}

int line_to(const FT_Vector* to, void* user)
{
    auto& builder = *static_cast<Outline_builder*>(user);
    const Vector2 end = to_vector(to);
    // Zero-length lines carry no direction and would only blur corners.
    if (end != builder.position)
        add_edge(builder, Edge_segment::linear(builder.position, end));
    return 0;
}

int conic_to(const FT_Vector* control, const FT_Vector* to, void* user)
{
    auto& builder = *static_cast<Outline_builder*>(user);
    const Vector2 c = to_vector(control);
    const Vector2 end = to_vector(to);
    // An end equal to the pen is not enough to drop the curve: with its control point elsewhere it
    // leaves and comes back.
    if (end != builder.position || c != builder.position)
        add_edge(builder, Edge_segment::quadratic(builder.position, c, end));
    return 0;
}

int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
{
    auto& builder = *static_cast<Outline_builder*>(user);
    const Vector2 a = to_vector(c1);
    const Vector2 b = to_vector(c2);
    const Vector2 end = to_vector(to);
    if (end != builder.position || a != builder.position || b != builder.position)
        add_edge(builder, Edge_segment::cubic(builder.position, a, b, end));
    return 0;
}

} // namespace

struct Font_face::Private {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

Font_face::Font_face()
    : d(std::make_unique<Private>())
{
}

Font_face::~Font_face()
{
    // The face goes first because it belongs to the library, which frees its remaining faces when
    // it is shut down.
    if (d->face != nullptr)
        FT_Done_Face(d->face);
    if (d->library != nullptr)
        FT_Done_FreeType(d->library);
}

Font_open_status Font_face::open(const std::uint8_t* data, std::size_t size)
{
    if (d->library == nullptr && FT_Init_FreeType(&d->library) != 0) {
        d->library = nullptr;
        return Font_open_status::NO_LIBRARY;
    }
    // FT_Long has 32 bits on some platforms, where a larger size would not survive the cast.
    if (size > static_cast<std::size_t>(std::numeric_limits<FT_Long>::max()))
        return Font_open_status::NOT_A_FONT;
    // FreeType reads from data without copying it, so the caller must keep the bytes alive and
    // unchanged as long as the face is in use. Index 0 picks the first face of a collection.
    if (FT_New_Memory_Face(d->library, data, static_cast<FT_Long>(size), 0, &d->face) != 0) {
        d->face = nullptr;
        return Font_open_status::NOT_A_FONT;
    }
    return Font_open_status::OPENED;
}

std::optional<Font_metrics> Font_face::metrics() const
{
    if (d->face == nullptr)
        return std::nullopt;
    const FT_Face face = d->face;
    return Font_metrics { face->ascender / k_units_per_value, face->descender / k_units_per_value,
        face->height / k_units_per_value, face->units_per_EM / k_units_per_value };
}

std::optional<std::uint32_t> Font_face::glyph_index(char32_t codepoint) const
{
    if (d->face == nullptr)
        return std::nullopt;
    const FT_UInt index = FT_Get_Char_Index(d->face, codepoint);
    // Index 0 stands for the font's missing glyph, so it is reported as no glyph.
    if (index == 0)
        return std::nullopt;
    return index;
}

bool Font_face::load_glyph(std::uint32_t index, Shape& shape, double& advance) const
{
    // Loads into the face's glyph slot, which the next load overwrites; the outline is therefore
    // copied into shape before returning. FT_LOAD_NO_SCALE works without a size having been set.
    if (d->face == nullptr || FT_Load_Glyph(d->face, index, FT_LOAD_NO_SCALE) != 0)
        return false;
    const FT_GlyphSlot slot = d->face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;
    Outline_builder builder { &shape, {} };
    const FT_Outline_Funcs funcs { move_to, line_to, conic_to, cubic_to, 0, 0 };
    // A failure here can leave shape partly filled, with advance untouched.
    if (FT_Outline_Decompose(&slot->outline, &funcs, &builder) != 0)
        return false;
    // A move with nothing drawn after it leaves an empty contour at the end. A glyph without an
    // outline, such as a space, still returns true.
    if (!shape.contours.empty() && shape.contours.back().edges.empty())
        shape.contours.pop_back();
    advance = static_cast<double>(slot->advance.x) / k_units_per_value;
    return true;
}

std::optional<double> Font_face::kerning(std::uint32_t left, std::uint32_t right) const
{
    if (d->face == nullptr)
        return std::nullopt;
    FT_Vector value {};
    // A pair without kerning yields 0; nullopt means no face or a failed call.
    if (FT_Get_Kerning(d->face, left, right, FT_KERNING_UNSCALED, &value) != 0)
        return std::nullopt;
    return static_cast<double>(value.x) / k_units_per_value;
}

} // namespace kzr::msdf_text::detail
