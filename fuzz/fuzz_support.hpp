#pragma once
// What the fuzz targets share: a private folder that holds the application folder and the inputs
// written as files, and an HTTP server on 127.0.0.1 that answers every request with the reply the
// current input describes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::fuzz {

// A fresh private folder for this process, made on first use; ANKIVORN_HOME points at its "home"
// subfolder and XDG_DATA_HOME at its "data" subfolder. Removed when the process exits through
// exit(); libFuzzer ends a timed run without it, so scripts/fuzz.sh gives each target a TMPDIR of
// its own and removes that.
const std::filesystem::path& work_dir();

// Writes the input to work_dir()/name, replacing what was there, and returns the path.
std::filesystem::path write_input(const std::string& name, const uint8_t* data, size_t size);

// The input as text.
inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An HTTP status chosen by one byte: mostly 200, then the error statuses the clients tell apart.
int status_from_byte(uint8_t b);

// Answers every request (any method, any path) with the status and body last set.
class ReplyServer {
public:
    static ReplyServer& get();
    std::string url() const;
    void set(int status, std::string body);

private:
    ReplyServer();
    struct Impl;
    Impl* impl_;
};

}  // namespace vorn::fuzz
