// config.json as the learner may have edited it: loading it over the defaults, deriving the
// generation settings, the resource field lookup and saving it again.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/ai/gen_settings.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/settings/config.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::work_dir();
    try {
        write_file_atomic(CONFIG_PATH(), fuzz::as_text(data, size));
        Json cfg = load_config();
        (void)gen_config(cfg);
        (void)resource_field_for("Netter Atlas of Anatomy.pdf", cfg);
        save_config(cfg);
        // What was saved loads as the same configuration.
        if (load_config() != cfg) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
