// A dispatcher wired to fake slot listeners, a recording comment sink, a captured log, a fixed
// clock and a state file in a temporary folder; optionally served over HTTP on 127.0.0.1.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "fakes/fake_slot.h"
#include "fakes/log_capture.h"
#include "fakes/recording_commenter.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {

class DispatcherHarness {
 public:
  // 2026-03-04T05:06:07.5+01:00: every assignment made by the dispatcher carries this time.
  static base::Time fixedTime() { return base::Time{1772597167, 500'000'000, 3600}; }
  static constexpr const char* kFixedTimeText = "2026-03-04T05:06:07.5+01:00";
  static constexpr const char* kRepo = "owner/name";
  static constexpr const char* kSelfURL = "http://10.0.0.5:18081";

  // A slot with a fake listener that answers to its name.
  FakeSlot& addSlot(const std::string& name, const std::string& token = "",
                    const std::string& room = "") {
    auto& fake = fakes_[name];
    fake = std::make_unique<FakeSlot>(name);
    configs_.push_back({name, fake->url(), token, room});
    return *fake;
  }
  // A configured slot whose listener is down.
  void addDeadSlot(const std::string& name, const std::string& room = "") {
    configs_.push_back({name, kDeadSlotURL, "", room});
  }
  FakeSlot& slot(const std::string& name) { return *fakes_.at(name); }

  struct Setup {
    bool persist = true;
    std::string stateFile;  // default: state.json in the temporary folder
    bool roomBound = false;
    std::string botToken;
    std::shared_ptr<dispatcher::ForgejoCommenter> commenter;  // default: the recording one
  };
  dispatcher::Dispatcher& start() { return start(Setup{}); }
  dispatcher::Dispatcher& start(Setup setup) {
    dispatcher::DispatcherOptions options;
    options.logger = &log.logger();
    options.slotTimeout = std::chrono::seconds(3);
    options.clock = [] { return fixedTime(); };
    d = dispatcher::NewDispatcher(kRepo, kSelfURL, "https://relay.example", setup.botToken,
                                  configs_, setup.commenter ? setup.commenter : comments,
                                  !setup.persist ? ""
                                  : setup.stateFile.empty() ? stateFile() : setup.stateFile,
                                  options);
    d->setRoomBoundMatrix(setup.roomBound);
    return *d;
  }

  // Serves the dispatcher's routes on 127.0.0.1; returns the base URL.
  std::string serve() {
    server = std::make_unique<base::HttpServer>();
    d->Router(*server);
    auto port = server->listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    server->start();
    return "http://127.0.0.1:" + std::to_string(*port);
  }

  std::string stateFile() const { return dir.str() + "/state.json"; }
  bool stateFileExists() const { return std::filesystem::exists(stateFile()); }
  std::string stateText() const { return dir.read("state.json"); }
  void writeState(const std::string& text) const { dir.write("state.json", text); }

  // The state of one slot as the dispatcher holds it.
  dispatcher::slotState state(const std::string& name) const {
    for (auto& s : d->slotsSnapshot()) {
      if (s.Config.Name == name) return s;
    }
    throw std::runtime_error("no slot " + name);
  }
  std::vector<agent::queuedWork> queue() const { return d->queueSnapshot(); }

  // Brings slots and queue into a starting state the way a restart does: through the state file.
  void preload(const std::string& stateJSON) {
    writeState(stateJSON);
    d->load();
  }

  TempDir dir;
  LogCapture log;
  std::shared_ptr<RecordingCommenter> comments = std::make_shared<RecordingCommenter>();

 private:
  std::map<std::string, std::unique_ptr<FakeSlot>> fakes_;
  std::vector<dispatcher::SlotConfig> configs_;

 public:
  // Declared after the fakes: the server stops first, then the dispatcher (and its drains).
  std::unique_ptr<dispatcher::Dispatcher> d;
  std::unique_ptr<base::HttpServer> server;

  ~DispatcherHarness() {
    if (server) server->stop(std::chrono::seconds(2));
    server.reset();
    d.reset();
  }
};

// An issue comment from a person.
inline agent::wakeupEvent issueComment(std::int64_t issue, const std::string& comment,
                                       const std::string& user = "alice",
                                       const std::string& repo = DispatcherHarness::kRepo) {
  agent::wakeupEvent e;
  e.Event = "issue_comment";
  e.Repo = repo;
  e.Issue = issue;
  e.Title = "Issue " + std::to_string(issue);
  e.User = user;
  e.Comment = comment;
  return e;
}

// A slot record of the state file for a slot busy with an issue.
inline base::Json busySlot(std::int64_t issue, const std::string& repo = DispatcherHarness::kRepo,
                           std::int64_t openedPR = 0) {
  base::Json j = {{"status", "busy"}, {"assigned_at", "2026-01-02T03:04:05.25-05:00"}};
  if (issue != 0) j["assigned_issue"] = issue;
  if (!repo.empty()) j["assigned_repo"] = repo;
  if (openedPR != 0) j["opened_pr"] = openedPR;
  return j;
}
inline base::Json freeSlot(std::int64_t openedPR = 0) {
  base::Json j = {{"status", "free"}, {"assigned_at", "0001-01-01T00:00:00Z"}};
  if (openedPR != 0) j["opened_pr"] = openedPR;
  return j;
}
// A whole state file from slot records and queue entries.
inline std::string stateJSON(const base::Json& slots,
                             const std::vector<agent::queuedWork>& queue = {}) {
  base::Json q = nullptr;
  for (const auto& w : queue) q.push_back(*base::parseJSON(base::toJSON(w.toJSON())));
  base::Json state = base::Json::object();
  state["slots"] = slots;
  state["queue"] = q;
  return base::toJSON(state);
}

// A chat message as the Matrix loop hands it on.
inline agent::wakeupEvent matrixMessage(const std::string& room, const std::string& text,
                                        const std::string& sender = "@bob:example.org") {
  agent::wakeupEvent e;
  e.Event = "matrix_message";
  e.Title = "Matrix message from " + sender;
  e.User = sender;
  e.Comment = text;
  e.MatrixRoomID = room;
  e.MatrixSource = true;
  return e;
}

}  // namespace tolvo::testing
