// pi's output: each line through parsePiFrame, then the whole input as the output of a pi child
// read by the backend's read loop, which must report ready exactly when a line holds a "ready"
// frame and log every other non-blank line.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pi_backend.h"
#include "base/json.h"
#include "fuzz_check.h"

namespace {

using namespace tolvo;

// A child that has already exited.
class doneProcess final : public agent::piProcess {
 public:
  void Kill() override {}
  int Pid() override { return 1; }
  Status Wait() override { return {}; }
};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs would not fit the pipe in one write; the read loop's buffering is covered
  // well below that.
  if (size > 60000) return 0;
  const std::string_view output = fuzz::text(data, size);

  bool expectReady = false;
  std::size_t logged = 0;  // lines the read loop logs besides "accepted"/"REJECTED" answers
  for (std::size_t start = 0; start <= output.size();) {
    auto nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    if (trim(line).empty()) continue;
    auto frame = agent::parsePiFrame(line);
    if (frame) {
      // A frame written back out reads as the same frame.
      const std::string again = base::toJSON(base::OrderedJson{
          {"type", frame->type}, {"id", frame->id}, {"command", frame->command},
          {"error", frame->error}, {"success", frame->success}});
      auto reread = agent::parsePiFrame(again);
      FUZZ_CHECK(reread.has_value());
      FUZZ_CHECK(*reread == *frame);
      expectReady = expectReady || frame->type == "ready";
    }
    ++logged;
  }

  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
  FUZZ_CHECK(::write(fds[1], output.data(), output.size()) == static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto backend = agent::newPiRPCBackendWithProc(std::make_unique<doneProcess>(), -1, fds[0], sink);
  FUZZ_CHECK(backend.has_value() == expectReady);
  if (backend) (void)(*backend)->close();
  std::lock_guard lock(mu);
  FUZZ_CHECK(lines.size() == logged);
  return 0;
}
