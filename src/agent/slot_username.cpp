#include "agent/slot_username.h"

namespace tolvo::agent {

std::optional<std::string_view> slotNumberSuffix(std::string_view slot) {
  // The pattern "-(\d+)$" matched by hand: the leftmost match is always the "-" right before the
  // longest run of trailing digits, and a scan stays linear on any input without a regex library
  // in this module.
  size_t start = slot.size();
  while (start > 0 && slot[start - 1] >= '0' && slot[start - 1] <= '9') --start;
  if (start == slot.size() || start == 0 || slot[start - 1] != '-') return std::nullopt;
  return slot.substr(start);
}

std::string slotUsername(std::string_view agentName, std::string_view operatorName,
                         std::string_view slot) {
  if (operatorName.empty()) return std::string(slot) + "-bot";
  std::string name = std::string(agentName) + "-" + std::string(operatorName) + "-";
  name += slotNumberSuffix(slot).value_or(slot);
  return name;
}

}  // namespace tolvo::agent
