/*
 * Saves text read from an input stream as one row of the artifacts table on a mounted filesystem,
 * where each column is a file inside the row's directory. runArtifactSave fills the row from
 * options, environment and input. It stamps the id and time from one clock reading, then calls
 * ensureArtifactsTable and writeArtifactRow in that order. Every step stops at its first failure
 * and returns it wrapped with the step's name.
 */
#include "tools/artifact.h"

#include <sys/stat.h>

#include <istream>
#include <ostream>
#include <random>

#include <fmt/core.h>

#include "agent/credentials.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace tolvo::tools {
namespace {

// Only has to keep two saves in one millisecond apart, so no cryptographic strength.
std::uint32_t randomBits() {
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<std::uint32_t>(rng());
}

// Read through istream::read, which turns a failing source into badbit instead of letting it
// escape as an exception.
Result<std::string> readAll(std::istream& in) {
  std::string data;
  char buf[65536];
  // The last short read sets eof and fail, but gcount still reports its bytes, so they are
  // appended before the loop ends; only badbit below counts as an error.
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return fail("read error on standard input");
  return data;
}

}  // namespace

std::string artifactID(std::int64_t unixMillis, std::uint32_t random) {
  // The mask keeps 24 bits, so 0xff123456 prints as 123456.
  return fmt::format("{}-{:06x}", unixMillis, random & 0xffffffu);
}

Status ensureArtifactsTable(const std::string& mount) {
  struct stat st;
  // Any successful stat counts, even of a plain file; writeArtifactRow then fails with not a
  // directory.
  if (::stat((mount + "/artifacts").c_str(), &st) == 0) return {};
  const std::string dir = mount + "/.create/artifacts";
  if (auto s = base::makeDirs(dir, 0755); !s) return failWrap("mkdir .create/artifacts", s.error());
  if (auto s = base::writeFile(dir + "/sql", kArtifactsTableSQL, 0644); !s) {
    return failWrap("writing DDL", s.error());
  }
  if (auto s = base::writeFile(dir + "/.commit", "", 0644); !s) {
    return failWrap("committing DDL", s.error());
  }
  return {};
}

Status writeArtifactRow(const std::string& mount, const artifactRow& row) {
  const std::string dir = mount + "/artifacts/" + row.id;
  // Only the last component is created, and an existing directory with the same id makes this fail
  // instead of reusing it.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return failWrap("creating artifact row", osError("mkdir " + dir, errno));
  }
  const std::pair<const char*, const std::string*> columns[] = {
      {"slot.txt", &row.slot},   {"session_id.txt", &row.session_id},
      {"type.txt", &row.type},   {"title.txt", &row.title},
      {"content.txt", &row.content}, {"created_at.txt", &row.created_at},
      {"tags.txt", &row.tags},
  };
  for (const auto& [file, value] : columns) {
    if (auto s = base::writeFile(dir + "/" + file, *value, 0644); !s) {
      return failWrap(std::string("writing column ") + file, s.error());
    }
  }
  return {};
}

Result<std::string> runArtifactSave(const artifactSaveOptions& options, std::istream& in,
                                    std::ostream& out) {
  artifactRow row;
  row.slot = options.slot;
  if (row.slot.empty()) row.slot = agent::firstEnv({"TOLVO_SLOT", "SLOT_NAME"});
  if (row.slot.empty()) row.slot = "unknown";
  row.session_id = options.session.empty() ? base::getEnv("CLAUDE_SESSION_ID") : options.session;
  row.type = options.type;
  row.title = options.title;
  row.tags = options.tags;

  auto content = readAll(in);
  if (!content) return failWrap("reading stdin", content.error());
  while (!content->empty() && content->back() == '\n') content->pop_back();
  row.content = std::move(*content);

  const base::Time now = base::Time::now();
  // One clock reading serves both id and created_at, so the timestamp's seconds equal the id's
  // milliseconds divided by 1000; unix 1718022896 with 123456789 nanos gives 1718022896123.
  row.id = artifactID(now.unix * 1000 + now.nanos / 1'000'000, randomBits());
  row.created_at = base::formatRFC3339(now.inUTC());

  // Input is read before anything touches the mount, so a failed read leaves the table and rows
  // unchanged.
  if (auto s = ensureArtifactsTable(options.velumMount); !s) return std::unexpected(s.error());
  if (auto s = writeArtifactRow(options.velumMount, row); !s) return std::unexpected(s.error());
  out << "artifact " << row.id << " saved\n";
  return row.id;
}

}  // namespace tolvo::tools
