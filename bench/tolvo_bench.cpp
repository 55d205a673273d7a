// tolvo_bench: measures the built tolvo against its references in one run and prints one table
// (make bench). Each section starts the real `tolvo` processes, drives them over loopback with
// our own load driver and the same driver against the reference, and adds rows to the table.
//
//   tolvo_bench [--tolvo PATH] [--quick] [--only start|listener|dispatcher]
//
// --quick divides the request counts by ten (for trying the bench out; the figures are noisier);
// --only runs one section (for profiling it).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "load_driver.h"
#include "processes.h"

#ifndef TOLVO_BINARY
// Default path to the binary, relative to the working directory; main makes it absolute.
#define TOLVO_BINARY "build-bench/tolvo"
#endif

namespace tolvo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Five cells matching printTable's header. A row whose measure starts with "[" is a section
// heading and is printed on its own line.
struct Row {
  std::string measure, tolvo, reference, ratio, met;
};

struct Settings {
  std::string tolvo = TOLVO_BINARY;
  // 1 normally, 10 with --quick.
  int scale = 1;  // request counts are divided by it
  fs::path dir;   // temporary, removed at the end
  std::string only;
};

// The table, filled in order by the sections and printed once by printTable.
std::vector<Row> rows;

void progress(const std::string& line) { std::cerr << "bench: " << line << std::endl; }

void section(const std::string& name) { rows.push_back({"[" + name + "]", "", "", "", ""}); }

// Two decimals below 10 ms and one above: 3.456 gives "3.46 ms", 12.34 gives "12.3 ms".
std::string ms(double v) { return v >= 10 ? fmt::format("{:.1f} ms", v) : fmt::format("{:.2f} ms", v); }
std::string us(double v) { return fmt::format("{:.0f} us", v); }
// A negative figure is residentKiB's "unknown" and prints as n/a; 14540 KiB prints as "14.2 MiB".
std::string mib(long kib) { return kib < 0 ? "n/a" : fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }
// "14.2 MiB (anon 3.0 + file 11.1)": the file part is mostly shared libraries.
std::string mibSplit(const Resident& r) {
  if (r.total < 0) return "n/a";
  return fmt::format("{} (anon {:.1f} + file {:.1f})", mib(r.total), static_cast<double>(r.anon) / 1024.0,
                     static_cast<double>(r.file) / 1024.0);
}
std::string rate(double v) { return fmt::format("{:.0f}/s", v); }
// When the base is zero or negative (for example an unknown -1), it prints n/a instead of
// dividing.
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : "n/a"; }
std::string yesNo(bool ok) { return ok ? "yes" : "NO"; }

// A run's figures in the table's words; `failed` makes it visible when requests went wrong.
std::string withFailures(const std::string& text, const LoadResult& r) {
  return r.failed == 0 ? text : fmt::format("{} ({} failed)", text, r.failed);
}

// Text of the transcript and dispatcher/listener output files, for the message when a service
// does not come up.
std::string tail(const fs::path& file) {
  // Keeps only the last 2000 bytes so the message stays readable; an unreadable file gives "".
  auto text = base::readFile(file.string());
  if (!text) return "";
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

bool startService(Service& service, int port, const fs::path& errFile, const std::string& what) {
  // pid > 0 means the spawn worked; the service then has 10 s to accept connections before its
  // standard error is printed.
  if (service.pid() > 0 && waitForPort(port, 10s)) return true;
  progress(fmt::format("{} did not start; its standard error:\n{}", what, tail(errFile)));
  return false;
}

// A realistic event: the dispatch message a slot listener gets from the dispatcher.
const std::string kDispatchBody =
    R"({"event":"dispatch","repo":"bench/repo","issue":7,"title":"Benchmark issue","user":"alice",)"
    R"("comment":"please look at the flaky test in the dispatcher and fix it","intent":"please look )"
    R"(at the flaky test in the dispatcher and fix it","slot":"bench-slot-1","dispatcher_url":"http:/)"
    R"(/127.0.0.1:18081"})";

// ---- process start ---------------------------------------------------------------------------

