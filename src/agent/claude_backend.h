// Delivery backends of the wakeup listener, and the Claude backend: every event goes into the
// named pipe that a running Claude Code session reads, as one stream-json user message; when no
// session takes a dispatch or a Matrix message, the on-dispatch shell command is started (one at
// a time) to launch one. The event-to-text rendering here is the one every backend uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvo::agent {

// How the listener hands an event to a running agent. route() is called from many request
// threads at once and must never block the listener for long; it reports its own problems on
// standard error and has no result.
class dispatchBackend {
 public:
  virtual ~dispatchBackend() = default;
  virtual void route(const std::string& eventType, const std::string& body) = 0;
};

// Receives one complete diagnostic line (newline included). Called from several threads.
using LineSink = std::function<void(std::string_view line)>;
// Writes the line to standard error in one write(2), so lines of concurrent threads never mix.
void writeStderrLine(std::string_view line);

// The human-readable text of an event, by its `event` key ("[Dispatch] ...", "[CI notification]
// ...", ...); an unknown or missing kind shows the kind in brackets and then the whole body.
std::string renderWakeupText(std::string_view body);
// One stream-json user message line carrying renderWakeupText(body), newline included.
std::string formatStreamJSONMessage(std::string_view body);

// Writes formatStreamJSONMessage(body) to the named pipe at `path` if, and only if, some process
// has it open for reading: the open is non-blocking, so a pipe without a reader (or a missing
// path, or an empty one) gives false at once. The write itself blocks until the whole line is in
// the pipe, so a reader that stopped reading with a full pipe holds the caller here; callers run
// it on a thread of their own (dispatchRouter does). True when the line was written.
// SIGPIPE is ignored process-wide from the first call on: a reader that goes away mid-write must
// give us EPIPE, not end the listener.
bool tryWriteEventPipe(const std::string& path, std::string_view body);

// Runs `/bin/sh -c command` to completion with the body on its standard input, both of its
// output streams on our standard error, and our environment plus DISPATCH_INTENT (the event's
// intent, or its comment when the intent is empty), DISPATCH_SENDER, DISPATCH_REPO,
// DISPATCH_ISSUE, DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID and DISPATCH_DISPATCHER_URL. A command
// that cannot start or fails is reported as "on-dispatch script failed: <why>".
void runOnDispatch(const std::string& command, std::string_view body, const LineSink& diag);

struct dispatchRouterOptions {
  std::string eventPipe;   // empty: no pipe delivery
  std::string onDispatch;  // empty: no command
  // How long route() waits for the pipe write before treating the pipe as having no reader.
  std::chrono::nanoseconds pipeWait = std::chrono::milliseconds(500);
  LineSink diag;  // empty: writeStderrLine
};

// The Claude backend.
//
// Pipe writes are serialised: one writer thread, owned by the router, takes the events in the
// order route() was called and writes them one after another, so two messages never mix in the
// pipe however long they are. route() waits at most `pipeWait` for its own event's write (time
// spent queued behind an earlier write counts); after that it reports a time-out and goes on,
// and the event stays queued, so a reader that resumes still receives every event, in order.
//
// At most one on-dispatch command runs at a time, on a thread the router owns.
//
// Destruction joins both threads when they are idle. Two things cannot be interrupted: a write
// blocked on a pipe whose reader stopped reading, and an on-dispatch command still running (it
// launched an agent session that must outlive a restarting listener, so it is not killed). A
// thread busy with either is released instead of joined. Such a thread touches only state it
// co-owns through a shared pointer (its queue, flags, the path or command, the diagnostic sink),
// never the router, so it stays safe after the router is gone; it ends when its write or command
// does, or with the process.
class dispatchRouter final : public dispatchBackend {
 public:
  explicit dispatchRouter(dispatchRouterOptions options);
  ~dispatchRouter() override;
  dispatchRouter(const dispatchRouter&) = delete;
  dispatchRouter& operator=(const dispatchRouter&) = delete;

  void route(const std::string& eventType, const std::string& body) override;

  // Waits until no on-dispatch command runs and no pipe write is queued or in progress; false
  // when that did not happen within `timeout`.
  bool waitIdle(std::chrono::nanoseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::agent
