/*
 * Types jamo into the Hangul composer's scripts and checks the syllable being built and the text
 * committed at each step. The parameterised cases run a short script each and compare its returned
 * text, mostly a trace made by feed, which passes the state of one step on to the next. A separate
 * test runs the composer over the whole table of modern syllables and compares it with Unicode's
 * arithmetic.
 */
#include "kzr_keyboard/tests/support/keyboard_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kzr::keyboard::testing {
namespace {

// feed(list) types each entry ("<bs>" is a Backspace) from the initial state and traces every
// step as preedit, "+" and the commit when there is one, and "!" when the step was not handled.
QString const prelude = QStringLiteral(R"(
function feed(inputs) {
    var state = Hangul.initial_state();
    var trace = [];
    for (var i = 0; i < inputs.length; ++i) {
        var step = inputs[i] === '<bs>' ? Hangul.backspace(state) : Hangul.step(state, inputs[i]);
        if (!Object.isFrozen(step) || !Object.isFrozen(step.state))
            throw new Error('a step returned a mutable candidate');
        trace.push(step.preedit + (step.commit ? '+' + step.commit : '') + (step.handled ? '' : '!'));
        state = step.state;
    }
    return trace.join(' ');
}
)");

// A case holds a name, a script body and the expected text. In the trace of ㄷ, ㅏ, ㄹ, ㄱ, ㅣ the last
// entry is 기+달: the vowel takes the second half of the final ㄺ as its initial, and 달 is committed
// with the ㄹ that stays.
class Hangul_composition : public ::testing::TestWithParam<Script_case> {
protected:
    // gtest builds a new fixture for each case, so no script state passes from one case to the
    // next.
    Keyboard_script_harness m_scripts;
};

TEST_P(Hangul_composition, traces_the_expected_preedits_and_commits)
{
    // Checked before running, because a body run without its scripts would fail with an error that
    // hides the cause.
    ASSERT_EQ(m_scripts.load_error(), QString());
    // Helper and body are joined into one script, which is how the body can call feed.
    QJSValue const result = m_scripts.run(prelude + QString::fromStdString(GetParam().body));
    // The frozen-state check in feed throws, so a mutable step shows up here and not as a wrong
    // trace.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // Spaces matter in the expected text. Five Backspaces after 닭 give 달, 다, ㄷ, an empty preedit
    // and an unhandled step, so that trace ends in ㄷ, two spaces and an exclamation mark.
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// Inputs are the conjoining jamo the Korean layout produces (initials U+1100.., medials U+1161..)
// unless a case says otherwise.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Sequences, Hangul_composition, ::testing::Values(
    Script_case{"initial_vowel_final_and_double_final",
        R"(return feed(['\u1103', '\u1161', '\u1105', '\u1100']);)",
        "ㄷ 다 달 닭"},
    Script_case{"a_vowel_splits_a_double_final_onto_the_new_syllable",
        R"(return feed(['\u1103', '\u1161', '\u1105', '\u1100', '\u1175']);)",
        "ㄷ 다 달 닭 기+달"},
    Script_case{"a_vowel_moves_a_single_final_onto_the_new_syllable",
        R"(return feed(['\u1100', '\u1161', '\u1102', '\u1161']);)",
        "ㄱ 가 간 나+가"},
    Script_case{"consonants_without_a_pair_start_a_new_syllable",
        R"(return feed(['\u1100', '\u1161', '\u1102', '\u1103']);)",
        "ㄱ 가 간 ㄷ+간"},
    Script_case{"two_vowels_join",
        R"(return feed(['\u1169', '\u1161']);)",
        "ㅗ ㅘ"},
    Script_case{"vowel_pairs_after_an_initial",
        R"(return feed(['\u1100', '\u116e', '\u1165', '\u110b', '\u1173', '\u1175']);)",
        "ㄱ 구 궈 궝 으+궈 의"},
    Script_case{"vowels_without_a_pair_start_a_new_syllable",
        R"(return feed(['\u1100', '\u1161', '\u1161']);)",
        "ㄱ 가 ㅏ+가"},
    Script_case{"two_consonants_form_a_lone_cluster_that_a_vowel_splits",
        R"(return feed(['\u1100', '\u1109', '\u1161']);)",
        "ㄱ ㄳ 사+ㄱ"},
    Script_case{"consonants_without_a_final_pair_stay_apart",
        R"(return feed(['\u1100', '\u1100']);)",
        "ㄱ ㄱ+ㄱ"},
    Script_case{"initial_only_consonants_never_become_finals",
        R"(return feed(['\u1100', '\u1161', '\u1104', '\u1161']);)",
        "ㄱ 가 ㄸ+가 따"},
    Script_case{"a_third_consonant_after_a_double_final_starts_anew",
        R"(return feed(['\u1100', '\u1161', '\u1105', '\u1100', '\u1109']);)",
        "ㄱ 가 갈 갉 ㅅ+갉"},
    Script_case{"every_final_pair_joins",
        R"(var pairs = [['ㄱ','ㅅ'],['ㄴ','ㅈ'],['ㄴ','ㅎ'],['ㄹ','ㄱ'],['ㄹ','ㅁ'],['ㄹ','ㅂ'],['ㄹ','ㅅ'],['ㄹ','ㅌ'],['ㄹ','ㅍ'],['ㄹ','ㅎ'],['ㅂ','ㅅ']];
           return pairs.map(function (p) { return feed(['ㅇ', 'ㅏ', p[0], p[1]]).split(' ').pop(); }).join(' ');)",
        "앇 앉 않 앍 앎 앏 앐 앑 앒 앓 앖"},
    Script_case{"compatibility_and_conjoining_final_input",
        R"(return feed(['ㅎ', 'ㅏ', '\u11ab']) + ' / ' + feed(['\u11aa']);)",
        "ㅎ 하 한 / ㄳ"},
    Script_case{"backspace_removes_the_last_jamo_typed",
        R"(return feed(['\u1103', '\u1161', '\u1105', '\u1100', '<bs>', '<bs>', '<bs>', '<bs>', '<bs>']);)",
        "ㄷ 다 달 닭 달 다 ㄷ  !"},
    Script_case{"backspace_after_a_split_erases_inside_the_new_syllable",
        R"(return feed(['\u1100', '\u1161', '\u1102', '\u1161', '<bs>', '<bs>']);)",
        "ㄱ 가 간 나+가 ㄴ "},
    Script_case{"backspace_undoes_a_joined_vowel",
        R"(return feed(['\u1100', '\u1169', '\u1161', '<bs>']);)",
        "ㄱ 고 과 고"},
    Script_case{"a_non_jamo_commits_the_syllable_and_is_not_handled",
        R"(return feed(['\u1100', '\u1161', '1']) + ' / ' + feed([',']) + ' / ' + feed(['\u1100', 'ab']);)",
        "ㄱ 가 +가! / ! / ㄱ +ㄱ!"},
    Script_case{"flush_commits_and_resets",
        R"(var s = Hangul.step(Hangul.step(Hangul.initial_state(), '\u1112').state, '\u1161').state;
           var f = Hangul.flush(s);
           return f.commit + ' ' + f.handled + ' [' + Hangul.preedit(f.state) + '] ' + f.state.history.length
               + ' [' + Hangul.flush(Hangul.initial_state()).commit + ']';)",
        "하 true [] 0 []"},
    Script_case{"a_step_leaves_the_previous_state_alone",
        R"(var first = Hangul.step(Hangul.initial_state(), '\u1100').state;
           Hangul.step(first, '\u1161');
           return Hangul.preedit(first) + ' ' + first.history.length;)",
        "ㄱ 1"}
));
// clang-format on

