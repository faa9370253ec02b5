// Runs a command several times with a file on standard input and its
// output thrown away, and prints the wall times and the peak memory.
//
//   measure RUNS INPUT COMMAND [ARGS...]
//
// Output: "min median max wall seconds, peak RSS KiB, median CPU seconds
// (user + system)", one line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: measure RUNS INPUT COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<double> times;
  std::vector<double> cpu;
  long peak = 0;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open(argv[2], O_RDONLY);
      int out = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0) _exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::execvp(argv[3], argv + 3);
      _exit(127);
    }
    int st;
    struct rusage ru;
    ::wait4(pid, &st, 0, &ru);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    peak = std::max(peak, ru.ru_maxrss);
    cpu.push_back(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "measure: %s failed\n", argv[3]);
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%.4f %.4f %.4f %ld %.4f\n", times.front(), times[times.size() / 2], times.back(), peak,
              cpu[cpu.size() / 2]);
  return 0;
}
