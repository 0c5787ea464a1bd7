/*
 * Presses keys on the keyboard's resolver scripts and compares what comes out, written as one line
 * of text. The helper press prepares a candidate, adopts it and formats its result, and seq
 * repeats that on one resolver, so armed modifiers, held dead keys and an unfinished Hangul
 * syllable carry over from press to press. The suites share a single test body and cover plain
 * text, Control chords, dead keys, Hangul, the prepare and adopt rules, the layout catalogue and
 * keycaps.
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {
namespace {

// A result is written "kind|composition_prefix|text|position|identity|keysym|modifiers|pending|
// reason" (modifiers as S, C and A), followed by " pre=" and the Hangul preedit when there is one.
// seq(layout, steps) presses each [operation, value, projection] on a fresh resolver, adopting
// every candidate, and ends with the modifiers left armed (S, C, A and G for AltGr).
QString const prelude = QStringLiteral(R"(
function fmt_result(r) {
    var m = (r.modifiers.shift ? 'S' : '') + (r.modifiers.ctrl ? 'C' : '') + (r.modifiers.alt ? 'A' : '');
    return [r.kind, r.composition_prefix, r.text, r.position, r.identity, r.keysym, m, r.pending.join(','), r.reason].join('|');
}
function armed(k) {
    return (k.shift_armed ? 'S' : '') + (k.ctrl_armed ? 'C' : '') + (k.alt_armed ? 'A' : '') + (k.altgr_armed ? 'G' : '');
}
function press(k, op, value, projection) {
    var c = k.prepare_key(op, value, projection || null);
    if (!k.adopt_key(c)) throw new Error('a fresh candidate was refused');
    if (c.preedit !== k.preedit_text) throw new Error('the preedit was not adopted');
    return fmt_result(c.result) + (c.preedit ? ' pre=' + c.preedit : '');
}
function seq(layout, steps) {
    var k = make_resolver(layout);
    return steps.map(function (s) { return press(k, s[0], s[1], s[2]); }).join(' ; ') + ' ; armed=' + armed(k);
}
function caught(f) { try { return 'no error: ' + f(); } catch (e) { return e.message; } }
var P = function (v, projection) { return ['position', v, projection]; };
var K = function (v) { return ['key', v]; };
var T = function (v, projection) { return ['terminal', v, projection]; };
var ALTGR = ['altgr', ''];
var FLUSH = ['flush', ''];
)");

// A case holds a name, a script body and the expected text, so new behaviour is covered by adding
// a case to a suite and not a new test. Bodies that use seq list their presses with the short
// helpers of the prelude: P for a position such as C01, K for a named key such as LFSH, T for a
// terminal slot.
class Key_resolution : public ::testing::TestWithParam<Script_case> {
protected:
    // Built anew for each case, so a layout or modifier left behind by one body cannot reach the
    // next.
    Keyboard_script_harness m_scripts;
};

// Reading a trace: on the US layout C01 gives text||a|C01|a||||, that is kind text, no prefix,
// text a, position C01, identity a, and four empty fields. After LFSH the same position gives A
// with S among the modifiers, and the press after that gives a again. An armed modifier thus
// serves one press: the result shows what the press used, while the closing armed= shows what is
// left. Pressing the modifier a second time also disarms it.
TEST_P(Key_resolution, gives_the_expected_result)
{
    // A script that failed to load is reported by its own message here, before the case can fail
    // for a less telling reason. A null QString equals an empty one, so both count as no error.
    ASSERT_EQ(m_scripts.load_error(), QString());
    // The prelude goes in front of the body in the same script, which puts its helpers in scope.
    // Its press throws when a fresh candidate is refused or when the resolver's preedit differs
    // from the candidate's, so the cases built on seq check adoption at every press without naming
    // it in their expected text.
    QJSValue const result = m_scripts.run(prelude + QString::fromStdString(GetParam().body));
    // Stops at a script error, whose text would otherwise be compared as if it were a result.
    // Cases that expect an exception use caught, which returns the message as a plain string and
    // so passes this check.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The whole text must match, so a stray modifier or pending key fails a case too. The identity
    // field can differ from the text: on the German layout AltGr with D01 types @ while the
    // identity stays q. AltGr has no letter in the modifiers field, so there it is seen through
    // its keysym, and only the closing armed= can show it as G.
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Text, Key_resolution, ::testing::Values(
    Script_case{"plain_letter_and_shifted_letter", "return seq('us', [P('C01'), K('LFSH'), P('C01'), P('C01')]);",
        "text||a|C01|a|||| ; modifier|||||Shift_L|S|| ; text||A|C01|A||S|| ; text||a|C01|a|||| ; armed="},
    Script_case{"alt_is_reported_and_keeps_the_glyph", "return seq('us', [K('LALT'), P('C01')]);",
        "modifier|||||Alt_L|A|| ; text||a|C01|a||A|| ; armed="},
    Script_case{"a_modifier_pressed_twice_disarms", "return seq('us', [K('LFSH'), K('LFSH')]);",
        "modifier|||||Shift_L|S|| ; modifier|||||Shift_L||| ; armed="},
    Script_case{"altgr_levels", "return seq('de', [ALTGR, P('D01'), K('LFSH'), ALTGR, P('E11')]);",
        "modifier|||||ISO_Level3_Shift||| ; text||@|D01|q|||| ; modifier|||||Shift_L|S|| ; "
        "modifier|||||ISO_Level3_Shift|S|| ; text||¿|E11|_||S|| ; armed="},
    Script_case{"terminal_slots_type_the_us_symbols_even_with_altgr", "return seq('de', [T('B08'), ALTGR, T('D11'), K('LFSH'), T('B10')]);",
        "text||,|B08|,|||| ; modifier|||||ISO_Level3_Shift||| ; text||[|D11|[|||| ; modifier|||||Shift_L|S|| ; text||?|B10|?||S|| ; armed="},
    Script_case{"a_level_without_a_symbol", "return seq('il', [ALTGR, P('E02')]);",
        "modifier|||||ISO_Level3_Shift||| ; none|||E02|2||||no_symbol ; armed="},
    Script_case{"projections_fix_swap_and_redirect_levels",
        "return seq('de', [T('B10', { fixed_level: 'shift' }), P('B08', { reverse_shift: true }), K('LFSH'), P('B08', { reverse_shift: true }),"
        " ALTGR, P('C02', { altgr_levels: Geometry.k_german_altgr_levels.C02 }), ALTGR, K('LFSH'), P('C02', { altgr_levels: Geometry.k_german_altgr_levels.C02 })]);",
        "text||?|B10|/|||| ; text||;|B08|,|||| ; modifier|||||Shift_L|S|| ; text||,|B08|<||S|| ; "
        "modifier|||||ISO_Level3_Shift||| ; text||?|C02|s|||| ; modifier|||||ISO_Level3_Shift||| ; modifier|||||Shift_L|S|| ; text||!|C02|S||S|| ; armed="},
    Script_case{"german_sharp_s_alternate", "return seq('de', [['german_sharp_s', ''], K('LFSH'), ['german_sharp_s', '']]);",
        "text||ß|E11|-|||| ; modifier|||||Shift_L|S|| ; text||ẞ|C02|S||S|| ; armed="},
    Script_case{"furniture_keys_go_to_the_host_with_their_modifiers", "return seq('us', [K('RTRN'), K('LCTL'), K('LALT'), K('UP'), K('FK05')]);",
        "key|||||Return||| ; modifier|||||Control_L|C|| ; modifier|||||Alt_L|CA|| ; key|||||Up|CA|| ; key|||||F5||| ; armed="},
    Script_case{"direct_entry_points_adopt_at_once", R"(
        var k = make_resolver('de');
        return [fmt_result(k.press_key('LFSH')), fmt_result(k.press_altgr()), fmt_result(k.press_position('C02')), armed(k)].join(' ; ');)",
        "modifier|||||Shift_L|S|| ; modifier|||||ISO_Level3_Shift|S|| ; text||ẞ|C02|S||S|| ; "}
));

// With Control armed, a character that has a control code gives a chord, which carries the key in
// its identity and leaves the text empty; the others give none with the reason no_control_code,
// and Control is disarmed either way. The character is the layout's own where that is ASCII:
// French D01 chords as a, and French B07 is a comma and has no code. Otherwise the US symbol of
// the position decides: Russian C01 chords as a, German D11 as [, while German C10 becomes a
// semicolon and gives none.
INSTANTIATE_TEST_SUITE_P(Chords, Key_resolution, ::testing::Values(
    Script_case{"ctrl_letter_is_a_chord_and_disarms", "return seq('us', [K('LCTL'), P('C01')]);",
        "modifier|||||Control_L|C|| ; chord|||C01|a||C|| ; armed="},
    Script_case{"ctrl_digit_has_no_control_code", "return seq('us', [K('LCTL'), P('E01')]);",
        "modifier|||||Control_L|C|| ; none|||E01|1||C||no_control_code ; armed="},
    Script_case{"ctrl_shift_letter", "return seq('us', [K('LCTL'), K('LFSH'), P('C01')]);",
        "modifier|||||Control_L|C|| ; modifier|||||Shift_L|SC|| ; chord|||C01|A||SC|| ; armed="},
    Script_case{"ctrl_question_mark_and_brackets_have_codes", "return seq('us', [K('LCTL'), K('LFSH'), P('B10'), K('LCTL'), P('D11')]);",
        "modifier|||||Control_L|C|| ; modifier|||||Shift_L|SC|| ; chord|||B10|?||SC|| ; modifier|||||Control_L|C|| ; chord|||D11|[||C|| ; armed="},
    Script_case{"french_comma_keeps_its_own_identity", "return seq('fr', [K('LCTL'), P('B07')]);",
        "modifier|||||Control_L|C|| ; none|||B07|,||C||no_control_code ; armed="},
    Script_case{"french_letter_resolves_through_its_own_text", "return seq('fr', [K('LCTL'), P('D01')]);",
        "modifier|||||Control_L|C|| ; chord|||D01|a||C|| ; armed="},
    Script_case{"non_ascii_text_keeps_the_positional_identity", "return seq('de', [K('LCTL'), P('D11'), K('LCTL'), P('C10')]);",
        "modifier|||||Control_L|C|| ; chord|||D11|[||C|| ; modifier|||||Control_L|C|| ; none|||C10|;||C||no_control_code ; armed="},
    Script_case{"a_chord_commits_a_held_dead_key_first", "return seq('de', [P('E12'), K('LCTL'), P('C01')]);",
        "pending|||E12|=|||´| ; modifier|||||Control_L|C|´| ; chord|´||C01|a||C|| ; armed="},
    Script_case{"ctrl_space_is_a_key", "return seq('us', [K('LCTL'), K('SPCE')]);",
        "modifier|||||Control_L|C|| ; key|||||space|C|| ; armed="},
    Script_case{"russian_ctrl_letter_resolves_through_the_us_position", "return seq('ru', [K('LCTL'), P('C01')]);",
        "modifier|||||Control_L|C|| ; chord|||C01|a||C|| ; armed="}
));

// A dead key types nothing but is held in the pending field, and pressing a modifier keeps it
// there. The next character completes it, as ´ and e give é, or else the held key moves to the
// prefix and the character follows, as with q. A second dead key is added if some sequence
// continues that way: ´, ^ and e give ế. If none does, the first is committed and the second held
// alone: ´, ` and e give ´ and then è. Flush puts the held key in the text field and disarms
// Shift.
INSTANTIATE_TEST_SUITE_P(Compose, Key_resolution, ::testing::Values(
    Script_case{"dead_acute_then_e", "return seq('de', [P('E12'), P('D03')]);",
        "pending|||E12|=|||´| ; text||é|D03|e|||| ; armed="},
    Script_case{"dead_acute_then_a_letter_without_composition", "return seq('de', [P('E12'), P('D01')]);",
        "pending|||E12|=|||´| ; text|´|q|D01|q|||| ; armed="},
    Script_case{"dead_acute_then_space", "return seq('de', [P('E12'), K('SPCE')]);",
        "pending|||E12|=|||´| ; text||'|||space||| ; armed="},
    Script_case{"dead_acute_twice_gives_its_keycap", "return seq('de', [P('E12'), P('E12')]);",
        "pending|||E12|=|||´| ; text||´|E12|=|||| ; armed="},
    Script_case{"greek_three_token_sequence", "return seq('gr', [P('C10'), K('LFSH'), P('C10'), P('D08')]);",
        "pending|||C10|;|||´| ; modifier|||||Shift_L|S|´| ; pending|||C10|:||S|´,¨| ; text||ΐ|D08|i|||| ; armed="},
    Script_case{"an_unmatched_dead_key_starts_its_own_sequence", "return seq('de', [P('E12'), K('LFSH'), P('E12'), P('D03')]);",
        "pending|||E12|=|||´| ; modifier|||||Shift_L|S|´| ; pending|´||E12|+||S|`| ; text||è|D03|e|||| ; armed="},
    Script_case{"a_dead_key_that_continues_a_sequence_is_held", "return seq('de', [P('E12'), P('E00'), P('D03')]);",
        "pending|||E12|=|||´| ; pending|||E00|`|||´,^| ; text||ế|D03|e|||| ; armed="},
    Script_case{"a_result_of_two_characters", "return seq('de', [P('E12'), K('LFSH'), P('C07')]);",
        "pending|||E12|=|||´| ; modifier|||||Shift_L|S|´| ; text||J\u0301|C07|J||S|| ; armed="},
    Script_case{"furniture_commits_the_held_sequence", "return seq('de', [P('E12'), K('RTRN')]);",
        "pending|||E12|=|||´| ; key|´||||Return||| ; armed="},
    Script_case{"flush_emits_the_held_sequence", "return seq('de', [P('E12'), K('LFSH'), FLUSH]);",
        "pending|||E12|=|||´| ; modifier|||||Shift_L|S|´| ; text||´|||||| ; armed="},
    Script_case{"flush_with_nothing_held", "return seq('us', [K('LCTL'), FLUSH]);",
        "modifier|||||Control_L|C|| ; none|||||||| ; armed="},
    Script_case{"a_terminal_slot_after_a_dead_key", "return seq('de', [P('E12'), T('D11')]);",
        "pending|||E12|=|||´| ; text|´|[|D11|[|||| ; armed="}
));

// Kind pending means that the composer used the press, even when it also commits text: in the
// second case the vowel takes ㄴ from 한, so 하 is in the text field and 니 is the new preedit. A
// press that ends composition puts the finished syllable in the prefix, before its own text, key
// or chord. Backspace removes one jamo at a time and reaches the host only once nothing is left;
// with Shift it commits and goes to the host at once. Arming a modifier leaves the preedit alone.
INSTANTIATE_TEST_SUITE_P(Hangul, Key_resolution, ::testing::Values(
    Script_case{"syllable_then_space_commits_it", "return seq('ko', [P('C05'), P('C08'), K('SPCE')]);",
        "pending|||C05|g|||| pre=ㅎ ; pending|||C08|k|||| pre=하 ; text|하| |||space||| ; armed="},
    Script_case{"a_vowel_moves_the_final_and_commits", "return seq('ko', [P('C05'), P('C08'), P('C02'), P('C09')]);",
        "pending|||C05|g|||| pre=ㅎ ; pending|||C08|k|||| pre=하 ; pending|||C02|s|||| pre=한 ; pending||하|C09|l|||| pre=니 ; armed="},
    Script_case{"backspace_removes_jamo_then_reaches_the_host", "return seq('ko', [P('D03'), P('C08'), K('BKSP'), K('BKSP'), K('BKSP')]);",
        "pending|||D03|e|||| pre=ㄷ ; pending|||C08|k|||| pre=다 ; pending|||||BackSpace||| pre=ㄷ ; pending|||||BackSpace||| ; key|||||BackSpace||| ; armed="},
    Script_case{"a_shifted_backspace_is_a_key", "return seq('ko', [P('D03'), K('LFSH'), K('BKSP')]);",
        "pending|||D03|e|||| pre=ㄷ ; modifier|||||Shift_L|S|| pre=ㄷ ; key|ㄷ||||BackSpace|S|| ; armed="},
    Script_case{"a_terminal_slot_commits_the_syllable", "return seq('ko', [P('D03'), P('C08'), T('B08')]);",
        "pending|||D03|e|||| pre=ㄷ ; pending|||C08|k|||| pre=다 ; text|다|,|B08|,|||| ; armed="},
    Script_case{"a_native_digit_commits_the_syllable", "return seq('ko', [P('D03'), P('C08'), P('E01')]);",
        "pending|||D03|e|||| pre=ㄷ ; pending|||C08|k|||| pre=다 ; text|다|1|E01|1|||| ; armed="},
    Script_case{"alt_forwards_the_latin_key", "return seq('ko', [P('C05'), K('LALT'), P('C08')]);",
        "pending|||C05|g|||| pre=ㅎ ; modifier|||||Alt_L|A|| pre=ㅎ ; text|ㅎ|k|C08|k||A|| ; armed="},
    Script_case{"ctrl_commits_the_syllable_and_chords", "return seq('ko', [P('C05'), K('LCTL'), P('C05')]);",
        "pending|||C05|g|||| pre=ㅎ ; modifier|||||Control_L|C|| pre=ㅎ ; chord|ㅎ||C05|g||C|| ; armed="},
    Script_case{"shift_gives_the_double_consonant", "return seq('ko', [K('LFSH'), P('D01'), P('C08')]);",
        "modifier|||||Shift_L|S|| ; pending|||D01|Q||S|| pre=ㅃ ; pending|||C08|k|||| pre=빠 ; armed="},
    Script_case{"flush_commits_the_preedit", "return seq('ko', [P('C05'), P('C08'), FLUSH]);",
        "pending|||C05|g|||| pre=ㅎ ; pending|||C08|k|||| pre=하 ; text||하|||||| ; armed="}
));

// prepare_key computes a candidate and leaves the resolver as it is; adopt_key installs it, and
// returns false if the resolver has moved on since. Of two candidates prepared from the same
// state, Shift is adopted first and Control is then refused, leaving S armed. Cancelling also
// outdates a candidate, and drops held keys, preedit and modifiers without a result. Changing the
// layout drops a held ^ and an armed AltGr. Misuse, such as AltGr on the US layout, throws and
// gives no candidate. The last case shows the library returning a new state beside an unchanged
// old one.
INSTANTIATE_TEST_SUITE_P(Transactions, Key_resolution, ::testing::Values(
    Script_case{"a_prepared_candidate_changes_nothing_until_adopted", R"(
        var k = make_resolver('de');
        k.press_key('LFSH'); k.press_position('E12');
        var c = k.prepare_key('position', 'D03', null);
        var before = armed(k) + ' ' + k.pending_sequence.join(',') + ' ' + fmt_result(c.result);
        var adopted = k.adopt_key(c);
        return before + ' ; ' + adopted + ' ' + armed(k) + ' [' + k.pending_sequence.join(',') + ']';)",
        " ` text||è|D03|e|||| ; true  []"},
    Script_case{"a_refused_press_leaves_shift_armed", R"(
        var k = make_resolver('us');
        k.press_key('LFSH');
        k.prepare_key('position', 'C01', null);
        return armed(k);)",
        "S"},
    Script_case{"a_candidate_is_stale_after_a_cancellation", R"(
        var k = make_resolver('de');
        k.press_key('LCTL'); k.press_position('E12');
        var c = k.prepare_key('position', 'C01', null);
        k.cancel_composition();
        return k.adopt_key(c) + ' ' + armed(k) + ' [' + k.pending_sequence.join(',') + ']';)",
        "false  []"},
    Script_case{"only_the_first_of_two_candidates_is_adopted", R"(
        var k = make_resolver('us');
        var a = k.prepare_key('key', 'LFSH', null), b = k.prepare_key('key', 'LCTL', null);
        return k.adopt_key(a) + ' ' + k.adopt_key(b) + ' ' + armed(k);)",
        "true false S"},
    Script_case{"cancel_composition_drops_everything_without_a_result", R"(
        var k = make_resolver('ko');
        k.press_key('LFSH'); k.press_position('D01'); k.press_key('LALT');
        var before = k.preedit_text + ' ' + armed(k);
        k.cancel_composition();
        return before + ' ; [' + k.preedit_text + '] ' + armed(k) + ' ' + fmt_result(k.prepare_key('flush', '', null).result);)",
        "ㅃ A ; []  none||||||||"},
    Script_case{"switching_layout_discards_a_held_dead_key_and_altgr", R"(
        var k = make_resolver('de');
        k.press_position('E00'); k.press_altgr();
        var before = k.pending_sequence.join(',') + ' ' + armed(k);
        k.layout_id = 'fr';
        return before + ' ; [' + k.pending_sequence.join(',') + '] ' + armed(k) + ' ' + k.layout_name + ' ' + fmt_result(k.press_position('D03'));)",
        "^ G ; []  French text||e|D03|e||||"},
    Script_case{"programming_errors", R"(
        var us = make_resolver('us'), de = make_resolver('de');
        return [caught(function () { return us.prepare_key('german_sharp_s', '', null); }),
                caught(function () { return us.prepare_key('altgr', '', null); }),
                caught(function () { return us.prepare_key('jump', '', null); }),
                caught(function () { return us.prepare_key('key', 'CAPS', null); }),
                caught(function () { return de.prepare_key('position', 'X99', null); }),
                caught(function () { return de.keycap('A01', null); })].join(' | ');)",
        "kzr_keyboard: the sharp-S alternate requires the German layout | kzr_keyboard: the active layout has no AltGr level | "
        "kzr_keyboard: unknown transaction operation 'jump' | kzr_keyboard: 'CAPS' is not a furniture key | "
        "kzr_keyboard: 'X99' is not a character position | kzr_keyboard: 'A01' is not a character position"},
    Script_case{"transaction_library_on_its_own_state", R"(
        var k = make_resolver('us');
        var context = { layout: Data.layouts.us, identities: Resolution.index_identities(Data.positions),
                        furniture: Resolution.index_furniture(Data.positions),
                        compose_index: Resolution.build_compose_index(Data.layouts.us), has_altgr: false, composer: '' };
        var state = Transaction.initial_state();
        var armed_ctrl = Transaction.prepare(context, state, 'key', 'LCTL', null);
        var chord = Transaction.prepare(context, armed_ctrl.state, 'position', 'C01', null);
        return state.ctrl_armed + ' ' + armed_ctrl.state.ctrl_armed + ' ' + fmt_result(chord.result) + ' ' + chord.state.ctrl_armed;)",
        "false true chord|||C01|a||C|| false"}
));

// Locale matching ignores case, treats an underscore as a hyphen and stops only at a subtag
// boundary. In the small catalogue pt_BR fits pt, pt-BR and pt-br: the longest range wins, and of
// two equal ones the first listed, giving b; pt-PT falls back to a, and ptx matches nothing, hence
// ba. A lookup does not switch the layout, so fr stays active. Cycling follows the catalogue's
// order and wraps: from il to ko, us and gr. Assigning an unknown id does not throw by itself; the
// next press or keycap does.
INSTANTIATE_TEST_SUITE_P(Resolver, Key_resolution, ::testing::Values(
    Script_case{"default_layout_and_catalogue", R"(
        var k = make_resolver('');
        return [k.loaded, k.layout_id, k.layout_name, k.layout_ids.join(','), k.layout_catalogue.length,
                Object.isFrozen(k.layout_catalogue), Object.isFrozen(k.layout_catalogue[6]), k.layout_catalogue[6].locales.join('+')].join(' ');)",
        "true us English (US) us,gr,de,fr,es,ru,il,ko 8 true true he+iw"},
    Script_case{"layout_facts", R"(
        var k = make_resolver('us');
        return k.layout_ids.map(function (id) {
            k.layout_id = id;
            return id + ':' + k.has_altgr + ':' + k.needs_iso_key + ':' + k.typing_profile;
        }).join(' ');)",
        "us:false:false: gr:false:true: de:true:true:de fr:true:true:fr es:true:true:es ru:true:true:ru il:true:true:il ko:false:false:ko"},
    Script_case{"locale_matching", R"(
        var k = make_resolver('fr');
        var out = ['de_AT', 'iw', 'he-IL', 'pt-BR', 'EN', 'en_US', 'ko_KR', 'el', 'e', ''].map(function (n) {
            return n + '=' + k.layout_for_locale(n); }).join(' ');
        return out + ' active=' + k.layout_id;)",
        "de_AT=de iw=il he-IL=il pt-BR= EN=us en_US=us ko_KR=ko el=gr e= = active=fr"},
    Script_case{"longest_locale_range_wins", R"(
        var catalogue = [{ id: 'a', name: 'A', locales: ['pt'] }, { id: 'b', name: 'B', locales: ['pt-BR'] }, { id: 'c', name: 'C', locales: ['pt-br'] }];
        return Resolution.layout_for_locale(catalogue, 'pt_BR') + Resolution.layout_for_locale(catalogue, 'pt-PT') + Resolution.layout_for_locale(catalogue, 'ptx');)",
        "ba"},
    Script_case{"cycle_layout_wraps", R"(
        var k = make_resolver('il');
        return [k.cycle_layout(), k.cycle_layout(), k.cycle_layout(), k.layout_name].join(' ');)",
        "ko us gr Greek"},
    Script_case{"an_unknown_layout_raises_on_every_entry_point", R"(
        var k = make_resolver('us');
        k.layout_id = 'xx';
        return [caught(function () { return k.press_position('C01'); }),
                caught(function () { return k.keycap('C01', null); })].join(' | ');)",
        "kzr_keyboard: the catalogue lists no layout 'xx' | kzr_keyboard: the catalogue lists no layout 'xx'"}
));

// Keycaps as base/shift with "*" marking a dead level.
INSTANTIATE_TEST_SUITE_P(Keycaps, Key_resolution, ::testing::Values(
    Script_case{"keycaps", R"(
        function cap(c) { return c.base + (c.base_dead ? '*' : '') + '/' + c.shift + (c.shift_dead ? '*' : ''); }
        var gr = make_resolver('gr'), de = make_resolver('de'), il = make_resolver('il'), ko = make_resolver('ko');
        var out = [cap(gr.keycap('C10', null)), cap(de.keycap('D01', null)), cap(de.terminal_keycap('B10', null)),
                   cap(de.keycap('E00', null)), cap(il.keycap('C02', null)), cap(ko.keycap('D01', null))];
        de.press_altgr(); il.press_altgr();
        out.push(cap(de.keycap('D01', null)), cap(de.keycap('C08', null)), cap(de.terminal_keycap('D01', null)),
                 cap(de.keycap('C02', { altgr_levels: Geometry.k_german_altgr_levels.C02 })), cap(il.keycap('C02', null)), cap(il.keycap('E02', null)));
        return out.join(' ');)",
        "´*/¨* q/Q //? ^*/° ד/S ㅂ/ㅃ @/Ω ĸ/& q/Q ?/! ◌ּ/ /"},
    Script_case{"a_projected_keycap_follows_the_slot", R"(
        function cap(c) { return c.base + '/' + c.shift; }
        var de = make_resolver('de');
        return cap(de.terminal_keycap('B10', { fixed_level: 'shift' })) + ' ' + cap(de.keycap('B08', { reverse_shift: true }));)",
        "?/? ;/,"}
));
// clang-format on

} // namespace
} // namespace kzr::keyboard::testing
