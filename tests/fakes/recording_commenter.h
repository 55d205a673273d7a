// A Forgejo comment sink for dispatcher tests: keeps every comment and can be told to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/commenter.h"

namespace tolvo::testing {

struct RecordedComment {
  std::string repo;
  std::int64_t issue = 0;
  std::string body;
  friend bool operator==(const RecordedComment&, const RecordedComment&) = default;
};

class RecordingCommenter final : public dispatcher::ForgejoCommenter {
 public:
  Status PostComment(const std::string& repo, std::int64_t issue, const std::string& body) override {
    std::lock_guard lock(mu_);
    comments_.push_back({repo, issue, body});
    if (!failWith_.empty()) return fail(failWith_);
    return {};
  }

  // Every later comment is recorded and then fails with this text ("" to succeed again).
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(message);
  }
  std::vector<RecordedComment> comments() const {
    std::lock_guard lock(mu_);
    return comments_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedComment> comments_;
  std::string failWith_;
};

}  // namespace tolvo::testing
