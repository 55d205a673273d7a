// The whole road on one machine: stand-ins for the outside services (a webhook relay and a
// Forgejo comment sink, served in this process), a dispatcher and two slot listeners (the real
// tolvo binary), and a few /claude comments travelling through them.
//
//   tolvo-demo <path to tolvo>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/process.h"

using namespace tolvo;
using namespace std::chrono_literals;

namespace {

// Route handlers of the peer server and main both print through say, so the lock keeps each line
// whole instead of letting the lines interleave.
std::mutex printMu;
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::lock_guard lock(printMu);
  std::cout << fmt::format(format, std::forward<Args>(args)...) << std::endl;
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the chosen port back with
// getsockname, then closes the socket so a child process can bind that port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Polls /healthz up to 100 times, 100ms apart and with a 1s timeout each, so it gives up after at
// least about 10 seconds; any status other than 200 counts as not ready yet.
bool waitHealthy(const std::string& url) {
  base::HttpClient client(1s);
  for (int i = 0; i < 100; ++i) {
    if (auto r = client.get(url + "/healthz"); r && r->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// On failure the error message stands in for the body, so callers that print the result show
// either one.
std::string get(const std::string& url) {
  auto r = base::HttpClient(10s).get(url);
  return r ? std::string(r->body) : r.error().message();
}

// Failures are only printed and the demo carries on with its next step.
void post(const std::string& url, const std::string& body) {
  auto r = base::HttpClient(30s).postJSON(url, body);
  if (!r) say("  ! {}", r.error().message());
}

// Returns the last n lines, each indented by four spaces; only lines ending in '\n' are counted,
// so an unfinished last line is dropped. For example "a\nb\nc\n" with n=2 gives "    b\n    c\n",
// and a missing file gives "(no log yet)".
std::string lastLines(const std::string& path, size_t n) {
  auto text = base::readFile(path);
  if (!text) return "(no log yet)";
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text->substr(start, nl - start));
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvo-demo <path to tolvo>\n";
    return 2;
  }
  const std::string tolvo = std::filesystem::absolute(argv[1]).string();
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/tolvo-demo-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string repo = "kobu/demo";

  // The relay and Forgejo stand-in: prints what reaches it.
  base::HttpServer peer;
  peer.route("/register", [](const httplib::Request& req, httplib::Response& res) {
    say("  [relay]   {} /register {}", req.method, req.body);
    res.status = 200;
  });
  // Only issues 7, 8 and 9 get a comment route. Each handler prints the Authorization header and
  // the JSON "body" field, or the raw body when it is not JSON, then answers 201 with a small JSON
  // object.
  for (int issue : {7, 8, 9}) {
    peer.route(fmt::format("/api/v1/repos/{}/issues/{}/comments", repo, issue),
               [issue](const httplib::Request& req, httplib::Response& res) {
                 auto body = base::parseJSON(req.body);
                 say("  [forgejo] comment on #{} by {}: {}", issue, req.get_header_value("Authorization"),
                     body ? body->value("body", "") : req.body);
                 res.status = 201;
                 res.set_content("{\"id\":1}", "application/json");
               });
  }
  // Port 0 lets the server pick a free port, which listen returns.
  auto peerPort = peer.listen("127.0.0.1", 0);
  if (!peerPort) {
    std::cerr << peerPort.error().message() << "\n";
    return 1;
  }
  peer.start();
  const std::string peerURL = fmt::format("http://127.0.0.1:{}", *peerPort);

  say("== tolvo whole-road demo (work folder {})", dir);
  std::vector<std::unique_ptr<base::ChildProcess>> children;
  // Runs tolvo under /bin/sh -c 'exec "$@" 2>>log', with "sh" as $0, so the shell replaces itself
  // with tolvo and tolvo's stderr is appended to a log in the work folder. Errors from the shell
  // itself go to the demo's own stderr. A failed spawn ends the whole demo with exit code 1.
  auto start = [&](std::vector<std::string> args, const std::string& logName) {
    base::ProcessOptions p;
    p.argv = {"/bin/sh", "-c", "exec \"$@\" 2>>" + dir + "/" + logName, "sh", tolvo};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    auto child = base::ChildProcess::spawn(p, {base::Stdio::null, base::Stdio::null, base::Stdio::inherit});
    if (!child) {
      std::cerr << child.error().message() << "\n";
      std::exit(1);
    }
    children.push_back(std::move(*child));
  };

  std::vector<std::string> slotURLs;
  // The listeners start one at a time and each must be healthy before the next, and both before
  // the dispatcher, because the dispatcher is given their URLs.
  for (int n : {1, 2}) {
    const int port = freePort();
    const std::string name = fmt::format("demo-slot-{}", n);
    slotURLs.push_back(fmt::format("http://127.0.0.1:{}", port));
    say("-- starting the wakeup listener of {} on :{}", name, port);
    start({"agent", "wakeup", "--all", "--repo", repo, "--relay", peerURL, "--slot", name, "--port",
           std::to_string(port), "--url", slotURLs.back() + "/wakeup", "--log-file",
           dir + "/wakeup-" + name + ".log"},
          name + ".err");
    if (!waitHealthy(slotURLs.back())) {
      say("  ! the listener did not come up; see {}/{}.err", dir, name);
      return 1;
    }
  }

  const int dport = freePort();
  const std::string dispatcherURL = fmt::format("http://127.0.0.1:{}", dport);
  say("-- starting the dispatcher on :{}", dport);
  // The relay and the Forgejo URL both point at the in-process peer, so registrations and posted
  // comments both show up in its printout.
  start({"dispatcher", "run", "--repo", repo, "--relay", peerURL, "--self-url", dispatcherURL, "--port",
         std::to_string(dport), "--slot", "demo-slot-1=" + slotURLs[0], "--slot", "demo-slot-2=" + slotURLs[1],
         "--forgejo-url", peerURL, "--forgejo-token", "demo-token", "--state-file", dir + "/state.json"},
        "dispatcher.log");
  if (!waitHealthy(dispatcherURL)) {
    say("  ! the dispatcher did not come up; see {}/dispatcher.log", dir);
    return 1;
  }

  // Posts an issue_comment event straight to the dispatcher's /wakeup, in the same JSON shape that
  // the demo feeds in as relay traffic.
  auto comment = [&](int issue, const std::string& title, const std::string& text) {
    say("-- alice comments on #{} \"{}\": {}", issue, title, text);
    base::OrderedJson evt = {{"event", "issue_comment"}, {"repo", repo}, {"issue", issue},
                             {"title", title},           {"user", "alice"}, {"comment", text}};
    post(dispatcherURL + "/wakeup", base::toJSON(evt));
  };
  // Four comments on three issues with only two slots; the /slots and /queue printouts that follow
  // show how the dispatcher placed them.
  comment(7, "Login redirect loops", "/claude please fix the login redirect");
  comment(8, "Flaky CI job", "/claude look into the flaky integration test");
  comment(9, "Docs typo", "/claude fix the typo in the README");
  comment(7, "Login redirect loops", "/claude also add a regression test");

  say("-- what demo-slot-1's session sees (its WAKEUP log):\n{}", lastLines(dir + "/wakeup-demo-slot-1.log", 2));
  say("-- the dispatcher's slots: {}", get(dispatcherURL + "/slots"));
  say("-- the queue: {}", get(dispatcherURL + "/queue"));

  say("-- demo-slot-2 finishes its work: tolvo agent done");
  // Runs synchronously. The reply is printed from stdout with its last character cut off, or from
  // stderr when stdout is empty.
  auto done = base::runProcess({.argv = {tolvo, "agent", "done", "--slot", "demo-slot-2", "--dispatcher-url", dispatcherURL}});
  if (done) say("  {}", done->out.empty() ? done->err : done->out.substr(0, done->out.size() - 1));
  // Waits up to 50 × 100ms for the body to be exactly "[]\n"; an error message never matches, so
  // on errors the loop runs to its limit.
  for (int i = 0; i < 50 && get(dispatcherURL + "/queue") != "[]\n"; ++i) std::this_thread::sleep_for(100ms);
  say("-- the queue after the drain: {}", get(dispatcherURL + "/queue"));
  say("-- what demo-slot-2's session sees now:\n{}", lastLines(dir + "/wakeup-demo-slot-2.log", 1));

  comment(8, "Flaky CI job", "/claude stop");
  say("-- the dispatcher's slots: {}", get(dispatcherURL + "/slots"));

  say("-- shutting everything down (SIGTERM): each service deregisters");
  // All children get SIGTERM first and are then waited on, so they shut down side by side. The
  // peer stops last so that their deregistration requests still reach it.
  for (auto& c : children) c->kill(SIGTERM);
  for (auto& c : children) c->waitFor(10s);
  peer.stop(1s);
  say("== done; logs are in {}", dir);
  return 0;
}
