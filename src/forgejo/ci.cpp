/*
 * Reads Forgejo Actions data for the ci commands and prints it as tables. Every API read goes
 * through ciLogsClient::get, which sends an authorized GET and parses the JSON answer. The list
 * methods hand the answer to decodeRuns, decodeTasks or decodeList, which build records with
 * decodeWorkflowRun, decodeCITask and decodeWorkflowFile, each failing on the first member of the
 * wrong type. Task logs skip the API: fetchTaskLogs pipes kubectl's cat of the log file through
 * zstd. waitForRun polls runByIndex through a PollClock until the run is terminal or past its
 * deadline.
 */
#include "forgejo/ci.h"

#include <array>
#include <ostream>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/process.h"
#include "base/url.h"
#include "forgejo/client.h"
#include "forgejo/issues.h"

namespace tolvo::forgejo {
namespace {

// Page size and page cap for tasksForRun, which scans at most 10 × 50 = 500 tasks for one run.
constexpr std::int64_t kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// A page whose oldest task belongs to a run this far before ours is past it.
constexpr std::int64_t kTaskRunLookBack = 100;

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // U+2026

// This stops at the first failing key, and the targets before it have already been written. The
// callers discard the record on error.
Status decodeStrings(const base::Json& record,
                     std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, target] : fields) {
    auto text = base::getString(record, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return {};
}

Status decodeInts(const base::Json& record,
                  std::initializer_list<std::pair<const char*, std::int64_t*>> fields) {
  for (auto [key, target] : fields) {
    auto n = base::getInt64(record, key);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  return {};
}

// The list under "workflow_runs" of a list answer (runs and tasks alike).
template <class T, class Decode>
Result<std::vector<T>> decodeRunsEnvelope(const base::Json& answer, std::string_view envelopeType,
                                          std::string_view listType, Decode decodeOne) {
  // A null answer, a missing workflow_runs and a null workflow_runs all give an empty list. Any
  // other answer type is an error naming envelopeType.
  if (answer.is_null()) return std::vector<T>{};
  if (!answer.is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type {}", answer.type_name(),
                 envelopeType);
  }
  auto list = base::getArray(answer, "workflow_runs");
  if (!list) return std::unexpected(list.error());
  if (*list == nullptr) return std::vector<T>{};
  return decodeList<T>(**list, listType, decodeOne);
}

Result<std::vector<workflowRun>> decodeRuns(const base::Json& answer) {
  return decodeRunsEnvelope<workflowRun>(answer, "forgejo.runsResponse", "[]forgejo.workflowRun",
                                         decodeWorkflowRun);
}

Result<std::vector<ciTask>> decodeTasks(const base::Json& answer) {
  return decodeRunsEnvelope<ciTask>(answer, "forgejo.tasksResponse", "[]forgejo.ciTask",
                                    decodeCITask);
}

Result<workflowFile> decodeWorkflowFile(const base::Json& record) {
  workflowFile file;
  if (auto st = decodeStrings(record, {{"name", &file.Name}, {"path", &file.Path}}); !st) {
    return std::unexpected(st.error());
  }
  return file;
}

// The first width-1 bytes and "…" when the text is longer than `width` bytes. Cutting by bytes
// can split a character; the table only has to stay narrow.
std::string cutToWidth(std::string_view text, size_t width) {
  // Example: a 20-byte ref with width 14 becomes its first 13 bytes plus the three-byte ellipsis,
  // 16 bytes in all.
  if (text.size() <= width) return std::string(text);
  return std::string(text.substr(0, width - 1)) + std::string(kEllipsis);
}

std::string dashes(size_t n) { return std::string(n, '-') + "\n"; }

class SystemPollClock : public PollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(base::Duration d) override {
    // A zero or negative duration returns at once without calling sleep_for.
    if (d > base::Duration::zero()) std::this_thread::sleep_for(d);
  }
};

// These are the blanks a formatted scan skips before a number: ASCII space and tab-like controls,
// plus Unicode spaces such as U+00A0, U+3000 and U+2000 through U+200A. Newline is not among them
// because scanFailure handles it separately.
bool isScanBlank(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\v': case '\f': case '\r': case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Why a formatted scan of a decimal integer finds none at the start of `s`, in the scanner's
// words.
std::string scanFailure(std::string_view s) {
  // This runs only after scanInt has failed, so it only names the reason. A newline among the
  // leading blanks gives "unexpected newline", running out of text gives "EOF", a sign with no
  // digits or any other character gives "expected integer", and anything left is too many digits.
  size_t i = 0;
  while (i < s.size()) {
    // A \r followed by \n is skipped so that the \n triggers the newline message; a lone \r is a
    // blank.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (s[i] == '\n') return "unexpected newline";
    const auto d = base::decodeRune(s.substr(i));
    if (!isScanBlank(d.rune)) break;
    // The index advances by the decoded rune's width in bytes, so multibyte blanks such as U+3000
    // are skipped whole.
    i += static_cast<size_t>(d.width);
  }
  if (i == s.size()) return "EOF";
  size_t end = i;
  // At most one sign is allowed. For "+x", end stops at digits = 1 and the answer is "expected
  // integer".
  if (s[end] == '+' || s[end] == '-') ++end;
  const size_t digits = end;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == digits) return "expected integer";
  // Digits were there, so the number did not fit.
  return fmt::format("strconv.ParseInt: parsing {}: value out of range",
                     base::quote(s.substr(i, end - i)));
}

}  // namespace

