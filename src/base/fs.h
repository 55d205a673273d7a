// Whole-file reads and writes and folder creation, with errors that keep errno so callers can
// ask readFile(p).error().notFound().
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

// The whole file. Errors read "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);
// Creates or truncates the file; `mode` (less the umask) applies only when it is created.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Replaces the file so that readers and crashes see either the old content or the new, never a
// part: writes path + ".tmp", flushes it to disk and renames it over path. The file gets `mode`
// (less the umask) whether or not it existed before.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates the folder and any missing parents, like mkdir -p; an existing folder is fine.
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace tolvo::base
