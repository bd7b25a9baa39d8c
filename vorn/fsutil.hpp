#pragma once
// File helpers that keep a learner's data safe: whole reads, atomic replacement, whole-line appends.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// Reads a whole file as bytes; throws vorn::Error kind "FileNotFoundError" or "OSError" naming the path.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `data` atomically: a temporary file beside it is written, flushed and renamed
// over it, so a crash leaves either the old or the new file. Parent folders are created.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Appends `line` (without its line feed) as one write in append mode. When the file does not end in
// a line feed (a torn last line), the record is started on a line of its own. Parent folders are created.
void append_line(const std::filesystem::path& path, std::string_view line);

// Creates a fresh private folder (mode 0700) under the system's temporary folder.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// The value of an environment variable, or empty text when unset.
std::string env_or_empty(const char* name);

}  // namespace vorn