void measureStart(const Settings& s) {
  section("process start: mean of spawn+exec+wait, output to /dev/null");
  // 400 runs normally and 40 with --quick, split over the rounds as 40 or 4 runs per call.
  const int runs = std::max(40, 400 / s.scale);
  const EnvList slotEnv = {{"TOLVO_SLOT", "bench-slot-1"}};
  struct Program {
    std::string name;
    std::vector<std::string> argv;
    EnvList env;
  };
  // If git is not found, the bare name is passed on; its spawn then fails and its row shows -1
  // figures.
  const std::string git = findProgram("git");
  std::vector<Program> programs = {
      {"/bin/true", {"/bin/true"}, {}},
      {"git --version", {git.empty() ? "git" : git, "--version"}, {}},
      {"tolvo agent slot-info", {s.tolvo, "agent", "slot-info"}, slotEnv},
      {"tolvo --help", {s.tolvo, "--help"}, {}},
  };
  std::vector<StartCost> means(programs.size());
  // Rounds interleave the programs, so a burst of load elsewhere on the machine hits all alike.
  const int rounds = 10;
  // Five warm-up runs per program, discarded so that cold caches do not land in the first round.
  for (size_t i = 0; i < programs.size(); ++i) (void)meanStartMicros(programs[i].argv, programs[i].env, 5);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < programs.size(); ++i) {
      StartCost m = meanStartMicros(programs[i].argv, programs[i].env, runs / rounds);
      // Once any round fails, the program stays at -1, because the check on means[i] is repeated
      // in every later round.
      if (m.wall < 0 || means[i].wall < 0) {
        means[i] = {-1, -1};
      } else {
        // Every round has the same run count, so summing each round's mean divided by rounds gives
        // the overall mean.
        means[i].wall += m.wall / rounds;
        means[i].cpu += m.cpu / rounds;
      }
    }
  }
  // /bin/true and git are the baselines; their rows get no target, and the rows below divide by
  // their figures.
  const StartCost t = means[0], g = means[1];
  auto both = [](const StartCost& c) { return fmt::format("{} wall, {} CPU", us(c.wall), us(c.cpu)); };
  rows.push_back({"/bin/true", "", both(t), "", ""});
  rows.push_back({"git --version", "", both(g), fmt::format("{} wall, {} CPU of true", ratio(g.wall, t.wall),
                                                             ratio(g.cpu, t.cpu)), ""});
  for (size_t i = 2; i < programs.size(); ++i) {
    const StartCost& c = means[i];
    if (c.wall < 0) {
      rows.push_back({programs[i].name, "failed", "", "", "NO"});
      continue;
    }
    // Met only when the wall time is at most three times that of /bin/true; git is shown for
    // comparison only.
    rows.push_back({programs[i].name + " (wall)", us(c.wall), fmt::format("{} true, {} git", us(t.wall), us(g.wall)),
                    fmt::format("{} true, {} git (target <= 3x true)", ratio(c.wall, t.wall), ratio(c.wall, g.wall)),
                    yesNo(c.wall <= 3 * t.wall)});
    rows.push_back({programs[i].name + " (CPU)", us(c.cpu), fmt::format("{} true, {} git", us(t.cpu), us(g.cpu)),
                    fmt::format("{} true, {} git", ratio(c.cpu, t.cpu), ratio(c.cpu, g.cpu)),
                    yesNo(c.cpu <= 3 * t.cpu)});
  }
}

// ---- the wakeup listener against nginx -----------------------------------------------------------

