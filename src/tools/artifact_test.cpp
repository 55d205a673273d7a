/*
 * Tests the artifact save command end to end through the command tree built by addCommands, with
 * string streams as standard input and a temporary directory as the mount. Helpers run the parser,
 * list directory entries in sorted order and read permission bits, so expected modes can be
 * computed against the process umask. The tests cover the id format, table creation, row contents,
 * content trimming, slot and session fallbacks, and a failure at each step. Each test checks both
 * the error text and what was left on disk.
 */
#include "tools/artifact.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/command.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "tools/commands.h"

namespace tolvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The seven column file names in write order; tests sort a copy before comparing it with a sorted
// listing.
const char* const kColumns[] = {"slot.txt",    "session_id.txt", "type.txt", "title.txt",
                                "content.txt", "created_at.txt", "tags.txt"};

struct Outcome {
  std::string error;  // "" on success
  std::string out;
};

// A fresh command tree per call keeps runs independent; stderr is captured but discarded, and only
// stdout is returned.
Outcome run(const cli::Args& args, std::istream& in) {
  cli::Command root("tolvo", "test root");
  addCommands(root);
  std::ostringstream out, err;
  auto st = cli::execute(root, args, out, err, in);
  return {st ? "" : st.error().message(), out.str()};
}

// Appends the given flags after the mount and a title of T, and feeds input as standard input.
Outcome save(const std::string& mount, const std::string& input, cli::Args flags = {}) {
  cli::Args args = {"artifact", "save", "--velum-mount", mount, "--title", "T"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::istringstream in(input);
  return run(args, in);
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator order is unspecified, so names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and immediately restored.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only permission bits are kept, so the type bits of st_mode do not affect comparisons.
  return st.st_mode & 0777;
}

class ArtifactSave : public ::testing::Test {
 protected:
  // Every fixture test starts from a mount that already has the table directory, so
  // ensureArtifactsTable creates nothing.
  ArtifactSave() { fs::create_directory(mount_.path() / "artifacts"); }

  // The one row directory a save made.
  fs::path onlyRow() const {
    auto rows = entries(mount_.path() / "artifacts");
    // A save that made zero or several rows fails here, and an empty path is returned so rows is
    // never indexed past its end.
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? fs::path() : mount_.path() / "artifacts" / rows[0];
  }
  std::string column(const std::string& file) const { return mount_.read("artifacts/" + onlyRow().filename().string() + "/" + file); }

  TempDir mount_;
  // Unsets the three variables for the fixture's lifetime so values from the surrounding
  // environment cannot change the fallbacks.
  ScopedEnv env_{{"TOLVO_SLOT", std::nullopt}, {"SLOT_NAME", std::nullopt},
                 {"CLAUDE_SESSION_ID", std::nullopt}};
};

TEST(ArtifactID, MillisecondsAndSixHexDigits) {
  EXPECT_EQ(artifactID(1718022896123, 255), "1718022896123-0000ff");
  EXPECT_EQ(artifactID(1718022896123, 0), "1718022896123-000000");
  EXPECT_EQ(artifactID(1718022896123, 0xabcdef), "1718022896123-abcdef");
  EXPECT_EQ(artifactID(1718022896123, 0xff123456), "1718022896123-123456");  // 24 bits only
}

TEST(ArtifactsTable, CreatedOnlyWhenMissing) {
  TempDir mount;
  ASSERT_TRUE(ensureArtifactsTable(mount.str()));
  EXPECT_EQ(mount.read(".create/artifacts/sql"), kArtifactsTableSQL);
  EXPECT_EQ(std::string(base::trimSpace(kArtifactsTableSQL)), kArtifactsTableSQL);
  EXPECT_THAT(std::string(kArtifactsTableSQL), ::testing::StartsWith("CREATE TABLE IF NOT EXISTS artifacts ("));
  EXPECT_EQ(entries(mount.path() / ".create/artifacts"), (std::vector<std::string>{".commit", "sql"}));
  EXPECT_EQ(mount.read(".create/artifacts/.commit"), "");
  // Expected modes are the requested 0755 and 0644 with the umask bits cleared; with umask 022
  // they stay 0755 and 0644.
  EXPECT_EQ(modeOf(mount.path() / ".create/artifacts"), 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(mount.path() / ".create/artifacts/sql"), 0644 & ~currentUmask());

  TempDir existing;
  fs::create_directory(existing.path() / "artifacts");
  ASSERT_TRUE(ensureArtifactsTable(existing.str()));
  // With artifacts already present, nothing else is created in the mount.
  EXPECT_EQ(entries(existing.path()), std::vector<std::string>{"artifacts"});
}

TEST_F(ArtifactSave, WritesOneRow) {
  const base::Time before = base::Time::now();
  Outcome r = save(mount_.str(), "Findings:\n- one\n\n\n",
                   {"--type", "analysis", "--tags", "a, b,c", "--slot", "tolvo-slot-4", "--session",
                    "sess-1"});
  const base::Time after = base::Time::now();
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(fs::exists(mount_.path() / ".create"));  // the table was there

  const fs::path row = onlyRow();
  const std::string id = row.filename().string();
  EXPECT_EQ(r.out, "artifact " + id + " saved\n");
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9]{13}-[0-9a-f]{6}"));
  // The first 13 characters of the id are milliseconds, which must fall between clock readings
  // taken before and after the save.
  const std::int64_t millis = std::stoll(id.substr(0, 13));
  EXPECT_GE(millis, before.unix * 1000 + before.nanos / 1'000'000);
  EXPECT_LE(millis, after.unix * 1000 + after.nanos / 1'000'000);
  EXPECT_EQ(modeOf(row), 0755 & ~currentUmask());

  std::vector<std::string> want(std::begin(kColumns), std::end(kColumns));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(row), want);
  EXPECT_EQ(column("slot.txt"), "tolvo-slot-4");
  EXPECT_EQ(column("session_id.txt"), "sess-1");
  EXPECT_EQ(column("type.txt"), "analysis");
  EXPECT_EQ(column("title.txt"), "T");
  // The three trailing newlines are dropped, but the inner one stays.
  EXPECT_EQ(column("content.txt"), "Findings:\n- one");
  EXPECT_EQ(column("tags.txt"), "a, b,c");
  EXPECT_EQ(modeOf(row / "content.txt"), 0644 & ~currentUmask());

  const std::string created = column("created_at.txt");
  ASSERT_THAT(created, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  auto t = base::parseRFC3339(created);
  ASSERT_TRUE(t);
  // created_at holds whole seconds, so it matches the id's milliseconds divided by 1000.
  EXPECT_EQ(t->unix, millis / 1000);  // the same instant as the id

  // Another save is another row.
  ASSERT_EQ(save(mount_.str(), "x").error, "");
  EXPECT_EQ(entries(mount_.path() / "artifacts").size(), 2u);
}

