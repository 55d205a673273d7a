// `tolvo artifact save`: one row of the shared `artifacts` table, written through the velum mount,
// where a table is a directory, a row a sub-directory named by its key and a column value the
// file <column>.txt in it. We never talk to the database itself.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::tools {

// Creates the table when it is missing; committed through M/.create/artifacts.
inline constexpr std::string_view kArtifactsTableSQL =
    "CREATE TABLE IF NOT EXISTS artifacts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  slot TEXT NOT NULL DEFAULT '',\n"
    "  session_id TEXT NOT NULL DEFAULT '',\n"
    "  type TEXT NOT NULL DEFAULT 'note',\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT ''\n"
    ")";

// The flag values of `artifact save`.
struct artifactSaveOptions {
  std::string title;
  std::string type = "note";
  std::string tags;
  std::string slot;     // empty: $TOLVO_SLOT, then $SLOT_NAME (trimmed), else "unknown"
  std::string session;  // empty: $CLAUDE_SESSION_ID
  std::string velumMount = "/velum";
};

// One row; `id` names the row directory and is not a column file.
struct artifactRow {
  std::string id, slot, session_id, type, title, content, created_at, tags;
};

// "%d-%06x": milliseconds since the Unix epoch, a hyphen and the low 24 bits of `random` as six
// lower-case hex digits ("1718022896000-0000ff").
std::string artifactID(std::int64_t unixMillis, std::uint32_t random);

// Nothing when M/artifacts can be examined; otherwise writes the statement to
// M/.create/artifacts/sql and commits it with an empty M/.create/artifacts/.commit.
Status ensureArtifactsTable(const std::string& mount);

// Makes the row directory M/artifacts/<id> (not its parents) and writes the seven column files.
// Stops at the first failure and leaves what was written.
Status writeArtifactRow(const std::string& mount, const artifactRow& row);

// The whole command: reads the content from `in` to its end (trailing newlines dropped), ensures
// the table, writes the row and prints "artifact <id> saved". Returns the id.
Result<std::string> runArtifactSave(const artifactSaveOptions& options, std::istream& in,
                                    std::ostream& out);

}  // namespace tolvo::tools
