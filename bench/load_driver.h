// The load driver of the benchmarks: N keep-alive HTTP/1.1 connections, one thread each, sharing a
// fixed number of requests, with the latency of every request kept. The same driver loads tolvo
// and the reference servers, so their figures differ only by the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::bench {

struct LoadOptions {
  int port = 0;            // on 127.0.0.1
  std::string method = "POST";
  std::string path = "/wakeup";
  std::string body;
  int connections = 8;
  std::int64_t requests = 10000;  // in all, shared by the connections
};

struct LoadResult {
  std::int64_t done = 0;        // requests answered with a 2xx status
  std::int64_t failed = 0;      // other statuses and requests that got no answer
  std::int64_t connects = 0;    // connections opened (more than `connections`: the server closed some)
  double seconds = 0;           // wall time of the whole run
  std::vector<double> latencyMs;  // one per answered request, sorted

  double perSecond() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  // p in [0, 100]; 0 when nothing was measured.
  double percentile(double p) const;
  double meanMs() const;
};

LoadResult runLoad(const LoadOptions& options);

// One request on a fresh connection: the status, or -1 when nothing came back.
int requestOnce(int port, const std::string& method, const std::string& path,
                const std::string& body = "");

// Polls until something accepts connections on 127.0.0.1:port; false after `limit`.
bool waitForPort(int port, std::chrono::milliseconds limit);

// A loopback port that was free a moment ago.
int freePort();

}  // namespace tolvo::bench
