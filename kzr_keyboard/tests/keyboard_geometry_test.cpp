/*
 * Checks the keyboard geometry script by running small JavaScript bodies and comparing the text
 * they return with a literal. A body calls Geometry, turns the rows, labels, error messages or key
 * sizes it gets into one string, often with the helpers in the prelude, and the C++ side compares
 * that string as a whole. One parameterised test serves three groups of cases: row layouts,
 * properties of slots and pages, and key metrics for given screen sizes. A new case therefore
 * needs a body that returns text and the text expected from it, but no new C++ code.
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {
namespace {

// describe(name, page, profile, altgr, iso) writes the rows as text: rows split by " / ", a
// height other than 1 as "h" first, a gap as "_" and its width (read from the offsets), a width
// other than 1 after ":", a touch extension after "<", runs of plain characters as "E01-E10",
// "t:" for a terminal symbol, "^" a fixed level, "~" swapped levels, "*" AltGr redirections,
// "@" an action with its label, "[name]" a readout.
QString const prelude = QStringLiteral(R"(
function fmt(x) { return String(+x.toFixed(4)); }
function plain(s) { return s.position && !s.terminal_symbol && !s.fixed_level && !s.reverse_shift && !s.altgr_levels && !s.hit_left; }
function name_of(s) {
    if (s.readout) return '[' + s.readout + ']';
    if (s.action) return '@' + s.action + (s.label ? ':' + s.label : '');
    if (s.key) return s.key;
    return (s.terminal_symbol ? 't:' : '') + s.position + (s.fixed_level ? '^' + s.fixed_level : '')
        + (s.reverse_shift ? '~' : '') + (s.altgr_levels ? '*' : '') + (s.hit_left ? '<' + fmt(s.hit_left) : '');
}
function width(s) { return Math.abs(s.units - 1) > 1e-9 ? ':' + fmt(s.units) : ''; }
function describe_rows(rows, units) {
    return rows.map(function (row) {
        var parts = [];
        var end = 0;
        var slots = row.slots;
        for (var i = 0; i < slots.length; ++i) {
            var s = slots[i];
            if (s.offset - end > 1e-9) parts.push('_' + fmt(s.offset - end));
            var j = i;
            while (plain(s) && j + 1 < slots.length && plain(slots[j + 1])
                   && slots[j + 1].position[0] === s.position[0]
                   && +slots[j + 1].position.slice(1) === +slots[j].position.slice(1) + 1
                   && Math.abs(slots[j + 1].units - s.units) < 1e-9
                   && Math.abs(slots[j + 1].offset - slots[j].offset - slots[j].units) < 1e-9)
                ++j;
            parts.push((j > i ? s.position + '-' + slots[j].position : name_of(s)) + width(s));
            end = slots[j].offset + slots[j].units;
            i = j;
        }
        if (units - end > 1e-9) parts.push('_' + fmt(units - end));
        return (row.height_units !== 1 ? 'h' + fmt(row.height_units) + ' ' : '') + parts.join(' ');
    }).join(' / ');
}
function describe(name, page, profile, altgr, iso) {
    return describe_rows(Geometry.rows(name, page, profile, altgr, iso), Geometry.row_units(name));
}
function caught(f) { try { return 'no error: ' + f(); } catch (e) { return e.message; } }
)");

// Runs once for each Script_case, reading the body and the expected text through GetParam(). The
// INSTANTIATE calls pass no name generator, so googletest numbers the cases by their place in the
// list, as in Rows/Keyboard_geometry.gives_the_expected_result/0. Inserting a case in the middle
// shifts the numbers of those after it, which matters to a saved test filter.
class Keyboard_geometry : public ::testing::TestWithParam<Script_case> {
protected:
    // Googletest builds a new fixture object for each case, so the harness is new as well and a
    // case should not count on anything an earlier one left behind. It is constructed before the
    // test body runs, which is why the body has to ask it afterwards whether loading worked.
    Keyboard_script_harness m_scripts;
};

// Metrics widths can be checked by hand. Portrait at 360 wide has a pitch of 360 / 11 = 32.73, for
// which the spacing case expects spacing 3 and margin 5; (360 - 2 * 5 + 3) / 11 - 3 gives the
// expected 29.09. The Russian lower row has keys of 0.8 units, and 0.8 * 353 / 11 - 3 gives 22.67,
// so the narrowest key sets the reported width. The split board at 800 wide, with spacing 4 and
// margin 7, gives 790 / 18 - 4 = 39.889.
TEST_P(Keyboard_geometry, gives_the_expected_result)
{
    // Must come before the run: if the scripts failed to load, the bodies would fail on missing
    // names such as Geometry and hide the real cause. ASSERT leaves the test at once and prints
    // the load message. Qt compares a null and an empty QString as equal, so either one counts as
    // no error.
    ASSERT_EQ(m_scripts.load_error(), QString());
    // The prelude goes first so that its helpers are in the same scope as the body. Bodies end in
    // a bare return, which JavaScript accepts only inside a function, so the joined text has to be
    // run as a function body. In describe, a run grows only while the next slot is plain, has the
    // same letter, the next number and the same width, and touches the one before. The German home
    // row thus splits into "C01 C02* C03-C11", because the AltGr levels on C02 make it not plain.
    QJSValue const result = m_scripts.run(prelude + QString::fromStdString(GetParam().body));
    // An uncaught script exception arrives as an error value. Without this check its text would go
    // into the comparison below and look like a wrong layout. Cases that expect an exception wrap
    // the call in caught(), which returns the message as an ordinary string and so passes here; if
    // nothing is thrown, it returns "no error: " and the result, which then fails the comparison.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The match is exact, down to spaces. Both sides are UTF-8 bytes, so labels such as ⌫ need
    // this source compiled with UTF-8 literals. Bodies round their fractions, because raw doubles
    // would make the text brittle: the French home row puts 11 keys on 10.5 units, 0.954545...,
    // and fmt writes 0.9545. A width after a run belongs to each key in it, not to the run:
    // "B07-B10:2" takes 8 units, and with LFSH:1.25 and BKSP:1.75 the row reaches 11.
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// Function keys are spelled out one by one because describe folds only names made of one letter
// and a number; after the F, "K01" is not a number. These are macros so that the compiler can join
// them with the neighbouring string literals. The portrait fn page puts these five in one row: 4
// keys before them and D11-D12 after them make 11 units.
#define FK01_05 "FK01 FK02 FK03 FK04 FK05"
// The other seven sit one row lower on the portrait fn page, after TAB DELE END PGDN, and 4 + 7
// again makes 11 units. That row break is the reason for two macros instead of one.
#define FK06_12 "FK06 FK07 FK08 FK09 FK10 FK11 FK12"
// The single space in the middle matches the separator describe puts between slots. The landscape
// top rows use all twelve keys, and their widths add up to the board: 2 + 12 + 1 + 1 = 16, 1 + 12
// + 1 + 1 = 15 and 1 + 12 + 1 = 14.
#define FK01_12 FK01_05 " " FK06_12

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, Keyboard_geometry, ::testing::Values(
    Script_case{"portrait_main", "return describe('portrait_5', 'main', '', false, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / D01-D10 E11 / _0.5 C01<0.5 C02-C10 _0.5 / "
        "LFSH:1.25 B01-B07 B10 BKSP:1.75 / LCTL:1.5 B08 LALT SPCE:4.75 B09 RTRN:1.75"},
    Script_case{"portrait_fn", "return describe('portrait_5', 'fn', '', false, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / ESC INS HOME PGUP " FK01_05 " D11-D12 / "
        "TAB DELE END PGDN " FK06_12 " / LFSH:1.25 E00 E11 LEFT UP RGHT D13 C10-C11 BKSP:1.75 / "
        "LCTL:1.5 B08 LALT E12 DOWN SPCE:2.75 B09 RTRN:1.75"},
    Script_case{"german_main", "return describe('portrait_5', 'main', 'de', true, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / D01-D11 / C01 C02* C03-C11 / "
        "LFSH:1.25 B01-B06 B07* t:B08 BKSP:1.75 / LCTL:1.5 LALT @symbols:?123 SPCE:3.75 @altgr:AltGr t:B09 RTRN:1.75"},
    Script_case{"german_symbols", "return describe('portrait_5', 'symbols', 'de', true, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 t:B10^shift / D01-D10 D12 / C01 E11 C03-C09 E12 D13 / "
        "LFSH:1.25 B01-B06 B07* B08~ BKSP:1.75 / LCTL:1.5 B00 @symbols:ABC SPCE:3.75 @altgr:AltGr B09 RTRN:1.75"},
    Script_case{"german_fn_types_terminal_symbols",
        "return describe('portrait_5', 'fn', 'de', true, false);",
        "h0.3333 [unconfirmed]:11 / t:E01 t:E02 t:E03 t:E04 t:E05 t:E06 t:E07 t:E08 t:E09 t:E10 @page / "
        "ESC INS HOME PGUP " FK01_05 " t:D11 t:D12 / TAB DELE END PGDN " FK06_12 " / "
        "LFSH:1.25 t:E00 t:E11 LEFT UP RGHT t:D13 t:C10 t:C11 BKSP:1.75 / "
        "LCTL:1.5 t:B10 LALT t:E12 DOWN SPCE:2.75 t:B09 RTRN:1.75"},
    Script_case{"french_main", "return describe('portrait_5', 'main', 'fr', true, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / D01-D10:1.1 / _0.5 C01<0.5:0.9545 C02-C11:0.9545 / "
        "LFSH:1.25 B01-B06:1.3333 BKSP:1.75 / LCTL:1.5 t:B08 LALT @altgr:AltGr @symbols:?123 SPCE:2.75 t:B09 RTRN:1.75"},
    Script_case{"french_symbols", "return describe('portrait_5', 'symbols', 'fr', true, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / E00:2.75 E11-E12:2.75 B00:2.75 / D11-D13:2.2 C10-C11:2.2 / "
        "LFSH:1.25 B07-B10:2 BKSP:1.75 / LCTL:1.5 t:B08 LALT @altgr:AltGr @symbols:ABC SPCE:2.75 t:B09 RTRN:1.75"},
    Script_case{"spanish_home_row_ends_with_the_cedilla_key",
        "return describe('portrait_5', 'main', 'es', true, false).split(' / ')[3];",
        "_0.5 C01<0.5:0.9545 C02-C10:0.9545 D13:0.9545"},
    Script_case{"russian_lower_row_starts_with_the_tilde_key",
        "return describe('portrait_5', 'main', 'ru', true, false).split(' / ')[4];",
        "LFSH:1.25 E00:0.8 B01-B09:0.8 BKSP:1.75"},
    Script_case{"hebrew_rows", "return describe('portrait_5', 'main', 'il', true, false).split(' / ').slice(2, 5).join(' / ');",
        "D01-D10:1.1 / _0.5 C01<0.5:1.05 C02-C10:1.05 / LFSH:1.25 B01-B09:0.8889 BKSP:1.75"},
    Script_case{"korean_main_without_altgr", "return describe('portrait_5', 'main', 'ko', false, false);",
        "h0.3333 [unconfirmed]:11 / E01-E10 @page / D01-D10:1.1 / _0.5 C01<0.5:1.1667 C02-C09:1.1667 / "
        "LFSH:1.25 B01-B07:1.1429 BKSP:1.75 / LCTL:1.5 t:B08 LALT @symbols:?123 SPCE:3.75 t:B09 RTRN:1.75"},
    Script_case{"landscape_16", "return describe('landscape_16', 'main', '', false, false);",
        "ESC:2 " FK01_12 " DELE INS / E00-E12 BKSP:2 HOME / TAB:1.5 D01-D12 D13:1.5 PGUP / "
        "LCTL:1.75 C01-C11 RTRN:2.25 PGDN / LFSH:2.25 B01-B10 _1.75 UP END / LCTL:1.5 LALT:1.5 SPCE:10 LEFT DOWN RGHT"},
    Script_case{"landscape_15", "return describe('landscape_15', 'main', '', false, false);",
        "ESC " FK01_12 " DELE INS / E00-E12 BKSP:2 / TAB:1.5 D01-D12 D13:1.5 / LCTL:1.75 C01-C11 RTRN:2.25 / "
        "LFSH:2.25 B01-B10 _0.75 UP _1 / LCTL:1.5 LALT:1.5 SPCE:5 HOME PGUP PGDN END LEFT DOWN RGHT"},
    Script_case{"landscape_14", "return describe('landscape_14', 'main', '', false, false);",
        "ESC " FK01_12 " DELE / E00-E12 BKSP / TAB D01-D13 / LCTL C01-C11 RTRN:2 / LFSH:1.5 B01-B10 _0.5 UP _1 / "
        "LCTL:1.25 LALT:1.25 SPCE:3.5 HOME PGUP PGDN END INS LEFT DOWN RGHT"},
    Script_case{"landscape_fn_main_ansi", "return describe('landscape_fn', 'main', '', false, false);",
        "h0.3333 [unconfirmed]:15 / ESC E00-E12 BKSP / TAB D01-D13 DELE / _1.25 C01-C11 RTRN:1.75 PGUP / "
        "LFSH:1.75 B01-B10 _1.25 UP PGDN / LCTL:1.25 LALT:1.25 @page SPCE:8.5 LEFT DOWN RGHT"},
    Script_case{"landscape_fn_main_iso_with_altgr", "return describe('landscape_fn', 'main', 'de', true, true);",
        "h0.3333 [unconfirmed]:15 / ESC E00-E12 BKSP / TAB D01-D13 DELE / _1.25 C01-C11 RTRN:1.75 PGUP / "
        "LFSH B00-B10 _1 UP PGDN / LCTL:1.25 LALT:1.25 @page SPCE:7.5 @altgr:AltGr LEFT DOWN RGHT"},
    Script_case{"landscape_fn_function_page", "return describe('landscape_fn', 'fn', '', false, false);",
        "h0.3333 [unconfirmed]:15 / ESC " FK01_12 " E12 BKSP / TAB D01-D13 DELE / _1.25 C01-C11 RTRN:1.75 _1 / "
        "LFSH:1.75 B01-B10 _0.25 INS HOME PGUP / LCTL:1.25 LALT:1.25 @page SPCE:8.5 DELE END PGDN"},
    Script_case{"landscape_f_split", "return describe('landscape_f_split', 'main', '', true, true);",
        "h0.3333 [unconfirmed]:18 / ESC _1 E00-E12 BKSP HOME END / FK01 FK02 TAB D01-D13 DELE PGUP / "
        "FK03 FK04 _1.25 C01-C11 RTRN:1.75 INS PGDN / FK05 FK06 LFSH B00-B10 UP _1 FK09 FK10 / "
        "FK07 FK08 LCTL:1.25 LALT:1.25 SPCE:7.5 @altgr:AltGr LEFT DOWN RGHT FK11 FK12"},
    Script_case{"landscape_f_split_ansi_lower_block",
        "return describe('landscape_f_split', 'main', '', false, false).split(' / ')[4];",
        "FK05 FK06 LFSH:1.5 B01-B10 _0.5 UP _1 FK09 FK10"}
));

// The first case returns the number of rows visited, a space and the list of bad rows, so "1488 "
// means that none were bad. The count shows that the loops really ran: over the seven profiles
// portrait_5 has 20 pages, landscape_fn 14 and the other four boards 7 each, 62 in all, times 4
// AltGr and ISO choices, times 6 rows. Adding a page, profile, board or row changes it. A hole
// between slots passes, since rows may contain gaps; the layout cases above show those as "_". The
// 1e-9 tolerance absorbs rounding in summed fractions such as 1.1.
INSTANTIATE_TEST_SUITE_P(Slots, Keyboard_geometry, ::testing::Values(
    // Every row of every arrangement, page, profile, AltGr and ISO choice tiles its width: slots
    // in order, none overlapping, none past the edge, every character position a declared one.
    Script_case{"every_row_of_every_board_tiles_its_width", R"(
        var positions = Data.positions.character_positions.map(function (p) { return p.position; });
        var bad = [], count = 0;
        Geometry.k_arrangement_names.forEach(function (name) {
            ['', 'de', 'fr', 'es', 'ru', 'ko', 'il'].forEach(function (profile) {
                Geometry.pages(name, profile).forEach(function (page) {
                    [false, true].forEach(function (altgr) { [false, true].forEach(function (iso) {
                        Geometry.rows(name, page, profile, altgr, iso).forEach(function (row, r) {
                            ++count;
                            var end = 0;
                            row.slots.forEach(function (s) {
                                if (s.offset < end - 1e-9 || s.units <= 0 || (s.position && positions.indexOf(s.position) < 0))
                                    bad.push(name + '/' + page + '/' + profile + '/' + r);
                                end = s.offset + s.units;
                            });
                            if (end > Geometry.row_units(name) + 1e-9) bad.push(name + '/' + page + '/' + profile + '/' + r);
                        });
                    }); });
                });
            });
        });
        return count + ' ' + bad.join(',');)",
        "1488 "},
    Script_case{"a_short_row_raises", R"(
        return caught(function () { return Geometry.build_row('portrait_5', [Geometry.character_slots('E', 1, 10), Geometry.gap(0.75)]); });)",
        "kzr_keyboard: a row of the portrait_5 arrangement measures 10.75 units, not 11"},
    Script_case{"slot_flags", R"(
        var rows = Geometry.rows('portrait_5', 'main', '', false, false);
        var out = [];
        rows.forEach(function (row) { row.slots.forEach(function (s) {
            if (s.key || s.action) out.push((s.key || s.action) + (s.repeats ? '+' : '-') + (s.symbol ? 's' : '') + '[' + s.label + ']');
        }); });
        out.push(rows[2].slots[0].repeats ? 'char+' : 'char-');
        return out.join(' ');)",
        "page-[] LFSH-s[⇧] BKSP+s[⌫] LCTL-[Ctrl] LALT-[Alt] SPCE+[] RTRN+s[⏎] char+"},
    Script_case{"furniture_labels_and_groups", R"(
        return ['ESC', 'TAB', 'LCTL', 'PGUP', 'PGDN', 'FK01', 'FK12', 'HOME', 'UP', 'RGHT', 'SPCE', 'BKSP'].map(function (k) {
            return k + '=' + Geometry.furniture_label(k, 'us') + '/' + Geometry.furniture_group(k) + (Geometry.symbol_label(k) ? '/s' : '');
        }).join(' ') + ' de:' + Geometry.furniture_label('LCTL', 'de') + ' fr:' + Geometry.furniture_label('LCTL', 'fr');)",
        "ESC=Esc/ TAB=⇥//s LCTL=Ctrl/ PGUP=Pg↑/navigation/s PGDN=Pg↓/navigation/s FK01=F1/function FK12=F12/function "
        "HOME=Home/navigation UP=↑/arrow/s RGHT=→/arrow/s SPCE=/ BKSP=⌫//s de:Strg fr:Ctrl"},
    Script_case{"pages_and_page_keys", R"(
        function walk(name, profile) {
            return Geometry.pages(name, profile).map(function (p) {
                return p + '>' + Geometry.next_page(name, p, profile) + ':' + Geometry.page_label(name, p, profile);
            }).join(' ');
        }
        return [walk('portrait_5', ''), walk('portrait_5', 'fr'), walk('landscape_fn', ''), walk('landscape_16', '')].join(' | ');)",
        "main>fn:Fn fn>main:ABC | main>fn:Fn fn>main:ABC symbols>fn:Fn | main>fn:Fn fn>main:ABC | main>main:ABC"},
    Script_case{"arrangement_facts", R"(
        var aspects = Geometry.default_key_aspects();
        return Geometry.k_arrangement_names.map(function (n) {
            return n + ':' + Geometry.row_units(n) + ':' + Geometry.key_aspect(n).toFixed(4) + ':' + Geometry.height_scale(n)
                + (aspects[n] === Geometry.key_aspect(n) ? '' : '!');
        }).join(' ');)",
        "portrait_5:11:1.5000:0.9 landscape_16:16:1.1000:1 landscape_15:15:1.1000:1 landscape_14:14:1.1000:1 "
        "landscape_fn:15:0.7521:1 landscape_f_split:18:0.9128:1"},
    Script_case{"programming_errors", R"(
        return [caught(function () { return Geometry.rows('portrait_6', 'main', '', false, false); }),
                caught(function () { return Geometry.rows('portrait_5', 'main', 'xx', false, false); }),
                caught(function () { return Geometry.rows('portrait_5', 'symbols', '', false, false); }),
                caught(function () { return Geometry.pages('landscape_99'); })].join(' | ');)",
        "kzr_keyboard: 'portrait_6' is not an arrangement | kzr_keyboard: unknown typing profile 'xx' | "
        "kzr_keyboard: 'symbols' is not a page of the 'portrait_5' arrangement | kzr_keyboard: 'landscape_99' is not an arrangement"},
    Script_case{"the_rows_of_one_call_are_not_shared_with_the_next", R"(
        var first = Geometry.rows('landscape_fn', 'main', '', false, false);
        var second = Geometry.rows('landscape_fn', 'main', '', false, false);
        return (first[1].slots[0] !== second[1].slots[0]) + ' ' + Object.isFrozen(first[1].slots[0]);)",
        "true true"}
));

// Metrics for several screens: "key_width key_height key_maximum_height" to two decimals.
INSTANTIATE_TEST_SUITE_P(Metrics, Keyboard_geometry, ::testing::Values(
    Script_case{"default_spacing_and_margin", R"(
        return [10, 32.73, 44.44, 60, 100].map(function (p) {
            return Geometry.default_key_spacing(p) + '/' + Geometry.default_content_margin(p); }).join(' ');)",
        "2/3 3/5 4/7 5/10 9/16"},
    Script_case{"f_split_on_a_800_by_240_landscape_screen", R"(
        var m = Geometry.arrangement_metrics('landscape_f_split', 800, 240, '', false, false);
        return [m.key_width, m.key_height, m.key_maximum_height].map(function (x) { return x.toFixed(3); }).join(' ');)",
        "39.889 38.625 38.625"},
    Script_case{"portrait_on_a_360_wide_phone_with_room", R"(
        var m = Geometry.arrangement_metrics('portrait_5', 360, 1000, '', false, false);
        return [m.key_width, m.key_height, m.key_maximum_height].map(function (x) { return x.toFixed(2); }).join(' ');)",
        "29.09 43.32 64.00"},
    Script_case{"portrait_height_limited_fits_every_page", R"(
        var m = Geometry.arrangement_metrics('portrait_5', 360, 200, '', false, false);
        return [m.key_width, m.key_height, m.key_maximum_height].map(function (x) { return x.toFixed(2); }).join(' ');)",
        "29.09 33.28 36.98"},
    Script_case{"russian_portrait_keys_are_narrower", R"(
        var m = Geometry.arrangement_metrics('portrait_5', 360, 1000, 'ru', true, false);
        return m.key_width.toFixed(2);)",
        "22.67"},
    Script_case{"tablet_landscape_fn", R"(
        var m = Geometry.arrangement_metrics('landscape_fn', 1280, 400, '', false, false);
        return [m.key_width, m.key_height, m.key_maximum_height].map(function (x) { return x.toFixed(2); }).join(' ');)",
        "76.00 62.25 62.25"},
    Script_case{"no_room_gives_zero", R"(
        var m = Geometry.arrangement_metrics('landscape_16', 10, 10, '', false, false);
        return [m.key_width, m.key_height, m.key_maximum_height].join(' ');)",
        "0 0 0"}
));
// clang-format on

} // namespace
} // namespace kzr::keyboard::testing
