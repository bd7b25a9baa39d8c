#pragma once
// Copying a whole file quickly: the blocks shared where the file system can (a reflink, no bytes
// copied), else copied inside the kernel, else read and written. For private copies that are read
// once and removed, so nothing is flushed to disk.

namespace vorn {

// Copies everything from the open file `from` (read from its start) into the open file `to`
// (written from its start). Returns false, with errno set, when reading or writing fails.
bool copy_file_contents(int from, int to);

}  // namespace vorn