// A stand-in relay that accepts every registration.
struct FakeRelay {
  base::HttpServer server;
  int port = 0;
  FakeRelay() {
    // Every registration is answered with 200. Port 0 lets the system choose the port, and -1 is
    // kept if listening fails.
    server.route("/register", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port = server.listen("127.0.0.1", 0).value_or(-1);
    server.start();
  }
};

// The thought-stream viewer: reads /thoughts and notes when each numbered line arrives.
struct ThoughtDelays {
  std::vector<double> ms;  // sorted
  int lost = 0;
};

// A raw socket reads the /thoughts stream while this thread appends numbered lines to the
// transcript. A reader thread stamps each received chunk and matches "L<n>" in content fields, so
// each line's delay is its received time minus its sent time.
ThoughtDelays measureThoughts(int port, const fs::path& transcript, int lines) {
  ThoughtDelays out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // No connection means every line counts as lost.
    out.lost = lines;
    return out;
  }
  const std::string request = fmt::format("GET /thoughts HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  std::vector<Clock::time_point> sent(static_cast<size_t>(lines)), received(static_cast<size_t>(lines));
  std::vector<bool> got(static_cast<size_t>(lines), false);
  std::atomic<int> count = 0;
  std::atomic<bool> connected = false;
  std::thread reader([&] {
    std::string buf;
    char chunk[8192];
    const std::string marker = "\"content\":\"L";
    // The reader stops when all lines have arrived, or when recv returns 0 or -1, which the
    // shutdown below forces.
    while (count < lines) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      // Seeing ": connected" in the stream tells the main thread that the viewer is subscribed
      // before it starts writing lines.
      if (buf.find(": connected") != std::string::npos) connected = true;
      size_t pos;
      while ((pos = buf.find(marker)) != std::string::npos) {
        size_t end = buf.find('"', pos + marker.size());
        if (end == std::string::npos) break;
        // atoi reads the digits after the marker: "L17\"" gives 17. The got flag makes a repeated
        // line count once.
        int i = std::atoi(buf.c_str() + pos + marker.size());
        if (i >= 0 && i < lines && !got[static_cast<size_t>(i)]) {
          got[static_cast<size_t>(i)] = true;
          received[static_cast<size_t>(i)] = now;
          ++count;
        }
        // Erasing up to the closing quote prevents the same marker from matching again, while
        // keeping any partial text after it.
        buf.erase(0, end);
      }
      // Caps the buffer at 64 KiB, keeping the last 1024 bytes so that a marker split across reads
      // can still be matched.
      if (buf.size() > 65536) buf.erase(0, buf.size() - 1024);
    }
  });

  // Waits at most 300 × 10 ms = 3 s for the viewer to be subscribed.
  for (int i = 0; i < 300 && !connected; ++i) std::this_thread::sleep_for(10ms);
  // No O_CREAT: the transcript must already exist, which measureListener ensures.
  const int out_fd = ::open(transcript.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Random gaps, so the lines do not fall in step with the listener's polling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gap(3000, 27000);
  for (int i = 0; i < lines; ++i) {
    const std::string line = fmt::format("{{\"type\":\"assistant\",\"message\":{{\"content\":\"L{}\"}}}}\n", i);
    sent[static_cast<size_t>(i)] = Clock::now();
    (void)!::write(out_fd, line.data(), line.size());
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
  }
  ::close(out_fd);
  // Allows 3 s after the last write for lines still in flight; shutdown then unblocks the reader's
  // recv so join can return.
  const auto deadline = Clock::now() + 3s;
  while (count < lines && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  for (int i = 0; i < lines; ++i) {
    if (!got[static_cast<size_t>(i)]) {
      ++out.lost;
      continue;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(received[static_cast<size_t>(i)] -
                                                               sent[static_cast<size_t>(i)]).count());
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

// The same nearest-rank rule as LoadResult::percentile, for plain sorted vectors.
double nearestRank(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct Nginx {
  Service service;
  int port = 0;
  bool ok = false;
};

// Returns ok = false when the program is missing or does not come up; the listener section then
// reports no reference.
Nginx startNginx(const Settings& s) {
  Nginx n;
  const std::string binary = findProgram("nginx");
  if (binary.empty()) {
    progress("nginx not found (scripts/install-deps nginx installs it)");
    return n;
  }
  const fs::path dir = s.dir / "nginx";
  fs::create_directories(dir / "logs");
  // The port is chosen before the config is written, since the config contains it.
  n.port = freePort();
  // One worker process in the foreground, everything under our temporary folder. The access log
  // is on, unbuffered, like the listener's WAKEUP log: one write per request.
  const std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
error_log {0}/logs/error.log;
pid {0}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log {0}/logs/access.log;
  client_body_temp_path {0}/client_body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    location / {{ return 200; }}
  }}
}}
)",
                                       dir.string(), n.port);
  (void)base::writeFile((dir / "nginx.conf").string(), conf, 0644);
  // -p sets the prefix (with a trailing slash) and -c the generated config.
  n.service = Service({binary, "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string()}, {},
                      (dir / "stdout").string(), (dir / "stderr").string());
  n.ok = startService(n.service, n.port, dir / "stderr", "nginx");
  // Startup errors may go to the error log rather than standard error, so that log is printed too.
  if (!n.ok) progress(tail(dir / "logs/error.log"));
  return n;
}

