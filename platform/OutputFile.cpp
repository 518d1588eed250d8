#include "OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileOps.h"
#include "ZoLogWrapper.h"

namespace {

constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kNewFileMode = 0644;

bool OthersCanWrite(struct stat const& dir) {
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return dir.st_uid != geteuid() && dir.st_uid != 0;
}

struct Refusal {
  char const* reason;
  int err;
};

// Why a report may not be opened at this entry of a shared directory.
bool Refused(struct stat const& st, Refusal& refusal) {
  if (S_ISLNK(st.st_mode)) {
    refusal = {"is a symbolic link", ELOOP};
    return true;
  }
  char const* foreign = ForeignEntry(st);
  if (foreign == nullptr) return false;
  refusal = {foreign, st.st_uid != geteuid() ? EACCES : EMLINK};
  return true;
}

// The library prints a doubled '%' as one, so a path's own are doubled.
void AppendLiteral(std::string& out, char const* text) {
  for (char const* p = text; *p != '\0'; ++p) {
    if (*p == '%') out.push_back('%');
    out.push_back(*p);
  }
}

int Refuse(char const* path, Refusal const& refusal) {
  std::string text = "Report file '";
  AppendLiteral(text, path);
  text += "' ";
  text += refusal.reason;
  text += " in a directory others can write: not opened";
  getZoLogUse()->traceMID(__LINE__, __FILE__, "OpenReportOutput", text.c_str());
  errno = refusal.err;
  return -1;
}

// The entry is checked before it is opened, so no other user's FIFO or
// device is ever opened, and again through the descriptor, so an entry
// swapped in between is refused too. Nothing is truncated before that.
int OpenShared(int dir, char const* name, char const* path) {
  struct stat st;
  Refusal refusal;
  if (fileOps().statAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && Refused(st, refusal)) {
    return Refuse(path, refusal);
  }
  int fd =
      fileOps().openAt(dir, name, kWriteFlags | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kNewFileMode);
  if (fd < 0) {
    if (errno == ELOOP) return Refuse(path, {"is a symbolic link", ELOOP});
    return -1;
  }
  int err = 0;
  if (fileOps().fstat(fd, &st) != 0) {
    err = errno;
  } else if (Refused(st, refusal)) {
    closeFd(fd);
    return Refuse(path, refusal);
  } else if (S_ISREG(st.st_mode) && fileOps().ftruncate(fd, 0) != 0) {
    err = errno;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = errno;  // a FIFO must block on writes like anywhere else
  }
  if (err == 0) return fd;
  closeFd(fd);
  errno = err;
  return -1;
}

}  // namespace

int OpenParentDirectory(char const* path, std::string& name, bool& shared) {
  char const* slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? "."
                    : slash == path  ? "/"
                                     : std::string(path, static_cast<size_t>(slash - path));
  name = slash == nullptr ? path : slash + 1;
  // The trace file comes this way too: outside the seam, so that the calls a
  // test counts are the cache's and the report's alone.
  int fd = retryInterrupted([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct stat st;
  if (retryInterrupted([&] { return fstat(fd, &st); }) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  shared = OthersCanWrite(st);
  return fd;
}

char const* ForeignEntry(struct stat const& st) {
  if (st.st_uid != geteuid()) return "is owned by another user";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "has more than one name (a hard link)";
  return nullptr;
}

int OpenReportOutput(char const* path) {
  std::string name;
  bool shared = false;
  int dir = OpenParentDirectory(path, name, shared);
  if (dir < 0) return -1;
  int fd;
  if (name.empty()) {  // "dir/": no file to open; open(2) says why
    fd = fileOps().openAt(AT_FDCWD, path, kWriteFlags | O_CREAT | O_TRUNC, kNewFileMode);
  } else if (shared) {
    fd = OpenShared(dir, name.c_str(), path);
  } else {
    fd = fileOps().openAt(dir, name.c_str(), kWriteFlags | O_CREAT | O_TRUNC, kNewFileMode);
  }
  int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}
