#pragma once
// A measured child process: its wall time, CPU time and peak RSS, from
// wait4's rusage, with a peak that belongs to the child alone.
//
// posix_spawn shares the parent's memory until exec, and Linux carries the
// larger of the old and the new image's peak into the child's ru_maxrss, so
// a child spawned by a process that holds a lot reports that as its own.
// The child is therefore started by a spawner: a fresh exec of the calling
// program, small since it has done nothing yet, which starts the child and
// reports its rusage. The spawner's own resident size is reported too, a
// floor under the child's figure.
#include <sys/resource.h>

#include <string>
#include <vector>

namespace zelnar::bench {

struct ChildRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not start
  bool timed_out = false;
  double wall = 0;
  double user = 0;
  double sys = 0;
  long max_rss_kib = 0;
  long spawner_rss_kib = 0;
  std::string out;  // the child's standard output
  std::string err;  // and its standard error
  double cpu() const { return user + sys; }
};

// The flag that makes a program the spawner: a program that calls
// run_measured hands its main()'s arguments to spawner_main first thing
// when argv[1] is this flag.
inline constexpr const char* kSpawnFlag = "--spawn";
int spawner_main(int argc, char** argv);

// Runs `program` with `args` and exactly the environment `env` through a
// spawner (a fresh exec of /proc/self/exe), its standard output and error
// going to files in `scratch` (a pipe would need a reader competing with
// the caller's threads for the CPU), and kills it after `timeout_seconds`.
ChildRun run_measured(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& scratch, int timeout_seconds);

double seconds(const timeval& tv);
double cpu_of(const rusage& ru);

}  // namespace zelnar::bench
