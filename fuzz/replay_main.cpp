// Runs a fuzz target once over every input of the folders and files it is given, without
// libFuzzer: the sanitizer build replays each target's corpus this way as a test, so that every
// input that ever found a fault keeps being checked without a clang build.
//   replay_<name> CORPUS_FOLDER_OR_FILE...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        fs::path p = argv[i];
        if (fs::is_directory(p)) {
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) inputs.push_back(e.path());
        } else if (fs::is_regular_file(p)) {
            inputs.push_back(p);
        } else {
            std::fprintf(stderr, "replay: no such input: %s\n", p.c_str());
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& p : inputs) {
        // Named first, so that the input a sanitizer stops on is the last one named.
        std::fprintf(stderr, "replay: %s\n", p.c_str());
        std::ifstream f(p, std::ios::binary);
        std::vector<uint8_t> bytes;
        bytes.reserve(1);  // a real address even for an empty input, as libFuzzer passes
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
