// The pi-rpc delivery backend: the listener starts the `pi` coding agent once, as `pi --mode rpc`,
// and talks to it in JSON lines over its standard input and output. While the agent is idle a
// dispatch or Matrix message is sent as a "prompt"; while it is working every event is sent as a
// "steer" message. The event text is renderWakeupText's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/claude_backend.h"
#include "base/error.h"
#include "base/process.h"

namespace tolvo::agent {

// The child as the backend sees it; tests may put a substitute in its place.
class piProcess {
 public:
  virtual ~piProcess() = default;
  virtual void Kill() = 0;
  virtual int Pid() = 0;
  // Waits for the child to exit; an error when it did not exit successfully.
  virtual Status Wait() = 0;
};

// piProcess over an operating-system child.
class execProcess final : public piProcess {
 public:
  explicit execProcess(std::unique_ptr<base::ChildProcess> child) : child_(std::move(child)) {}
  void Kill() override;
  int Pid() override;
  Status Wait() override;

 private:
  std::unique_ptr<base::ChildProcess> child_;
};

// A started pi child: the process and our ends of its standard input and output, which the
// caller owns (close them).
struct spawnedPi {
  std::unique_ptr<piProcess> proc;
  int stdinFd = -1;
  int stdoutFd = -1;
};

// Starts `binary --mode rpc args...` (a name without a slash is looked up in $PATH), with pipes to
// its standard input and from its standard output; its standard error is ours.
// Failure: "starting <binary>: <why>".
Result<spawnedPi> spawnPi(const std::string& binary, const std::vector<std::string>& args);

// One frame of pi's output as the read loop judges it.
struct piFrame {
  std::string type, id, command, error;
  bool success = false;
  friend bool operator==(const piFrame&, const piFrame&) = default;
};

// The frame on one output line, blanks around it ignored; nullopt when the line is no JSON object
// or one of the five keys holds a value of the wrong type.
std::optional<piFrame> parsePiFrame(std::string_view line);

struct piBackendLimits {
  std::chrono::nanoseconds ready = std::chrono::seconds(15);  // for the first "ready" frame
  std::chrono::nanoseconds kill = std::chrono::seconds(3);    // close(): exit by itself, or killed
};

class piRPCBackend final : public dispatchBackend {
 public:
  // Use newPiRPCBackend / newPiRPCBackendWithProc.
  piRPCBackend(std::unique_ptr<piProcess> proc, int stdinFd, int stdoutFd, LineSink logf,
               piBackendLimits limits);
  ~piRPCBackend() override;  // close()
  piRPCBackend(const piRPCBackend&) = delete;
  piRPCBackend& operator=(const piRPCBackend&) = delete;

  // Sends a "prompt" (idle: dispatch and matrix_message only) or a "steer" (working: every
  // event), and returns once the line is written; the answer is logged by the read loop.
  void route(const std::string& eventType, const std::string& body) override;
  bool isStreaming() const { return streaming_.load(); }

  // Closes the child's input, gives it `limits.kill` to exit and kills it otherwise, then waits
  // for the read loop to finish (the child reaped). Acts once; every call returns after that.
  Status close();

 private:
  friend Result<std::shared_ptr<piRPCBackend>> newPiRPCBackendWithProc(
      std::unique_ptr<piProcess>, int, int, LineSink, piBackendLimits);

  void start();
  Status waitReady(std::chrono::nanoseconds timeout);
  void readLoop();
  void handleLine(const std::string& line);
  void reportReady(Status result);
  void log(const std::string& line) const;

  std::unique_ptr<piProcess> proc_;
  int stdinFd_;
  int stdoutFd_;
  int wakeRead_ = -1, wakeWrite_ = -1;  // lets close() stop a read loop whose output never ends
  LineSink logf_;
  piBackendLimits limits_;

  std::mutex writeMu_;
  std::atomic<std::int64_t> reqSeq_{0};
  std::atomic<bool> streaming_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> ready_;  // the one-slot readiness queue
  bool readyReported_ = false;   // read loop only
  bool done_ = false;            // the read loop has finished and the child is reaped

  std::once_flag closeOnce_;
  std::thread reader_;
};

// Builds the backend around an existing child, starts its read loop and waits for "ready"; on
// failure the backend is closed and the error returned ("pi process exited before sending ready",
// "timed out after 15s waiting for pi ready frame").
Result<std::shared_ptr<piRPCBackend>> newPiRPCBackendWithProc(std::unique_ptr<piProcess> proc,
                                                              int stdinFd, int stdoutFd,
                                                              LineSink logf,
                                                              piBackendLimits limits = {});

// spawnPi + newPiRPCBackendWithProc, then logs "pi rpc backend ready (pid N)".
Result<std::shared_ptr<piRPCBackend>> newPiRPCBackend(const std::string& binary,
                                                      const std::vector<std::string>& args,
                                                      LineSink logf, piBackendLimits limits = {});

}  // namespace tolvo::agent
