// Runs one command and prints what it cost, measured from fork to wait4:
//   runtally_timeit [-o FILE] -- COMMAND [ARG...]
// prints "wall_us user_us sys_us maxrss_kib status" on one line. The
// command's standard output goes to FILE (created or truncated) or to
// /dev/null; its standard input is /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

long long Us(timeval const& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int Usage() {
  std::fprintf(stderr, "usage: runtally_timeit [-o FILE] -- COMMAND [ARG...]\n");
  return 2;
}

// In the child: standard input from /dev/null, standard output to `out`.
void Redirect(char const* out) {
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || fd < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0) {
    std::fprintf(stderr, "runtally_timeit: %s: %s\n", out, std::strerror(errno));
    _exit(127);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char const* out = "/dev/null";
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-o") == 0) {
    out = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) return Usage();
  char** command = argv + i + 1;

  long long start = NowUs();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("runtally_timeit: fork");
    return 1;
  }
  if (pid == 0) {
    Redirect(out);
    execvp(command[0], command);
    std::fprintf(stderr, "runtally_timeit: %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("runtally_timeit: wait4");
      return 1;
    }
  }
  long long wall = NowUs() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %lld %lld %ld %d\n", wall, Us(usage.ru_utime), Us(usage.ru_stime),
              usage.ru_maxrss, code);
  return 0;
}
