#ifndef RUNTALLY_USESERIALIZER_H
#define RUNTALLY_USESERIALIZER_H

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "String.h"
#include "UseResult.h"

// The version byte that begins every cache file, usageend.dat entry and
// record.
constexpr unsigned char kUseCacheVersion = 1;

// Thrown by value by the transfer operators, caught by reference.
class CUseSerializerException {
 public:
  enum eCode {
    eSerializeWriteFailed = 0,
    eSerializeReadFailed = 1,
    eSerializeWrongVersion = 2,
  };
  explicit CUseSerializerException(eCode code) : m_eCode(code) {}
  int m_eCode;
};

// The binary stream over one cache file. All integers are big-endian:
//   unsigned char        1 byte
//   unsigned int         4 bytes, most significant first
//   unsigned long long   8 bytes, most significant first
//   String               8-byte character count, then each character as a
//                        4-byte code point; no terminator, no padding
// so "abc" is 00 00 00 00 00 00 00 03 00 00 00 61 00 00 00 62 00 00 00 63.
//
// The file is opened inside a directory descriptor, without following a
// symbolic link at the file itself; new files get mode 0644 before the
// umask. Every system call goes through fileOps(). The modes:
//   "rb"  reads the file.
//   "ab"  appends to it, creating it when missing.
//   "wb"  replaces it whole. The bytes go to a new `<file>.tmp.<random>` in
//         the same directory (stale ones of a killed run are removed once it
//         exists, unless KeepOtherTemporaries()); only a successful Close()
//         syncs it and renames it over <file>, then syncs the directory.
// Writes collect in a buffer of up to 1 MiB, so a full disk may show only at
// Flush(), Sync() or Close().
//
// Contract for writers: call Close() explicitly and check it. For "wb" a
// failure at flush, sync, close or rename, or any earlier failed write,
// makes Close() return eUseSerializeUnableToCloseFile, removes the temporary
// and leaves the old file as it was; callers report it as
// eUseErrOutputFileWriting. A "wb" serializer destroyed without a successful
// Close() discards its temporary and never replaces the old file. Other modes
// are closed by the destructor, ignoring the result.
//
// A read that fails in the system (EIO, say) throws like a short read, but
// ReadFailed() then tells it apart from a file whose bytes are wrong.
class CUseSerializer {
 public:
  CUseSerializer() = default;
  ~CUseSerializer();
  CUseSerializer(CUseSerializer const&) = delete;
  CUseSerializer& operator=(CUseSerializer const&) = delete;

  // `dirFd` stays the caller's and must outlive the serializer; -1 stands
  // for a directory that is not one (every open fails with ENOTDIR).
  // `dirPath` is that directory's path, for the traces alone: they name the
  // file by its whole path, so a trace of several caches tells them apart.
  eUseResult OpenAt(int dirFd, char const* name, char const* mode, char const* dirPath = "");
  // The same by path: the directory part is opened here.
  eUseResult Open(char const* path, char const* mode);
  // Reads `size` bytes from memory, copied (tests, fuzzers); the size is not
  // taken as the file's, so lying counts are found by reading.
  eUseResult OpenMemory(void const* data, size_t size);
  eUseResult Close();
  // True with no file open, at end of file, or when one more byte cannot be
  // read because the file ends. A read error is not end of file: the next
  // read throws instead.
  bool Eof() const;
  // A system call failed while reading: not end of file, not damage.
  bool ReadFailed() const { return m_nReadErrno != 0; }

  // For appends that must be all or nothing. Tell() gives the file's length
  // ("ab") or the bytes read or written so far, after flushing; -1 on
  // failure. TruncateTo ("ab" only) drops buffered bytes and cuts the file
  // back to `offset`; it clears an earlier write failure. Flush() hands
  // buffered bytes to the system; Sync() also makes them durable. Failures:
  // eUseErrOutputFileWriting.
  long long Tell();
  eUseResult TruncateTo(long long offset);
  eUseResult Flush();
  eUseResult Sync();
  // Sync() in two halves, so other work goes on meanwhile: BeginSync()
  // flushes, then syncs the file and then the directory `dirFd` on a thread
  // of its own (which traces nothing); EndSync() waits for it and gives
  // Sync()'s result, traced as Sync() traces it.
  eUseResult BeginSync(int dirFd);
  eUseResult EndSync();

