#pragma once
// A private temporary folder for tests, with the application folder (ANKIVORN_HOME) pointed into
// it for as long as the folder lives, and the previous value restored afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped_env.hpp"
#include "vorn/base/fsutil.hpp"

namespace vorn::test {

class TempHome {
public:
    // `app_subdir` empty: the folder itself is the application folder.
    explicit TempHome(const std::string& prefix, const std::string& app_subdir = "")
        : dir_(make_private_temp_dir(prefix)),
          home_(std::make_unique<ScopedEnv>("ANKIVORN_HOME", (app_subdir.empty() ? dir_ : dir_ / app_subdir).string())) {}
    ~TempHome() {
        home_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ScopedEnv> home_;
};

// The same for a whole test program: one folder, made before the first test and removed after the
// last. Register with ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment("...", "home")).
class TempHomeEnvironment : public ::testing::Environment {
public:
    TempHomeEnvironment(std::string prefix, std::string app_subdir)
        : prefix_(std::move(prefix)), app_subdir_(std::move(app_subdir)) {}
    void SetUp() override {
        home_ = std::make_unique<TempHome>(prefix_, app_subdir_);
        current() = home_->dir();
    }
    void TearDown() override { home_.reset(); }
    // The folder of the running test program.
    static std::filesystem::path& current() {
        static std::filesystem::path dir;
        return dir;
    }

private:
    std::string prefix_, app_subdir_;
    std::unique_ptr<TempHome> home_;
};

}  // namespace vorn::test
