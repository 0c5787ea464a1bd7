/*
 * Checks the keyboard's layout documents by running small JavaScript functions over them and
 * comparing the one string that each returns. The scripts read the documents through the object
 * Data, and a prelude of helper functions is put in front of each. One suite spells out rows of
 * keys, level by level; the other runs free-form scripts over the catalogue, the key positions,
 * the dead keys and the compose tables. A case stops early if the harness reports a load error or
 * the script throws, so the comparison is made on a returned value.
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {
namespace {

// levels(layout, level, row) writes one level of one row of keys, positions left to right: a
// dead key as "dead_" and its name, a missing symbol as "∅", a token with a display text as that
// text, the directional marks as LRM and RLM.
QString const prelude = QStringLiteral(R"(
var rows = { E: [0, 12], D: [1, 13], C: [1, 11], B: [0, 10] };
function legend(token) {
    if (token === null) return '∅';
    if (token === undefined) return '?';
    if (token.dead !== undefined) return 'dead_' + token.dead;
    if (token.display !== undefined) return token.display;
    if (token.text === '\u200e') return 'LRM';
    if (token.text === '\u200f') return 'RLM';
    return token.text;
}
function levels(layout_id, level, row) {
    var keys = Data.layouts[layout_id].keys;
    var out = [];
    for (var i = rows[row][0]; i <= rows[row][1]; ++i)
        out.push(legend(keys[row + (i < 10 ? '0' : '') + i][level]));
    return out.join(' ');
}
)");

// One level of one layout as it should read. Each row is the string that levels() in the prelude
// returns, with one blank between the legends: the German C row at the base level is "a s d f g h
// j k l ö ä" for positions C01 to C11. A symbol that is missing, changed or moved alters the
// string, so a change of the data needs the matching row changed with it.
struct Row_case {
    // A key of Data.layouts such as "de". For an unknown one the lookup gives undefined, and
    // reading its keys throws.
    std::string layout;
    // The level's name as the data spells it: base, shift, altgr or shift_altgr. A null symbol
    // reads "∅", a level the key lacks altogether reads "?". Russian has four levels on just one
    // of its 48 keys, E08, so its altgr E row would be question marks except for ₽. Hebrew has
    // four levels on all its keys and 58 null symbols: 12 in the altgr rows listed here, which
    // leaves 46 of 48 at shift_altgr.
    std::string level;
    // Positions E00 to E12, thirteen legends. The prelude pads numbers below 10 with a zero, so
    // index 1 becomes "E01".
    std::string e_row;
    // Positions D01 to D13, thirteen legends, as this row starts at 1. A display text wins over
    // the stored text: Korean D01 holds the conjoining jamo U+1107 but reads ㅂ.
    std::string d_row;
    // Positions C01 to C11, eleven legends. Hebrew points read here with the dotted circle of
    // their display text, as in C02 at altgr, U+25CC followed by U+05BC.
    std::string c_row;
    // Positions B00 to B10, eleven legends. Together the rows cover 13 + 13 + 11 + 11 = 48
    // positions, the number that the second suite counts in each layout.
    std::string b_row;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row_case. A failing case is then reported as, say, de_altgr and not as a dump of bytes.
void PrintTo(Row_case const& c, std::ostream* out)
{
    *out << c.layout << "_" << c.level;
}

class Keyboard_layout_rows : public ::testing::TestWithParam<Row_case> {
protected:
    // Lives as long as the fixture object, which GoogleTest creates anew for each case; the four
    // row scripts of one case share it.
    Keyboard_script_harness m_scripts;
};

TEST_P(Keyboard_layout_rows, hold_the_symbols_of_each_position)
{
    // Without the documents each script would fail in some indirect way. Stopping here reports the
    // load error itself.
    ASSERT_EQ(m_scripts.load_error(), QString());
    Row_case const& c = GetParam();
    // In the same order as row_names below. The loop pairs the two arrays by index, so they have
    // to be changed together.
    std::string const expected[] = { c.e_row, c.d_row, c.c_row, c.b_row };
    char const* const row_names[] = { "E", "D", "C", "B" };
    for (int i = 0; i < 4; ++i) {
        // arg() applies to the last literal only, since the call binds tighter than the +, and the
        // prelude stays as it is. For the German altgr case the first round appends return
        // levels('de', 'altgr', 'E'); to it. The three values are filled in by one call, so an
        // inserted value is not searched for further markers.
        QJSValue const result = m_scripts.run(prelude
            + QStringLiteral("return levels('%1', '%2', '%3');")
                .arg(QString::fromStdString(c.layout), QString::fromStdString(c.level),
                    QString::fromLatin1(row_names[i])));
        // A script error arrives as a value, and toString() would turn it into text to be compared
        // like a row. A position absent from the data ends up here too, because looking up a level
        // on undefined throws.
        ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
        // A mismatch does not end the loop, so one run lists each wrong row of the case with its
        // letter. toStdString() gives UTF-8, the encoding in which the expected rows have to be
        // stored.
        EXPECT_EQ(result.toString().toStdString(), expected[i]) << "row " << row_names[i];
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, Keyboard_layout_rows, ::testing::Values(
    Row_case{"us", "base", "` 1 2 3 4 5 6 7 8 9 0 - =", R"(q w e r t y u i o p [ ] \)", "a s d f g h j k l ; '", "< z x c v b n m , . /"},
    Row_case{"us", "shift", "~ ! @ # $ % ^ & * ( ) _ +", "Q W E R T Y U I O P { } |", R"(A S D F G H J K L : ")", "> Z X C V B N M < > ?"},
    Row_case{"gr", "base", "` 1 2 3 4 5 6 7 8 9 0 - =", R"(; ς ε ρ τ υ θ ι ο π [ ] \)", "α σ δ φ γ η ξ κ λ dead_acute '", "« ζ χ ψ ω β ν μ , . /"},
    Row_case{"gr", "shift", "~ ! @ # $ % ^ & * ( ) _ +", ": Σ Ε Ρ Τ Υ Θ Ι Ο Π { } |", R"(Α Σ Δ Φ Γ Η Ξ Κ Λ dead_diaeresis ")", "» Ζ Χ Ψ Ω Β Ν Μ < > ?"},
    Row_case{"de", "base", "dead_circumflex 1 2 3 4 5 6 7 8 9 0 ß dead_acute", "q w e r t z u i o p ü + #", "a s d f g h j k l ö ä", "< y x c v b n m , . -"},
    Row_case{"de", "shift", R"(° ! " § $ % & / ( ) = ? dead_grave)", "Q W E R T Z U I O P Ü * '", "A S D F G H J K L Ö Ä", "> Y X C V B N M ; : _"},
    Row_case{"de", "altgr", R"(′ ¹ ² ³ ¼ ½ ¬ { [ ] } \ dead_cedilla)", "@ ſ € ¶ ŧ ← ↓ → ø þ dead_diaeresis ~ ’", "æ ſ ð đ ŋ ħ dead_belowdot ĸ ł dead_doubleacute dead_circumflex", "| » « ¢ „ “ ” µ · … –"},
    Row_case{"de", "shift_altgr", "″ ¡ ⅛ £ ¤ ⅜ ⅝ ⅞ ™ ± ° ¿ dead_ogonek", "Ω § € ® Ŧ ¥ ↑ ı Ø Þ dead_abovering ¯ dead_breve", "Æ ẞ Ð ª Ŋ Ħ dead_abovedot & Ł dead_belowdot dead_caron", "dead_belowmacron › ‹ © ‚ ‘ ’ º × ÷ —"},
    Row_case{"fr", "base", R"(² & é " ' ( - è _ ç à ) =)", "a z e r t y u i o p dead_circumflex $ *", "q s d f g h j k l m ù", "< w x c v b n , ; : !"},
    Row_case{"fr", "shift", "~ 1 2 3 4 5 6 7 8 9 0 ° +", "A Z E R T Y U I O P dead_diaeresis £ µ", "Q S D F G H J K L M %", "> W X C V B N ? . / §"},
    Row_case{"fr", "altgr", R"(¬ ¹ ~ # { [ | ` \ ^ @ ] })", "æ « € ¶ ŧ ← ↓ → ø þ dead_diaeresis ¤ dead_grave", "@ ß ð đ ŋ ħ dead_hook ĸ ł µ dead_circumflex", "| ł » ¢ „ “ ” dead_acute • · dead_belowdot"},
    Row_case{"fr", "shift_altgr", "¬ ¡ ⅛ £ $ ⅜ ⅝ ⅞ ™ ± ° ¿ dead_ogonek", "Æ < ¢ ® Ŧ ¥ ↑ ı Ø Þ dead_abovering dead_macron dead_breve", "Ω ẞ Ð ª Ŋ Ħ dead_horn & Ł º dead_caron", "¦ Ł > © ‚ ‘ ’ dead_doubleacute × ÷ dead_abovedot"},
    Row_case{"es", "base", "º 1 2 3 4 5 6 7 8 9 0 ' ¡", "q w e r t y u i o p dead_grave + ç", "a s d f g h j k l ñ dead_acute", "< z x c v b n m , . -"},
    Row_case{"es", "shift", R"(ª ! " · $ % & / ( ) = ? ¿)", "Q W E R T Y U I O P dead_circumflex * Ç", "A S D F G H J K L Ñ dead_diaeresis", "> Z X C V B N M ; : _"},
    Row_case{"es", "altgr", R"(\ | @ # ~ ½ ¬ { [ ] } \ dead_cedilla)", "@ ſ € ¶ ŧ ← ↓ → ø þ [ ] }", "æ ß ð đ ŋ ħ dead_hook ĸ ł dead_tilde {", "| « » ¢ „ “ ” µ • · dead_belowdot"},
    Row_case{"es", "shift_altgr", R"(\ ¡ ⅛ £ $ ⅜ ⅝ ⅞ ™ ± ° ¿ dead_ogonek)", "Ω § ¢ ® Ŧ ¥ ↑ ı Ø Þ dead_caron dead_macron dead_breve", "Æ ẞ Ð ª Ŋ Ħ dead_horn & Ł dead_abovering dead_doubleacute", "¦ < > © ‚ ‘ ’ º × ÷ dead_abovedot"},
    Row_case{"ru", "base", "ё 1 2 3 4 5 6 7 8 9 0 - =", R"(й ц у к е н г ш щ з х ъ \)", "ф ы в а п р о л д ж э", "/ я ч с м и т ь б ю ."},
    Row_case{"ru", "shift", R"(Ё ! " № ; % : ? * ( ) _ +)", "Й Ц У К Е Н Г Ш Щ З Х Ъ /", "Ф Ы В А П Р О Л Д Ж Э", "| Я Ч С М И Т Ь Б Ю ,"},
    Row_case{"il", "base", "; 1 2 3 4 5 6 7 8 9 0 - =", R"(/ ' ק ר א ט ו ן ם פ ] [ \)", "ש ד ג כ ע י ח ל ך ף ,", "< ז ס ב ה נ מ צ ת ץ ."},
    Row_case{"il", "shift", "~ ! @ # $ % ^ & * ) ( _ +", "Q W E R T Y U I O P } { |", R"(A S D F G H J K L : ")", "> Z X C V B N M > < ?"},
    Row_case{"il", "altgr", "׳ ∅ ∅ € ₪ ° ◌֫ ◌ֽ × LRM RLM ־ –", "◌ׂ ◌ׁ ◌ָ ◌ֳ ∅ װ ◌ֹ ∅ ∅ ◌ַ ◌ֲ ◌ֿ ◌ֻ", "◌ְ ◌ּ ∅ ∅ ױ ײ ◌ִ ∅ ” „ ״", "| ∅ ◌ֶ ◌ֱ ∅ ∅ ∅ ◌ֵ ’ ‚ ÷"},
    Row_case{"ko", "base", "` 1 2 3 4 5 6 7 8 9 0 - =", R"(ㅂ ㅈ ㄷ ㄱ ㅅ ㅛ ㅕ ㅑ ㅐ ㅔ [ ] \)", "ㅁ ㄴ ㅇ ㄹ ㅎ ㅗ ㅓ ㅏ ㅣ ; '", "< ㅋ ㅌ ㅊ ㅍ ㅠ ㅜ ㅡ , . /"},
    Row_case{"ko", "shift", "~ ! @ # $ % ^ & * ( ) _ +", "ㅃ ㅉ ㄸ ㄲ ㅆ ㅛ ㅕ ㅑ ㅒ ㅖ { } |", R"(ㅁ ㄴ ㅇ ㄹ ㅎ ㅗ ㅓ ㅏ ㅣ : ")", "> ㅋ ㅌ ㅊ ㅍ ㅠ ㅜ ㅡ < > ?"}
));
// clang-format on

class Keyboard_layout_data : public ::testing::TestWithParam<Script_case> {
protected:
    // Belongs to one script only, as each case runs in a fixture object of its own.
    Keyboard_script_harness m_scripts;
};

// A case is a script body and the exact string it returns, often several facts packed together.
// The compose sizes, for example, read total, pairs, triples and distinct first dead keys: Greek
// 29/23/6/2, where 23 + 6 = 29, and the 19 rows starting with acute and 10 with diaeresis add up
// to 29 again. Scripts that walk Object.keys(Data.layouts) depend on its order, so the layouts
// must keep the sequence us, gr, de, fr, es, ru, il, ko even though the data would mean the same
// in another.
TEST_P(Keyboard_layout_data, gives_the_expected_result)
{
    ASSERT_EQ(m_scripts.load_error(), QString());
    // The prelude comes first so that a body can call its helpers, as telling_positions does with
    // legend(). A body must end in a return, and it must not redefine rows, legend or levels if it
    // still needs them.
    QJSValue const result = m_scripts.run(prelude + QString::fromStdString(GetParam().body));
    // Some bodies rely on this to report absent data: the identity script takes the first match
    // for a position and reads its fields, which throws when there is none.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The comparison includes blanks and separators. Scripts that collect violations expect an
    // empty list: the compose check returns "0 ", its trailing blank included, because joining no
    // entries adds nothing, and on failure it shows the count and the first three offenders. For
    // the same reason the identity result starts with "|". Characters that are hard to tell apart
    // are written as hexadecimal code units, so 4a+301 is a J followed by the combining acute
    // accent, a result of two units, while f1 is the single letter ñ.
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Documents, Keyboard_layout_data, ::testing::Values(
    Script_case{"catalogue", R"(
        return Data.catalogue.layouts.map(function (l) {
            return [l.id, l.name, l.file, l.locales.join('+'), l.has_altgr, l.typing_profile || '', l.composer || ''].join('|');
        }).join(' ; ');)",
        "us|English (US)|layouts/us.json|en|false|| ; gr|Greek|layouts/gr.json|el|false|| ; "
        "de|German|layouts/de.json|de|true|de| ; fr|French|layouts/fr.json|fr|true|fr| ; "
        "es|Spanish|layouts/es.json|es|true|es| ; ru|Russian|layouts/ru.json|ru|true|ru| ; "
        "il|Hebrew|layouts/il.json|he+iw|true|il| ; ko|Korean (Dubeolsik)|layouts/ko.json|ko|false|ko|hangul"},
    Script_case{"character_positions_in_order_with_their_xkb_names", R"(
        var p = Data.positions.character_positions;
        return p.length + ' ' + p.map(function (r) { return r.position + '=' + r.xkb + (r.row === r.position[0] ? '' : '!'); })
            .filter(function (_, i) { return [0, 1, 12, 13, 25, 26, 36, 37, 47].indexOf(i) >= 0; }).join(' ');)",
        "48 E00=TLDE E01=AE01 E12=AE12 D01=AD01 D13=BKSL C01=AC01 C11=AC11 B00=LSGT B10=AB10"},
    Script_case{"identities_are_the_us_levels", R"(
        var p = Data.positions.character_positions, wrong = [];
        p.forEach(function (r) {
            var us = Data.layouts.us.keys[r.position];
            if (r.identity.base !== us.base.text || r.identity.shift !== us.shift.text) wrong.push(r.position);
        });
        var find = function (pos) { var r = p.filter(function (x) { return x.position === pos; })[0]; return r.identity.base + r.identity.shift; };
        return wrong.join(',') + '|' + ['E00', 'E01', 'D13', 'C11', 'B00', 'B08', 'B10'].map(find).join(' ');)",
        "|`~ 1! \\| '\" <> ,< /?"},
    Script_case{"furniture", R"(
        var f = Data.positions.furniture;
        return f.length + ' ' + f.map(function (r) { return r.key + '=' + r.keysym; }).join(' ');)",
        "30 ESC=Escape TAB=Tab BKSP=BackSpace RTRN=Return SPCE=space LFSH=Shift_L INS=Insert LCTL=Control_L "
        "LALT=Alt_L UP=Up DOWN=Down LEFT=Left RGHT=Right DELE=Delete HOME=Home END=End PGUP=Prior PGDN=Next "
        "FK01=F1 FK02=F2 FK03=F3 FK04=F4 FK05=F5 FK06=F6 FK07=F7 FK08=F8 FK09=F9 FK10=F10 FK11=F11 FK12=F12"},
    Script_case{"sources_and_generator", R"(
        var docs = [Data.positions, Data.catalogue].concat(Object.keys(Data.layouts).map(function (k) { return Data.layouts[k]; }));
        var gens = docs.every(function (d) { return d.generated_by === 'tools/generate_layout_data.py'; });
        var src = Object.keys(Data.layouts).map(function (k) { var s = Data.layouts[k].source; return k + ':' + s.project + ':' + s.symbols; });
        var c = Data.layouts.de.compose_source;
        return gens + ' ' + Data.positions.source.revision + ' ' + src.join(' ') + ' ' + c.project + ':' + c.revision + ':' + c.file
            + ' ' + Data.layouts.ko.source.revision + ' ' + Data.layouts.ko.source.punctuation_source.symbols;)",
        "true 582bb71b64c4a638a2aad63256b78508081c14e8 us:xkeyboard-config:symbols/us(basic) gr:xkeyboard-config:symbols/gr(basic) "
        "de:xkeyboard-config:symbols/de(basic) fr:xkeyboard-config:symbols/fr(basic) es:xkeyboard-config:symbols/es(basic) "
        "ru:xkeyboard-config:symbols/ru(winkeys) il:xkeyboard-config:symbols/il(basic) "
        "ko:libhangul:data/keyboards/hangul-keyboard-2.xml.template libx11:13f9b8de400335f4b86bb0672da02f8166c0e796:nls/en_US.UTF-8/Compose.pre "
        "a34aef73378c0992316861bbf13fc914ee7577d9 symbols/us(basic)"},
    Script_case{"levels_per_layout_and_missing_symbols", R"(
        return Object.keys(Data.layouts).map(function (k) {
            var keys = Data.layouts[k].keys, counts = {}, nulls = 0;
            Object.keys(keys).forEach(function (p) {
                var n = Object.keys(keys[p]).length; counts[n] = (counts[n] || 0) + 1;
                Object.keys(keys[p]).forEach(function (l) { if (keys[p][l] === null) ++nulls; });
            });
            return k + ':' + Object.keys(keys).length + ':' + Object.keys(counts).map(function (n) { return n + 'x' + counts[n]; }).join('+') + ':' + nulls;
        }).join(' ');)",
        "us:48:2x48:0 gr:48:2x48:0 de:48:4x48:0 fr:48:4x48:0 es:48:4x48:0 ru:48:2x47+4x1:1 il:48:4x48:58 ko:48:2x48:0"},
    Script_case{"telling_positions", R"(
        var L = Data.layouts;
        function t(id, pos, level) { return legend(L[id].keys[pos][level]); }
        return [t('il', 'E09', 'altgr'), t('il', 'E10', 'altgr'), t('il', 'B00', 'shift_altgr'), t('il', 'B05', 'shift_altgr'),
                t('ru', 'D13', 'base'), t('ru', 'D13', 'shift'), t('ru', 'B00', 'base'), t('ru', 'B00', 'shift'),
                t('ru', 'E08', 'altgr'), t('ru', 'E08', 'shift_altgr'),
                t('ko', 'D06', 'base'), t('ko', 'D06', 'shift'), t('ko', 'D01', 'shift'),
                t('de', 'E11', 'base'), t('de', 'E11', 'shift'), t('de', 'E11', 'altgr'), t('de', 'E11', 'shift_altgr'),
                t('de', 'C02', 'shift_altgr')].join(' ');)",
        "LRM RLM ¦ ׆ \\ / / | ₽ ∅ ㅛ ㅛ ㅃ ß ? \\ ¿ ẞ"},
    Script_case{"korean_letters_are_conjoining_jamo_shown_as_compatibility_jamo", R"(
        var keys = Data.layouts.ko.keys;
        function code(s) { return s.charCodeAt(0).toString(16); }
        return ['D01', 'C08', 'B07'].map(function (p) { return code(keys[p].base.text) + '/' + keys[p].base.display; }).join(' ')
            + ' ' + (keys.E01.base.display === undefined);)",
        "1107/ㅂ 1161/ㅏ 1173/ㅡ true"},
    Script_case{"hebrew_points_are_shown_on_a_dotted_circle", R"(
        var t = Data.layouts.il.keys.C02.altgr;
        return t.text.charCodeAt(0).toString(16) + ' ' + t.display.charCodeAt(0).toString(16) + t.display.charCodeAt(1).toString(16);)",
        "5bc 25cc5bc"},
    Script_case{"dead_keys_and_keycaps", R"(
        return Object.keys(Data.layouts).map(function (k) {
            var d = Data.layouts[k].dead_keys;
            return k + ':' + Object.keys(d).sort().map(function (n) { return n + '=' + d[n].keycap.charCodeAt(0).toString(16); }).join(',');
        }).join(' ');)",
        "us: gr:acute=b4,diaeresis=a8 "
        "de:abovedot=2d9,abovering=b0,acute=b4,belowdot=323,belowmacron=331,breve=2d8,caron=2c7,cedilla=b8,circumflex=5e,diaeresis=a8,doubleacute=2dd,grave=60,ogonek=2db "
        "fr:abovedot=2d9,abovering=b0,acute=b4,belowdot=323,breve=2d8,caron=2c7,circumflex=5e,diaeresis=a8,doubleacute=2dd,grave=60,hook=309,horn=31b,macron=af,ogonek=2db "
        "es:abovedot=2d9,abovering=b0,acute=b4,belowdot=323,breve=2d8,caron=2c7,cedilla=b8,circumflex=5e,diaeresis=a8,doubleacute=2dd,grave=60,hook=309,horn=31b,macron=af,ogonek=2db,tilde=7e "
        "ru: il: ko:"},
    Script_case{"compose_table_sizes", R"(
        return Object.keys(Data.layouts).map(function (k) {
            var c = Data.layouts[k].compose, firsts = {};
            c.forEach(function (r) { firsts[r.sequence[0].dead] = (firsts[r.sequence[0].dead] || 0) + 1; });
            return k + ':' + c.length + '/' + c.filter(function (r) { return r.sequence.length === 2; }).length
                + '/' + c.filter(function (r) { return r.sequence.length === 3; }).length + '/' + Object.keys(firsts).length
                + (k === 'gr' ? '/acute=' + firsts.acute + ',diaeresis=' + firsts.diaeresis : '');
        }).join(' ');)",
        "us:0/0/0/0 gr:29/23/6/2/acute=19,diaeresis=10 de:424/366/58/13 fr:511/397/114/14 es:590/436/154/16 ru:0/0/0/0 il:0/0/0/0 ko:0/0/0/0"},
    Script_case{"compose_rows_keep_their_properties", R"(
        var bad = [];
        Object.keys(Data.layouts).forEach(function (k) {
            var layout = Data.layouts[k], typed = { ' ': true }, seen = {};
            Object.keys(layout.keys).forEach(function (p) { Object.keys(layout.keys[p]).forEach(function (l) {
                var t = layout.keys[p][l]; if (t && t.text !== undefined) typed[t.text] = true; }); });
            layout.compose.forEach(function (r) {
                var key = JSON.stringify(r.sequence);
                if (seen[key]) bad.push(k + ' twice ' + key);
                seen[key] = true;
                if (r.sequence[0].dead === undefined || !layout.dead_keys[r.sequence[0].dead]) bad.push(k + ' first ' + key);
                r.sequence.slice(1).forEach(function (t) {
                    if (t.dead !== undefined ? !layout.dead_keys[t.dead] : !typed[t.text]) bad.push(k + ' token ' + key);
                });
                if (typeof r.result !== 'string' || r.result.length === 0) bad.push(k + ' result ' + key);
            });
        });
        return bad.length + ' ' + bad.slice(0, 3).join(' ');)",
        "0 "},
    Script_case{"telling_compose_rows", R"(
        function find(id, seq) {
            var key = JSON.stringify(seq);
            var r = Data.layouts[id].compose.filter(function (x) { return JSON.stringify(x.sequence) === key; });
            return r.length === 1 ? r[0].result.split('').map(function (c) { return c.charCodeAt(0).toString(16); }).join('+') : 'missing';
        }
        var D = function (n) { return { dead: n }; }, T = function (s) { return { text: s }; };
        return [find('de', [D('acute'), D('acute')]), find('de', [D('acute'), T(' ')]), find('gr', [D('acute'), T(' ')]),
                find('de', [D('circumflex'), T(' ')]), find('es', [D('tilde'), T(' ')]), find('es', [D('tilde'), T('n')]),
                find('fr', [D('circumflex'), T('e')]), find('gr', [D('acute'), T('Α')]), find('gr', [D('acute'), D('diaeresis'), T('ι')]),
                find('de', [D('abovedot'), D('acute'), T('S')]), find('de', [D('acute'), T('J')])].join(' ');)",
        "b4 27 27 5e 7e f1 ea 386 390 1e64 4a+301"}
));
// clang-format on

} // namespace
} // namespace kzr::keyboard::testing
