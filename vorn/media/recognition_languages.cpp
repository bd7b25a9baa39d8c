/*
 * Turns locale names and a stored setting into the "+"-joined codes that recognition runs with.
 * recognition_languages() copies the setting, gathers codes from the locale variables of the
 * environment, and either answers "eng" at once or hands both, with the installed codes, to
 * choose_recognition_languages() for filtering and ordering. That function works on its arguments
 * alone. The setting is the one value here that changes after it is built, so it is reached only
 * with setting_mutex() held.
 */
#include "vorn/media/recognition_languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vorn {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// ISO 639-1 codes of locales and the recognition engine's (ISO 639-2) codes for them.
const std::map<std::string, std::string, std::less<>>& engine_codes() {
    // Built on first use and never deleted, so the returned reference stays valid even for code
    // that runs while the process exits.
    static const auto* codes = new std::map<std::string, std::string, std::less<>>{
        {"af", "afr"}, {"am", "amh"}, {"ar", "ara"}, {"as", "asm"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
        {"bn", "ben"}, {"bo", "bod"}, {"bs", "bos"}, {"br", "bre"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"},
        {"da", "dan"}, {"de", "deu"}, {"dz", "dzo"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"},
        {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fo", "fao"}, {"fr", "fra"}, {"fy", "fry"},
        {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gu", "guj"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"},
        {"ht", "hat"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"iu", "iku"},
        {"ja", "jpn"}, {"jv", "jav"}, {"ka", "kat"}, {"kk", "kaz"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"},
        {"ku", "kmr"}, {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"}, {"lo", "lao"}, {"lt", "lit"}, {"lv", "lav"},
        {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"},
        {"my", "mya"}, {"nb", "nor"}, {"ne", "nep"}, {"nl", "nld"}, {"nn", "nor"}, {"no", "nor"}, {"oc", "oci"},
        {"or", "ori"}, {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"ro", "ron"},
        {"ru", "rus"}, {"sa", "san"}, {"sd", "snd"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"},
        {"sr", "srp"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"},
        {"th", "tha"}, {"ti", "tir"}, {"tl", "tgl"}, {"to", "ton"}, {"tr", "tur"}, {"tt", "tat"}, {"ug", "uig"},
        {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"yi", "yid"}, {"yo", "yor"}, {"zh", "chi_sim"},
    };
    return *codes;
}

// Empty pieces are dropped: "deu++eng+" gives "deu" and "eng", and an empty text gives nothing.
// After the last piece `start` becomes text.size() + 1, which ends the loop.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An empty code is how an unknown locale comes back, so callers pass results on unchecked. A
// repeated code keeps its first, most wanted place.
void add_once(std::vector<std::string>& list, const std::string& code) {
    if (!code.empty() && std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

std::string joined(const std::vector<std::string>& codes) {
    std::string out;
    for (const std::string& c : codes) out += (out.empty() ? "" : "+") + c;
    return out;
}

std::mutex& setting_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& setting() {
    static auto* s = new std::string;
    return *s;
}

}  // namespace

// Installed recognition data, asked of the engine (text_recognizer_tesseract.cpp).
std::vector<std::string> installed_recognition_languages();

// The parts are cut off from the right, each search seeing only what the last one left:
// "sr_RS.UTF-8@latin" yields the modifier "latin", then the territory "rs", then the language
// "sr", and so "srp_latn".
std::string recognition_language_of_locale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    std::string_view rest = locale;
    std::string modifier;
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        modifier = ascii_lower(rest.substr(at + 1));
        rest = rest.substr(0, at);
    }
    // The codeset has to go before the territory is taken, or "zh_TW.UTF-8" would give the
    // territory "tw.utf-8" and miss the test for "tw".
    if (size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
    std::string territory;
    if (size_t bar = rest.find('_'); bar != std::string_view::npos) {
        territory = ascii_lower(rest.substr(bar + 1));
        rest = rest.substr(0, bar);
    }
    const std::string language = ascii_lower(rest);
    // These three languages have more than one script, so territory or modifier decides before the
    // table is asked. Plain "zh" and "zh_SG" both give "chi_sim".
    if (language == "zh") return territory == "tw" || territory == "hk" || territory == "mo" ? "chi_tra" : "chi_sim";
    if (language == "sr" && modifier == "latin") return "srp_latn";
    if (language == "uz" && modifier == "cyrillic") return "uzb_cyrl";
    auto it = engine_codes().find(language);
    return it == engine_codes().end() ? std::string() : it->second;
}

std::vector<std::string> locale_recognition_languages() {
    std::vector<std::string> codes;
    auto value = [](const char* name) {
        // getenv returns null for an unset variable; it is turned into an empty string, so unset
        // and empty variables are both passed over in the choice below.
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    const std::string lc_all = value("LC_ALL"), lc_messages = value("LC_MESSAGES"), lang = value("LANG");
    const std::string locale = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
    // LANGUAGE counts only beside a real locale, as for the programs' own messages.
    if (!locale.empty() && locale != "C" && locale != "POSIX")
        for (const std::string& entry : split(value("LANGUAGE"), ':')) add_once(codes, recognition_language_of_locale(entry));
    // Comes last so that LANGUAGE entries rank first. With LANGUAGE "nb:de" and LANG "nn_NO" the
    // result is "nor", "deu", since both Norwegian forms share a code.
    add_once(codes, recognition_language_of_locale(locale));
    return codes;
}

std::string choose_recognition_languages(std::string_view configured, const std::vector<std::string>& from_locale,
                                         const std::vector<std::string>& installed) {
    auto is_installed = [&](const std::string& c) { return std::find(installed.begin(), installed.end(), c) != installed.end(); };
    std::vector<std::string> chosen;
    for (const std::string& c : split(configured, '+'))
        if (is_installed(c)) add_once(chosen, c);
    // Returning here keeps English out of a configured choice: "deu+fra" with only "fra" and "eng"
    // installed gives "fra".
    if (!chosen.empty()) return joined(chosen);
    for (const std::string& c : from_locale)
        if (is_installed(c)) add_once(chosen, c);
    // English goes last unless the locale already named it: a German locale with both installed
    // gives "deu+eng".
    if (is_installed("eng")) add_once(chosen, "eng");
    return joined(chosen);
}

void set_recognition_languages(std::string_view configured) {
    std::lock_guard<std::mutex> lock(setting_mutex());
    setting() = std::string(configured);
}

std::string recognition_languages() {
    std::string configured;
    {
        // The lock covers just the copy, so set_recognition_languages() need not wait while the
        // engine is asked.
        std::lock_guard<std::mutex> lock(setting_mutex());
        configured = setting();
    }
    std::vector<std::string> from_locale = locale_recognition_languages();
    // English alone needs no question to the engine.
    bool only_english = configured.empty() || configured == "eng";
    // One other language in the locale is enough to end the shortcut, even when "eng" is
    // configured; an empty list leaves it standing.
    if (only_english)
        for (const std::string& c : from_locale) only_english = only_english && c == "eng";
    if (only_english) return "eng";
    return choose_recognition_languages(configured, from_locale, installed_recognition_languages());
}

}  // namespace vorn
