#pragma once
// Leftovers of writes that were stopped half way (a killed process, a full disk): temporary files
// of our own naming beside the file they were to replace. A writer holds the folder while it
// writes; the next writer to find no other holder removes such leftovers first, so a file another
// process is still writing is never taken away.

#include <filesystem>
#include <functional>
#include <string_view>

namespace vorn {

// Holds `dir` for one writer for the life of the object, shared with other writers. When no other
// writer holds it, `sweep` runs first, alone. A folder that cannot be opened is not held and not
// swept (the write goes on and fails, or not, on its own).
class FolderHold {
public:
    FolderHold(const std::filesystem::path& dir, const std::function<void()>& sweep);
    ~FolderHold();
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

private:
    int fd_ = -1;
};

// Removes the regular files directly in `dir` whose names `is_leftover` accepts (links and folders
// are left alone, and so is anything that cannot be removed). Returns how many went.
std::size_t remove_leftovers(const std::filesystem::path& dir,
                             const std::function<bool(const std::filesystem::path&)>& is_leftover);

// `name` is `prefix` followed by exactly six ASCII letters or digits: the name mkstemp-style
// helpers give a temporary file.
bool is_temp_name(std::string_view name, std::string_view prefix);

// The file is a ZIP archive cut off while being written: empty, or starting like a ZIP archive
// without the record that closes one.
bool is_partial_zip(const std::filesystem::path& file);

}  // namespace vorn
