// Built-in defaults: the group's own servers and repository. Flags and environment variables
// override every one of them.
#pragma once

namespace tolvo::defaults {

inline constexpr const char* kRepo = "kobu/monorepo";  // owner/name
inline constexpr const char* kForgejoHost = "forgejo.kobu.dev";
inline constexpr const char* kForgejoURL = "https://forgejo.kobu.dev";
inline constexpr const char* kRelayURL = "https://webhook-relay.kobu.dev";
inline constexpr const char* kMatrixHomeserverURL = "https://matrix.kobu.dev";
inline constexpr const char* kMatrixServerName = "kobu.dev";
inline constexpr const char* kSourcebotHost = "sourcebot.kobu.dev";
inline constexpr const char* kTypesenseHost = "typesense.search.svc.cluster.local:8108";
inline constexpr const char* kLokiURL = "http://loki.monitoring.svc.cluster.local:3100";
inline constexpr const char* kBaseDomain = "kobu.dev";
inline constexpr const char* kEmailDomain = "kobu.dev";
inline constexpr const char* kDispatcherURL = "http://127.0.0.1:18081";

}  // namespace tolvo::defaults
