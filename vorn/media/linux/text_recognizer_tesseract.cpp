// Text recognition on Tesseract 5 with its LSTM models, in the languages of
// recognition_languages.hpp (English unless the learner's setting or locale asks for more).
//
// Settings, chosen by measurement on screenshots of book pages and on labelled figures:
// - the LSTM engine only (the English data Debian ships is the fast LSTM model);
// - TextLayout::page uses fully automatic page segmentation (columns and blocks in reading
//   order); TextLayout::sparse uses sparse-text segmentation, which gives one line per label on
//   a figure where automatic segmentation joins labels across the picture;
// - language correction off means the engine starts without its word, frequency, punctuation and
//   number dictionaries; those are start-up settings, so each thread keeps up to two engines;
// - OpenMP parallelism inside the engine is switched off (see serialize_openmp).

#include "vorn/media/text_recognizer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/recognition_languages.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {

std::vector<std::string> installed_recognition_languages() {
    // The engine knows where its data is; it is asked once per run.
    static const auto* installed = [] {
        auto* langs = new std::vector<std::string>;
        tesseract::TessBaseAPI probe;
        std::vector<std::string> names{"debug_file"};
        std::vector<std::string> values{"/dev/null"};
        if (probe.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) == 0)
            probe.GetAvailableLanguagesAsVector(langs);
        probe.End();
        return langs;
    }();
    return *installed;
}

namespace {

// The engine parallelises its network layers with OpenMP. On a machine with few cores the worker
// threads cost far more than they win (recognition of a page is three to four times slower on
// two cores), and the runtime reads OMP_THREAD_LIMIT only when it is loaded, which happens at
// process start because the image library links it too. Making nested parallel regions inactive
// (max active levels 0) runs every region of the calling thread on that thread alone. A learner
// who sets OMP_THREAD_LIMIT explicitly keeps the runtime's behaviour.
void serialize_openmp() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    using SetLevels = void (*)(int);
    if (auto* fn = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) fn(0);
}

