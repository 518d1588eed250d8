/*
 * Moves integers and wide strings between memory and one cache file through a stdio stream. Open
 * or Attach sets the stream and mode, the transfer operators end in WriteBytes and ReadBytes, and
 * ReleaseStream resets the state once the stream is gone. A whole-file write goes to a temporary
 * beside the target, which a successful Close syncs and renames into place. A failed write is
 * remembered with its errno, so Flush, Sync and Close report failure after it unless TruncateTo
 * has cut the file back.
 */
#include "UseSerializer.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "UseLogger.h"

namespace {

constexpr mode_t kFileMode = 0644;  // before the umask
// Strings move in pieces of about 1024 four-byte units, so the stack buffers stay near 4 KiB
// whatever the length.
constexpr size_t kUnitsPerChunk = 1024;
// Fields of a few bytes go into the stream's buffer a byte at a time: the
// same bytes, flushes and failures as fwrite, without a call per field.
constexpr size_t kSmallField = 16;

typedef CUseSerializerException Exc;

// "data/usage.dat" gives "data", "/usage.dat" gives "/", and a bare "usage.dat" gives ".".
std::string DirectoryOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(std::string const& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporaries a killed run left behind, but `own`; safe because one run at a
// time holds the cache directory's lock.
void RemoveStaleTemporaries(std::string const& target, std::string const& own) {
  // For usage.dat the prefix is "usage.dat.tmp.", which matches usage.dat.tmp.0000002a but not
  // usage.dat itself.
  std::string prefix = BaseNameOf(target) + ".tmp.";
  std::string ownName = BaseNameOf(own);
  DIR* dir = ::opendir(DirectoryOf(target).c_str());
  // The cleanup is best effort: a failure here or in unlinkat does not stop the new write.
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
        ownName != entry->d_name) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

// GRND_NONBLOCK makes getrandom fail rather than wait for the kernel's pool, and the clock mixed
// with the pid then serves instead. A repeated number does no harm, since O_EXCL in
// CreateTemporary detects a taken name.
unsigned int RandomNumber() {
  unsigned int value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned int>(now.tv_nsec) ^ (static_cast<unsigned int>(::getpid()) << 16);
}

// Creates `<target>.tmp.<random>` exclusively; -1 with errno on failure.
int CreateTemporary(std::string const& target, std::string& temp) {
  struct stat st {};
  // lstat does not follow a link, so a link to a directory passes this test and the later rename
  // replaces the link itself.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;  // a whole-file write could never replace it
    return -1;
  }
  // The stale ones go only once this one exists: until the rename, some
  // temporary always shows that the file's replacement is unfinished.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", RandomNumber());
    temp = target + ".tmp." + suffix;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) RemoveStaleTemporaries(target, temp);
    // Only a taken name earns another attempt; any other error returns at once with its errno
    // intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Makes a finished rename durable; the new file is in place either way.
void SyncDirectoryOf(std::string const& path) {
  // The rename is a change to the directory, which the fsync of the file in Close does not cover.
  int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// memcpy is used because `out` may be unaligned; 258 is stored as 00 00 00 00 00 00 01 02.
void PutBig64(unsigned char* out, uint64_t value) {
  value = htobe64(value);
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

// After Close the mode is eModeNone, so a second Close from here finds no stream and does nothing.
CUseSerializer::~CUseSerializer() {
  if (m_eMode == eModeWrite) {
    DiscardTemporary();
  } else {
    Close();
  }
}

eUseResult CUseSerializer::Open(char const* path, char const* mode) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Open", "path=%s mode=%s", path ? path : "",
                 mode ? mode : "");
  // Refused before any member changes, so the stream already open stays usable.
  if (m_pFile != nullptr) {
    log.traceMID(__LINE__, "unable to open file (errno=%d)", EBUSY);
    return eUseSerializeUnableToOpenFile;
  }
  int fd = -1;
  char const* fmode = "rb";
  // A null argument or unknown mode makes no system call, so this preset is the errno that gets
  // logged.
  errno = EINVAL;
  if (path == nullptr || mode == nullptr) {
    // nothing to open
  } else if (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0) {
    m_eMode = eModeRead;
    fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } else if (std::strcmp(mode, "ab") == 0 || std::strcmp(mode, "a") == 0) {
    m_eMode = eModeAppend;
    fmode = "ab";
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  } else if (std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "w") == 0) {
    m_eMode = eModeWrite;
    fmode = "wb";
    // Kept as a copy because Close needs the name for its rename, when the caller's pointer may be
    // gone.
    m_strTarget = path;
    fd = CreateTemporary(m_strTarget, m_strTemp);
  }
  if (fd >= 0) m_pFile = ::fdopen(fd, fmode);
  if (m_pFile == nullptr) {
    // Saved first, as close and unlink may overwrite errno. The descriptor is closed by hand
    // because a failed fdopen does not take it over.
    int err = errno;
    if (fd >= 0) {
      ::close(fd);
      if (m_eMode == eModeWrite) ::unlink(m_strTemp.c_str());
    }
    ReleaseStream();
    log.traceMID(__LINE__, "unable to open file (errno=%d)", err);
    return eUseSerializeUnableToOpenFile;
  }
  struct stat st {};
  // Only a regular file's size is a usable bound; otherwise m_nSize stays -1 and string reads skip
  // the size check.
  if (m_eMode == eModeRead && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    m_nSize = static_cast<long long>(st.st_size);
    // A usage.dat of many records is read in big pieces, not in pages.
    if (m_nSize > static_cast<long long>(kReadBufferSize)) {
      // The buffer must be set before the first read and outlive the stream, so it is freed in
      // ReleaseStream, after fclose.
      m_pReadBuffer.reset(new char[kReadBufferSize]);
      ::setvbuf(m_pFile, m_pReadBuffer.get(), _IOFBF, kReadBufferSize);
    }
  }
  return eUseOk;
}

