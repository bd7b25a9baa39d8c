#pragma once
// The languages text is recognized in. The learner's setting names them (the engine's codes joined
// by "+": "deu+eng"); without it they follow the learner's locale, with English always among them,
// since study material so often is. Only languages whose recognition data is installed count.

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The recognition engine's code for a locale's language: "de_DE.UTF-8" gives "deu", "pt_BR" gives
// "por", "zh_TW" gives "chi_tra", "sr@latin" gives "srp_latn"; empty for "C", "POSIX" and languages
// it does not know.
std::string recognition_language_of_locale(std::string_view locale);

// The engine codes of the learner's locale, most wanted first: every entry of LANGUAGE (a list
// separated by ":"), then LC_ALL, LC_MESSAGES and LANG (the first of those that is set); each once.
std::vector<std::string> locale_recognition_languages();

// The languages to recognize in, joined by "+": the configured ones (a "+"-joined list) that are
// installed, in their order; when none is configured or installed, the locale's installed ones and
// then English. English alone when nothing else is installed; empty when not even English is.
std::string choose_recognition_languages(std::string_view configured, const std::vector<std::string>& from_locale,
                                         const std::vector<std::string>& installed);

// The learner's setting ("recognition_languages" of the configuration); empty: from the locale.
// Recognizers made or used after the call follow it.
void set_recognition_languages(std::string_view configured);

// The languages recognition uses now (see choose_recognition_languages), asking the engine which are
// installed only when something other than English is wanted.
std::string recognition_languages();

}  // namespace vorn