void measureListener(const Settings& s) {
  FakeRelay relay;
  const int port = freePort();
  // Including our pid in the slot name keeps two bench runs from sharing a transcript file.
  const std::string slot = fmt::format("bench-{}", ::getpid());
  // The transcript /thoughts follows is named by the slot; it must exist before the viewer comes.
  const fs::path transcript = fmt::format("/tmp/claude-{}.log", slot);
  (void)base::writeFile(transcript.string(), "", 0600);
  const fs::path dir = s.dir / "listener";
  fs::create_directories(dir);
  Service listener({s.tolvo, "agent", "wakeup", "--all", "--relay", fmt::format("http://127.0.0.1:{}", relay.port),
                    "--repo", "bench/repo", "--url", fmt::format("http://127.0.0.1:{}/wakeup", port), "--port",
                    std::to_string(port), "--slot", slot, "--log-file", (dir / "wakeup.log").string()},
                   {}, (dir / "stdout").string(), (dir / "stderr").string(), dir.string());
  if (!startService(listener, port, dir / "stderr", "tolvo agent wakeup")) {
    fs::remove(transcript);
    return;
  }
  Nginx nginx = startNginx(s);
  // A short settle before the idle memory reading.
  std::this_thread::sleep_for(300ms);
  const Resident listenerIdle = residentKiB(listener.pid());
  const Resident nginxIdle = nginx.ok ? residentKiB(nginx.service.pid()) : Resident{};

  progress("thought stream: 200 transcript lines to a /thoughts viewer");
  ThoughtDelays thoughts = measureThoughts(port, transcript, 200);
  fs::remove(transcript);

  const int connections = 8;
  // 100000 events and 2000 warm-up requests normally, a tenth of each with --quick; only events -
  // warm are timed.
  const std::int64_t events = 100000 / s.scale;
  const std::int64_t warm = 2000 / s.scale;
  LoadOptions load{.port = port, .body = kDispatchBody, .connections = connections, .requests = warm};
  progress(fmt::format("listener: {} /wakeup events over {} connections", events, connections));
  (void)runLoad(load);
  // Reuses the same options, so the measured run follows the warm-up on the same server.
  load.requests = events - warm;
  LoadResult mine = runLoad(load);
  // A pause so the listener finishes with the last requests before its memory is read.
  std::this_thread::sleep_for(200ms);
  const Resident listenerAfter = residentKiB(listener.pid());

  LoadResult ref;
  Resident nginxAfter;
  if (nginx.ok) {
    progress("nginx: the same load");
    load.port = nginx.port;
    load.requests = warm;
    (void)runLoad(load);
    load.requests = events - warm;
    ref = runLoad(load);
    nginxAfter = residentKiB(nginx.service.pid());
  }

  section(fmt::format("wakeup listener vs nginx: POST /wakeup ({} B), {} keep-alive connections, {} requests",
                      kDispatchBody.size(), connections, events - warm));
  const double refRate = ref.perSecond();
  // Met when the listener reaches at least half the reference's events per second.
  rows.push_back({"events/s", withFailures(rate(mine.perSecond()), mine),
                  nginx.ok ? withFailures(rate(refRate) + " nginx", ref) : "nginx missing",
                  nginx.ok ? ratio(mine.perSecond(), refRate) + " (target >= 0.50x)" : "",
                  nginx.ok ? yesNo(mine.perSecond() >= 0.5 * refRate) : "?"});
  rows.push_back({"latency p50", ms(mine.percentile(50)), nginx.ok ? ms(ref.percentile(50)) : "", "", ""});
  rows.push_back({"latency p99", ms(mine.percentile(99)), nginx.ok ? ms(ref.percentile(99)) : "", "", ""});
  rows.push_back({"connections opened", std::to_string(mine.connects), nginx.ok ? std::to_string(ref.connects) : "",
                  "", ""});

  section("resident memory (VmRSS)");
  // The 10 MiB target is 10240 KiB; an unknown reading (-1) fails it.
  rows.push_back({"listener idle", mibSplit(listenerIdle), mibSplit(nginxIdle) + " nginx", "target < 10 MiB",
                  yesNo(listenerIdle.total >= 0 && listenerIdle.total < 10 * 1024)});
  // Growth of the anonymous part per event: anon rising from 3000 to 3400 KiB over 100000 events
  // gives 400 × 1024 / 100000 ≈ 4 B/event.
  rows.push_back({fmt::format("listener after {} events", events), mibSplit(listenerAfter),
                  mibSplit(nginxAfter) + " nginx",
                  fmt::format("{:.0f} B/event held", 1024.0 * static_cast<double>(listenerAfter.anon - listenerIdle.anon) /
                                                         static_cast<double>(events)),
                  ""});
  // Stash the thought-stream rows for their own section at the end of the table.
  section("thought stream: transcript line appended -> line received by a /thoughts viewer, 200 lines");
  rows.push_back({"delay p50", ms(nearestRank(thoughts.ms, 50)), "poll 50 ms", "", ""});
  // A LoadResult carrying only failed = lost reuses withFailures' "(n failed)" suffix for lost
  // lines.
  rows.push_back({"delay p99", withFailures(ms(nearestRank(thoughts.ms, 99)), LoadResult{.failed = thoughts.lost}),
                  "target ~100 ms", "", yesNo(thoughts.lost == 0 && nearestRank(thoughts.ms, 99) <= 100)});
  // Stopped here before the function returns; the destructors would otherwise stop them at scope
  // exit.
  listener.stop();
  nginx.service.stop();
}

