/*
 * Streams a slot's transcript file to HTTP viewers as server-sent events. Each /thoughts request
 * gets its own thoughtTail, which httplib's chunked provider drives by calling step() again and
 * again until it returns false. A step opens the file lazily, appends every new byte to pending_,
 * and passes each complete line through stripANSI and formatThoughtEvent before writing it as a
 * "data:" event. Each tail opens the file itself at offset zero, so every viewer starts from the
 * transcript's first line.
 */
#include "agent/thoughts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/json.h"

namespace tolvo::agent {

std::string thoughtsPath(const std::string& slot) { return "/tmp/claude-" + slot + ".log"; }

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 >= n) break;  // a lone escape at the end
    if (s[i + 1] != '[') {
      ++i;  // a two-byte escape
      continue;
    }
    // Skips ESC and '[', then one optional private marker and the digit or semicolon parameters;
    // for "\x1b[?25l" i ends on 'l', which the loop's ++i drops, and a sequence cut off after its
    // parameters leaves i at n.
    i += 2;
    if (i < n && (s[i] == '<' || s[i] == '=' || s[i] == '>' || s[i] == '?')) ++i;
    while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
    // i is now the final byte, dropped by the loop's ++i (or past the end).
  }
  return out;
}

std::string formatThoughtEvent(std::string_view line) {
  auto parsed = base::parseOrderedJSON(line);
  if (!parsed || !parsed->is_object()) return "";
  const auto& rec = *parsed;
  auto type = base::getString(rec, "type");
  auto subtype = base::getString(rec, "subtype");
  auto message = base::getObject(rec, "message");
  auto toolUseID = base::getString(rec, "tool_use_id");
  auto isError = base::getBool(rec, "is_error");
  auto result = base::getString(rec, "result");
  auto sessionID = base::getString(rec, "session_id");
  // Every accessor must succeed: as the tests show, an absent key still decodes (is_error as
  // false) while a key of the wrong type, such as a numeric result, makes the whole line send
  // nothing.
  if (!type || !subtype || !message || !toolUseID || !isError || !result || !sessionID) return "";
  if (*message && !(*message)->is_object()) return "";  // an array where an object belongs

  // The raw content of a record, null when absent.
  auto rawContent = [](const base::OrderedJson& r) {
    auto it = r.find("content");
    return it == r.end() ? base::OrderedJson(nullptr) : *it;
  };
  base::OrderedJson out;  // keys set in alphabetical order
  // An assistant or user line with no message sends nothing; a message without content sends
  // content null.
  if ((*type == "assistant" || *type == "user") && *message) {
    out["content"] = rawContent(**message);
    out["kind"] = *type;
  } else if (*type == "tool") {
    out["content"] = rawContent(rec);
    out["is_error"] = *isError;
    out["kind"] = "tool_result";
    out["tool_use_id"] = *toolUseID;
  } else if (*type == "result") {
    out["kind"] = "result";
    out["result"] = *result;
    out["subtype"] = *subtype;
  } else if (*type == "system" && *subtype == "init") {
    out["kind"] = "init";
    out["session_id"] = *sessionID;
  } else {
    return "";
  }
  return base::toJSON(out, {.escapeHTML = true});
}

// ---- the stream ----------------------------------------------------------------------------------

thoughtTail::thoughtTail(std::string path, thoughtTimings timings)
    : path_(std::move(path)), timings_(timings) {}

thoughtTail::~thoughtTail() { close(); }

void thoughtTail::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool thoughtTail::sendLines(const Writer& write) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // Any other read error ends this step's reading just like end of data, and the file stays open
    // for the next step.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of the data written so far
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::string clean = stripANSI(line);
    // Lines that are not whole JSON objects, such as "not json" or a record cut off before its
    // newline, are skipped without ending the stream.
    if (!clean.starts_with('{') || !base::parseJSON(clean)) continue;
    const std::string event = formatThoughtEvent(clean);
    if (event.empty()) continue;
    if (!write("data: " + event + "\n\n")) return false;
  }
  pending_.erase(0, start);  // a line still being written waits for its newline
  return true;
}

bool thoughtTail::step(const Writer& write, std::stop_token stop) {
  const auto now = std::chrono::steady_clock::now();
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      // nextWaiting_ starts at the clock's epoch, so the first failed open writes the waiting
      // comment at once and later ones only every timings_.waiting.
      if (now >= nextWaiting_) {
        if (!write(": waiting for session\n\n")) return false;
        nextWaiting_ = now + timings_.waiting;
      }
    } else {
      if (!write(": connected\n\n")) return false;
      nextKeepAlive_ = now + timings_.keepAlive;
    }
  }
  if (fd_ >= 0) {
    if (!sendLines(write)) return false;
    // Events do not push this back: a keep-alive goes out every keepAlive interval after
    // connecting, whether or not data was sent in between.
    if (now >= nextKeepAlive_) {
      if (!write(": \n\n")) return false;
      nextKeepAlive_ = now + timings_.keepAlive;
    }
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only when the poll interval runs out or stop
  // is requested.
  cv.wait_for(lock, stop, timings_.poll, [] { return false; });
  return !stop.stop_requested();
}

void addThoughtsRoute(base::HttpServer& server, const std::string& path, std::stop_token stop,
                      thoughtTimings timings, std::function<void()> onEnd) {
  server.route("/thoughts", [path, stop, timings, onEnd](const httplib::Request&,
                                                         httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    // Shared by the provider and the release callback, so the tail and its file live until httplib
    // drops both.
    auto tail = std::make_shared<thoughtTail>(path, timings);
    res.set_chunked_content_provider(
        "text/event-stream",
        [tail, stop](size_t, httplib::DataSink& sink) {
          // Each chunk goes out as it is written, so a viewer sees an event at once.
          const auto write = [&sink](std::string_view data) {
            // A false here makes step() and then the provider return false, which ends the
            // response.
            return sink.is_writable() && sink.write(data.data(), data.size());
          };
          return tail->step(write, stop);
        },
        [tail, onEnd](bool) {
          tail->close();  // now, not whenever httplib lets go of the provider
          if (onEnd) onEnd();
        });
  });
}

}  // namespace tolvo::agent
