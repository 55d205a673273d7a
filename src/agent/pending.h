// The listener's pending queue: events kept for an agent session that is not watching the WAKEUP
// log, fetched with one GET /pending when the session starts. A drain means a session is alive
// and watching, so for a window after each drain nothing is kept; once the window has passed,
// events are kept again until the next drain.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::agent {

inline constexpr std::chrono::minutes kPendingTTL{10};

class pendingQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `now` defaults to the steady clock: the window is elapsed time, which a wall-clock jump must
  // not stretch or cut short.
  explicit pendingQueue(std::chrono::nanoseconds ttl = kPendingTTL, Clock now = {});

  // Keeps the body unless a drain happened no longer than the window ago. Held bodies never
  // expire; there is no limit on their number or size.
  void Enqueue(std::string body);
  // The held bodies in arrival order; empties the queue and restarts the window.
  std::vector<std::string> Drain();

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::optional<TimePoint> lastDrain_;  // empty: never drained
  std::chrono::nanoseconds ttl_;
  Clock now_;
};

// The GET /pending answer (without the final newline): a JSON array with one element per body.
// A body that is valid UTF-8 and one JSON text is embedded as that value, compacted (blanks
// between tokens removed, every token's text kept, so numbers, key order and duplicate keys
// survive). Any other body is still reported in full, never dropped:
//   - valid UTF-8 that is not JSON (an empty body, plain text) becomes a JSON string whose value
//     is exactly the body;
//   - bytes that are not valid UTF-8, which no JSON string can carry, become an object
//     {"body_base64":"<standard base64 of the body>"}.
std::string renderPending(const std::vector<std::string>& bodies);

}  // namespace tolvo::agent
