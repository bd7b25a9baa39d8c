// Firefox's record of open windows (recovery.jsonlz4) as a browser writes it, damaged or not: the
// Mozilla LZ4 frame, the JSON inside and the selected tabs are read for a page's address. The same
// bytes are also taken as a window title and as an address, through the title and address rules.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/capture/browsers.hpp"
#include "vorn/capture/history.hpp"
#include "vorn/capture/page_url.hpp"

using namespace vorn;
using namespace vorn::browsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::as_text(data, size));
    // A first line names the title looked for; the rest is the record (framed when it is not yet).
    const size_t newline = text.find('\n');
    const std::string title = newline == std::string::npos ? text : text.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    auto file = fuzz::write_input("recovery.jsonlz4", reinterpret_cast<const uint8_t*>(body.data()), body.size());
    try {
        (void)firefox_session_page(file, title);
    } catch (const Error&) {
    }
    try {
        (void)read_mozlz4(text);
    } catch (const Error&) {
    }
    (void)open_tab_page(body, title, 0);
    for (const Browser& b : {Browser{Family::firefox, "firefox"}, Browser{Family::chromium, "google-chrome"},
                             Browser{Family::chromium, "microsoft-edge"}})
        (void)titled_page(text, b);
    (void)recorded_url(text, true);
    (void)url_host(text);
    return 0;
}
