// Where a download is written and how it is put in place of the local file it replaces.
#pragma once

#include <string>

namespace devod {

// Creates `part`, the file a download is written into before it is put in place, new and empty
// (O_EXCL | O_NOFOLLOW, mode 0644 less the umask) and opens it for writing. Whatever already has
// that name, a leftover of an earlier run or a link planted to send the bytes elsewhere, is
// removed first and never opened, followed or written through. Returns the descriptor. Throws
// devod::FileError naming the file and the reason, for example when a directory has the name.
int CreatePartFile(const std::string& part);

// Renames `part` (the finished download) over `name`. rename() replaces an old file in one step,
// so the old file goes only when the new one is there. What it cannot replace (a directory, say)
// is moved aside to "DEL_" + its base name in the same folder, after deleting an earlier one of
// those; then the rename is tried again. Throws devod::FileError (http_client.h) naming the file
// and the reason when the last rename fails; `part` is then still there for the caller to remove.
void PlaceDownloadedFile(const std::string& part, const std::string& name);

}  // namespace devod
