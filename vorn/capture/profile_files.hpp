#pragma once
// Reading a browser's profile without changing it. A running browser keeps its databases open
// and locked, so they are read through private copies: made in a folder of this user's own (mode
// 0700, under $XDG_RUNTIME_DIR or the temporary folder), read, and removed at once. The profile's
// files are opened read-only and without updating their access times, so their bytes and times stay
// as the browser left them. Copies left behind by a process that was killed half way are removed
// by the next reader.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorn {
class FolderHold;
}

namespace vorn::browsers {

// The whole of a file of a profile, or nothing when it is missing, unreadable or larger than
// `max_bytes`.
std::optional<std::string> read_profile_file(const std::filesystem::path& path, std::size_t max_bytes);

// A private copy of an SQLite database with the journal files that hold its latest commits (the
// "-wal" write-ahead log and a "-journal" rollback journal, when present; never the "-shm" index,
// which belongs to the running browser). The copy is removed when the object goes.
class DatabaseCopy {
public:
    // Throws vorn::Error ("OSError") when the database cannot be read or copied.
    explicit DatabaseCopy(const std::filesystem::path& database);
    ~DatabaseCopy();
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::unique_ptr<FolderHold> hold_;  // on the copies' folder, while the copy exists
    std::filesystem::path path_;
};

// The folder private copies are made in; created when missing.
std::filesystem::path copies_folder();

}  // namespace vorn::browsers