// ---- the dispatcher ----------------------------------------------------------------------------------

// Fast peers: a slot listener and Forgejo that answer at once.
struct FakePeers {
  base::HttpServer slot, forgejo;
  int slotPort = 0, forgejoPort = 0;
  // Atomic because the handlers run on the servers' threads while the bench reads the counts.
  std::atomic<std::int64_t> wakeups = 0, comments = 0;
  FakePeers() {
    slot.route("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"slot\":\"bench-slot-1\",\"status\":\"ok\"}\n", "application/json");
    });
    slot.route("/wakeup", [this](const httplib::Request&, httplib::Response& res) {
      ++wakeups;
      res.status = 200;
    });
    // Answers the issue's comments path with 201, the status this route gives for a created
    // comment.
    forgejo.route("/api/v1/repos/bench/repo/issues/7/comments",
                  [this](const httplib::Request&, httplib::Response& res) {
                    ++comments;
                    res.status = 201;
                    res.set_content("{}", "application/json");
                  });
    slotPort = slot.listen("127.0.0.1", 0).value_or(-1);
    forgejoPort = forgejo.listen("127.0.0.1", 0).value_or(-1);
    slot.start();
    forgejo.start();
  }
};

// The text is inserted into the JSON unescaped, so it must contain no quotes or backslashes; every
// caller's text has none.
std::string issueComment(const std::string& text) {
  return fmt::format(R"({{"event":"issue_comment","repo":"bench/repo","issue":7,"title":"Benchmark issue",)"
                     R"("user":"alice","comment":"{}"}})",
                     text);
}

// One running dispatcher and its figures.
struct DispatcherRun {
  Service service;
  int port = 0;
  fs::path dir;
  LoadResult latency;     // one connection
  LoadResult throughput;  // several connections
  double cycleMs = -1;    // mean of one /slot/free + new assignment: two state changes
  Resident rssIdle, rssAfter;
  std::int64_t events = 0;
  bool ok = false;
};

