// matrix-send, matrix-read and matrix-rooms in-process against a loopback homeserver that records
// every request as it arrived on the wire (percent-encoding intact).
#include "matrix/messaging.h"

#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/command.h"
#include "fakes/free_port.h"
#include "fakes/recording_server.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "matrix/commands.h"

namespace tolvo::matrix {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::CannedAnswer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

// Answers by the longest registered prefix of the raw request target (so the send path, whose
// last segment is a fresh transaction ID, can be answered) and records every request.
class Homeserver {
 public:
  // Every GET and PUT goes to one handler. Under the lock it records the request and then picks
  // the canned answer whose key is the longest prefix of the raw target. If no key matches, it
  // answers 404 with an M_UNRECOGNIZED body.
  Homeserver() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // target keeps the request target exactly as sent, percent-encoding included, which is what
      // the tests check against.
      RecordedRequest r{.method = req.method, .path = req.path, .target = req.target, .body = req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      CannedAnswer answer{404, R"({"errcode":"M_UNRECOGNIZED"})", "application/json"};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
        size_t best = 0;
        for (const auto& [prefix, canned] : answers_) {
          // The longest key wins. A send target matches both ".../%21r:hs/send/" and
          // ".../%21r:hs/send/m.room.message/", and the longer key answers it.
          if (req.target.starts_with(prefix) && prefix.size() > best) {
            best = prefix.size();
            answer = canned;
          }
        }
      }
      // The answer was copied while the lock was held, so the response is filled in without
      // holding it.
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType);
    };
    // The ".*" patterns send every path of both methods to the same handler.
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    // Binding to any free loopback port before the thread starts means url() is valid as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Homeserver() {
    // stop() makes listen_after_bind return; without it join would wait forever.
    server_.stop();
    thread_.join();
  }

  void answer(const std::string& rawTargetPrefix, int status, std::string body) {
    std::lock_guard lock(mu_);
    // Registering the same prefix again replaces the earlier answer, which
    // ServerFailuresPrintNothing relies on between its cases.
    answers_[rawTargetPrefix] = {status, std::move(body), "application/json"};
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can inspect it while the server thread keeps appending.
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, CannedAnswer> answers_;
  std::vector<RecordedRequest> requests_;
};

struct CommandRun {
  Status status;
  std::string out, err;
  // Empty on success, so one EXPECT_EQ can check both a success and a specific error message.
  std::string error() const { return status ? "" : status.error().message(); }
};

constexpr const char* kRooms = "/_matrix/client/v3/rooms/";

class MatrixCommands : public ::testing::Test {
 protected:
  Homeserver hs;
  // Points TOLVO_CREDENTIALS_PATH into a fresh, empty directory, so no credentials file exists and
  // the token comes only from MATRIX_TOKEN.
  TempDir home;
  // A zone 5:45 east of UTC without a zone database: local time is what gets printed.
  ScopedEnv env{{"MATRIX_TOKEN", "tok-1"},
                {"MATRIX_BOT_TOKEN", std::nullopt},
                {"TOLVO_CREDENTIALS_PATH", (home.path() / "credentials.json").string()},
                {"TZ", "XST-05:45"}};

  // Builds a fresh command tree for each run and executes it in-process, with captured output and
  // error streams and `input` as standard input.
  CommandRun tolvo(std::vector<std::string> args, const std::string& input = "") {
    cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
    addCommands(root);
    std::ostringstream out, err;
    std::istringstream in(input);
    CommandRun run;
    run.status = cli::execute(root, args, out, err, in);
    run.out = out.str();
    run.err = err.str();
    return run;
  }
};

// The text after the last '/', which on a send target is the transaction ID.
std::string transactionOf(const RecordedRequest& r) { return r.target.substr(r.target.rfind('/') + 1); }

