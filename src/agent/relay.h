// The webhook relay: registering and removing wakeup URLs, and the LAN address that makes the
// default host of a wakeup URL.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::agent {

// The body of every relay call; issue 0 and an empty branch are left out, which makes a
// repository-wide registration.
struct agentRegistration {
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Branch;
  std::string URL;

  base::OrderedJson toJSON() const;
};

// POST (register) or DELETE (deregister) `url`, which the caller forms as base + "/register".
Status relayCall(const std::string& method, const std::string& url, const std::string& repo,
                 std::int64_t issue, const std::string& branch, const std::string& wakeupURL);

// The first IPv4 address of the first interface that is up and not loopback.
Result<std::string> lanIP();

}  // namespace tolvo::agent
