/*
 * Runs a program as a measured child through a second, freshly exec'd copy of the calling program.
 * run_measured starts /proc/self/exe with the spawn flag, the two output paths, the timeout, the
 * program and its arguments, with the spawner's stdout on a pipe. spawner_main opens those paths
 * as the child's stdout and stderr, records its own VmRSS, spawns and waits for the child, and
 * prints one line of seven numbers. run_measured reads that line to EOF, reaps the spawner, parses
 * the numbers and reads both files back.
 */
#include "bench/spawn/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace zelnar::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file in binary mode, so the bytes come back unchanged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// status holds the exit code, or 128 plus the signal number; ru is filled by wait4.
struct Waited {
  int status = -1;
  bool timed_out = false;
  rusage ru{};
};

// Waits for `pid`, killing it after `timeout_seconds`.
Waited wait_for(pid_t pid, int timeout_seconds) {
  Waited w;
  // A pidfd becomes readable when the process exits, which lets poll wait for exit with a timeout;
  // if pidfd_open fails, only the blocking wait4 below runs, with no timeout.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      // The timeout is in milliseconds, e.g. 10 s gives 10000; a poll interrupted by a signal
      // restarts with the full timeout.
      ready = poll(&p, 1, timeout_seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    // A zero return means the timeout passed with no exit; after SIGKILL the wait4 below reaps the
    // child, giving status 128 + 9 = 137.
    if (ready == 0) {
      w.timed_out = true;
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  int status = 0;
  while (wait4(pid, &status, 0, &w.ru) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; a child killed by SIGKILL gives 137.
  w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return w;
}

}  // namespace

// For example, {2, 500000} gives 2.5.
double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double cpu_of(const rusage& ru) { return seconds(ru.ru_utime) + seconds(ru.ru_stime); }

//   PROGRAM --spawn OUT ERR TIMEOUT CHILD ARGS...   (environment: the child's)
// prints "status timed_out wall user sys maxrss_kib spawner_rss_kib".
int spawner_main(int argc, char** argv) {
  // argv holds the flag, the stdout path, the stderr path, the timeout, the child's path and its
  // arguments; with fewer than six, nothing is printed, so run_measured's parse fails and reports
  // status -1.
  if (argc < 6) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A value of 0 or a non-numeric value gives a zero poll timeout, so the child is killed unless
  // it has already exited.
  const int timeout = std::atoi(argv[4]);
  // Its resident size now, not its ru_maxrss: that one carries the parent's.
  long self_rss_kib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The line reads like "VmRSS:   1234 kB"; atol skips the spaces and stops at " kB".
      if (line.starts_with("VmRSS:")) self_rss_kib = std::atol(line.c_str() + 6);
    }
  }
  pid_t pid = -1;
  const auto t0 = Clock::now();
  // argv + 5 makes the child's path its argv[0]. environ is the environment run_measured gave this
  // spawner, so the child receives exactly that.
  const int rc = posix_spawn(&pid, argv[5], &actions, nullptr, argv + 5, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Even on failure, seven fields are printed, so the parser accepts the line and sees status
    // -1.
    std::printf("-1 0 0 0 0 0 %ld\n", self_rss_kib);
    return 1;
  }
  const Waited w = wait_for(pid, timeout);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d %d %.6f %.6f %.6f %ld %ld\n", w.status, w.timed_out ? 1 : 0, wall, seconds(w.ru.ru_utime),
              seconds(w.ru.ru_stime), w.ru.ru_maxrss, self_rss_kib);
  return 0;
}

ChildRun run_measured(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& scratch, int timeout_seconds) {
  ChildRun run;
  const std::string out_path = scratch + "/stdout";
  const std::string err_path = scratch + "/stderr";
  int report[2];
  // O_CLOEXEC keeps the pipe out of the spawner except as the dup2'd fd 1. The spawner then
  // reopens fd 1 onto the file for its child, so EOF arrives once the spawner exits.
  if (pipe2(report, O_CLOEXEC) != 0) {
    run.err = fmt::format("pipe: {}", std::strerror(errno));
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 1);
  std::vector<std::string> argv_text = {"/proc/self/exe", kSpawnFlag, out_path, err_path,
                                        std::to_string(timeout_seconds), program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so the strings are copied into buffers this
  // function owns.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed; otherwise the read loop below would never see EOF.
  close(report[1]);
  if (rc != 0) {
    close(report[0]);
    run.err = fmt::format("cannot start the spawner: {}", std::strerror(rc));
    return run;
  }
  std::string line;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(report[0]);
  // The spawner bounds the child; this bound is only for the spawner.
  wait_for(pid, timeout_seconds + 30);
  int timed_out = 0;
  // A short or missing line, for example from a spawner that exited early, yields status -1.
  if (std::sscanf(line.c_str(), "%d %d %lf %lf %lf %ld %ld", &run.status, &timed_out, &run.wall, &run.user, &run.sys,
                  &run.max_rss_kib, &run.spawner_rss_kib) != 7) {
    run.status = -1;
  }
  run.timed_out = timed_out != 0;
  // The spawner has already reaped the child here, so both files are complete.
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace zelnar::bench