// run.ok becomes true only after the first request returns 200 and the fake slot has counted
// exactly one more wakeup. The off run passes an empty --state-file value.
void startDispatcher(const Settings& s, FakePeers& peers, const std::string& stateFile, DispatcherRun& run) {
  run.port = freePort();
  run.dir = s.dir / (stateFile.empty() ? "dispatcher-nostate" : "dispatcher-state");
  fs::create_directories(run.dir);
  run.service = Service({s.tolvo, "dispatcher", "run", "--no-relay", "--repo", "bench/repo", "--port",
                         std::to_string(run.port), "--self-url", fmt::format("http://127.0.0.1:{}", run.port),
                         "--slot", fmt::format("bench-slot-1=http://127.0.0.1:{}", peers.slotPort),
                         "--forgejo-url", fmt::format("http://127.0.0.1:{}", peers.forgejoPort),
                         "--forgejo-token", "bench-token", "--state-file", stateFile},
                        {{"MATRIX_BOT_TOKEN", ""}, {"MATRIX_SYNC_TOKEN", ""}}, (run.dir / "stdout").string(),
                        (run.dir / "stderr").string(), run.dir.string());
  if (!startService(run.service, run.port, run.dir / "stderr", "tolvo dispatcher run")) return;
  std::this_thread::sleep_for(300ms);
  run.rssIdle = residentKiB(run.service.pid());

  // The first request takes the free slot; every later comment on the issue is a follow-up to it.
  const auto before = peers.wakeups.load();
  // Both checks are needed: a 200 that never reached the slot would mean the later follow-ups
  // measure nothing.
  if (requestOnce(run.port, "POST", "/wakeup", issueComment("/claude start on the benchmark")) != 200 ||
      peers.wakeups.load() != before + 1) {
    progress("dispatcher: the first request did not reach the fake slot; standard error:\n" +
             tail(run.dir / "stderr"));
    return;
  }
  run.events = 1;
  run.ok = true;
}

const std::string kFollowUp = issueComment("/claude also check the follow-up path");

// Events are counted before the run, failures included, so run.events is the number of requests
// sent.
LoadResult followUps(DispatcherRun& run, int connections, std::int64_t requests) {
  run.events += requests;
  return runLoad({.port = run.port, .body = kFollowUp, .connections = connections, .requests = requests});
}

// Follow-ups change no state; freeing the slot and assigning the issue again changes it twice.
void measureCycles(DispatcherRun& run, int cycles) {
  const std::string start = issueComment("/claude start again");
  double total = 0;
  int measured = 0;
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    const int freed = requestOnce(run.port, "POST", "/slot/free", R"({"slot":"bench-slot-1"})");
    const int assigned = requestOnce(run.port, "POST", "/wakeup", start);
    const auto t1 = Clock::now();
    if (freed == 200 && assigned == 200 && i >= 5) {
      total += std::chrono::duration<double, std::milli>(t1 - t0).count();
      ++measured;
    }
  }
  run.events += cycles;
  // cycleMs stays -1 when no cycle was measured.
  if (measured > 0) run.cycleMs = total / measured;
}

