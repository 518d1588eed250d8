#ifndef RUNTALLY_PLATFORM_PARALLELGZIP_H
#define RUNTALLY_PLATFORM_PARALLELGZIP_H

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One gzip member (RFC 1952) deflated in blocks on worker threads.
//
// The text is cut into blocks of kBlockSize bytes. Each block is raw-deflated
// on its own at zlib's default level, primed with the 32 KiB of text before it
// as dictionary, so matches still reach back across the cut. Every block but
// the last ends with a sync flush: that ends it on a byte boundary without
// marking it final, so the blocks joined in order are one deflate stream. The
// CRC-32s of the blocks are combined in order for the trailer. Any inflater
// reads the result as one member; it is a few bytes per block larger than
// single-threaded gzip's.
//
// The sink gets the output in order, in pieces of at least 64 KiB except at a
// flush and at the end. At most 2 blocks per worker are in flight, whatever
// the length of the text; workers are started as the queue needs them.
//
// One thread calls write/flush/finish and only that thread calls the sink.
// Workers only deflate: they never trace and never touch the output.
class ParallelGzip {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr unsigned kMaxWorkers = 16;

  // Receives output; false when it could not take it (it keeps the reason).
  using Sink = std::function<bool(char const* data, size_t size)>;

  // One worker per core, at most kMaxWorkers, at least 1.
  static unsigned DefaultWorkers();

  // Queues the gzip header; nothing reaches the sink before the first flush
  // or the first full piece.
  ParallelGzip(unsigned workers, Sink sink);
  ~ParallelGzip();
  ParallelGzip(ParallelGzip const&) = delete;
  ParallelGzip& operator=(ParallelGzip const&) = delete;

  // Each of these returns false once anything failed: the sink refused
  // output, or compression itself failed (error() then says why). Nothing
  // reaches the sink after a failure.
  bool write(char const* data, size_t size);
  // Ends the current block with a sync flush and hands every byte so far to
  // the sink: a reader can decode all the text written.
  bool flush();
  // The last block and the trailer, all to the sink. Call once, last.
  bool finish();

  // ENOMEM or EIO when compression failed; 0 otherwise (the sink keeps its own).
  int error() const { return m_nError; }

 private:
  struct Slot;
  class Deflater;

  Slot* Current();
  void Submit(int flush);
  bool RetireOldest();
  bool RetireAll();
  void WaitFor(Slot& slot);
  void Work();
  bool Put(unsigned char const* data, size_t size);
  bool Drain();
  bool Fail(int err);

  Sink m_sink;
  unsigned m_nMaxWorkers;
  bool m_bFailed = false;
  int m_nError = 0;

  // Owned by the calling thread: the ring of blocks, in submission order.
  std::vector<Slot> m_slots;
  size_t m_nFirst = 0;                      // oldest block submitted and not yet handed on
  size_t m_nQueued = 0;                     // blocks submitted and not yet handed on
  bool m_bFilling = false;                  // the slot after the queued ones is being filled
  uint64_t m_nTotal = 0;                    // text submitted so far
  uLong m_nCrc = 0;                         // of the text handed on so far
  std::unique_ptr<unsigned char[]> m_pOut;  // output not yet given to the sink
  size_t m_nOut = 0;
  std::unique_ptr<Deflater> m_pOwn;  // deflates here when no worker could start

  // Shared with the workers, under m_mutex.
  std::mutex m_mutex;
  std::condition_variable m_wake;  // a block was queued, or stop
  std::condition_variable m_done;  // a block was deflated
  std::deque<Slot*> m_queue;
  unsigned m_nIdle = 0;
  bool m_bStop = false;
  std::vector<std::thread> m_workers;
};

#endif