TEST_F(ArtifactSave, ContentLosesOnlyTrailingNewlines) {
  struct Case {
    std::string input, stored;
  } cases[] = {
      {"hello\n\n", "hello"}, {"hello", "hello"},     {"", ""},           {"\n\n\n", ""},
      {"a\n\nb\n", "a\n\nb"}, {"crlf\r\n", "crlf\r"}, {"\n lead", "\n lead"},
  };
  // Each case gets its own mount, so the single row listed is the one this input made.
  for (const auto& c : cases) {
    TempDir mount;
    fs::create_directory(mount.path() / "artifacts");
    ASSERT_EQ(save(mount.str(), c.input).error, "");
    const auto rows = entries(mount.path() / "artifacts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(mount.read("artifacts/" + rows[0] + "/content.txt"), c.stored) << base::quote(c.input);
  }
}

TEST_F(ArtifactSave, SlotAndSessionFallbacks) {
  struct Case {
    std::optional<std::string> tolvoSlot, slotName, sessionEnv;
    cli::Args flags;
    std::string slot, session, type;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}, "unknown", "", "note"},
      {"  \t", "slot-2", std::nullopt, {}, "slot-2", "", "note"},
      {" tolvo-slot-3 \n", "slot-2", "abc", {}, "tolvo-slot-3", "abc", "note"},
      {"", "", "", {}, "unknown", "", "note"},
      {"tolvo-slot-3", "slot-2", "abc", {"--slot", "mine", "--session", "s9", "--type", "whatever"},
       "mine", "s9", "whatever"},
  };
  // Nothing set falls to unknown; a whitespace-only first slot variable falls through to the
  // second; a padded value is trimmed; empty variables count as unset; flags win over every
  // variable.
  for (const auto& c : cases) {
    ScopedEnv env{{"TOLVO_SLOT", c.tolvoSlot}, {"SLOT_NAME", c.slotName},
                  {"CLAUDE_SESSION_ID", c.sessionEnv}};
    TempDir mount;
    fs::create_directory(mount.path() / "artifacts");
    ASSERT_EQ(save(mount.str(), "x", c.flags).error, "");
    const std::string row = "artifacts/" + entries(mount.path() / "artifacts").at(0) + "/";
    EXPECT_EQ(mount.read(row + "slot.txt"), c.slot);
    // session_id.txt is written even when the session is empty.
    EXPECT_TRUE(fs::exists(mount.path() / row / "session_id.txt"));
    EXPECT_EQ(mount.read(row + "session_id.txt"), c.session);
    EXPECT_EQ(mount.read(row + "type.txt"), c.type);
  }
}

// A bare folder is no velum mount: the table statement is committed, but no table directory
// appears, so the row cannot be made.
TEST(ArtifactSaveFailures, NotAVelumMount) {
  TempDir mount;
  std::istringstream in("x");
  Outcome r = run({"artifact", "save", "--title", "T", "--velum-mount", mount.str()}, in);
  EXPECT_THAT(r.error, ::testing::MatchesRegex("creating artifact row: mkdir " + mount.str() +
                                               "/artifacts/[0-9]{13}-[0-9a-f]{6}: no such file or "
                                               "directory"));
  EXPECT_EQ(r.out, "");
  // The statement files remain after the row fails, since nothing undoes earlier steps.
  EXPECT_EQ(mount.read(".create/artifacts/sql"), kArtifactsTableSQL);
  EXPECT_TRUE(fs::exists(mount.path() / ".create/artifacts/.commit"));
}

