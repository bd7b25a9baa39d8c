#pragma once
// File helpers that keep a learner's data safe: whole reads, atomic replacement, whole-line appends.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// The text of an error number for messages (strerror's). A full disk, an exhausted quota and the
// process's file-size limit all read "No space left on device", the latter two with the cause in
// parentheses, so a learner sees the same clear reason however the space ran out.
std::string os_error_text(int err);

// True for the error numbers above: ENOSPC, EDQUOT and EFBIG.
bool is_no_space(int err);

// Reads a whole file as bytes; throws vorn::Error kind "FileNotFoundError" or "OSError" naming the path.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `data` atomically: a temporary file beside it is written, flushed and renamed
// over it, so a crash leaves either the old or the new file. Parent folders are created. On failure
// (a full disk, say) the temporary file is removed and `path` is untouched; the error (kind
// "OSError", or "PermissionError") names the path and the reason.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Copies the bytes of `src` into `dst` (created, or truncated when it exists) and flushes them to
// disk. Errors name `src` and the real reason: "cannot copy SRC: No space left on device".
void copy_file_bytes(const std::filesystem::path& src, const std::filesystem::path& dst);

// Appends `line` (without its line feed) as one write in append mode. When the file does not end in
// a line feed (a torn last line), the record is started on a line of its own. Parent folders are created.
// When the record cannot be written whole (a full disk, say), what was written of it is cut off
// again, so the file keeps exactly its earlier lines, and the error names the path and the reason.
void append_line(const std::filesystem::path& path, std::string_view line);

// Creates a fresh private folder (mode 0700) under the system's temporary folder.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// The value of an environment variable, or empty text when unset.
std::string env_or_empty(const char* name);

}  // namespace vorn
