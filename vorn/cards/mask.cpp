/*
 * Reads an occlusion rectangle from JSON, cuts it to the image and writes it back. Mask::from_json
 * gets four finite numbers and a group from the helpers first and only then compares and cuts, so
 * a mask it returns has a positive size and lies within the image. The first bad member throws.
 */
#include "vorn/cards/mask.hpp"

#include <cmath>
#include <cstdint>

#include "vorn/base/error.hpp"

namespace vorn {

namespace {

double mask_number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw Error("KeyError", std::string("mask has no \"") + key + "\"");
    if (!it->is_number()) throw Error("ValueError", std::string("mask: \"") + key + "\" is not a number");
    const double v = it->get<double>();
    // A NaN left or top would slip through from_json, where every comparison with it is false.
    if (!std::isfinite(v)) throw Error("ValueError", std::string("mask: \"") + key + "\" is not a finite number");
    return v;
}

std::int64_t mask_group(const Json& j, std::int64_t position) {
    auto it = j.find("group");
    if (it == j.end()) return position;
    auto bad = [&]() -> Error {
        return Error("ValueError", "mask: \"group\" must be a whole number, got " + dump_line(*it));
    };
    if (it->is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw bad();
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        // The bounds lie just inside the int64 range (about 9.22e18), beyond which the cast is
        // undefined; the negated test also catches NaN.
        if (!(d > -9.2e18 && d < 9.2e18)) throw bad();
        return static_cast<std::int64_t>(d);
    }
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        // Eighteen digits always fit an int64, so stoll cannot overflow; signs and blanks are
        // refused.
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) throw bad();
        return std::stoll(s);
    }
    throw bad();
}

}  // namespace

Mask Mask::from_json(const Json& j, std::int64_t position) {
    if (!j.is_object()) throw Error("ValueError", "mask is not an object");
    Mask m;
    if (auto it = j.find("label"); it != j.end() && !it->is_null())
        m.label = it->is_string() ? it->get<std::string>() : dump_line(*it);
    m.left = mask_number(j, "left");
    m.top = mask_number(j, "top");
    m.width = mask_number(j, "width");
    m.height = mask_number(j, "height");
    m.group = mask_group(j, position);
    if (!(m.width > 0) || !(m.height > 0)) throw Error("ValueError", "mask is empty (width or height not above 0)");
    // Cut at the edges; the numbers of a box inside the image stay exactly as they are.
    if (m.left < 0) {
        // The right edge stays put: left -0.1 with width 0.3 becomes left 0 with width 0.2.
        m.width += m.left;
        m.left = 0;
    }
    if (m.top < 0) {
        m.height += m.top;
        m.top = 0;
    }
    // Width and height are tested again because a box that ended at or before the left or top edge
    // has none left after the cut.
    if (m.left >= 1 || m.top >= 1 || !(m.width > 0) || !(m.height > 0))
        throw Error("ValueError", "mask lies wholly outside the image");
    if (m.left + m.width > 1) m.width = 1 - m.left;
    if (m.top + m.height > 1) m.height = 1 - m.top;
    return m;
}

Json Mask::to_json() const {
    Json j = Json::object();
    j["label"] = label;
    j["left"] = left;
    j["top"] = top;
    j["width"] = width;
    j["height"] = height;
    j["group"] = group;
    return j;
}

}  // namespace vorn