TEST(ArtifactSaveFailures, EachStep) {
  TempDir dir;
  const std::string m = dir.str();
  struct Case {
    std::string setup, mount, error;
  } cases[] = {
      {"file", m + "/file", "mkdir .create/artifacts: mkdir " + m + "/file: not a directory"},
      {"sql-dir", m + "/sql-dir", "writing DDL: open " + m + "/sql-dir/.create/artifacts/sql: is a directory"},
      {"commit-dir", m + "/commit-dir",
       "committing DDL: open " + m + "/commit-dir/.create/artifacts/.commit: is a directory"},
  };
  // A plain file as the mount makes makeDirs fail, and directories where sql or .commit should go
  // make writeFile fail, so each case fails at a different step.
  dir.write("file", "");
  fs::create_directories(dir.path() / "sql-dir/.create/artifacts/sql");
  fs::create_directories(dir.path() / "commit-dir/.create/artifacts/.commit");
  for (const auto& c : cases) {
    std::istringstream in("x");
    Outcome r = run({"artifact", "save", "--title", "T", "--velum-mount", c.mount}, in);
    EXPECT_EQ(r.error, c.error) << c.setup;
    EXPECT_EQ(r.out, "");
  }

  // A table path that exists but cannot hold rows.
  dir.write("flat/artifacts", "");
  std::istringstream in("x");
  Outcome r = run({"artifact", "save", "--title", "T", "--velum-mount", m + "/flat"}, in);
  // Here stat succeeds on a plain artifacts file, so no statement is written and mkdir fails
  // beneath it.
  EXPECT_THAT(r.error, ::testing::MatchesRegex("creating artifact row: mkdir " + m +
                                               "/flat/artifacts/[0-9a-f-]+: not a directory"));

  // The parser refuses a save without a title before anything runs.
  std::istringstream in2("x");
  r = run({"artifact", "save", "--velum-mount", m + "/untouched"}, in2);
  EXPECT_EQ(r.error, "required flag(s) \"title\" not set");
  // The mount path was never created, showing the parse error came before any filesystem step.
  EXPECT_FALSE(fs::exists(dir.path() / "untouched"));
}

TEST(ArtifactSaveFailures, UnreadableInput) {
  struct BrokenInput : std::streambuf {
    // Throwing from underflow makes istream::read set badbit, which readAll reports as an error.
    int_type underflow() override { throw std::ios_base::failure("device gone"); }
  } broken;
  std::istream in(&broken);
  TempDir mount;
  fs::create_directory(mount.path() / "artifacts");
  Outcome r = run({"artifact", "save", "--title", "T", "--velum-mount", mount.str()}, in);
  EXPECT_EQ(r.error, "reading stdin: read error on standard input");
  // No row was made because reading comes before any write to the mount.
  EXPECT_TRUE(entries(mount.path() / "artifacts").empty());
}

// A column file that cannot be written stops the save; the columns before it stay. A mount path
// so long that the row directory still fits but session_id.txt no longer does provokes it.
TEST(ArtifactSaveFailures, ColumnWriteStopsTheRow) {
  TempDir dir;
  const size_t idLength = 20;  // 13 digits of milliseconds, "-", 6 hex digits
  const size_t rowLength = 4095 - std::string("/slot.txt").size();  // slot.txt just fits
  // With the 4095 limit, rowLength is 4086 and target is 4086 - 11 - 20 = 4055, so
  // mount/artifacts/<id>/slot.txt is exactly 4095 characters and /session_id.txt makes the path
  // six longer.
  const size_t target = rowLength - std::string("/artifacts/").size() - idLength;
  std::string mount = dir.str();
  while (mount.size() < target) {
    const size_t left = target - mount.size();
    // Components stay at most 200 characters; when more than 201 remain, at least 2 are left over,
    // so the final component is never empty and the loop lands exactly on target.
    const size_t take = left > 201 ? std::min<size_t>(200, left - 3) : left - 1;
    mount += "/" + std::string(take, 'd');
  }
  ASSERT_EQ(mount.size(), target);
  fs::create_directories(fs::path(mount) / "artifacts");

  std::istringstream in("x");
  Outcome r = run({"artifact", "save", "--title", "T", "--velum-mount", mount}, in);
  const auto rows = entries(fs::path(mount) / "artifacts");
  ASSERT_EQ(rows.size(), 1u);
  const std::string row = mount + "/artifacts/" + rows[0];
  EXPECT_EQ(r.error, "writing column session_id.txt: open " + row +
                         "/session_id.txt: file name too long");
  // Only slot.txt, written first, remains; the later columns are never attempted once
  // session_id.txt fails.
  EXPECT_EQ(entries(row), std::vector<std::string>{"slot.txt"});
}

}  // namespace
}  // namespace tolvo::tools
