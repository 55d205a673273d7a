// Which slot this process runs in, and the port its wakeup listener takes by default. A slot is
// named by TOLVO_SLOT, by a kube-slot-N label in a pod's host name, or by the nearest tolvo-slot-N
// (or kube-slot-N) folder around the working directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::agent {

inline constexpr int kBasePort = 19999;

struct SlotInfo {
  std::string name;
  int port = 0;
  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

Result<SlotInfo> currentSlotInfo();
Result<SlotInfo> slotInfoFromHostname();
Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname);
Result<SlotInfo> slotInfoFromPath(const std::string& path);

}  // namespace tolvo::agent
