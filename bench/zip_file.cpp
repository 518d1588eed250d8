// Compresses a file the way `runtally report -zip` writes its document:
//   runtally_zip_file IN OUT [THREADS]
// IN is read in large pieces and handed to zipofstream a record's length at a
// time; THREADS as zipofstream takes it (0, the default: one per core).
//   runtally_zip_file --members FILE
// reads FILE as gzip and prints how many members it holds and their text's
// length; it fails on anything that is not whole, valid gzip.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zipofstream.h"

namespace {

int Members(char const* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  std::unique_ptr<unsigned char[]> input(new unsigned char[1 << 20]);
  std::unique_ptr<unsigned char[]> output(new unsigned char[1 << 20]);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return 1;
  long members = 0;
  unsigned long long text = 0;
  bool inMember = false;
  ssize_t n;
  while ((n = read(in, input.get(), 1 << 20)) > 0) {
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0) {
      if (!inMember) {
        inflateReset(&z);
        inMember = true;
      }
      z.next_out = output.get();
      z.avail_out = 1 << 20;
      int rc = inflate(&z, Z_NO_FLUSH);
      text += (1 << 20) - z.avail_out;
      if (rc == Z_STREAM_END) {
        ++members;
        inMember = false;
      } else if (rc != Z_OK) {
        std::fprintf(stderr, "runtally_zip_file: %s: not valid gzip\n", path);
        return 1;
      }
    }
  }
  inflateEnd(&z);
  close(in);
  if (n < 0 || inMember) {
    std::fprintf(stderr, "runtally_zip_file: %s: cut short\n", path);
    return 1;
  }
  std::printf("%ld %llu\n", members, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--members") == 0) return Members(argv[2]);
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: runtally_zip_file IN OUT [THREADS] | --members FILE\n");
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