// Every modern syllable composed from its initial, vowel and final (typed as the compatibility
// jamo; a double final as its cluster character) is the one Unicode's arithmetic names.
TEST(Hangul_syllables, every_syllable_follows_the_unicode_formula)
{
    Keyboard_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    // The tables list initials and finals in the order of Unicode's indices; a final index of 0
    // stands for none, and ㄸ, ㅃ and ㅉ are absent from the finals because they cannot end a
    // syllable. Initial 18, vowel 0 and final 4 give 0xAC00 + (18 * 21 + 0) * 28 + 4 = 0xD55C,
    // which is 한. A final must also commit nothing, since a commit would mean that it began a new
    // syllable.
    QJSValue const result = scripts.run(QStringLiteral(R"(
        var leads = [0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
                     0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E];
        var tails = [0, 0x3131, 0x3132, 0x3133, 0x3134, 0x3135, 0x3136, 0x3137, 0x3139, 0x313A,
                     0x313B, 0x313C, 0x313D, 0x313E, 0x313F, 0x3140, 0x3141, 0x3142, 0x3144, 0x3145,
                     0x3146, 0x3147, 0x3148, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E];
        var wrong = [];
        var count = 0;
        for (var l = 0; l < 19; ++l) {
            for (var v = 0; v < 21; ++v) {
                for (var t = 0; t < 28; ++t) {
                    var state = Hangul.step(Hangul.initial_state(), String.fromCharCode(leads[l])).state;
                    state = Hangul.step(state, String.fromCharCode(0x314F + v)).state;
                    var step = t === 0 ? null : Hangul.step(state, String.fromCharCode(tails[t]));
                    var preedit = step ? step.preedit : Hangul.preedit(state);
                    var expected = String.fromCharCode(0xAC00 + (l * 21 + v) * 28 + t);
                    ++count;
                    if (preedit !== expected || (step && step.commit !== ''))
                        wrong.push(l + '/' + v + '/' + t);
                }
            }
        }
        return count + ' ' + wrong.slice(0, 5).join(',');
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // 19 * 21 * 28 = 11172 combinations, followed by a space and an empty list of mismatches. On
    // failure the list names up to five of them as initial/vowel/final indices.
    EXPECT_EQ(result.toString().toStdString(), "11172 ");
}

} // namespace
} // namespace kzr::keyboard::testing