TEST_F(MatrixCommands, SendPutsOneTextMessageWithEscapedRoomWhateverTheTrailingSlashes) {
  // Every character of the room that is not allowed in a path segment travels percent-encoded.
  const std::string escaped = "%21r%23x%2Fy%3Bz%2Cw%3Fq%20:@&=+$-_.~:hs.org";
  hs.answer(kRooms + escaped + "/send/m.room.message/", 200, R"({"event_id":"$ev1"})");
  // No trailing slash, one and three must all give the same request target.
  for (const std::string slashes : {"", "/", "///"}) {
    SCOPED_TRACE(slashes);
    // The count is taken before each run, so every iteration checks exactly one new request.
    const size_t before = hs.requests().size();
    auto r = tolvo({"matrix-send", "!r#x/y;z,w?q :@&=+$-_.~:hs.org", "--body", "hi \"there\"",
                    "--homeserver", hs.url() + slashes});
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(r.out, "$ev1\n");
    EXPECT_EQ(r.err, "");
    auto requests = hs.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& put = requests.back();
    EXPECT_EQ(put.method, "PUT");
    // The transaction ID must be a decimal nanosecond count of 19 digits with no leading zero.
    EXPECT_THAT(put.target, MatchesRegex(std::string(kRooms) + "%21r%23x%2Fy%3Bz%2Cw%3Fq%20:@&=\\+\\$-_\\.~:hs\\.org"
                                         "/send/m\\.room\\.message/[1-9][0-9]{18}"));
    EXPECT_EQ(put.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.body, R"({"msgtype":"m.text","body":"hi \"there\""})");
  }
}

TEST_F(MatrixCommands, SendUsesAnIncreasingTransactionIDEachTime) {
  // One prefix covers every transaction ID, because the fresh ID is the last segment of the
  // target.
  hs.answer(std::string(kRooms) + "%21r:hs/send/m.room.message/", 200, R"({"event_id":"$e"})");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tolvo({"matrix-send", "!r:hs", "--body", "x", "--homeserver", hs.url()}).status);
  }
  auto requests = hs.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<long long> ids;
  for (const auto& r : requests) {
    const std::string txn = transactionOf(r);
    long long id = 0;
    // from_chars fails on a non-digit or on a value too large for long long, and either makes the
    // ID invalid.
    ASSERT_EQ(std::from_chars(txn.data(), txn.data() + txn.size(), id).ec, std::errc()) << txn;
    ids.push_back(id);
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  // Far more calls than a coarse clock has ticks in the time they take.
  std::string previous = newTransactionID();
  for (int i = 0; i < 10000; ++i) {
    std::string next = newTransactionID();
    // For decimal strings without leading zeros, ordering by length and then by text is numeric
    // order: "999" comes before "1000" because it is shorter.
    ASSERT_TRUE(next.size() > previous.size() || (next.size() == previous.size() && next > previous))
        << previous << " then " << next;
    previous = next;
  }
}

TEST_F(MatrixCommands, SendTakesStandardInputUnchanged) {
  hs.answer(std::string(kRooms) + "%21r:hs/send/m.room.message/", 200, R"({"event_id":"$e"})");
  // The text is sent byte for byte with its newlines; whitespace only, as in "  \n", is not
  // trimmed away and counts as a body.
  for (const std::string input : {"line 1\nline 2\n", "  \n"}) {
    auto r = tolvo({"matrix-send", "!r:hs", "--stdin", "--homeserver", hs.url()}, input);
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(r.out, "$e\n");
    auto body = base::parseJSON(hs.requests().back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, base::Json({{"msgtype", "m.text"}, {"body", input}}));
  }
}

// Each case fails on its flags alone, and no case reaches the server. Only the last case, whose
// flags are valid, gets as far as the token lookup.
TEST_F(MatrixCommands, SendRefusesBadInputBeforeLookingForAToken) {
  // The fixture already unsets MATRIX_BOT_TOKEN and its credentials file does not exist, so
  // removing MATRIX_TOKEN leaves no token source.
  ScopedEnv noToken{{"MATRIX_TOKEN", std::nullopt}};
  const std::string noTokenError =
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN";
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--body", "x", "--stdin"}, "from stdin", "--body and --stdin are mutually exclusive"},
      {{"--stdin"}, "", "message body is empty; use --body or --stdin"},
      {{}, "ignored without --stdin", "message body is empty; use --body or --stdin"},
      {{"--body", "x"}, "", noTokenError},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"matrix-send", "!r:hs", "--homeserver", hs.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = tolvo(args, c.input);
    EXPECT_EQ(r.error(), c.error) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(r.out, "");
    // The same message also appears on the error stream after an "Error: " prefix.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n"));
  }
  EXPECT_EQ(tolvo({"matrix-read", "!r:hs", "--homeserver", hs.url()}).error(), noTokenError);
  EXPECT_EQ(tolvo({"matrix-rooms", "--homeserver", hs.url()}).error(), noTokenError);
  // Not one of these runs sent a request.
  EXPECT_TRUE(hs.requests().empty());
}