  // "wb" only. Rewrites `size` bytes at `offset` of what was written (a
  // count known only at the end). eUseErrOutputFileWriting.
  eUseResult PatchAt(long long offset, void const* data, size_t size);
  // Closes and removes the temporary; the file stays as it was.
  void Discard();
  // "wb" only. The temporary's name inside the directory.
  std::string const& TemporaryName() const { return m_strTemp; }
  // Drops what was written so far and starts the temporary again, empty.
  eUseResult Restart();
  // Closes without replacing the file and leaves the temporary where it is:
  // it then shows a later run that this one did not finish.
  void CloseKeepingTemporary();
  // A failed Close() then leaves the temporary too, for the caller to decide.
  void KeepTemporaryOnFailure() { m_bKeepTemp = true; }
  // Before a "wb" open: the file's other temporaries stay, for the caller
  // to remove once the new file is durable (they may be a repair's evidence).
  void KeepOtherTemporaries() { m_bKeepOthers = true; }

  CUseSerializer& operator<<(unsigned char const& value);
  CUseSerializer& operator<<(unsigned int const& value);
  CUseSerializer& operator<<(unsigned long long const& value);
  CUseSerializer& operator<<(String const& value);
  CUseSerializer& operator>>(unsigned char& value);
  CUseSerializer& operator>>(unsigned int& value);
  CUseSerializer& operator>>(unsigned long long& value);
  CUseSerializer& operator>>(String& value);
  // A record's version byte: anything but kUseCacheVersion throws
  // eSerializeWrongVersion.
  void ReadRecordVersion();

  // Raw bytes, for layouts that are copied rather than decoded.
  void WriteBytes(void const* data, size_t size);
  void ReadBytes(void* data, size_t size);
  // Up to `size` bytes, fewer only at the end of the file; -1 when the system
  // failed (ReadFailed()). For files read in bulk.
  long long ReadChunk(void* data, size_t size);
  // The size of a file read, -1 when unknown.
  long long Size() const { return m_nSize; }

 private:
  enum eOpenMode { eModeNone, eModeRead, eModeWrite, eModeAppend };

  bool Fill() const;
  void NoteReadFailure(int err) const;
  bool FlushBuffer();
  void NoteWriteFailure(int err);
  void Release();

  int m_fd = -1;
  int m_dirFd = -1;
  int m_ownDirFd = -1;  // the directory Open() opened itself
  eOpenMode m_eMode = eModeNone;
  bool m_bMemory = false;
  // Read: bytes [m_nBufPos, m_nBufEnd) not yet consumed. Write: the first
  // m_nBufEnd bytes not yet handed to the system.
  mutable std::vector<unsigned char> m_buffer;
  mutable size_t m_nBufPos = 0;
  mutable size_t m_nBufEnd = 0;
  mutable bool m_bAtEnd = false;
  mutable int m_nReadErrno = 0;
  bool m_bKeepTemp = false;
  bool m_bKeepOthers = false;
  bool m_bSynced = false;                   // nothing written since the last Sync()
  std::unique_ptr<std::thread> m_pSyncing;  // between BeginSync() and EndSync()
  int m_nSyncErrno = 0;
  bool m_bWriteFailed = false;
  int m_nWriteErrno = 0;
  long long m_nSize = -1;    // of a file read, when known
  long long m_nReadPos = 0;  // bytes consumed by the read operators
  long long m_nWritten = 0;  // "ab": the file's length; "wb": bytes handed over
  std::string m_strDirPath;  // the directory's path, for the traces
  std::string m_strTarget;   // "wb": the name to replace
  std::string m_strTemp;     // "wb": the temporary written instead
};

#endif