// ---- records ----

Result<workflowRun> decodeWorkflowRun(const base::Json& record) {
  workflowRun run;
  if (auto st = decodeInts(record, {{"id", &run.ID}, {"index_in_repo", &run.IndexInRepo}}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = decodeStrings(record, {{"prettyref", &run.PrettyRef},
                                       {"title", &run.Title},
                                       {"status", &run.Status},
                                       {"event", &run.Event},
                                       {"html_url", &run.HTMLURL}});
      !st) {
    return std::unexpected(st.error());
  }
  // A zero time here is what duration treats as unset.
  auto created = getTime(record, "created");
  if (!created) return std::unexpected(created.error());
  run.Created = *created;
  auto updated = getTime(record, "updated");
  if (!updated) return std::unexpected(updated.error());
  run.Updated = *updated;
  return run;
}

Result<ciTask> decodeCITask(const base::Json& record) {
  ciTask task;
  if (auto st = decodeInts(record, {{"id", &task.ID}, {"run_number", &task.RunNumber}}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = decodeStrings(record, {{"name", &task.Name},
                                       {"head_branch", &task.HeadBranch},
                                       {"status", &task.Status},
                                       {"display_title", &task.DisplayTitle}});
      !st) {
    return std::unexpected(st.error());
  }
  return task;
}

bool isTerminalRunStatus(std::string_view status) {
  // Any other status, an empty one included, counts as still running, so waitForRun keeps polling.
  return status == "success" || status == "failure" || status == "cancelled" ||
         status == "skipped";
}

std::string duration(const workflowRun& run) {
  if (run.Created.isZero() || run.Updated.isZero() || run.Created == run.Updated) return "-";
  // Whole seconds, halves away from zero, worked out on seconds and nanoseconds apart so that
  // far-apart times cannot overflow.
  std::int64_t secs = run.Updated.unix - run.Created.unix;
  std::int64_t nanos = std::int64_t{run.Updated.nanos} - run.Created.nanos;
  // This borrows a second so that nanos stays in 0..999999999. From 10.8 s to 12.3 s, secs 2 and
  // nanos −500000000 become 1 and 500000000, and the sum then rounds up to 2 s.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  std::int64_t total = 0;
  if (secs >= 0) {
    total = secs + (nanos >= 500'000'000 ? 1 : 0);
  } else if (secs == -1 && nanos > 500'000'000) {
    total = 0;  // less than half a second early rounds to zero
  } else {
    // A backward gap of half a second or more is shown as a dash.
    return "-";
  }
  // Example: a total of 3661 gives 1h01m01s, and 59 gives 59s.
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

// ---- the client ----

ciLogsClient::ciLogsClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)),
      http_(base::Duration::zero()) {}

// The token, the URL form and the status rule here apply to every read; dispatchWorkflow builds
// its own POST instead.
Result<base::Json> ciLogsClient::get(std::string_view path) const {
  auto request = buildRequest("GET", apiURL("https://" + host_, path), std::nullopt,
                              {.authorization = tokenAuthorization(token_)});
  auto answer = exchange(http_, request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400) return failf("HTTP {}: {}", answer->status, answer->body);
  return parseBody(answer->body);
}

Result<std::vector<workflowRun>> ciLogsClient::runsForBranch(const std::string& branch) const {
  // The whole ref is escaped as one query value, so the slashes in refs/heads/ and in the branch
  // name stay inside it.
  auto answer = get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_,
                                base::queryEscape("refs/heads/" + branch)));
  if (!answer) return std::unexpected(answer.error());
  return decodeRuns(*answer);
}

