// The timed command pipe. Stands alone (POSIX calls only) so libtpx needs
// nothing else from the program.
#include "tpx.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

int const kMaxArgs = 14;
size_t const kFirstBufferSize = 4096;

// One command started by tpx_popen. The child's output is read straight from
// the descriptor into m_pBuf: a stdio stream would read ahead into its own
// buffer, where poll cannot see it, and lines would be held back.
struct CTpxPipe {
  int m_nPid;
  int m_nInFd;   // parent's write end of the child's standard input
  int m_nOutFd;  // parent's read end of the child's standard output (non-blocking)
  time_t m_tStart;
  int m_nTimeLimit;
  int m_nExited;  // 1 once waitpid has returned the child (or ECHILD): its pid is no longer ours
  int m_nStatus;
  int m_bKilled;  // killed for its limit: what it left unread is never delivered
  int m_bEof;     // the read end reported end of file or an error
  char* m_pBuf;  // malloc'd; past its first 4096 bytes it grows only to the largest piece asked for
  size_t m_nCap;
  size_t m_nBegin;  // unread output is m_pBuf[m_nBegin, m_nEnd)
  size_t m_nEnd;
};

// argv gets the command, the arguments and the null; false when there are more
// than kMaxArgs arguments.
bool CollectArgs(char const** argv, char const* command, va_list ap) {
  if (command == nullptr) return false;
  argv[0] = command;
  for (int i = 1; i <= kMaxArgs + 1; ++i) {
    argv[i] = va_arg(ap, char const*);
    if (argv[i] == nullptr) return true;
  }
  return false;
}

// dup2 onto a descriptor that already is the target keeps FD_CLOEXEC.
bool MoveFd(int fd, int target) {
  if (fd != target) return dup2(fd, target) == target;
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// A closed descriptor 2 would become whatever file the command opens next.
void NullStderr() {
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) {
    close(2);
  } else if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  }
}

// Runs in the forked child: async-signal-safe calls only. Every pipe end is
// close-on-exec, so only descriptors 0 and 1 carry them into the command.
[[noreturn]] void RunChild(int inRead, int outWrite, char const* const* argv) {
  setpgid(0, 0);
  if (outWrite == 0) outWrite = fcntl(outWrite, F_DUPFD_CLOEXEC, 3);
  if (outWrite < 0 || !MoveFd(inRead, 0) || !MoveFd(outWrite, 1)) _exit(255);
  NullStderr();
  execvp(argv[0], const_cast<char* const*>(argv));
  _exit(255);
}

void ClosePair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Both pipes close-on-exec, so no other child inherits them; false after
// closing whatever was made.
bool MakePipes(int in[2], int out[2]) {
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ClosePair(in);
    return false;
  }
  if (fcntl(out[0], F_SETFL, O_NONBLOCK) != 0) {
    ClosePair(in);
    ClosePair(out);
    return false;
  }
  return true;
}

CTpxPipe* Start(char const* const* argv, int timeLimit) {
  CTpxPipe* p = static_cast<CTpxPipe*>(calloc(1, sizeof(CTpxPipe)));
  int in[2], out[2];
  if (p == nullptr || !MakePipes(in, out)) {
    free(p);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ClosePair(in);
    ClosePair(out);
    free(p);
    return nullptr;
  }
  if (pid == 0) RunChild(in[0], out[1], argv);
  // Also here, so a kill of the group right after the start cannot miss it.
  setpgid(pid, pid);
  close(in[0]);
  close(out[1]);
  p->m_nPid = pid;
  p->m_nInFd = in[1];
  p->m_nOutFd = out[0];
  p->m_tStart = time(nullptr);
  p->m_nTimeLimit = timeLimit;
  return p;
}

size_t Held(CTpxPipe const* p) { return p->m_nEnd - p->m_nBegin; }

// A piece of at most max bytes is ready: a whole line, or max bytes of one.
bool HasPiece(CTpxPipe const* p, size_t max) {
  size_t len = Held(p);
  return len >= max || (len > 0 && memchr(p->m_pBuf + p->m_nBegin, '\n', len) != nullptr);
}

