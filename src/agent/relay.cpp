/*
 * Sends relay registration requests and picks this machine's LAN IPv4 address. relayCall packs its
 * arguments into agentRegistration, serialises them as insertion-ordered JSON and sends them with
 * the shared HTTP client. A transport error is passed through unchanged, and a status of 300 or
 * above becomes an error carrying the status and the body. lanIP walks the getifaddrs list
 * interface by interface, in order of first appearance, and returns the first usable IPv4 address,
 * whether plain or IPv4-mapped IPv6.
 */
#include "agent/relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/http_client.h"

namespace tolvo::agent {

// OrderedJson keeps insertion order, so the keys come out as repo, issue, branch, url; with issue
// 0 and an empty branch the body is just {"repo":…,"url":…}.
base::OrderedJson agentRegistration::toJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["repo"] = Repo;
  if (Issue != 0) j["issue"] = Issue;
  if (!Branch.empty()) j["branch"] = Branch;
  j["url"] = URL;
  return j;
}

Status relayCall(const std::string& method, const std::string& url, const std::string& repo,
                 std::int64_t issue, const std::string& branch, const std::string& wakeupURL) {
  agentRegistration reg{repo, issue, branch, wakeupURL};
  base::HttpRequest req{method, url, {{"Content-Type", "application/json"}}, base::toJSON(reg.toJSON())};
  auto resp = base::sharedHttpClient().send(req);
  if (!resp) return std::unexpected(resp.error());
  // Any status below 300 counts as success, such as a 204 with an empty body.
  if (resp->status < 300) return {};
  return failf("relay returned HTTP {}: {}", resp->status, resp->body);
}

Result<std::string> lanIP() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(osError("getifaddrs", errno));
  // Interfaces in the order the system reports them, each with its addresses in order.
  std::vector<std::string> order;
  // getifaddrs gives one entry per address, so a name can repeat; order keeps each name once, at
  // its first appearance.
  for (auto* a = list; a; a = a->ifa_next)
    if (std::find(order.begin(), order.end(), a->ifa_name) == order.end()) order.push_back(a->ifa_name);

  std::string found;
  for (const auto& name : order) {
    // Rescanning the whole list for each name tries all of one interface's addresses before any
    // later interface's, even when entries interleave.
    for (auto* a = list; a && found.empty(); a = a->ifa_next) {
      if (name != a->ifa_name) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_addr) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        // ntohl puts the first octet in the top byte, so any 127.x.x.x address is skipped even on
        // an interface not flagged loopback.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        // Only ::ffff:a.b.c.d addresses count, and their last four bytes are the IPv4 address; a
        // purely IPv6 interface is passed over.
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
        const auto* bytes = in6->sin6_addr.s6_addr + 12;
        if (bytes[0] == 127) continue;
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
      } else {
        // Other families, such as link-layer entries, carry no IP address.
        continue;
      }
      found = text;
    }
    if (!found.empty()) break;
  }
  ::freeifaddrs(list);
  if (found.empty()) return fail("no non-loopback IPv4 address found");
  return found;
}

}  // namespace tolvo::agent
