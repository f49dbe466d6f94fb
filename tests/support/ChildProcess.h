// Programs run by tests as child processes: TChildProcess starts one with
// its standard streams on pipes, talks to it and collects its output;
// RunProgram runs one to its end; RunInChild runs a piece of the test itself
// in a forked process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class TChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  TChildProcess() = default;
  ~TChildProcess() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    for (int fd : {FIn, FOut, FErr})
      if (fd >= 0) ::close(fd);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts Argv[0] (a path, or a name looked up on PATH) with the test's
  // environment changed by Env. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    Started = Clock::now();
    const int rc = ::posix_spawnp(&Pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    FIn = in[1];
    FOut = out[0];
    FErr = err[0];
    ::fcntl(FOut, F_SETFL, O_NONBLOCK);
    ::fcntl(FErr, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
      Pid = -1;
      return false;
    }
    return true;
  }

  // Standard input.
  void Write(const std::string& text) {
    std::size_t done = 0;
    while (FIn >= 0 && done < text.size()) {
      const ssize_t n = ::write(FIn, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  void Type(const std::string& line) { Write(line + "\n"); }
  void CloseInput() {
    if (FIn >= 0) ::close(FIn);
    FIn = -1;
  }

  // Standard output gathered until it holds Marker after what earlier waits
  // consumed (or the time is up). The default limits of the waits are long:
  // they cost nothing when the child does its part, and a busy machine may
  // hold a child (built with the sanitizers) back for seconds.
  bool WaitFor(const std::string& marker, int ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (StdOut.find(marker, FSeen) == std::string::npos) {
      if (Clock::now() > end) return false;
      Pump(20);
    }
    FSeen = StdOut.find(marker, FSeen) + marker.size();
    return true;
  }
  // The next line of standard output, or "" when none comes within TimeoutMs.
  std::string ReadLine(int timeoutMs = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::size_t eol = StdOut.find('\n', FSeen);
      if (eol != std::string::npos) {
        const std::string line = StdOut.substr(FSeen, eol - FSeen);
        FSeen = eol + 1;
        return line;
      }
      if (Clock::now() > end) return "";
      Pump(20);
    }
  }
  // The text after "Key: " on a line of standard output ("slave: /dev/pts/3").
  std::string Value(const std::string& key) const {
    const std::size_t at = StdOut.find(key + ": ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 2;
    return StdOut.substr(from, StdOut.find('\n', from) - from);
  }

  void Signal(int sig) const {
    if (Pid > 0) ::kill(Pid, sig);
  }
  // Exit status (128 + signal when a signal ended it), or -1 when it did not
  // end within Ms (it then keeps running). The rest of its output is collected.
  int Wait(int ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (::waitpid(Pid, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      Pump(10);
    }
    Pid = -1;
    while (Pump(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Asks it to end with Sig, and kills it when it has not ended within GraceMs.
  int Stop(int sig = SIGTERM, int graceMs = 2000) {
    if (Pid <= 0) return -1;
    ::kill(Pid, sig);
    const int status = Wait(graceMs);
    if (status >= 0) return status;
    ::kill(Pid, SIGKILL);
    return Wait(5000);
  }

  pid_t Pid = -1;
  std::string StdOut, StdErr;
  Clock::time_point Started;

 private:
  // Moves what the pipes hold into StdOut and StdErr, waiting up to Ms for
  // something to come. True when something came.
  bool Pump(int ms) {
    pollfd p[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
    if (FOut < 0 && FErr < 0) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    if (::poll(p, 2, ms) <= 0) return false;
    bool got = false;
    char buf[4096];
    for (auto [fd, sink] : {std::pair{&FOut, &StdOut}, std::pair{&FErr, &StdErr}}) {
      if (*fd < 0) continue;
      ssize_t n;
      while ((n = ::read(*fd, buf, sizeof buf)) > 0) {
        sink->append(buf, static_cast<std::size_t>(n));
        got = true;
      }
      if (n == 0) {  // the child closed its end
        ::close(*fd);
        *fd = -1;
      }
    }
    return got;
  }

  int FIn = -1, FOut = -1, FErr = -1;
  std::size_t FSeen = 0;
};

// A program run to its end.
struct TRunResult {
  int Exit = -1;  // exit status, or 128 + signal
  std::string Out;
  std::string Err;
  std::chrono::milliseconds Took{0};
};

// Runs a program with Input on its standard input and the environment changed
// by Env; kills it after TimeoutMs. Started runs once the child exists (to
// signal it).
inline TRunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                             const std::string& input = {}, const std::function<void(pid_t)>& started = {},
                             int timeoutMs = 30000) {
  TRunResult r;
  TChildProcess p;
  if (!p.Start(argv, env)) {
    r.Err = "spawn failed";
    return r;
  }
  p.Write(input);
  p.CloseInput();
  if (started) started(p.Pid);
  const int left = timeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    TChildProcess::Clock::now() - p.Started)
                                                    .count());
  r.Exit = p.Wait(std::max(left, 0));
  if (r.Exit < 0) r.Exit = p.Stop(SIGKILL, 0);
  r.Out = p.StdOut;
  r.Err = p.StdErr;
  r.Took = std::chrono::duration_cast<std::chrono::milliseconds>(TChildProcess::Clock::now() - p.Started);
  return r;
}

// Runs Body in a forked copy of the test process and gives its result (the
// child's exit status; -1 when the fork failed). Body must not use the test
// framework.
inline int RunInChild(const std::function<int()>& body) {
  // What waits in the buffers would be written again should the child flush.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