// POLLHUP alone (the writer has gone) is readable too: read then sees the end.
bool Readable(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Makes free space after the held bytes, growing the buffer (never past max
// once it holds kFirstBufferSize) while an unfinished line fills it. Called
// only while no piece of max bytes is held; false when memory runs out.
bool MakeRoom(CTpxPipe* p, size_t max) {
  if (p->m_nBegin > 0) {
    memmove(p->m_pBuf, p->m_pBuf + p->m_nBegin, Held(p));
    p->m_nEnd -= p->m_nBegin;
    p->m_nBegin = 0;
  }
  if (p->m_nEnd < p->m_nCap) return true;
  size_t cap = p->m_nCap == 0 ? kFirstBufferSize : std::min(2 * p->m_nCap, max);
  char* buf = static_cast<char*>(realloc(p->m_pBuf, cap));
  if (buf == nullptr) return false;
  p->m_pBuf = buf;
  p->m_nCap = cap;
  return true;
}

// One read into the free space; false when nothing more can be read now.
bool ReadSome(CTpxPipe* p) {
  ssize_t n = read(p->m_nOutFd, p->m_pBuf + p->m_nEnd, p->m_nCap - p->m_nEnd);
  if (n > 0) {
    p->m_nEnd += static_cast<size_t>(n);
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) p->m_bEof = 1;
  return false;
}

// Reads what the pipe has until a piece of at most max bytes is held; true
// when one is, or when the held bytes must go out as they are: the output has
// ended (end of file, or the child reaped, as a grandchild may keep the pipe
// open), or no memory is left to hold more of the line.
bool FillPiece(CTpxPipe* p, size_t max) {
  while (!p->m_bEof && !HasPiece(p, max) && Readable(p->m_nOutFd)) {
    if (!MakeRoom(p, max)) return Held(p) > 0;
    if (!ReadSome(p)) break;
  }
  if (Held(p) == 0) return false;
  return HasPiece(p, max) || p->m_bEof || p->m_nExited;
}

// Stores the next piece: the current line up to and including its line feed,
// at most max bytes; an unfinished line only as FillPiece allows.
bool DeliverPiece(CTpxPipe* p, char* buffer, size_t max) {
  if (p->m_bKilled || !FillPiece(p, max)) return false;
  char const* begin = p->m_pBuf + p->m_nBegin;
  size_t n = std::min(Held(p), max);
  char const* lf = static_cast<char const*>(memchr(begin, '\n', n));
  if (lf != nullptr) n = static_cast<size_t>(lf - begin) + 1;
  memcpy(buffer, begin, n);
  buffer[n] = '\0';
  p->m_nBegin += n;
  return true;
}

bool Reap(CTpxPipe* p) {
  int status = 0;
  pid_t r = waitpid(p->m_nPid, &status, WNOHANG);
  if (r == p->m_nPid) {
    p->m_nStatus = status;
  } else if (!(r < 0 && errno == ECHILD)) {
    return false;
  }
  p->m_nExited = 1;
  return true;
}

bool OverLimit(CTpxPipe const* p) {
  return p->m_tStart > 0 && p->m_nTimeLimit > 0 && time(nullptr) > p->m_tStart + p->m_nTimeLimit;
}

// Only called while the child is unreaped, so its pid and group are still ours.
void Kill(CTpxPipe* p) {
  kill(-p->m_nPid, SIGKILL);
  kill(p->m_nPid, SIGKILL);  // in case the command left its group
  p->m_bKilled = 1;
  Reap(p);
}

int NothingDelivered(CTpxPipe* p) {
  if (p->m_nExited) return -1;
  if (Reap(p)) {
    usleep(50);
    return 0;
  }
  if (OverLimit(p)) {
    Kill(p);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" void* tpx_popen(char const* command, int timeLimit, ...) {
  char const* argv[kMaxArgs + 2];
  va_list ap;
  va_start(ap, timeLimit);
  bool ok = CollectArgs(argv, command, ap);
  va_end(ap);
  return ok ? Start(argv, timeLimit) : nullptr;
}

extern "C" int tpx_pgets(char* buffer, int size, void* handle) {
  CTpxPipe* p = static_cast<CTpxPipe*>(handle);
  if (p == nullptr) return 0;
  if (buffer != nullptr && size >= 3 && DeliverPiece(p, buffer, static_cast<size_t>(size) - 2)) {
    return 1;
  }
  return NothingDelivered(p);
}

extern "C" void tpx_pclose(void* handle) {
  CTpxPipe* p = static_cast<CTpxPipe*>(handle);
  if (p == nullptr) return;
  close(p->m_nInFd);
  close(p->m_nOutFd);
  free(p->m_pBuf);
  // A killed child can take a moment to die; one still running is left alone.
  int tries = p->m_bKilled ? 100 : 1;
  for (int i = 0; !p->m_nExited && i < tries; ++i) {
    if (!Reap(p) && i + 1 < tries) usleep(1000);
  }
  memset(p, 0, sizeof(CTpxPipe));
  free(p);
}
