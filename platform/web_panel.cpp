// The window-independent half of the page bridge: the script of a call and the decoding of a
// posted body. Both are plain functions so they can be checked without a window.

#include "platform/web_panel.hpp"

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace vorn::platform {

std::string encode_call(std::string_view fn, const std::vector<Json>& args) {
    std::string script = "window.app.";
    script += fn;
    script += '(';
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) script += ", ";
        script += dump_small(args[i]);
    }
    script += ')';
    return script;
}

PanelMessage decode_message(const Json& body) {
    try {
        if (body.is_object()) return body;
        if (body.is_string()) {
            const std::string& text = body.get_ref<const std::string&>();
            Json parsed;
            try {
                parsed = parse_json(text, "page message");  // nesting bounded like every outside text
            } catch (const Error&) {
            }
            if (parsed.is_object()) return parsed;
            return Json{{"action", text}};
        }
        return Json{{"action", dump_line(body)}};
    } catch (...) {
        return Json{{"action", ""}};
    }
}

std::string read_page(const std::string& path) { return read_file(path); }

}  // namespace vorn::platform
