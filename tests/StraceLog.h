#ifndef RUNTALLY_TESTS_STRACELOG_H
#define RUNTALLY_TESTS_STRACELOG_H

// The system calls of a program as strace records them for PowerCut.h: every
// task (-f), every descriptor with its path (-y), flags as numbers (-X raw)
// and every string in full as \xHH bytes (-xx, -s), so paths and data read
// back exactly and nothing in them can be taken for punctuation.

#include <string>
#include <vector>

namespace powercut {

// The tracer's command line, writing its log to `log`; the traced command follows.
std::vector<std::string> StraceCommand(std::string const& log);

struct FdArg {
  long long fd = -1;
  std::string path;  // what -y showed; empty when nothing
};

// One system call that succeeded.
struct Call {
  int tid = 0;
  std::string name;
  std::vector<std::string> args;  // as printed, split at the top-level commas
  long long ret = 0;
  std::string retPath;  // the -y path of a returned descriptor
  std::string text;     // the whole call as printed

  FdArg Fd(size_t arg) const;
  // A quoted argument's bytes; *cut tells whether strace shortened them.
  std::string Bytes(size_t arg, bool* cut = nullptr) const;
  // The bytes of an iovec array argument, one after the other.
  std::string IoVec(size_t arg, bool* cut = nullptr) const;
  // A number, or the flags joined by "|" of one ("0x1200000|17").
  long long Num(size_t arg) const;
  // The number after "field=" in a printed structure (clone3, openat2).
  long long Field(char const* field) const;
  // Short, for a crash point: "write(usageend.dat, 447 bytes, 447)".
  std::string Label() const;
  // The whole call with its printable bytes decoded, for a message.
  std::string Readable() const;
};

// The successful calls of a log in the order they finished; a call that was
// interrupted by another task's is joined with its resumption.
std::vector<Call> ReadLog(std::string const& log);

}  // namespace powercut

#endif
