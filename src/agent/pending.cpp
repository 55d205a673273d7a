#include "agent/pending.h"

#include <openssl/evp.h>

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace tolvo::agent {
namespace {

// Removes the blanks between tokens of a text already known to be valid JSON; everything inside
// strings (escapes included) is copied as it is.
std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string pendingElement(const std::string& body) {
  if (!base::validUTF8(body)) {
    return base::toJSON(base::OrderedJson{{"body_base64", base64(body)}});
  }
  if (base::parseJSON(body)) return compactJSON(body);
  return base::toJSON(base::Json(body));
}

}  // namespace

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now)
    : ttl_(ttl), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void pendingQueue::Enqueue(std::string body) {
  std::lock_guard lock(mu_);
  // Within the window after a drain a watching session sees events live; keep nothing then.
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return;
  events_.push_back(std::move(body));
}

std::vector<std::string> pendingQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken = std::exchange(events_, {});
  lastDrain_ = now_();
  return taken;
}

std::string renderPending(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out += ',';
    out += pendingElement(bodies[i]);
  }
  out += ']';
  return out;
}

}  // namespace tolvo::agent