class TesseractRecognizer final : public TextRecognizer {
public:
    std::vector<TextLine> recognize_file(const std::filesystem::path& image,
                                         const RecognizeOptions& options) override {
        media::ensure_vips();
        std::vector<std::uint8_t> grey;
        int width = 0;
        int height = 0;
        try {
            vips::VImage im = vips::VImage::new_from_file(
                image.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
            if (im.has_alpha())
                im = im.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
            im = im.cast(VIPS_FORMAT_UCHAR).colourspace(VIPS_INTERPRETATION_B_W);
            if (im.bands() > 1) im = im.extract_band(0);
            size_t size = 0;
            void* mem = im.write_to_memory(&size);
            width = im.width();
            height = im.height();
            grey.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
            g_free(mem);
        } catch (const vips::VError&) {
            return {};
        }
        if (width < 1 || height < 1 || grey.size() != static_cast<size_t>(width) * height) return {};
        return run(grey.data(), width, height, 1, width, options);
    }

    std::vector<TextLine> recognize_pixels(const PixelView& image, const RecognizeOptions& options) override {
        int stride = image.stride ? image.stride : image.width * image.channels;
        if (!image.data || image.width < 1 || image.height < 1 || (image.channels != 1 && image.channels != 3) ||
            stride < image.width * image.channels)
            throw Error("ValueError", "pixel buffer must hold 8-bit grey or RGB rows of at least one pixel");
        return run(image.data, image.width, image.height, image.channels, stride, options);
    }

private:
    tesseract::TessBaseAPI& engine(bool correction) {
        // A change of the learner's languages starts the engines afresh.
        std::string languages = recognition_languages();
        if (languages.empty()) languages = "eng";
        if (languages != languages_) {
            with_dict_.reset();
            without_dict_.reset();
            languages_ = languages;
        }
        auto& slot = correction ? with_dict_ : without_dict_;
        if (!slot) {
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            std::vector<std::string> names{"debug_file"};
            std::vector<std::string> values{"/dev/null"};
            if (!correction) {
                for (const char* name : {"load_system_dawg", "load_freq_dawg", "load_punc_dawg", "load_number_dawg",
                                         "load_unambig_dawg", "load_bigram_dawg"}) {
                    names.emplace_back(name);
                    values.emplace_back("0");
                }
            }
            if (api->Init(nullptr, languages_.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
                throw Error("RecognizerError", languages_ == "eng" ? std::string("cannot load the English text recognition data")
                                                                   : "cannot load the text recognition data for " + languages_);
            slot = std::move(api);
        }
        return *slot;
    }

    std::vector<TextLine> run(const std::uint8_t* data, int width, int height, int channels, int stride,
                              const RecognizeOptions& options) {
        serialize_openmp();
        tesseract::TessBaseAPI& api = engine(options.language_correction);
        api.SetPageSegMode(options.layout == TextLayout::sparse ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_AUTO);
        api.SetImage(data, width, height, channels, stride);
        api.SetSourceResolution(kResolution);
        std::vector<TextLine> lines;
        if (api.Recognize(nullptr) != 0) {
            api.Clear();
            return lines;
        }
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        const bool words = options.unit == TextUnit::word;
        // Words are read with their characters: the walk goes character by character and starts a
        // new word at each word's first character.
        const tesseract::PageIteratorLevel level = words ? tesseract::RIL_SYMBOL : tesseract::RIL_TEXTLINE;
        int line_no = -1;
        bool in_word = false;
        if (it) {
            do {
                if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) ++line_no;
                if (!words || it->IsAtBeginningOf(tesseract::RIL_WORD)) {
                    TextLine item;
                    in_word = read_item(*it, words ? tesseract::RIL_WORD : level, width, height, item);
                    if (!in_word) continue;
                    item.line = std::max(0, line_no);
                    lines.push_back(std::move(item));
                }
                if (!words || !in_word) continue;
                TextLine one;
                if (read_item(*it, tesseract::RIL_SYMBOL, width, height, one))
                    lines.back().symbols.push_back(
                        {std::move(one.text), one.left, one.top, one.right, one.bottom, one.confidence});
            } while (it->Next(level));
        }
        api.Clear();
        return lines;
    }

    // The text, box and confidence of the element of `level` at the iterator; false for an
    // element without text or box.
    static bool read_item(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level, int width,
                          int height, TextLine& item) {
        std::unique_ptr<char[]> raw(it.GetUTF8Text(level));
        if (!raw) return false;
        std::string text = uni::trim(raw.get());
        if (text.empty()) return false;
        int l = 0, t = 0, r = 0, b = 0;
        if (!it.BoundingBox(level, &l, &t, &r, &b)) return false;
        item.text = std::move(text);
        item.left = static_cast<double>(l) / width;
        item.top = static_cast<double>(t) / height;
        item.right = static_cast<double>(r) / width;
        item.bottom = static_cast<double>(b) / height;
        float conf = it.Confidence(level);
        item.confidence = conf < 0 ? -1.0 : std::clamp(conf / 100.0, 0.0, 1.0);
        return true;
    }

    // Screens and screenshots carry no resolution; this one keeps the engine from guessing one.
    static constexpr int kResolution = 144;

    std::string languages_;
    std::unique_ptr<tesseract::TessBaseAPI> with_dict_;
    std::unique_ptr<tesseract::TessBaseAPI> without_dict_;
};

}  // namespace

TextRecognizer& thread_text_recognizer() {
    thread_local std::unique_ptr<TextRecognizer> recognizer;
    if (!recognizer) recognizer = make_text_recognizer();
    return *recognizer;
}

std::unique_ptr<TextRecognizer> make_text_recognizer() { return std::make_unique<TesseractRecognizer>(); }

}  // namespace vorn
