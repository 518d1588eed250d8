/*
 * Collects text and sends it to a descriptor, either as it is or as gzip made on the calling
 * thread or by ParallelGzip. write() fills a buffer, or feeds the blocks directly; drain() empties
 * whichever is in use, and the bytes leave through deliver(). sync() and close() drain first and
 * then call syncOutput(). fail() keeps the first error, and once it is set write(), sync() and
 * restart() do nothing.
 */
#include "zipofstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileOps.h"
#include "OutputFile.h"
#include "ParallelGzip.h"

namespace {
// gzip framing rather than zlib's own: 15 window bits plus 16.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
}  // namespace

zipofstream::zipofstream(int fd) : m_fd(fd), m_bOwnFd(false), m_pBuffer(new char[kBufferSize]) {}

zipofstream::zipofstream(char const* path, bool compress, unsigned threads) {
  if (threads == 0) threads = ParallelGzip::DefaultWorkers();
  if (compress && threads > 1) {
    // Kept so that restart() can build the same number of workers. The callback holds `this`, so
    // the stream must stay at its address.
    m_nWorkers = threads;
    m_pBlocks.reset(new ParallelGzip(
        threads, [this](char const* data, size_t size) { return deliver(data, size); }));
  } else {
    m_pBuffer.reset(new char[kBufferSize]);
  }
  if (compress && !m_pBlocks) {
    m_pDeflated.reset(new char[kBufferSize]);
    if (deflateInit2(&m_zip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      errno = ENOMEM;
      m_nError = ENOMEM;
      return;  // not open
    }
    m_bCompress = true;
  }
  // errno of a failed open stays for the caller to report.
  m_fd = OpenReportOutput(path);
  if (m_fd < 0) {
    // Saved because the cleanup below may change errno. Clearing m_bCompress keeps close() from
    // ending the same zlib stream twice.
    int err = errno;
    m_nError = err;
    if (m_bCompress) deflateEnd(&m_zip);
    m_bCompress = false;
    m_pBlocks.reset();
    errno = err;
  }
}

zipofstream::~zipofstream() { close(); }

zipofstream& zipofstream::operator<<(char const* text) {
  return text == nullptr ? *this : write(text, std::strlen(text));
}

zipofstream& zipofstream::write(char const* data, size_t size) {
  if (m_bClosed || !good() || !is_open()) return *this;
  if (size > 0) m_bPending = true;
  if (m_pBlocks) {
    if (!m_pBlocks->write(data, size)) fail(m_pBlocks->error());
    return *this;
  }
  while (size > 0) {
    // Never zero, as a full buffer is drained at once. With 65000 bytes held and 1000 to add, 536
    // are copied, the buffer drains and 464 follow.
    size_t room = kBufferSize - m_nUsed;
    size_t n = size < room ? size : room;
    std::memcpy(m_pBuffer.get() + m_nUsed, data, n);
    m_nUsed += n;
    data += n;
    size -= n;
    if (m_nUsed == kBufferSize && !drain(Z_NO_FLUSH)) break;
  }
  return *this;
}

bool zipofstream::restartable() const {
  struct stat st {};
  return !m_bClosed && good() && m_bOwnFd && m_fd >= 0 && fileOps().fstat(m_fd, &st) == 0 &&
         S_ISREG(st.st_mode);
}

bool zipofstream::restart() {
  if (!restartable()) return false;
  m_nUsed = 0;
  m_bPending = false;
  if (m_pBlocks) {
    // The old workers are gone before the file is emptied, so no late block of theirs can land in
    // the new output.
    m_pBlocks.reset(new ParallelGzip(
        m_nWorkers, [this](char const* data, size_t size) { return deliver(data, size); }));
  } else if (m_bCompress && deflateReset(&m_zip) != Z_OK) {
    fail(ENOMEM);
    return false;
  }
  // Truncating does not move the file offset; without the seek the next write would leave a gap of
  // zeros at the start.
  if (fileOps().ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
    fail(errno);
    return false;
  }
  return true;
}

bool zipofstream::sync() {
  if (m_bClosed || !good() || !is_open()) return false;
  return drain(Z_SYNC_FLUSH) && syncOutput();
}

bool zipofstream::close() {
  if (m_bClosed) return good();
  // Set first, so a second call, such as the destructor's, only returns the result.
  m_bClosed = true;
  if (good() && is_open()) {
    if (drain(Z_FINISH)) syncOutput();
  }
  if (m_bCompress) deflateEnd(&m_zip);
  m_bCompress = false;
  // Must come before the descriptor is closed, since the blocks write to it through deliver().
  m_pBlocks.reset();  // joins the workers
  if (m_fd >= 0 && m_bOwnFd && !closeFd(m_fd)) fail(errno);
  m_fd = -1;
  return good();
}

// Moves the buffered text on: compressed with the given flush, or as it is.
bool zipofstream::drain(int flush) {
  if (m_pBlocks) {
    // Z_NO_FLUSH does not get here, because write() returns before drain() when blocks are in use.
    bool ok = flush == Z_FINISH ? m_pBlocks->finish() : m_pBlocks->flush();
    if (!ok) fail(m_pBlocks->error());
    return ok;
  }
  if (!m_bCompress) {
    bool ok = deliver(m_pBuffer.get(), m_nUsed);
    m_nUsed = 0;
    return ok;
  }
  m_zip.next_in = reinterpret_cast<Bytef*>(m_pBuffer.get());
  m_zip.avail_in = static_cast<uInt>(m_nUsed);
  bool ok = true;
  // A completely filled output buffer may mean deflate has more to give, so it is called again
  // until some room is left over.
  do {
    m_zip.next_out = reinterpret_cast<Bytef*>(m_pDeflated.get());
    m_zip.avail_out = static_cast<uInt>(kBufferSize);
    int rc = deflate(&m_zip, flush);
    // Z_BUF_ERROR is not a failure: it only says that the extra call after an exactly filled
    // buffer had nothing to add.
    if (rc == Z_STREAM_ERROR) {
      fail(EIO);
      ok = false;
      break;
    }
    ok = deliver(m_pDeflated.get(), kBufferSize - m_zip.avail_out);
  } while (ok && m_zip.avail_out == 0);
  m_nUsed = 0;
  return ok;
}

bool zipofstream::deliver(char const* data, size_t size) {
  if (size == 0) return good();
  m_bPending = true;
  if (!writeAll(m_fd, data, size)) {
    fail(errno);
    return false;
  }
  return true;
}

// Pushes what was written to the disk.
bool zipofstream::syncOutput() {
  if (!m_bPending) return true;  // nothing new: leave the output alone
  // A pipe, terminal or character device cannot be synced, and need not be.
  if (!syncFd(m_fd) && errno != EINVAL && errno != EROFS) {
    fail(errno);
    return false;
  }
  // Cleared only after success, so a failed sync leaves the data marked as pending.
  m_bPending = false;
  return true;
}

void zipofstream::fail(int err) {
  // Later errors do not replace the first. A zero errno is stored as EIO, since zero would read as
  // good().
  if (m_nError == 0) m_nError = err != 0 ? err : EIO;
}
