#include "vorn/base/data_paths.hpp"

#include <system_error>

namespace vorn {

namespace fs = std::filesystem;

namespace {

struct Layout {
    fs::path data, pages, icons, root;
};

fs::path running_program_dir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return self.parent_path();
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

Layout find_layout() {
    const fs::path source = fs::path(VORN_DATA_DIR).parent_path().parent_path();
    Layout built{fs::path(VORN_DATA_DIR), fs::path(VORN_PAGES_DIR), source / "app" / "data", source};
    fs::path bin = running_program_dir();
    if (bin.empty()) return built;
    fs::path share = installed_share_dir(bin);
    // An installed tree is recognised by its data folder; each folder is then taken from it, so a
    // copied installation never reads the tree it was built from.
    if (!is_dir(share / "data")) return built;
    return Layout{share / "data", share / "pages", share / "icons", share};
}

const Layout& layout() {
    static const Layout l = find_layout();
    return l;
}

}  // namespace

fs::path installed_share_dir(const fs::path& bin_dir) {
    return (bin_dir / ".." / "share" / "tavrin").lexically_normal();
}

fs::path data_dir() { return layout().data; }

fs::path pages_dir() { return layout().pages; }

fs::path icons_dir() { return layout().icons; }

fs::path install_root() { return layout().root; }

}  // namespace vorn
