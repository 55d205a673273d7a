// Per-slot credentials in ~/.config/tolvo/credentials.json, and the token lookups every command
// that talks to Forgejo or Matrix goes through.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::agent {

// One slot's entry. Keys other than the four named ones are kept with their values so that a
// rewrite never loses what another tool stored.
struct slotCredentials {
  std::string ForgejoToken;
  std::string ForgejoUsername;
  std::string MatrixToken;
  std::string MatrixMXID;
  std::map<std::string, base::Json> extra;
};

using credentialsFile = std::map<std::string, slotCredentials>;

// The keys of slotCredentials that are not extra keys.
bool isKnownCredentialKey(std::string_view key);

Result<slotCredentials> decodeSlotCredentials(const base::Json& entry);
base::OrderedJson encodeSlotCredentials(const slotCredentials& creds);

std::string credentialsPath();
// The file's text: a JSON object of slot entries; null reads as no entries.
Result<credentialsFile> parseCredentials(std::string_view text);
Result<credentialsFile> loadAllCredentials();
// Empty arguments keep the stored values. Saves within one process are serialised.
Status saveSlotCredentials(const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMXID);

// The tea client's token for `host`, or "".
std::string tokenFromTeaConfig(const std::string& host);
// The same from the text of tea's config.yml: the token of the first login whose url has that
// host name; "" when there is none or the text is not such a configuration.
std::string tokenFromTeaYAML(std::string_view yaml, const std::string& host);

// Forgejo token for commands acting as the operator: FORGEJO_TOKEN, then tea.
Result<std::string> resolveToken(const std::string& host);
// Slot-aware Forgejo token: FORGEJO_TOKEN, the current slot's entry, then tea.
Result<std::string> resolveForgejoToken(const std::string& host);
// Slot-aware Matrix token: MATRIX_TOKEN, the current slot's entry, then MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken();

// The trimmed value of the first variable whose value is not blank, or "".
std::string firstEnv(const std::vector<std::string>& names);

}  // namespace tolvo::agent
