#pragma once
// Formulas in card text. Models write TeX between dollar signs ($…$ inline, $$…$$ displayed); Anki
// renders TeX with MathJax only between \( and \) (inline) and \[ and \] (displayed). Accepted
// cards get Anki's delimiters, so their formulas render in Anki and in the review window.
//
// A dollar sign is not always a formula: prices ("$5", "$5 and $10", "US$ 20"), dollars inside code
// (<code>, <pre>, `backticks`), inside an HTML tag, or escaped as \$ are left as they are.

#include <string>
#include <string_view>

namespace vorn {

// The text with $$…$$ as \[…\] and $…$ as \(…\). An inline formula opens at a "$" followed by a
// character that is not blank and closes at the next unescaped "$", which must follow a character
// that is not blank and must not be followed by a digit; when the next "$" cannot close it, the
// first is no formula. A displayed formula closes at the next "$$" and holds something besides
// blanks. Nothing is converted inside <code>, <pre>, <kbd>, <samp>, <script> or <style>
// elements, inside backticks, or inside a tag.
std::string anki_math(std::string_view text);

}  // namespace vorn
