// The files qvctl reads and writes beside the device: every file it writes is created new (never
// through a link or a file someone planted) and takes its name only once it is whole; every file
// it reads or hands to the library is checked to be a plain file first, so that a FIFO or a
// device node cannot hold a command forever.
#pragma once

#include <string>

namespace qvctl {

// Writes a file whole or not at all: the text goes to a new temporary file beside `path`
// (mkstemp, so an existing name or link there is never followed), which is synced and then
// renamed to `path`. On any failure the temporary file is removed and Failure (exit 2) says why.
void SaveFileAtomically(const std::string& path, const std::string& text);

// Checks that SaveFileAtomically can write `path` later: `path` is not a directory or some other
// non-regular file, and a temporary file can be created (and is removed again) beside it. Throws
// Failure (exit 2) naming `what` and the reason.
void CheckCanWrite(const std::string& path, const std::string& what);

// Checks that `path` names a regular file (links followed) that this user can read. Throws
// Failure (exit 2) naming `what` and what the path is instead ("a FIFO", "a directory", ...).
void RequireRegularFile(const std::string& path, const std::string& what);

// Opens `path` for appending lines, created if missing (mode 0666 less the umask). Refuses a
// final link and anything but a regular file. The descriptor, or Failure (exit 2).
int OpenAppendFile(const std::string& path, const std::string& what);

}  // namespace qvctl
