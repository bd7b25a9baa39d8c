#include "vorn/base/json.hpp"

#include <mutex>
#include <unordered_map>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace vorn {

namespace {

std::string dump_scalar(const Json& j, bool ascii) {
    return j.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// Texts of this length are kept with their written form (a prompt; not an image's base64).
constexpr std::size_t REUSED_TEXT = 2048;
constexpr std::size_t REUSED_TEXT_MAX = 64 * 1024;
// Texts kept at the most; past that the cache starts again empty.
constexpr std::size_t REUSED_TEXTS = 16;

// The written form of a long text, from the cache or written (and kept) now.
std::string written_text(const std::string& text, bool ascii) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> kept[2];
    auto& cache = kept[ascii ? 1 : 0];
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(text); it != cache.end()) return it->second;
    }
    std::string written = dump_scalar(Json(text), ascii);
    std::lock_guard lock(mutex);
    if (cache.size() >= REUSED_TEXTS) cache.clear();
    cache.emplace(text, written);
    return written;
}

// A written form that nlohmann's dump does not give: its separators, and whether long texts are
// taken from the cache above.
struct Form {
    const char* comma;
    const char* colon;
    bool ascii;
    bool reuse_long_texts;
};

void write(const Json& j, const Form& form, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            if (!first) out += form.comma;
            first = false;
            out += dump_scalar(Json(key), form.ascii);
            out += form.colon;
            write(value, form, out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& value : j) {
            if (!first) out += form.comma;
            first = false;
            write(value, form, out);
        }
        out += ']';
    } else if (form.reuse_long_texts && j.is_string() && j.get_ref<const std::string&>().size() >= REUSED_TEXT &&
               j.get_ref<const std::string&>().size() <= REUSED_TEXT_MAX) {
        out += written_text(j.get_ref<const std::string&>(), form.ascii);
    } else {
        out += dump_scalar(j, form.ascii);
    }
}

}  // namespace

std::string dump_request(const Json& j, bool ascii) {
    std::string out;
    write(j, {",", ":", ascii, true}, out);
    return out;
}

std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_small(const Json& j) {
    std::string out;
    write(j, {", ", ": ", true, false}, out);
    return out;
}

std::string dump_config(const Json& j) { return j.dump(2, ' ', true, Json::error_handler_t::replace); }

Json parse_json(std::string_view text, std::string_view what) {
    // The parser itself keeps its own stack, but copying, comparing and writing a value descend one
    // call per level: refuse the nesting while reading, before any of that can happen.
    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= JSON_MAX_DEPTH) {
            throw Error("JSONDecodeError", std::string(what) + ": arrays and objects nested deeper than " +
                                               std::to_string(JSON_MAX_DEPTH) + " levels");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit_depth);
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers beyond a double's range ("1e400"), which the parser reports
        // as out of range rather than as a parse error.
        throw Error("JSONDecodeError", std::string(what) + ": " + e.what());
    }
}

Json read_json_file(const std::filesystem::path& path) {
    return parse_json(read_file(path), path.string());
}

}  // namespace vorn
