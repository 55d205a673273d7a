#include "agent/claude_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace tolvo::agent {
namespace {

// The keys of an event that rendering and the on-dispatch environment read. Each is read on its
// own: a key of another type stays empty without spoiling the others; a body that is not a JSON
// object leaves everything empty.
struct eventKeys {
  std::string event, intent, comment, user, title, status, branch, runURL, matrixRoomID, repo,
      slotName, dispatcherURL;
  std::int64_t issue = 0;
};

eventKeys readEventKeys(std::string_view body) {
  eventKeys k;
  auto parsed = base::parseJSON(body);
  if (!parsed || !parsed->is_object()) return k;
  const base::Json& j = *parsed;
  auto text = [&](std::string_view key) {
    auto v = base::getString(j, key);
    return v ? std::move(*v) : std::string();
  };
  k.event = text("event");
  k.intent = text("intent");
  k.comment = text("comment");
  k.user = text("user");
  k.title = text("title");
  k.status = text("status");
  k.branch = text("branch");
  k.runURL = text("run_url");
  k.matrixRoomID = text("matrix_room_id");
  k.repo = text("repo");
  k.slotName = text("slot_name");
  k.dispatcherURL = text("dispatcher_url");
  if (auto issue = base::getInt64(j, "issue")) k.issue = *issue;
  return k;
}

// All of data, continuing after a signal cut a write short; false on any other failure.
bool writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

constexpr std::string_view kPipeTimedOut = "event pipe write timed out — treating as no reader\n";

}  // namespace

void writeStderrLine(std::string_view line) { (void)writeWhole(STDERR_FILENO, line); }

std::string renderWakeupText(std::string_view body) {
  const eventKeys k = readEventKeys(body);
  const std::string room = k.matrixRoomID.empty() ? "" : "\nMatrix room: " + k.matrixRoomID;
  if (k.event == "dispatch") return "[Dispatch] " + k.intent + room;
  if (k.event == "action_run") {
    std::string text = fmt::format("[CI notification] {} on branch {}: {}", k.title,
                                   base::quote(k.branch), k.status);
    if (!k.runURL.empty()) text += "\n" + k.runURL;
    return text;
  }
  if (k.event == "issue_comment") return fmt::format("[Issue comment from {}]\n{}", k.user, k.comment);
  if (k.event == "matrix_message") {
    return fmt::format("[Matrix message from {}]\n{}", k.user, k.comment) + room;
  }
  if (k.event == "pull_request_closed") return fmt::format("[PR {}] {}", k.status, k.title);
  return fmt::format("[Wakeup event: {}]\n{}", k.event, body);
}

std::string formatStreamJSONMessage(std::string_view body) {
  // HTML-safe escaping, as the encoder on the other end of our JSON traffic writes strings.
  const std::string content =
      base::toJSON(base::Json(renderWakeupText(body)), {.escapeHTML = true});
  return R"({"type":"user","message":{"role":"user","content":)" + content + "}}\n";
}

bool tryWriteEventPipe(const std::string& path, std::string_view body) {
  if (path.empty()) return false;
  ignoreSigpipeOnce();
  // Non-blocking, so that a pipe nobody reads is refused at once (ENXIO) instead of waiting for
  // a reader; close-on-exec, so an on-dispatch command never holds our end open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Blocking again for the write: the whole line goes in, or we wait for room.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool ok = writeWhole(fd, formatStreamJSONMessage(body));
  ::close(fd);
  return ok;
}

void runOnDispatch(const std::string& command, std::string_view body, const LineSink& diag) {
  const eventKeys k = readEventKeys(body);
  base::ProcessOptions p;
  // runProcess can pass our standard error through but cannot point the child's standard output
  // at it (our standard output is the WAKEUP log). So a first shell moves its standard output
  // onto standard error and becomes, by exec, exactly `/bin/sh -c command`.
  p.argv = {"/bin/sh", "-c", "exec /bin/sh -c \"$1\" 1>&2", "sh", command};
  p.stdinData = std::string(body);
  p.captureStdout = false;
  p.captureStderr = false;
  p.extraEnv = {
      {"DISPATCH_INTENT", k.intent.empty() ? k.comment : k.intent},
      {"DISPATCH_SENDER", k.user},
      {"DISPATCH_REPO", k.repo},
      {"DISPATCH_ISSUE", std::to_string(k.issue)},
      {"DISPATCH_SLOT", k.slotName},
      {"DISPATCH_MATRIX_ROOM_ID", k.matrixRoomID},
      {"DISPATCH_DISPATCHER_URL", k.dispatcherURL},
  };
  auto result = base::runProcess(p);
  std::string why;
  if (!result) why = result.error().message();
  else if (!result->success()) why = base::exitError(*result).message();
  if (!why.empty()) diag(fmt::format("on-dispatch script failed: {}\n", why));
}