TEST_F(MatrixCommands, ReadPrintsMessagesOldestFirstInLocalTime) {
  // Newest first, as dir=b answers. 1700000000 is 22:13:20 UTC, 03:58:20 at +05:45.
  hs.answer(std::string(kRooms) + "%21room%2Fx:hs/messages", 200, R"({"chunk":[
    {"type":"m.room.message","sender":"@b:hs","origin_server_ts":1700000061000,
     "content":{"msgtype":"m.text","body":"B line 1\nB line 2"}},
    {"type":"m.room.message","sender":"@n:hs","origin_server_ts":1700000060000,"content":"not a record"},
    {"type":"m.room.message","sender":"@c:hs","origin_server_ts":1700000030000,"content":{"msgtype":"m.image"}},
    {"type":"m.room.member","sender":"@m:hs","origin_server_ts":1700000010000,
     "content":{"membership":"join","body":"not a message"}},
    {"type":"m.room.message","sender":"@a:hs","origin_server_ts":1700000000999,
     "content":{"msgtype":"m.text","body":"A"},"unsigned":{"age":5}}
  ],"start":"s1","end":"s2"})");
  // The entry whose content is a string and the m.room.member event are skipped. The m.image event
  // has no body and prints an empty one, and the multi-line body prints unchanged.
  auto r = tolvo({"matrix-read", "!room/x:hs", "--limit", "7", "--homeserver", hs.url() + "/"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out,
            "[03:58:20] @a:hs: A\n"
            "[03:58:50] @c:hs: \n"
            "[03:59:21] @b:hs: B line 1\nB line 2\n");
  EXPECT_EQ(r.err, "");

  // Without --limit the request asks for 50 events.
  r = tolvo({"matrix-read", "!room/x:hs", "--homeserver", hs.url()});
  ASSERT_TRUE(r.status) << r.err;
  auto requests = hs.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The '/' inside the room ID is encoded as %2F, and the trailing slash of the base URL does not
  // double the separator.
  EXPECT_EQ(requests[0].target, std::string(kRooms) + "%21room%2Fx:hs/messages?dir=b&limit=7");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].target, std::string(kRooms) + "%21room%2Fx:hs/messages?dir=b&limit=50");
}

TEST(EventTime, CutsMillisecondsAndUsesTheLocalZone) {
  ScopedEnv tz{{"TZ", "UTC0"}};
  EXPECT_EQ(formatEventTime(1700000000999), "22:13:20");
  EXPECT_EQ(formatEventTime(1700000001000), "22:13:21");
  EXPECT_EQ(formatEventTime(0), "00:00:00");
  ScopedEnv west{{"TZ", "XST+09:30"}};
  // XST+09:30 lies 9:30 west of UTC, so 22:13:20 becomes 12:43:20.
  EXPECT_EQ(formatEventTime(1700000000999), "12:43:20");
}

