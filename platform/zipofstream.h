#ifndef RUNTALLY_PLATFORM_ZIPOFSTREAM_H
#define RUNTALLY_PLATFORM_ZIPOFSTREAM_H

#include <zlib.h>

#include <cstddef>
#include <memory>

class ParallelGzip;

// An output stream that writes plain text to standard output or to a file,
// or gzip (RFC 1952, zlib's default level) to a file: always one member, which
// with more than one thread is deflated in blocks on worker threads. Every
// byte goes out through the file seam (FileOps.h), interrupted and short
// writes continued.
//
// Every failure is remembered: once a write, flush or sync failed, good() is
// false for the rest of the stream's life, error() holds the first errno, and
// nothing more is written. Standard output is never closed; close() only
// flushes it. With worker threads a failed file write shows in good() once
// the output reaches the file: at the latest at sync() or close().
class zipofstream {
 public:
  // Plain text to the descriptor `fd` (standard output), which stays the
  // caller's: never closed and never started over, synced by sync() and
  // close() when it is a file.
  explicit zipofstream(int fd);
  // Creates or truncates `path` with mode 0644 before the umask. When that
  // fails, errno and error() say why. `threads` deflate gzip: 0 for one per
  // core (at most 16), 1 for the calling thread alone.
  zipofstream(char const* path, bool compress, unsigned threads = 0);
  virtual ~zipofstream();
  zipofstream(zipofstream const&) = delete;
  zipofstream& operator=(zipofstream const&) = delete;

  bool is_open() const { return m_fd >= 0; }
  zipofstream& operator<<(char const* text);
  zipofstream& write(char const* data, size_t size);

  // Hands everything written so far to the output (gzip: a sync flush, so a
  // reader can decode it) and, for a file, to durable storage. True on success.
  bool sync();
  // A regular file it opened can start over: what was written goes, the file
  // is emptied and compression begins anew. False where it cannot (standard
  // output, a pipe or device, a failed or closed stream).
  bool restartable() const;
  bool restart();
  // Finishes the output (the gzip trailer), syncs a file and closes it. True
  // when every byte reached the output. A second call returns the first result.
  bool close();

  bool good() const { return m_nError == 0; }
  int error() const { return m_nError; }  // errno of the first failure, 0 for none

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  bool drain(int flush);
  bool deliver(char const* data, size_t size);
  bool syncOutput();
  void fail(int err);

  int m_fd = -1;
  bool m_bOwnFd = true;  // false for the caller's descriptor: never closed
  bool m_bCompress = false;
  bool m_bClosed = false;
  bool m_bPending = false;  // written since the last sync
  int m_nError = 0;
  std::unique_ptr<char[]> m_pBuffer;  // text not yet compressed or written
  size_t m_nUsed = 0;
  std::unique_ptr<char[]> m_pDeflated;
  z_stream m_zip{};                         // one stream on the calling thread
  std::unique_ptr<ParallelGzip> m_pBlocks;  // or blocks on worker threads
  unsigned m_nWorkers = 0;
};

#endif