void measureDispatcher(const Settings& s) {
  FakePeers peers;
  // 3000 requests normally, 300 with --quick.
  const std::int64_t latencyRequests = 3000 / s.scale;

  // The floor: the two calls a follow-up makes (deliver to the slot, comment on Forgejo), made
  // directly with the program's HTTP client against the same fake peers.
  progress("dispatcher reference: slot delivery + Forgejo comment made directly");
  std::vector<double> floorMs;
  {
    // One client with a 5 s timeout, reused for every call.
    base::HttpClient client(5s);
    const std::string slotURL = fmt::format("http://127.0.0.1:{}/wakeup", peers.slotPort);
    const std::string commentURL =
        fmt::format("http://127.0.0.1:{}/api/v1/repos/bench/repo/issues/7/comments", peers.forgejoPort);
    for (std::int64_t i = 0; i < latencyRequests + 100; ++i) {
      const auto start = Clock::now();
      (void)client.postJSON(slotURL, kDispatchBody);
      (void)client.postJSON(commentURL, R"({"body":"**bench-slot-1** received your follow-up: x"})",
                            {{"Authorization", "token bench-token"}});
      // The first 100 iterations are warm-up and are not recorded.
      if (i >= 100) floorMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(floorMs.begin(), floorMs.end());
  }

  // Both dispatchers run side by side and take turns, so that neither meets a loopback full of
  // the other's closed connections (every follow-up opens two) more than the other does.
  const fs::path stateFile = s.dir / "dispatcher-state" / "state.json";
  DispatcherRun off, on;
  startDispatcher(s, peers, "", off);
  startDispatcher(s, peers, stateFile.string(), on);
  // 300 warm-up follow-ups normally; with --quick, max(50, 30) = 50.
  const std::int64_t warm = std::max<std::int64_t>(50, latencyRequests / 10);
  // 300 cycles normally; with --quick, max(20, 30) = 30.
  const int cycles = std::max(20, 300 / s.scale);
  progress(fmt::format("dispatcher, state file off and on: {} follow-ups each on 1 connection", latencyRequests));
  for (DispatcherRun* r : {&off, &on}) {
    if (!r->ok) continue;
    (void)followUps(*r, 1, warm);
    r->latency = followUps(*r, 1, latencyRequests);
  }
  progress(fmt::format("dispatcher, state file off and on: {} free + assign cycles each", cycles));
  for (DispatcherRun* r : {&off, &on})
    if (r->ok) measureCycles(*r, cycles);
  progress(fmt::format("dispatcher, state file on and off: {} follow-ups each on 4 connections", latencyRequests));
  // The order is reversed here (on first) so that neither dispatcher always runs first.
  for (DispatcherRun* r : {&on, &off})
    if (r->ok) r->throughput = followUps(*r, 4, latencyRequests);
  if (off.ok) {
    // Brings the off run up to 100000 events in total, for example 100000 − (1 + 300 + 3000 + 300
    // + 3000) = 93399.
    const std::int64_t rest = 100000 / s.scale - off.events;
    progress(fmt::format("dispatcher, state file off: {} more follow-ups on 4 connections (memory)", rest));
    if (rest > 0) (void)followUps(off, 4, rest);
    std::this_thread::sleep_for(200ms);
    off.rssAfter = residentKiB(off.service.pid());
  }
  on.service.stop();
  off.service.stop();

  // The save alone: the same bytes written the same way, timed in-process.
  double saveUs = -1;
  // The state file is written by the "on" dispatcher; if it is absent, saveUs stays -1 and prints
  // n/a.
  if (auto bytes = base::readFile(stateFile.string())) {
    const std::string copy = (s.dir / "dispatcher-state" / "save-copy.json").string();
    const int n = 300;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) (void)base::writeFileAtomic(copy, *bytes, 0644);
    // Mean microseconds per write, shown later in milliseconds.
    saveUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  }

  section("dispatcher: /wakeup follow-ups to a busy slot, fast fake slot and Forgejo (reference: the two peer calls made directly)");
  auto addRun = [&](const std::string& name, const DispatcherRun& r) {
    if (!r.ok) {
      rows.push_back({name, "failed", "", "", "NO"});
      return;
    }
    rows.push_back({name + " follow-ups/s, 1 conn", withFailures(rate(r.latency.perSecond()), r.latency),
                    rate(1000.0 / (floorMs.empty() ? 1 : nearestRank(floorMs, 50))) + " peer calls", "", ""});
    rows.push_back({name + " follow-ups/s, 4 conns", withFailures(rate(r.throughput.perSecond()), r.throughput),
                    "", "", ""});
    rows.push_back({name + " latency p50", ms(r.latency.percentile(50)), ms(nearestRank(floorMs, 50)) + " peer calls",
                    ratio(r.latency.percentile(50), nearestRank(floorMs, 50)), ""});
    rows.push_back({name + " latency p99", ms(r.latency.percentile(99)), ms(nearestRank(floorMs, 99)) + " peer calls",
                    "target < 5 ms", yesNo(r.latency.percentile(99) < 5)});
  };
  addRun("state off:", off);
  addRun("state on:", on);
  if (off.ok && on.ok) {
    rows.push_back({"follow-up: mean on - off", ms(on.latency.meanMs() - off.latency.meanMs()), "0 (no save)",
                    "", ""});
    rows.push_back({"free + assign cycle, state off", ms(off.cycleMs), "", "", ""});
    rows.push_back({"free + assign cycle, state on", ms(on.cycleMs), "", "", ""});
    // Each cycle changes state twice, so half the on-minus-off difference is the cost of one save.
    rows.push_back({"cost of one save: (on - off) / 2", ms((on.cycleMs - off.cycleMs) / 2),
                    saveUs < 0 ? "n/a" : ms(saveUs / 1000) + " same bytes, writeFileAtomic alone",
                    "", ""});
  }

  section("resident memory (VmRSS)");
  // The memory rows come from the "off" dispatcher only.
  rows.push_back({"dispatcher idle", mibSplit(off.rssIdle), "", "target < 10 MiB",
                  yesNo(off.rssIdle.total >= 0 && off.rssIdle.total < 10 * 1024)});
  rows.push_back({fmt::format("dispatcher after {} events", off.events), mibSplit(off.rssAfter), "",
                  ratio(off.rssAfter.total, off.rssIdle.total) + " of idle", ""});
}