Result<std::vector<workflowRun>> ciLogsClient::runsForPR(std::int64_t number,
                                                         const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs) return runs;
  // The branch's run IDs seed the set, so a run found by both queries is kept once, at its place
  // among the branch runs.
  std::set<std::int64_t> seen;
  for (const auto& run : *runs) seen.insert(run.ID);

  auto answer = get(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!answer) return std::unexpected(answer.error());
  auto recent = decodeRuns(*answer);
  if (!recent) return recent;
  // The match is exact: for PR 42 only "#42" matches, not "#420".
  const std::string ref = fmt::format("#{}", number);
  for (auto& run : *recent) {
    if (run.PrettyRef == ref && seen.insert(run.ID).second) runs->push_back(std::move(run));
  }
  return runs;
}

Result<workflowRun> ciLogsClient::runByIndex(std::int64_t index) const {
  auto answer = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, index));
  if (!answer) return std::unexpected(answer.error());
  auto runs = decodeRuns(*answer);
  if (!runs) return std::unexpected(runs.error());
  // An empty list becomes the not-found error.
  if (runs->empty()) return failf("run {} not found", index);
  return std::move(runs->front());
}

Result<std::vector<ciTask>> ciLogsClient::tasksForRun(std::int64_t index) const {
  std::vector<ciTask> kept;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto answer =
        get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page));
    if (!answer) return std::unexpected(answer.error());
    auto tasks = decodeTasks(*answer);
    if (!tasks) return std::unexpected(tasks.error());
    // An empty page means the listing has run out.
    if (tasks->empty()) break;
    for (const auto& task : *tasks) {
      if (task.RunNumber == index) kept.push_back(task);
    }
    // Pages are newest first, so once a page ends on a run more than 100 before index, later pages
    // hold only older runs. For run 500, a page ending at run 399 stops the scan.
    if (tasks->back().RunNumber < index - kTaskRunLookBack) break;
    // A page shorter than the page size is the last one.
    if (static_cast<std::int64_t>(tasks->size()) < kTaskPageSize) break;
  }
  return kept;
}

Result<std::string> ciLogsClient::prBranch(std::int64_t number) const {
  auto answer = get(fmt::format("repos/{}/pulls/{}", repo_, number));
  if (!answer) return std::unexpected(answer.error());
  // A non-null answer that is not an object is rejected before head.ref is read.
  if (!answer->is_null() && !answer->is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type forgejo.prResponse",
                 answer->type_name());
  }
  return getNestedString(*answer, "head", "ref");
}

Result<std::vector<workflowFile>> ciLogsClient::listWorkflows() const {
  auto answer = get(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
  if (!answer) return std::unexpected(answer.error());
  return decodeList<workflowFile>(*answer, "[]forgejo.workflowFile", decodeWorkflowFile);
}

Status ciLogsClient::dispatchWorkflow(const std::string& workflow, const std::string& ref) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["ref"] = ref;
  auto request = newPostRequest(
      fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host_, repo_,
                  workflow),
      token_, base::toJSON(body, {.escapeHTML = true}));
  if (!request) return std::unexpected(request.error());
  auto answer = exchange(http_, *request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400) return failf("HTTP {}: {}", answer->status, answer->body);
  return {};
}

// ---- task logs ----

