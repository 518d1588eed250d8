// Compresses a file the way `runtally report -zip` writes its document:
//   runtally_zip_file IN OUT [THREADS]
// IN is read in large pieces and handed to zipofstream a record's length at a
// time; THREADS as zipofstream takes it (0, the default: one per core).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zipofstream.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: runtally_zip_file IN OUT [THREADS]\n");
    return 2;
  }
  unsigned threads = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "runtally_zip_file: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  zipofstream out(argv[2], true, threads);
  if (!out.is_open()) {
    std::fprintf(stderr, "runtally_zip_file: %s: %s\n", argv[2], std::strerror(out.error()));
    return 1;
  }
  size_t const kRead = 1 << 20;
  size_t const kRecord = 160;  // about one record of a report
  std::unique_ptr<char[]> buffer(new char[kRead]);
  ssize_t n;
  while ((n = read(in, buffer.get(), kRead)) > 0) {
    for (ssize_t at = 0; at < n; at += kRecord) {
      out.write(buffer.get() + at, static_cast<size_t>(n - at) < kRecord ? n - at : kRecord);
    }
  }
  close(in);
  if (n < 0 || !out.close()) {
    std::fprintf(stderr, "runtally_zip_file: %s\n", std::strerror(n < 0 ? errno : out.error()));
    return 1;
  }
  return 0;
}
