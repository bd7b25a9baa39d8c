#pragma once
// Scripted self-checks and window pictures of the running application.
//
// VORN_AUTOTEST=SCENARIO runs one named scenario through the real windows and flows: the capture
// page is driven by script inside its real web view (typing into its fields, pressing its keys),
// the back end is the configured one, and every step waits until its effect is seen in the window
// and on disk. The program then exits 0, or 1 after printing the step that failed. Scenarios:
//   text       a text-only capture to accepted cards
//   region     a region capture of a given image to accepted cards (the image replaces the
//              interactive selection: VORN_AUTOTEST_IMAGE, else a drawn demo figure)
//   clipboard  a capture of an image put on the clipboard, to accepted cards
//   revise     one card revised in place, then accepted
//   failure    the texts shown for missing material and for an unreachable back end
//   occlusion  masks placed on a labelled figure, grouped, and the occlusion card filed
//   export     a text capture accepted, then today's cards exported as a package
//   demo       text, region and export in turn
//   all        every scenario above in turn
// VORN_SHOTS=DIR writes a PNG of the capture window at each state a scenario passes
// (DIR/NN-scenario-step.png).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavrin {

class SelfCheckHost;

// The drawn demo figure: two labels at fixed places on an 800 x 400 white image, the same places
// the stand-in back ends answer for label detection.
std::filesystem::path write_demo_figure(const std::filesystem::path& path);

class Autotest {
public:
    // `finish` gets the exit status.
    Autotest(SelfCheckHost& app, std::string scenario, std::string shots_dir, std::function<void(int)> finish);
    ~Autotest();
    void start();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