// Rooms print in the server's order, and each gets its own name request in that order. A 404, a
// body that is not JSON and a 201 all leave the room's name empty.
TEST_F(MatrixCommands, RoomsListsEachRoomWithItsNameWhereOneIsSet) {
  hs.answer("/_matrix/client/v3/joined_rooms", 200,
            R"({"joined_rooms":["!a:hs","!b/c:hs","#alias:hs","!d:hs","!e:hs"]})");
  hs.answer(std::string(kRooms) + "%21a:hs/state/m.room.name/", 200, R"({"name":"Alpha"})");
  hs.answer(std::string(kRooms) + "%21b%2Fc:hs/state/m.room.name/", 404,
            R"({"errcode":"M_NOT_FOUND","error":"Event not found."})");
  hs.answer(std::string(kRooms) + "%23alias:hs/state/m.room.name/", 200, R"({"name":"Gamma"})");
  hs.answer(std::string(kRooms) + "%21d:hs/state/m.room.name/", 200, "not json");
  hs.answer(std::string(kRooms) + "%21e:hs/state/m.room.name/", 201, R"({"name":"not 200"})");
  // Two trailing slashes on the base URL still give the same targets.
  auto r = tolvo({"matrix-rooms", "--homeserver", hs.url() + "//"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "!a:hs  Alpha\n!b/c:hs\n#alias:hs  Gamma\n!d:hs\n!e:hs\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> targets;
  for (const auto& req : hs.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-1") << req.target;
    targets.push_back(req.target);
  }
  EXPECT_THAT(targets, ElementsAre("/_matrix/client/v3/joined_rooms",
                                   std::string(kRooms) + "%21a:hs/state/m.room.name/",
                                   std::string(kRooms) + "%21b%2Fc:hs/state/m.room.name/",
                                   std::string(kRooms) + "%23alias:hs/state/m.room.name/",
                                   std::string(kRooms) + "%21d:hs/state/m.room.name/",
                                   std::string(kRooms) + "%21e:hs/state/m.room.name/"));
}

// For each command and each failing answer, the command returns the listed error and prints
// nothing. Here paths[i] is the prefix that answers commands[i].
TEST_F(MatrixCommands, ServerFailuresPrintNothing) {
  const std::vector<std::string> commands[] = {
      {"matrix-send", "!r:hs", "--body", "x"},
      {"matrix-read", "!r:hs"},
      {"matrix-rooms"},
  };
  const std::string paths[] = {std::string(kRooms) + "%21r:hs/send/", std::string(kRooms) + "%21r:hs/messages",
                               "/_matrix/client/v3/joined_rooms"};
  // The expected text comes from the JSON parser's own error for the same body, so the test does
  // not depend on that wording.
  const std::string notJSON = "parsing response: " + base::parseJSON("<html>").error().message();
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "\n  {\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid token\"}\n\n",
       R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})"},
      {302, "", "Matrix returned HTTP 302: "},
      {200, "<html>", notJSON},
  };
  for (size_t i = 0; i < std::size(commands); ++i) {
    for (const auto& c : cases) {
      // This replaces the previous case's answer for the same prefix.
      hs.answer(paths[i], c.status, c.body);
      auto args = commands[i];
      args.insert(args.end(), {"--homeserver", hs.url()});
      auto r = tolvo(args);
      EXPECT_EQ(r.error(), c.error) << args[0] << " " << c.status;
      EXPECT_EQ(r.out, "");
    }
  }
  // Answers that are JSON but not of the expected shape.
  hs.answer(std::string(kRooms) + "%21r:hs/messages", 200, R"({"chunk":[{"origin_server_ts":"soon"}]})");
  EXPECT_THAT(tolvo({"matrix-read", "!r:hs", "--homeserver", hs.url()}).error(),
              StartsWith("parsing response: json: cannot unmarshal string"));
  hs.answer("/_matrix/client/v3/joined_rooms", 200, R"({"joined_rooms":"!a:hs"})");
  EXPECT_THAT(tolvo({"matrix-rooms", "--homeserver", hs.url()}).error(),
              StartsWith("parsing response: json: cannot unmarshal string"));

  // Nobody listening: the client's own error, unwrapped.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto r = tolvo({"matrix-send", "!r:hs", "--body", "x", "--homeserver", closed});
  // The HTTP client's error passes through unwrapped: it starts with the method and the quoted
  // URL, with no "Matrix returned" prefix.
  EXPECT_THAT(r.error(), StartsWith("Put \"" + closed + std::string(kRooms) + "%21r:hs/send/"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvo::matrix
