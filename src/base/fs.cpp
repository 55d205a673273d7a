/*
 * Whole-file reads and writes and recursive folder creation over POSIX calls, turning each failure
 * into an Error whose text names the operation and path and whose code keeps errno. Both writers
 * go through writeAndClose; writeFileAtomic writes a sibling ".tmp" file, syncs it and renames it
 * over the target.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tolvo::base {
namespace {

Status writeAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write " + path, errno));
    }
    // write may take fewer bytes than asked; the loop continues from where it stopped.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes data to a new or truncated file; `sync` flushes it to disk before closing.
Status writeAndClose(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(osError("open " + path, errno));
  Status s = writeAllTo(fd, data, path);
  if (s && sync && ::fsync(fd) != 0) s = std::unexpected(osError("sync " + path, errno));
  // A sync or close failure is reported only when nothing failed before, so the first error wins,
  // and the descriptor is closed in every case.
  if (::close(fd) != 0 && s) s = std::unexpected(osError("close " + path, errno));
  return s;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open " + path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      Error e = osError("read " + path, errno);
      ::close(fd);
      return std::unexpected(e);
    }
  }
  ::close(fd);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeAndClose(path, data, mode, false);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // A temporary file left by a crash may carry another mode; start from a fresh one.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(osError("remove " + tmp, errno));
  }
  if (Status s = writeAndClose(tmp, data, mode, true); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = osError("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // Make the rename itself durable; the content is safe either way, so this is best effort.
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  // An empty path fails as "mkdir : no such file or directory".
  if (path.empty()) return std::unexpected(osError("mkdir ", ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir " + path, ENOTDIR));
  }
  // Create each missing prefix in turn, from the top.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // pos stops at each slash and at the end, so "/a/b" tries "/a" then "/a/b"; starting at 1
    // skips the root's slash.
    if (pos < path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (prefix.ends_with('/')) continue;  // "a//b"
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST from something that is not a folder is reported as ENOTDIR, so a file in the way
    // reads "mkdir <prefix>: not a directory".
    return std::unexpected(osError("mkdir " + prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace tolvo::base
