/*
 * Reads and writes binary files through one buffer, with numbers big-endian and strings as a count
 * and 4-byte units. A whole-file write goes to a temporary that Close syncs and renames over the
 * target, so until then the old file stays; appends go straight to the file. The first write
 * failure is remembered and blocks later writes, until Restart or TruncateTo clears it. The stream
 * operators throw, while calls such as Flush and Sync return codes. After BeginSync, EndSync must
 * come before the file is written to or closed.
 */
#include "UseSerializer.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include "File.h"
#include "FileOps.h"
#include "UseLogger.h"

namespace {

constexpr mode_t kFileMode = 0644;  // before the umask
constexpr size_t kUnitsPerChunk = 1024;
constexpr size_t kReadBufferSize = 64 * 1024;
// Big writes make fewer system calls and a faster sync; small files never
// grow the buffer that far.
constexpr size_t kFirstWriteBuffer = 64 * 1024;
constexpr size_t kMaxWriteBuffer = 1024 * 1024;

typedef CUseSerializerException Exc;

std::string BaseNameOf(std::string const& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joined as File joins them, so a trace shows the path a user configured.
std::string JoinPath(std::string const& dir, std::string const& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Temporaries a killed run left behind, but `own`; safe because one run at a
// time holds the cache directory's lock.
void RemoveStaleTemporaries(int dirFd, std::string const& target, std::string const& own) {
  std::string prefix = target + ".tmp.";
  std::vector<std::string> names;
  if (fileOps().listDir(dirFd, names) != 0) return;
  for (std::string const& name : names) {
    if (name.compare(0, prefix.size(), prefix) == 0 && name != own) {
      fileOps().unlinkAt(dirFd, name.c_str());
    }
  }
}

// Falls back to the clock and process id when the kernel has no random bytes ready. The number
// need only make clashes rare, since O_EXCL detects them.
unsigned int RandomNumber() {
  unsigned int value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned int>(now.tv_nsec) ^ (static_cast<unsigned int>(::getpid()) << 16);
}

// Creates `<target>.tmp.<random>` exclusively, then removes the stale ones
// unless `keepOthers`; -1 with errno on failure.
int CreateTemporary(int dirFd, std::string const& target, std::string& temp, bool keepOthers) {
  struct stat st {};
  if (fileOps().statAt(dirFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    errno = EISDIR;  // a whole-file write could never replace it
    return -1;
  }
  // The stale ones go only once this one exists: until the rename, some
  // temporary always shows that the file's replacement is unfinished.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", RandomNumber());
    temp = target + ".tmp." + suffix;
    int fd = fileOps().openAt(dirFd, temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0 && !keepOthers) RemoveStaleTemporaries(dirFd, target, temp);
    // Only a name already in use is worth another try; other errors go to the caller in errno.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void PutBig64(unsigned char* out, uint64_t value) {
  value = htobe64(value);
  // Copied bytewise, because `out` need not be aligned for a 64-bit value.
  std::memcpy(out, &value, 8);
}

uint64_t GetBig64(unsigned char const* in) {
  uint64_t value;
  std::memcpy(&value, in, 8);
  return be64toh(value);
}

// Also one character of a stored string: a 4-byte code unit.
void PutBig32(unsigned char* out, uint32_t value) {
  value = htobe32(value);
  std::memcpy(out, &value, 4);
}

uint32_t GetBig32(unsigned char const* in) {
  uint32_t value;
  std::memcpy(&value, in, 4);
  return be32toh(value);
}

}  // namespace

CUseSerializer::~CUseSerializer() {
  if (m_pSyncing) m_pSyncing->join();
  if (m_eMode == eModeWrite) {
    Discard();
  } else {
    // An append still open here is flushed and closed, but a failure shows only in the trace.
    Close();
  }
}

// Gives up a whole-file write: the temporary is removed and the target is left alone. In other
// modes it does nothing.
void CUseSerializer::Discard() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Discard");
  if (m_eMode != eModeWrite) return;
  // The thread is still using m_fd, which must not be closed under it.
  if (m_pSyncing) {
    m_pSyncing->join();
    m_pSyncing.reset();
  }
  if (m_fd >= 0) closeFd(m_fd);
  fileOps().unlinkAt(m_dirFd, m_strTemp.c_str());
  log.traceMAX(__LINE__, "unfinished file discarded %s",
               JoinPath(m_strDirPath, m_strTarget).c_str());
  Release();
}

// Overwrites bytes at a file offset without moving the write position. The buffer is flushed
// first, so the offset may lie in bytes that were still waiting. Append mode is refused: on Linux,
// pwrite to an O_APPEND file adds at the end whatever the offset.
eUseResult CUseSerializer::PatchAt(long long offset, void const* data, size_t size) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::PatchAt");
  if (m_eMode != eModeWrite) NoteWriteFailure(EBADF);
  if (FlushBuffer() && !pwriteAll(m_fd, data, size, static_cast<off_t>(offset))) {
    NoteWriteFailure(errno);
  }
  // The patch came after any earlier sync, so Close() has to sync again.
  m_bSynced = false;
  if (m_bWriteFailed) {
    log.traceMAX(__LINE__, "unable to flush file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

eUseResult CUseSerializer::Open(char const* path, char const* mode) {
  // Both cases are passed on only to be refused and traced there.
  if (path == nullptr || m_eMode != eModeNone) return OpenAt(-1, path, mode);
  std::string full(path);
  int dirFd =
      fileOps().openAt(AT_FDCWD, DirectoryOf(full).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  std::string name = BaseNameOf(full);
  // Keeps the trailing slash: "/a/b.dat" gives "/a/", and a bare name gives an empty string.
  std::string shownDir = full.substr(0, full.size() - name.size());
  eUseResult rc = OpenAt(dirFd, name.c_str(), mode, shownDir.c_str());
  if (rc == eUseOk) {
    // Owned only after success, and closed by Release(). A descriptor passed straight to OpenAt
    // stays the caller's and must remain open until Close(), which renames and syncs through it.
    m_ownDirFd = dirFd;
  } else if (dirFd >= 0) {
    closeFd(dirFd);
  }
  return rc;
}

eUseResult CUseSerializer::OpenAt(int dirFd, char const* name, char const* mode,
                                  char const* dirPath) {
  std::string shown = JoinPath(dirPath != nullptr ? dirPath : "", name != nullptr ? name : "");
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Open", "path=%s mode=%s", shown.c_str(),
                 mode ? mode : "");
  if (m_eMode != eModeNone) {
    log.traceMID(__LINE__, "unable to open file (errno=%d)", EBUSY);
    return eUseSerializeUnableToOpenFile;
  }
  int fd = -1;
  eOpenMode kind = eModeNone;
  // The error reported for an empty or null name and for an unknown mode, where no open is tried.
  errno = EINVAL;
  if (name == nullptr || mode == nullptr || *name == '\0') {
    // nothing to open
  } else if (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0) {
    kind = eModeRead;
    fd = fileOps().openAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  } else if (std::strcmp(mode, "ab") == 0 || std::strcmp(mode, "a") == 0) {
    kind = eModeAppend;
    fd = fileOps().openAt(dirFd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          kFileMode);
  } else if (std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "w") == 0) {
    kind = eModeWrite;
    m_strTarget = name;
    fd = CreateTemporary(dirFd, m_strTarget, m_strTemp, m_bKeepOthers);
  }
  struct stat st {};
  if (fd >= 0 && kind != eModeWrite && fileOps().fstat(fd, &st) != 0) {
    // closeFd may change errno, and the trace should show why fstat failed.
    int err = errno;
    closeFd(fd);
    fd = -1;
    errno = err;
  }
  if (fd < 0) {
    log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
    m_strTarget.clear();
    m_strTemp.clear();
    return eUseSerializeUnableToOpenFile;
  }
  m_fd = fd;
  m_dirFd = dirFd;
  m_strDirPath = dirPath != nullptr ? dirPath : "";
  m_eMode = kind;
  // For anything but a regular file the size stays -1, meaning unknown, and string counts are not
  // checked against it.
  if (kind == eModeRead && S_ISREG(st.st_mode)) m_nSize = static_cast<long long>(st.st_size);
  // Counting starts at the present end, so Tell() gives offsets in the file and not in this
  // session.
  if (kind == eModeAppend) m_nWritten = static_cast<long long>(st.st_size);
  return eUseOk;
}

// Reads from a copy, so the caller may change or free the data at once.
eUseResult CUseSerializer::OpenMemory(void const* data, size_t size) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::OpenMemory");
  if (m_eMode != eModeNone) {
    log.traceMID(__LINE__, "unable to open file (errno=%d)", EBUSY);
    return eUseSerializeUnableToOpenFile;
  }
  auto const* bytes = static_cast<unsigned char const*>(data);
  m_buffer.assign(bytes, bytes + size);
  m_nBufPos = 0;
  m_nBufEnd = size;
  m_eMode = eModeRead;
  m_bMemory = true;
  return eUseOk;
}

// The order is flush, sync, close, rename, sync the directory. A rename before the data is on disk
// could, after a power cut, leave the target's name on an incomplete file. Any error before the
// rename prevents it, and the first error is the one reported. Appended data is flushed but not
// synced here; call Sync() for that.
eUseResult CUseSerializer::Close() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Close");
  if (m_eMode == eModeNone) return eUseOk;
  int err = 0;
  if (m_eMode != eModeRead) {
    if (!FlushBuffer()) err = m_nWriteErrno;
  }
  if (err == 0 && m_eMode == eModeWrite && !m_bSynced && !syncFd(m_fd)) err = errno;
  if (m_fd >= 0 && !closeFd(m_fd) && err == 0) err = errno;
  m_fd = -1;
  if (m_eMode == eModeWrite && err == 0) {
    if (fileOps().renameAt(m_dirFd, m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
      err = errno;
    } else {
      // The name no longer exists after the rename; clearing it skips the unlink below.
      m_strTemp.clear();
      // Makes the rename durable; the new file is in place either way.
      syncFd(m_dirFd);
    }
  }
  // The old file stays as it was.
  if (!m_strTemp.empty() && !m_bKeepTemp) fileOps().unlinkAt(m_dirFd, m_strTemp.c_str());
  Release();
  if (err != 0) {
    log.traceMID(__LINE__, "unable to close file (errno=%d)", err);
    return eUseSerializeUnableToCloseFile;
  }
  return eUseOk;
}

// Ends the write without a rename but leaves the temporary on disk. Buffered bytes are not written
// out, so whatever must be in the file needs a Flush() or Sync() first.
void CUseSerializer::CloseKeepingTemporary() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::CloseKeepingTemporary");
  if (m_eMode != eModeWrite) return;
  if (m_fd >= 0) closeFd(m_fd);
  m_fd = -1;
  log.traceMAX(__LINE__, "unfinished file left %s", JoinPath(m_strDirPath, m_strTemp).c_str());
  m_strTemp.clear();
  Release();
}

// Empties the temporary and begins again under the same name, also after a failed write. The
// target is not touched.
eUseResult CUseSerializer::Restart() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Restart");
  if (m_eMode != eModeWrite) return eUseErrOutputFileWriting;
  m_nBufEnd = 0;
  m_nWritten = 0;
  m_bWriteFailed = false;
  m_nWriteErrno = 0;
  m_bSynced = false;
  if (m_fd >= 0) closeFd(m_fd);
  m_fd =
      fileOps().openAt(m_dirFd, m_strTemp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0);
  // With m_fd at -1 and the failure noted, later writes throw and Close() removes the temporary.
  if (m_fd < 0) {
    NoteWriteFailure(errno);
    log.traceMID(__LINE__, "unable to open file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

// Returns the object to its unopened state, ready for another open. It only forgets m_fd, so
// callers must close that first, and m_dirFd is closed only where Open() made it.
void CUseSerializer::Release() {
  if (m_ownDirFd >= 0) closeFd(m_ownDirFd);
  m_ownDirFd = -1;
  m_dirFd = -1;
  m_fd = -1;
  m_eMode = eModeNone;
  m_bMemory = false;
  m_bKeepTemp = false;
  m_bKeepOthers = false;
  m_bSynced = false;
  // The swap gives the memory back; clear() would keep the capacity.
  std::vector<unsigned char>().swap(m_buffer);
  m_nBufPos = m_nBufEnd = 0;
  m_bAtEnd = false;
  m_nReadErrno = 0;
  m_bWriteFailed = false;
  m_nWriteErrno = 0;
  m_nSize = -1;
  m_nReadPos = 0;
  m_nWritten = 0;
  m_strDirPath.clear();
  m_strTarget.clear();
  m_strTemp.clear();
}

// True only at a proper end. After a read failure it stays false, so a loop on Eof() goes on to a
// read that throws, and ReadFailed() then tells damage from a failing system.
bool CUseSerializer::Eof() const {
  if (m_eMode == eModeNone) return true;
  if (m_eMode != eModeRead) return false;
  if (m_nBufPos < m_nBufEnd) return false;
  if (m_nReadErrno != 0) return false;
  if (m_bAtEnd || m_bMemory) return true;
  // The end is known only once a read returns nothing, so this may fill the buffer.
  return !Fill() && m_nReadErrno == 0;
}

// Reads the next piece of the file into the empty buffer; false at the end
// or on a failure of the system (then m_nReadErrno).
bool CUseSerializer::Fill() const {
  if (m_bMemory || m_bAtEnd || m_nReadErrno != 0 || m_fd < 0) return false;
  if (m_buffer.size() < kReadBufferSize) m_buffer.resize(kReadBufferSize);
  ssize_t n = readSome(m_fd, m_buffer.data(), m_buffer.size());
  m_nBufPos = 0;
  m_nBufEnd = n > 0 ? static_cast<size_t>(n) : 0;
  if (n > 0) return true;
  if (n == 0) {
    m_bAtEnd = true;
  } else {
    NoteReadFailure(errno);
  }
  return false;
}

void CUseSerializer::NoteReadFailure(int err) const {
  // Zero in m_nReadErrno means no failure, so an unset errno is stored as EIO.
  m_nReadErrno = err != 0 ? err : EIO;
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Read");
  log.traceMID(__LINE__, "unable to read file (errno=%d)", m_nReadErrno);
}

void CUseSerializer::NoteWriteFailure(int err) {
  // The first error is kept, since later ones are often only its consequence.
  if (!m_bWriteFailed) m_nWriteErrno = err != 0 ? err : EIO;
  m_bWriteFailed = true;
}

// Passes the buffer to the system without syncing. m_nWritten counts only bytes that have left the
// buffer, and after a failure it does not advance.
bool CUseSerializer::FlushBuffer() {
  if (m_bWriteFailed) return false;
  if (m_nBufEnd == 0) return true;
  if (m_fd < 0 || !writeAll(m_fd, m_buffer.data(), m_nBufEnd)) {
    NoteWriteFailure(m_fd < 0 ? EBADF : errno);
    return false;
  }
  m_nWritten += static_cast<long long>(m_nBufEnd);
  m_nBufEnd = 0;
  return true;
}

// When reading, this is the number of bytes consumed, not those buffered ahead. When writing, the
// buffer is flushed first so that the result is a true file offset; -1 means that failed or
// nothing is open.
long long CUseSerializer::Tell() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Tell");
  if (m_eMode == eModeNone) return -1;
  if (m_eMode == eModeRead) return m_nReadPos;
  if (Flush() != eUseOk) return -1;
  return m_nWritten;
}

// Cuts an append file to `offset` bytes and drops what is still buffered. No seek is needed,
// because O_APPEND puts the next write at the new end. Success also clears an earlier write
// failure, so a caller can undo a half-written append and carry on.
eUseResult CUseSerializer::TruncateTo(long long offset) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::TruncateTo", "offset=%lld", offset);
  if (m_eMode != eModeAppend || offset < 0) {
    log.traceMID(__LINE__, "unable to truncate file (errno=%d)", EBADF);
    return eUseErrOutputFileWriting;
  }
  m_nBufEnd = 0;
  if (fileOps().ftruncate(m_fd, static_cast<off_t>(offset)) != 0) {
    // Cleared so that the error noted next is this one and not an older one.
    m_bWriteFailed = false;
    NoteWriteFailure(errno);
    log.traceMID(__LINE__, "unable to truncate file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  m_nWritten = offset;
  m_bSynced = false;
  m_bWriteFailed = false;
  m_nWriteErrno = 0;
  return eUseOk;
}

eUseResult CUseSerializer::Flush() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Flush");
  if (m_eMode == eModeNone || m_eMode == eModeRead) NoteWriteFailure(EBADF);
  if (!FlushBuffer()) {
    log.traceMAX(__LINE__, "unable to flush file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

eUseResult CUseSerializer::Sync() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Sync");
  if (m_eMode == eModeNone || m_eMode == eModeRead) NoteWriteFailure(EBADF);
  if (FlushBuffer() && !syncFd(m_fd)) NoteWriteFailure(errno);
  // Lets Close() skip a second sync if nothing is written in between.
  m_bSynced = !m_bWriteFailed;
  if (m_bWriteFailed) {
    log.traceMID(__LINE__, "unable to sync file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

// Flushes at once, then syncs the file and, if dirFd is not negative, that directory on a thread.
// A return of eUseOk says only that the sync was started; its result comes from EndSync(). Write
// nothing between the two calls, as EndSync() marks the whole file as synced.
eUseResult CUseSerializer::BeginSync(int dirFd) {
  if (m_eMode == eModeNone || m_eMode == eModeRead) NoteWriteFailure(EBADF);
  if (!FlushBuffer()) return Sync();  // traces the failure
  m_nSyncErrno = 0;
  int fd = m_fd;
  auto work = [this, fd, dirFd] {
    // The thread reports through its own field, which EndSync() reads after the join, so it never
    // touches the write state the caller uses.
    if (!syncFd(fd) || (dirFd >= 0 && !syncFd(dirFd))) m_nSyncErrno = errno != 0 ? errno : EIO;
  };
  try {
    m_pSyncing.reset(new std::thread(work));
  } catch (std::system_error const&) {
    work();  // no thread to be had: the same work, waited for here
  }
  return eUseOk;
}

// Call only after BeginSync(): it marks the file as synced without syncing anything itself. It
// also works when no thread could be started, as m_nSyncErrno is set by then.
eUseResult CUseSerializer::EndSync() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::EndSync");
  if (m_pSyncing) {
    m_pSyncing->join();
    m_pSyncing.reset();
  }
  if (m_nSyncErrno != 0) NoteWriteFailure(m_nSyncErrno);
  m_nSyncErrno = 0;
  m_bSynced = !m_bWriteFailed;
  if (m_bWriteFailed) {
    log.traceMID(__LINE__, "unable to sync file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

// Adds to the buffer and throws on failure, whether from this call or an earlier one.
void CUseSerializer::WriteBytes(void const* data, size_t size) {
  if (m_eMode != eModeWrite && m_eMode != eModeAppend) throw Exc(Exc::eSerializeWriteFailed);
  m_bSynced = false;
  if (m_bWriteFailed) throw Exc(Exc::eSerializeWriteFailed);
  // The buffer grows before it is flushed: from nothing to 64 KiB, then by doubling up to 1 MiB
  // for small pieces. Only at that limit does a full buffer go to the file.
  if (m_nBufEnd + size > m_buffer.size() && m_buffer.size() < kMaxWriteBuffer) {
    size_t want = std::max(m_buffer.size() * 2, std::max(kFirstWriteBuffer, m_nBufEnd + size));
    m_buffer.resize(std::min(want, kMaxWriteBuffer));
  }
  if (m_nBufEnd + size > m_buffer.size() && !FlushBuffer()) throw Exc(Exc::eSerializeWriteFailed);
  // A piece larger than the whole buffer goes out directly. The line above has flushed what came
  // before it, so the order is kept.
  if (size > m_buffer.size()) {
    if (!writeAll(m_fd, data, size)) {
      NoteWriteFailure(errno);
      throw Exc(Exc::eSerializeWriteFailed);
    }
    m_nWritten += static_cast<long long>(size);
    return;
  }
  std::memcpy(m_buffer.data() + m_nBufEnd, data, size);
  m_nBufEnd += size;
}

// Delivers all `size` bytes or throws, refilling as often as needed. Bytes taken before a failure
// stay consumed.
void CUseSerializer::ReadBytes(void* data, size_t size) {
  if (m_eMode != eModeRead) throw Exc(Exc::eSerializeReadFailed);
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    if (m_nBufPos == m_nBufEnd && !Fill()) throw Exc(Exc::eSerializeReadFailed);
    size_t n = std::min(size, m_nBufEnd - m_nBufPos);
    std::memcpy(out, m_buffer.data() + m_nBufPos, n);
    m_nBufPos += n;
    m_nReadPos += static_cast<long long>(n);
    out += n;
    size -= n;
  }
}

// Unlike ReadBytes, accepts a short result: fewer bytes than asked for means the end, and 0 means
// nothing was left. A read failure gives -1 even if some bytes had arrived.
long long CUseSerializer::ReadChunk(void* data, size_t size) {
  if (m_eMode != eModeRead) return -1;
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    if (m_nBufPos == m_nBufEnd) {
      if (m_bMemory || m_bAtEnd || m_nReadErrno != 0) break;
      if (size - done >= kReadBufferSize) {  // big pieces skip the buffer
        ssize_t n = readSome(m_fd, out + done, size - done);
        if (n <= 0) {
          if (n == 0) m_bAtEnd = true;
          if (n < 0) NoteReadFailure(errno);
          break;
        }
        done += static_cast<size_t>(n);
        continue;
      }
      if (!Fill()) break;
    }
    size_t n = std::min(size - done, m_nBufEnd - m_nBufPos);
    std::memcpy(out + done, m_buffer.data() + m_nBufPos, n);
    m_nBufPos += n;
    done += n;
  }
  m_nReadPos += static_cast<long long>(done);
  return m_nReadErrno != 0 ? -1 : static_cast<long long>(done);
}

CUseSerializer& CUseSerializer::operator<<(unsigned char const& value) {
  WriteBytes(&value, 1);
  return *this;
}

CUseSerializer& CUseSerializer::operator<<(unsigned int const& value) {
  unsigned char bytes[4];
  PutBig32(bytes, value);
  WriteBytes(bytes, 4);
  return *this;
}

CUseSerializer& CUseSerializer::operator<<(unsigned long long const& value) {
  unsigned char bytes[8];
  PutBig64(bytes, value);
  WriteBytes(bytes, 8);
  return *this;
}

// The count and the first characters go out in one write.
CUseSerializer& CUseSerializer::operator<<(String const& value) {
  auto count = static_cast<unsigned long long>(static_cast<long long>(value.length()));
  // The reader refuses counts of more than 32 bits, so none is written.
  if ((count >> 32) != 0) throw Exc(Exc::eSerializeWriteFailed);
  unsigned char chunk[8 + kUnitsPerChunk * 4];
  PutBig64(chunk, count);
  size_t fill = 8;
  wchar_t const* text = value.wstr();
  size_t done = 0;
  // Runs at least once, so an empty string still writes its count. The first chunk has room for
  // 1024 units after the count and later ones for 1026: 3000 characters go out as 1024, 1026 and
  // 950.
  do {
    size_t room = (sizeof chunk - fill) / 4;
    size_t units = count - done < room ? count - done : room;
    for (size_t i = 0; i < units; ++i) {
      PutBig32(chunk + fill + 4 * i, static_cast<uint32_t>(text[done + i]));
    }
    WriteBytes(chunk, fill + units * 4);
    fill = 0;
    done += units;
  } while (done < count);
  return *this;
}

// Throws a code of its own, so callers can tell another version from a record cut short.
void CUseSerializer::ReadRecordVersion() {
  unsigned char version = 0;
  *this >> version;
  if (version != kUseCacheVersion) throw Exc(Exc::eSerializeWrongVersion);
}

CUseSerializer& CUseSerializer::operator>>(unsigned char& value) {
  ReadBytes(&value, 1);
  return *this;
}

CUseSerializer& CUseSerializer::operator>>(unsigned int& value) {
  unsigned char bytes[4];
  ReadBytes(bytes, 4);
  value = GetBig32(bytes);
  return *this;
}

CUseSerializer& CUseSerializer::operator>>(unsigned long long& value) {
  unsigned char bytes[8];
  ReadBytes(bytes, 8);
  value = GetBig64(bytes);
  return *this;
}

// Memory grows only with characters actually read, so a lying count cannot
// cause a large allocation even where the file's size is unknown.
CUseSerializer& CUseSerializer::operator>>(String& value) {
  unsigned long long count = 0;
  *this >> count;
  if ((count >> 32) != 0) throw Exc(Exc::eSerializeReadFailed);
  if (m_nSize >= 0) {
    long long left = m_nSize > m_nReadPos ? m_nSize - m_nReadPos : 0;
    // Each character takes 4 bytes, so a count of 100 needs 400 bytes left. The count is below
    // 2^32 here, so the product cannot overflow.
    if (count * 4 > static_cast<unsigned long long>(left)) throw Exc(Exc::eSerializeReadFailed);
  }
  std::wstring text;
  // Reserved only once the file is known to hold that many characters.
  text.reserve(m_nSize >= 0 || count < kUnitsPerChunk ? static_cast<size_t>(count)
                                                      : kUnitsPerChunk);
  bool cut = false;
  unsigned char chunk[kUnitsPerChunk * 4];
  for (unsigned long long done = 0; done < count;) {
    size_t units =
        count - done < kUnitsPerChunk ? static_cast<size_t>(count - done) : kUnitsPerChunk;
    // Read even after a zero unit, so that the next field starts at the right place: units a, b,
    // 0, c, d give "ab" and consume all 20 bytes.
    ReadBytes(chunk, units * 4);
    if (!cut) {
      size_t kept = text.size();
      text.resize(kept + units);
      wchar_t* out = &text[kept];
      size_t i = 0;
      for (; i < units; ++i) {
        auto unit = static_cast<wchar_t>(GetBig32(chunk + 4 * i));
        if (unit == 0) break;
        out[i] = unit;
      }
      if (i < units) {
        cut = true;  // the rest is consumed but dropped
        text.resize(kept + i);
      }
    }
    done += units;
  }
  value = String(std::move(text));
  return *this;
}
