/*
 * run_child spawns a program with three pipes as its standard streams. It feeds standard input,
 * drains standard output and standard error together until both close, then reaps the child and
 * fails the test if the Stripe key it was given shows up in either stream. base_env builds the
 * whole environment a child gets, lines splits captured text, and make_temp_dir creates a scratch
 * directory.
 */
#include "tests/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zelnar::testing {
namespace {

// Accepts both error conventions: -1 with errno set (pipe2) and a returned error number
// (posix_spawn).
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc == -1 ? errno : rc));
}

}  // namespace

ChildResult run_child(const ChildSpec& child) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the spare pipe ends out of the child; only the copies duplicated onto 0, 1 and
  // 2 survive the exec.
  check(pipe2(in, O_CLOEXEC), "pipe");
  check(pipe2(out, O_CLOEXEC), "pipe");
  check(pipe2(err, O_CLOEXEC), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // With a prefix such as {"faketime", "..."}, argv becomes the prefix, then the program, then
  // args. The first prefix entry is what gets searched for on PATH by posix_spawnp.
  std::vector<std::string> argv_s = child.prefix;
  std::string exe = child.prefix.empty() ? child.program : child.prefix.front();
  if (child.prefix.empty()) {
    argv_s.push_back(child.argv0.value_or(child.program));
  } else {
    argv_s.push_back(child.program);
  }
  argv_s.insert(argv_s.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  // These pointers stay valid because argv_s is not resized after this point.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // Only these entries reach the child; nothing else from the test's own environment is inherited.
  for (const auto& [k, v] : child.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = child.prefix.empty()
               ? posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data())
               : posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends, or reads on out and err would never reach
  // end-of-file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  check(rc, "posix_spawn");

  // Feed standard input, then read both streams to their end.
  if (!child.stdin_text.empty()) {
    ssize_t ignored = write(in[1], child.stdin_text.data(), child.stdin_text.size());
    (void)ignored;
  }
  // Closing the write end gives the child end-of-file on standard input.
  close(in[1]);

  ChildResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[65536];
  // Both streams are polled together, so a child filling one pipe is never stuck while the parent
  // waits on the other. A read of 0 or an error retires that stream, and poll skips fds set to -1.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps above 128; for example, SIGKILL (9) becomes 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);

  // Whatever a test checks, the Stripe key it handed the child must never
  // come back on a standard stream. (Keys too short to be told apart from
  // ordinary text are left out.)
  if (auto key = child.env.find("STRIPE_ACCESS_TOKEN"); key != child.env.end() && key->second.size() >= 8) {
    for (const std::string* stream : {&result.out, &result.err}) {
      if (stream->find(key->second) != std::string::npos) {
        ADD_FAILURE() << child.program << " wrote its Stripe key to a standard stream";
      }
    }
  }
  return result;
}

// Sanitizer options and then `extra` are layered over the defaults, and later entries replace
// earlier ones with the same name.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/tmp"},
      {"TZ", "UTC"},
  };
  // Sanitizer settings travel with the tests that run under them.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A trailing newline adds no empty element: "a\nb\n" gives {"a", "b"}, while "a\n\nb" gives {"a",
// "", "b"}, and "" gives {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelnar-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `pattern` becomes the created path. The caller is
  // left to remove it.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace zelnar::testing
