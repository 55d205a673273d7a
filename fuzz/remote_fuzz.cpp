// parseRemoteURL: an accepted remote gives exactly owner/name, the name being the remote's last
// segment without ".git".
#include <algorithm>
#include <string>
#include <string_view>

#include "forgejo/repo.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view remote = tolvo::fuzz::text(data, size);
  auto repo = tolvo::forgejo::parseRemoteURL(remote);
  FUZZ_CHECK(repo.has_value() == (remote.find('/') != std::string_view::npos));
  if (!repo) return 0;
  FUZZ_CHECK(std::count(repo->begin(), repo->end(), '/') == 1);
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  const std::string_view name = remote.substr(remote.rfind('/') + 1);
  FUZZ_CHECK(std::string_view(*repo).ends_with("/" + std::string(name)));
  return 0;
}
