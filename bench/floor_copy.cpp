// The I/O floor of a report that keeps its files durable:
//   runtally_floor_copy IN OUT [IN OUT...]
// copies each IN to OUT (created or truncated) and syncs OUT, as a report
// syncs its document and the usage.dat it writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool Copy(char const* from, char const* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  static char buf[64 * 1024];
  ssize_t n = 0;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) {
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      ok = w > 0;
      done += w;
    }
  }
  ok = ok && n == 0 && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  if (!ok) std::perror(to);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: runtally_floor_copy IN OUT [IN OUT...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!Copy(argv[i], argv[i + 1])) return 1;
  }
  return 0;
}
