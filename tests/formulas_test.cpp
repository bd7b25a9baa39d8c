// Formulas in card text: the model's dollar delimiters become Anki's, and nothing else does.
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "vorn/cards/filing.hpp"
#include "vorn/cards/formulas.hpp"

using namespace vorn;

TEST(Formulas, DollarsBecomeAnkisDelimitersOnlyAroundFormulas) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // Formulas.
        {"$x^2$", "\\(x^2\\)"},
        {"$$\\int_0^1 f(x)\\,dx$$", "\\[\\int_0^1 f(x)\\,dx\\]"},
        {"$$a$$ and $b$", "\\[a\\] and \\(b\\)"},
        {"{{c1::$E = mc^2$}}", "{{c1::\\(E = mc^2\\)}}"},
        {"The set $\\{1, 2\\}$ has $n=2$ members.", "The set \\(\\{1, 2\\}\\) has \\(n=2\\) members."},
        {"$5x + 3 = 8$", "\\(5x + 3 = 8\\)"},
        {"$$\na + b\n$$", "\\[\na + b\n\\]"},
        {"<b>$v$</b> in m/s", "<b>\\(v\\)</b> in m/s"},
        // Prices and other lone dollars.
        {"It costs $5.", "It costs $5."},
        {"Between $5 and $10 a day", "Between $5 and $10 a day"},
        {"I paid $5, and $x$ grows", "I paid $5, and \\(x\\) grows"},
        {"$5/$6 per dose", "$5/$6 per dose"},
        {"US$ 20", "US$ 20"},
        {"$ x $", "$ x $"},
        {"$x $", "$x $"},
        {"$$ $$", "$$ $$"},
        {"$x$5", "$x$5"},
        {"\\$x\\$", "\\$x\\$"},
        {"a lone $", "a lone $"},
        // Code and markup.
        {"<code>$x$</code> and $y$", "<code>$x$</code> and \\(y\\)"},
        {"<pre>echo $$HOME$$</pre>", "<pre>echo $$HOME$$</pre>"},
        {"<CODE class=\"sh\">$PATH$</CODE>", "<CODE class=\"sh\">$PATH$</CODE>"},
        {"`$PATH` is $p$", "`$PATH` is \\(p\\)"},
        {"<img alt=\"$x$\" src=\"a.png\">", "<img alt=\"$x$\" src=\"a.png\">"},
        {"$a <code>b</code>$", "$a <code>b</code>$"},
        // Nothing to do.
        {"", ""},
        {"no formula here", "no formula here"},
        {"already \\(x\\) and \\[y\\]", "already \\(x\\) and \\[y\\]"},
    };
    for (const Case& c : cases) EXPECT_EQ(anki_math(c.text), c.expected) << c.text;
}

TEST(Formulas, AcceptedCardsCarryAnkisDelimiters) {
    test::TempHome home("vorn-formulas-test-");
    Session day("2025-03-14");
    CardDraft draft;
    draft.kind = CardKind::basic;
    draft.section_title = "Kinematics";
    draft.text = "What is $v$ after $t$ seconds, from rest?";
    draft.answer = "$$v = a t$$";
    draft.extra = "Costs $5 in <code>$USD</code>.";
    CardFiler filer(day, SourceRef{}, CaptureMode::textbook, "", {}, std::nullopt);
    const Card filed = filer.file(draft);
    EXPECT_EQ(filed.text, "What is \\(v\\) after \\(t\\) seconds, from rest?");
    EXPECT_EQ(filed.answer, "\\[v = a t\\]");
    EXPECT_EQ(filed.extra, "Costs $5 in <code>$USD</code>.");
    EXPECT_EQ(day.load().at(0), filed);
}