// On refusal the caller still owns the stream. On success the size stays unknown, so string counts
// are not checked against it.
eUseResult CUseSerializer::Attach(FILE* stream) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Attach");
  if (m_pFile != nullptr || stream == nullptr) {
    log.traceMID(__LINE__, "unable to open file (errno=%d)", EINVAL);
    return eUseSerializeUnableToOpenFile;
  }
  m_pFile = stream;
  m_eMode = eModeRead;
  return eUseOk;
}

eUseResult CUseSerializer::Close() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Close");
  if (m_pFile == nullptr) return eUseOk;
  int err = 0;
  if (m_bWriteFailed && m_eMode != eModeRead) {
    // A short write can leave errno at 0, which would look like success below.
    err = m_nWriteErrno != 0 ? m_nWriteErrno : EIO;
    __fpurge(m_pFile);  // never finish a failed write
  } else if (m_eMode == eModeWrite) {
    // The data must be on the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fflush(m_pFile) != 0 || ::fsync(::fileno(m_pFile)) != 0) {
      err = errno;
    } else if (::ferror(m_pFile)) {
      err = EIO;
    }
  }
  // For appends this is where the last buffered bytes are written, so its result counts; an
  // earlier error is kept over a later one.
  if (::fclose(m_pFile) != 0 && err == 0) err = errno;
  m_pFile = nullptr;
  if (err == 0 && m_eMode == eModeWrite) {
    if (::rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
      err = errno;
    } else {
      // An empty name tells the unlink below that no temporary is left.
      m_strTemp.clear();
      SyncDirectoryOf(m_strTarget);
    }
  }
  if (!m_strTemp.empty()) ::unlink(m_strTemp.c_str());  // the old file stays as it was
  ReleaseStream();
  if (err != 0) {
    log.traceMID(__LINE__, "unable to close file (errno=%d)", err);
    return eUseSerializeUnableToCloseFile;
  }
  return eUseOk;
}

void CUseSerializer::DiscardTemporary() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::DiscardTemporary");
  if (m_pFile == nullptr) return;
  // Without the purge, fclose would first write out the buffered bytes of a file about to be
  // deleted.
  __fpurge(m_pFile);
  ::fclose(m_pFile);
  m_pFile = nullptr;
  ::unlink(m_strTemp.c_str());
  // Logged before ReleaseStream clears the target's name.
  log.traceMAX(__LINE__, "unfinished file discarded %s", m_strTarget.c_str());
  ReleaseStream();
}

// Only forgets the stream and does not close it; callers close it first, since it may still be
// using the buffer freed here.
void CUseSerializer::ReleaseStream() {
  m_pFile = nullptr;
  m_pReadBuffer.reset();  // the stream that used it is closed
  m_eMode = eModeNone;
  m_bWriteFailed = false;
  m_nWriteErrno = 0;
  // Minus one means unknown, as distinct from 0 for an empty file.
  m_nSize = -1;
  m_nReadPos = 0;
  m_strTarget.clear();
  m_strTemp.clear();
}

bool CUseSerializer::Eof() const {
  if (m_pFile == nullptr) return true;
  if (::ferror(m_pFile)) return false;
  if (::feof(m_pFile)) return true;
  // feof is set only by a read that hits the end, so after the last byte is consumed one more must
  // be tried. m_nReadPos is unaffected, as only ReadBytes counts.
  int c = ::getc_unlocked(m_pFile);
  if (c == EOF) return !::ferror(m_pFile);
  ::ungetc(c, m_pFile);
  return false;
}