// ---- dispatchRouter ------------------------------------------------------------------------

// Everything the router's threads touch; they hold a share of it, so a thread released at
// destruction never reaches into a router that is gone.
struct dispatchRouter::Shared {
  struct PipeJob {
    std::string body;
    bool done = false;
    bool delivered = false;
  };

  dispatchRouterOptions options;

  std::mutex mu;
  std::condition_variable cv;  // any change below
  std::deque<std::shared_ptr<PipeJob>> jobs;
  bool writing = false;  // the writer is inside tryWriteEventPipe
  bool stopping = false;
  bool running = false;  // an on-dispatch command has not finished

  std::mutex threadsMu;  // the thread objects below
  std::thread writer;
  std::thread command;

  void diag(std::string_view line) const {
    if (options.diag) options.diag(line);
    else writeStderrLine(line);
  }

  // The one pipe writer: jobs one after another, in the order they came.
  static void writeLoop(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mu);
    while (true) {
      self->cv.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      if (self->stopping) return;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      self->writing = true;
      lock.unlock();
      const bool delivered = tryWriteEventPipe(self->options.eventPipe, job->body);
      lock.lock();
      self->writing = false;
      job->done = true;
      job->delivered = delivered;
      self->cv.notify_all();
    }
  }
};

dispatchRouter::dispatchRouter(dispatchRouterOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  if (!shared_->options.eventPipe.empty()) {
    shared_->writer = std::thread(&Shared::writeLoop, shared_);
  }
}

dispatchRouter::~dispatchRouter() {
  Shared& s = *shared_;
  bool writerBusy = false, commandBusy = false;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    writerBusy = s.writing;
    commandBusy = s.running;
    s.cv.notify_all();
  }
  std::lock_guard threads(s.threadsMu);
  // An idle writer sees `stopping` before it could start another write, so joining it is quick.
  if (s.writer.joinable()) writerBusy ? s.writer.detach() : s.writer.join();
  // A finished command's thread has only to return.
  if (s.command.joinable()) commandBusy ? s.command.detach() : s.command.join();
}

void dispatchRouter::route(const std::string& eventType, const std::string& body) {
  Shared& s = *shared_;
  bool delivered = false;
  if (!s.options.eventPipe.empty()) {
    auto job = std::make_shared<Shared::PipeJob>();
    job->body = body;
    std::unique_lock lock(s.mu);
    s.jobs.push_back(job);
    s.cv.notify_all();
    if (s.cv.wait_for(lock, s.options.pipeWait, [&] { return job->done; })) {
      delivered = job->delivered;
    } else {
      // The job stays queued: if the reader resumes, it still gets this event, in order.
      lock.unlock();
      s.diag(kPipeTimedOut);
    }
  }

  if ((eventType != "dispatch" && eventType != "matrix_message") || s.options.onDispatch.empty() ||
      delivered) {
    return;
  }
  bool alreadyRunning = false;
  {
    std::lock_guard lock(s.mu);
    alreadyRunning = std::exchange(s.running, true);
  }
  if (alreadyRunning) {
    s.diag(fmt::format("{} received but on-dispatch already running — skipping\n", eventType));
    return;
  }
  // Held across join and start, so two route() calls never replace the thread at once. The
  // thread joined here has already cleared `running`, so it has only to return.
  std::lock_guard threads(s.threadsMu);
  if (s.command.joinable()) s.command.join();
  try {
    s.command = std::thread([self = shared_, body] {
      runOnDispatch(self->options.onDispatch, body,
                    [&self](std::string_view line) { self->diag(line); });
      std::lock_guard lock(self->mu);
      self->running = false;
      self->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(s.mu);
      s.running = false;
      s.cv.notify_all();
    }
    s.diag(fmt::format("on-dispatch script failed: {}\n", e.what()));
  }
}

bool dispatchRouter::waitIdle(std::chrono::nanoseconds timeout) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return s.jobs.empty() && !s.writing && !s.running; });
}

}  // namespace tolvo::agent
