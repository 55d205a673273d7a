// The per-slot account name both provisioning commands (Forgejo and Matrix) derive from a slot
// name, so that one slot carries the same identity on both servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::agent {

// The digits of a slot name that ends in "-" and one or more ASCII digits (the suffix pattern
// "-(\d+)$": tolvo-slot-3 gives "3", kube-slot-12 gives "12"), else nullopt.
std::optional<std::string_view> slotNumberSuffix(std::string_view slot);

// The account name of a slot:
//   operator empty:           <slot>-bot                    (the older scheme)
//   slot ends in -<digits>:   <agent>-<operator>-<digits>
//   otherwise:                <agent>-<operator>-<slot>
// The parts are joined as given: nothing is lower-cased or checked.
std::string slotUsername(std::string_view agentName, std::string_view operatorName,
                         std::string_view slot);

}  // namespace tolvo::agent