long long CUseSerializer::Tell() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Tell");
  if (m_pFile == nullptr) return -1;
  // fstat sees only bytes the system has: with 100 bytes in the file and 17 buffered, an append
  // stream must flush to report 117.
  if (m_eMode != eModeRead && Flush() != eUseOk) return -1;
  if (m_eMode != eModeAppend) return static_cast<long long>(::ftello(m_pFile));
  struct stat st {};
  if (::fstat(::fileno(m_pFile), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

eUseResult CUseSerializer::TruncateTo(long long offset) {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::TruncateTo", "offset=%lld", offset);
  if (m_pFile == nullptr || m_eMode == eModeRead || offset < 0) {
    log.traceMID(__LINE__, "unable to truncate file (errno=%d)", EBADF);
    return eUseErrOutputFileWriting;
  }
  // Purged before the cut, or a later flush would write the dropped bytes after it.
  __fpurge(m_pFile);
  ::clearerr(m_pFile);
  // ftruncate does not move the file position, so a "wb" stream must seek back or its next write
  // would leave a gap of zeros. O_APPEND finds the new end by itself.
  bool ok =
      ::ftruncate(::fileno(m_pFile), static_cast<off_t>(offset)) == 0 &&
      (m_eMode == eModeAppend || ::fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) == 0);
  if (!ok) {
    m_bWriteFailed = true;
    m_nWriteErrno = errno;
    log.traceMID(__LINE__, "unable to truncate file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  m_bWriteFailed = false;
  m_nWriteErrno = 0;
  return eUseOk;
}

eUseResult CUseSerializer::Flush() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Flush");
  if (m_pFile == nullptr || m_bWriteFailed || ::fflush(m_pFile) != 0) {
    // Keeps the errno of the first failure, as a later one would hide the cause.
    if (!m_bWriteFailed) m_nWriteErrno = m_pFile == nullptr ? EBADF : errno;
    m_bWriteFailed = true;
    log.traceMAX(__LINE__, "unable to flush file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

eUseResult CUseSerializer::Sync() {
  CUseLogger log(__LINE__, __FILE__, "CUseSerializer::Sync");
  // The tests run in order: after a failed write nothing more is flushed, and fsync runs only once
  // the buffer is with the system.
  if (m_pFile == nullptr || m_bWriteFailed || ::fflush(m_pFile) != 0 ||
      ::fsync(::fileno(m_pFile)) != 0) {
    if (!m_bWriteFailed) m_nWriteErrno = m_pFile == nullptr ? EBADF : errno;
    m_bWriteFailed = true;
    log.traceMID(__LINE__, "unable to sync file (errno=%d)", m_nWriteErrno);
    return eUseErrOutputFileWriting;
  }
  return eUseOk;
}

void CUseSerializer::WriteBytes(void const* data, size_t size) {
  if (m_pFile == nullptr || m_eMode == eModeRead) throw Exc(Exc::eSerializeWriteFailed);
  size_t put = 0;
  if (size <= kSmallField) {
    auto const* bytes = static_cast<unsigned char const*>(data);
    while (put < size && ::putc_unlocked(bytes[put], m_pFile) != EOF) ++put;
  } else {
    put = ::fwrite_unlocked(data, 1, size, m_pFile);
  }
  // Part of the field may already be in the stream, so an appender has to go back with TruncateTo
  // to a length taken from Tell beforehand.
  if (put != size) {
    if (!m_bWriteFailed) m_nWriteErrno = errno;
    m_bWriteFailed = true;
    throw Exc(Exc::eSerializeWriteFailed);
  }
}

void CUseSerializer::ReadBytes(void* data, size_t size) {
  if (m_pFile == nullptr) throw Exc(Exc::eSerializeReadFailed);
  size_t got = ::fread_unlocked(data, 1, size, m_pFile);
  // Counted even on a short read, to stay in step with the stream for the size check on strings.
  m_nReadPos += static_cast<long long>(got);
  if (got != size) throw Exc(Exc::eSerializeReadFailed);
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
  // Widening through long long gives a negative length high bits, so the next check refuses it.
  auto count = static_cast<unsigned long long>(static_cast<long long>(value.length()));
  if ((count >> 32) != 0) throw Exc(Exc::eSerializeWriteFailed);
  unsigned char chunk[8 + kUnitsPerChunk * 4];
  PutBig64(chunk, count);
  size_t fill = 8;
  wchar_t const* text = value.wstr();
  size_t done = 0;
  // The loop runs at least once, so an empty string still writes its count. For 3000 characters
  // the writes hold 1024, 1026 and 950 units, the first behind the 8-byte count and the later ones
  // using its room too.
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
  // This bound also keeps count * 4 below from overflowing.
  if ((count >> 32) != 0) throw Exc(Exc::eSerializeReadFailed);
  if (m_nSize >= 0) {
    // The count itself is already consumed: in a 20-byte file holding one string 12 bytes are
    // left, so a count of 3 passes and 4 throws.
    long long left = m_nSize > m_nReadPos ? m_nSize - m_nReadPos : 0;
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
    // A short read throws here, before `value` is assigned, so the caller's string keeps its old
    // contents.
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
        // The stored units a, 0, b give "a", yet all 12 bytes are read so that the next field
        // starts in the right place.
        cut = true;  // the rest is consumed but dropped
        text.resize(kept + i);
      }
    }
    done += units;
  }
  value = String(std::move(text));
  return *this;
}