void printTable() {
  // Widths come from the header and the ordinary rows; section headings are printed unpadded and
  // do not widen the columns.
  std::vector<size_t> width(5, 0);
  const Row header{"measure", "tolvo", "reference", "ratio / target", "met?"};
  auto cells = [](const Row& r) { return std::vector<const std::string*>{&r.measure, &r.tolvo, &r.reference, &r.ratio, &r.met}; };
  for (const Row* r : {&header}) {
    auto c = cells(*r);
    for (size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], c[i]->size());
  }
  for (const auto& r : rows) {
    if (r.measure.starts_with("[")) continue;
    auto c = cells(r);
    for (size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], c[i]->size());
  }
  auto line = [&](const Row& r) {
    auto c = cells(r);
    std::string out = "|";
    // Each cell is padded with spaces to its column's width.
    for (size_t i = 0; i < 5; ++i) out += " " + *c[i] + std::string(width[i] - c[i]->size(), ' ') + " |";
    std::cout << out << "\n";
  };
  std::cout << "\n";
  line(header);
  std::string rule = "|";
  // Adds two characters per column for the space on each side of a cell.
  for (size_t i = 0; i < 5; ++i) rule += std::string(width[i] + 2, '-') + "|";
  std::cout << rule << "\n";
  for (const auto& r : rows) {
    if (r.measure.starts_with("[")) {
      std::cout << "| " << r.measure << "\n";
      continue;
    }
    line(r);
  }
  std::cout.flush();
}

}  // namespace
}  // namespace tolvo::bench

int main(int argc, char** argv) {
  using namespace tolvo::bench;
  Settings s;
  // An unknown argument, or --tolvo or --only without a value, prints the usage and exits with
  // status 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tolvo" && i + 1 < argc) s.tolvo = argv[++i];
    else if (a == "--quick") s.scale = 10;
    else if (a == "--only" && i + 1 < argc) s.only = argv[++i];
    else {
      std::cerr << "usage: tolvo_bench [--tolvo PATH] [--quick] [--only start|listener|dispatcher]\n";
      return 2;
    }
  }
  // Made absolute because the children run in other working directories.
  s.tolvo = fs::absolute(s.tolvo).string();
  if (::access(s.tolvo.c_str(), X_OK) != 0) {
    std::cerr << "tolvo_bench: no tolvo binary at " << s.tolvo << "\n";
    return 2;
  }
  // mkdtemp replaces the XXXXXX in place and creates the directory.
  char tmpl[] = "/tmp/tolvo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  s.dir = tmpl;
  // Other work on the machine shows in every figure; the load average says how much there was.
  auto loadAverage = [] {
    auto text = tolvo::base::readFile("/proc/loadavg");
    // Keeps the first three fields, up to the third space: "0.52 0.48 0.40 1/300 1234" gives "0.52
    // 0.48 0.40".
    return text ? text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1)) : std::string("?");
  };
  const std::string loadBefore = loadAverage();
  const auto start = std::chrono::steady_clock::now();
  // The sections always run in this order; an --only value matching none runs nothing and prints
  // an empty table.
  if (s.only.empty() || s.only == "start") measureStart(s);
  if (s.only.empty() || s.only == "listener") measureListener(s);
  if (s.only.empty() || s.only == "dispatcher") measureDispatcher(s);
  printTable();
  std::cout << fmt::format("\n(total {:.0f} s; {} cores, load average {} before, {} after; tolvo {})\n",
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                           std::thread::hardware_concurrency(), loadBefore, loadAverage(), s.tolvo);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing at exit.
  fs::remove_all(s.dir, ec);
  return 0;
}
