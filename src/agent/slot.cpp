/*
 * Works out this process's slot name and listener port. currentSlotInfo takes a non-empty
 * TOLVO_SLOT verbatim, then a kube-slot-N label in the host name, then the working directory's
 * path. The first that succeeds wins, and only the path's error is returned. A worktree slot
 * tolvo-slot-N gets port kBasePort-1+N, while any kube-slot gets kBasePort.
 */
#include "agent/slot.h"

#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "base/env.h"
#include "base/text.h"

namespace tolvo::agent {
namespace {

constexpr std::string_view kWorktreePrefix = "tolvo-slot-";
constexpr std::string_view kPodPrefix = "kube-slot-";

// N when `name` starts with `prefix` followed by a number greater than 0, read the way a
// formatted scan reads it (so "2-old" gives 2).
std::optional<std::int64_t> slotNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  // As the tests show, "- 7" reads as 7 and "-2" as -2, which the check below rejects, as it does
  // "x".
  auto n = base::scanInt(name.substr(prefix.size()));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

Result<SlotInfo> currentSlotInfo() {
  if (auto slot = base::getEnv("TOLVO_SLOT"); !slot.empty()) return SlotInfo{slot, kBasePort};
  if (auto fromHost = slotInfoFromHostname()) return fromHost;
  auto cwd = base::workingDir();
  if (!cwd) return failWrap("getting working directory", cwd.error());
  return slotInfoFromPath(*cwd);
}

Result<SlotInfo> slotInfoFromHostname() {
  auto host = base::hostName();
  if (!host) return failWrap("reading hostname", host.error());
  return slotInfoFromHostnameStr(*host);
}

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname) {
  for (const auto& label : base::split(hostname, ".")) {
    // The name is rebuilt from the number, so label "kube-slot-007" gives "kube-slot-7" and
    // "kube-slot-2-0" gives "kube-slot-2". Labels are tried left to right; one numbered 0 is
    // skipped.
    if (auto n = slotNumber(label, kPodPrefix)) return SlotInfo{fmt::format("kube-slot-{}", *n), kBasePort};
  }
  return failf("hostname {} contains no kube-slot-N component", base::quote(hostname));
}

Result<SlotInfo> slotInfoFromPath(const std::string& path) {
  std::filesystem::path current(path);
  while (true) {
    const std::string element = current.filename().string();
    if (auto n = slotNumber(element, kWorktreePrefix)) {
      // tolvo-slot-3 gives 19999 - 1 + 3 = 20001; tolvo-slot-1 gives the base port 19999.
      return SlotInfo{element, static_cast<int>(kBasePort - 1 + *n)};
    }
    // A kube-slot folder keeps its name as written, e.g. "kube-slot-04".
    if (slotNumber(element, kPodPrefix)) return SlotInfo{element, kBasePort};
    auto parent = current.parent_path();
    // The root's parent is itself and a relative path ends on an empty parent. A trailing slash
    // gives an empty first filename, so the loop moves up to the folder itself.
    if (parent == current || parent.empty()) break;
    current = parent;
  }
  return failf("not inside a tolvo-slot-N or kube-slot-N worktree (current path: {})", path);
}

}  // namespace tolvo::agent