std::string taskLogPath(std::string_view prefix, std::string_view repo, std::int64_t task) {
  // Example: prefix /data, repo owner/name and task 300 give /data/owner/name/2c/300.log.zst,
  // because 300 mod 256 is 44, which is 0x2c.
  return fmt::format("{}/{}/{:02x}/{}.log.zst", prefix, repo, task % 256, task);
}

Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment,
                                  const std::string& container, std::string_view prefix,
                                  std::int64_t task, std::string_view repo) {
  const std::string path = taskLogPath(prefix, repo, task);
  auto cat = base::runProcess({.argv = {"kubectl", "exec", "-n", ns, "deployment/" + deployment,
                                        "-c", container, "--", "cat", path},
                               .captureStdout = true,
                               .captureStderr = false});
  // A failure to start and a non-zero exit carry the same prefix, so both messages name the file
  // that was asked for.
  if (!cat) return failWrap("kubectl exec cat " + path, cat.error());
  if (!cat->success()) return failWrap("kubectl exec cat " + path, base::exitError(*cat));

  auto zstd = base::runProcess({.argv = {"zstd", "-d", "--stdout", "-"},
                                .stdinData = std::move(cat->out),
                                .captureStdout = true,
                                .captureStderr = true});
  if (!zstd) return failWrap("zstd decompress", zstd.error());
  if (!zstd->success()) return failWrap("zstd decompress", base::exitError(*zstd));
  return std::move(zstd->out);
}

// ---- tables ----

void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  // The header and the rows share the column widths 6, 12, 9, 14 and 10, and the dash rule is a
  // fixed 100 wide.
  out << padRight("INDEX", 6) << ' ' << padRight("STATUS", 12) << ' ' << padRight("DURATION", 9)
      << ' ' << padRight("REF", 14) << ' ' << padRight("EVENT", 10) << " TITLE\n"
      << dashes(100);
  for (const auto& run : runs) {
    out << padRight(std::to_string(run.IndexInRepo), 6) << ' ' << padRight(run.Status, 12) << ' '
        << padRight(duration(run), 9) << ' ' << padRight(cutToWidth(run.PrettyRef, 14), 14)
        << ' ' << padRight(run.Event, 10) << ' ' << cutToWidth(run.Title, 40) << '\n';
  }
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  // The dash rule is 60 wide, and the name column is not cut.
  out << padRight("TASK_ID", 8) << ' ' << padRight("STATUS", 12) << " NAME\n" << dashes(60);
  for (const auto& task : tasks) {
    out << padRight(std::to_string(task.ID), 8) << ' ' << padRight(task.Status, 12) << ' '
        << task.Name << '\n';
  }
}

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  // The file name is padded to 40 and never cut, and the path follows unpadded.
  out << padRight("FILE", 40) << " PATH\n" << dashes(80);
  for (const auto& file : files) out << padRight(file.Name, 40) << ' ' << file.Path << '\n';
}

// ---- waiting for a run ----

PollClock& systemPollClock() {
  // One clock for the whole process, built on first use. It holds no state, so every caller can
  // share it.
  static SystemPollClock clock;
  return clock;
}

Status waitForRun(const ciLogsClient& client, std::int64_t index, base::Duration interval,
                  base::Duration timeout, std::ostream& out, PollClock& clock) {
  // Saturated, so that an absurdly long --timeout means "no deadline" rather than overflow.
  const auto start = clock.now();
  const auto latest = std::chrono::steady_clock::time_point::max();
  // Example: a 30 s timeout gives start + 30 s. A timeout larger than the time left before the
  // clock's maximum gives the maximum itself.
  const auto deadline = timeout >= latest - start ? latest : start + timeout;
  while (true) {
    auto run = client.runByIndex(index);
    if (!run) return failWrap(fmt::format("fetching run {}", index), run.error());
    // The terminal check comes before the deadline check, so a run that finishes on a poll after
    // the deadline still reports its real outcome.
    if (isTerminalRunStatus(run->Status)) {
      out << run->Status << '\n';
      if (run->Status == "success") return {};
      return failf("run {}: {}", index, run->Status);
    }
    // The deadline is passed only when now is strictly after it. With interval 10 s, timeout 30 s
    // and instant polls, polls fall at 0, 10, 20, 30 and 40 s, and only the poll at 40 s times
    // out.
    if (clock.now() > deadline) {
      return failf("timed out after {} waiting for run {} (last status: {})",
                   base::formatDuration(timeout), index, run->Status);
    }
    // The full interval is slept even when the deadline is nearer, so the last poll can land up to
    // one interval past it.
    clock.sleep(interval);
  }
}

Result<std::int64_t> parseRunIndex(std::string_view arg) {
  // scanInt does the parsing; scanFailure is asked only for the reason a parse failed.
  if (auto index = base::scanInt(arg)) return *index;
  return failf("invalid run index {}: {}", base::quote(arg), scanFailure(arg));
}

}  // namespace tolvo::forgejo
