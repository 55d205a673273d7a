/*
 * Starts child programs with posix_spawnp, giving each one our environment merged with extra
 * variables, standard input from /dev/null, and standard output and error appended to files.
 * Service owns one child's pid, and stops and reaps it on destruction or move-assignment.
 * residentKiB reads a pid's memory figures from /proc, meanStartMicros times repeated
 * spawn-and-wait cycles, and findProgram resolves a name to an executable path.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

// The process's own environment: a null-terminated array of "NAME=value" strings.
extern char** environ;

namespace tolvo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Our environment with `extra` added or overriding, as posix_spawn wants it.
struct Environment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  // The map lets extra override inherited values, collapses duplicate names and sorts entries by
  // name; entries without '=' are dropped.
  explicit Environment(const EnvList& extra) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) merged[k] = v;
    for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
    // The pointers are taken only after strings is complete, because growing the vector could move
    // short strings' buffers. They point into this object, so it must outlive the spawn.
    for (auto& s : strings) pointers.push_back(s.data());
    // exec needs the array to end with a null pointer.
    pointers.push_back(nullptr);
  }
};

// argv[0] names the program; posix_spawnp searches PATH for it when it contains no slash.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> argv) : strings(std::move(argv)) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::string& out,
            const std::string& err, const std::string& cwd) {
  Argv args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null means the child cannot wait on the terminal. Output files are
  // created with mode 0600 if missing and appended to otherwise.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The child changes directory before exec, so relative paths it opens are resolved from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Children start with default signal handling and no blocked signals, like from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal our process handles or ignores goes back to its default action in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args.pointers[0], &actions, &attr, args.pointers.data(),
                        const_cast<Environment&>(env).pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

// The Environment temporary lives until the end of this full expression, which covers the spawn;
// pid_ is -1 if the spawn failed.
Service::Service(std::vector<std::string> argv, const EnvList& env, const std::string& outFile,
                 const std::string& errFile, const std::string& cwd)
    : pid_(spawn(argv, Environment(env), outFile, errFile, cwd)) {}

// Stops and reaps this object's own child first, then takes the other's pid and leaves -1 behind,
// so the other's destructor does nothing.
Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// waitpid with WNOHANG returns 0 while the child lives. Once it has exited it is reaped here, and
// later calls get -1 and also report false.
bool Service::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// pid_ <= 0 covers default-constructed, moved-from, failed-spawn and already-stopped objects.
void Service::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  // Polls every 5 ms; a non-zero result (child reaped, or an error) ends the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cleared so that the destructor's stop() does nothing more.
  pid_ = -1;
}

// -1 when the status file cannot be read or has no VmRSS line.
long rssKiB(pid_t pid) { return residentKiB(pid).total; }

Resident residentKiB(pid_t pid) {
  Resident r;
  // If the process is gone the stream fails, no line is read, and all three fields stay -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto value = [&](const char* key, long& into) {
    const size_t n = std::strlen(key);
    // For "VmRSS:     14544 kB", strtol skips the spaces and gives 14544.
    if (line.compare(0, n, key) == 0) into = std::strtol(line.c_str() + n, nullptr, 10);
  };
  while (std::getline(in, line)) {
    value("VmRSS:", r.total);
    value("RssAnon:", r.anon);
    value("RssFile:", r.file);
  }
  return r;
}

StartCost meanStartMicros(const std::vector<std::string>& argv, const EnvList& env, int runs,
                          const std::string& cwd) {
  // Built once outside the loop so that merging the environment is not timed.
  const Environment environment(env);
  StartCost total;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    pid_t pid = spawn(argv, environment, "/dev/null", "/dev/null", cwd);
    if (pid < 0) return {-1, -1};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = Clock::now();
    // One failed run ends the measurement with {-1, -1}.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
    total.wall += std::chrono::duration<double, std::micro>(end - start).count();
    // For example, 0.0008 s user plus 0.0012 s system gives 2000 microseconds.
    total.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return {total.wall / runs, total.cpu / runs};
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  dirs += ":/usr/sbin:/sbin";  // nginx lives in sbin, which a user's PATH may lack
  size_t start = 0;
  // The <= test lets the entry after the last colon be checked: "/a:/b" yields "/a" and then "/b".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // end > start skips empty entries such as "::" or a trailing colon instead of searching the
    // current directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace tolvo::bench
