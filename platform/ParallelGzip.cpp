#include "ParallelGzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace {
// Deflate's window: how far back a match may reach, so how much text before a
// block primes it.
constexpr int kWindowBits = 15;
constexpr size_t kWindow = size_t{1} << kWindowBits;
constexpr int kMemLevel = 8;  // zlib's default
// Pending output: more than a block's worst case, so a block never needs a
// write of its own.
constexpr size_t kOutSize = 256 * 1024;

// Member header: deflate, no name or time, default level, Unix.
unsigned char const kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void PutLittleEndian32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
}  // namespace

// One block and what became of it. The calling thread fills and submits it;
// the deflating thread owns the output fields until it sets bDone.
struct ParallelGzip::Slot {
  // kWindow bytes of room for the dictionary, then the block.
  std::unique_ptr<unsigned char[]> text;
  size_t nDict = 0;  // dictionary bytes, just before block()
  size_t nSize = 0;  // block bytes
  int nFlush = Z_SYNC_FLUSH;

  std::unique_ptr<unsigned char[]> out;
  size_t nOutCapacity = 0;
  size_t nOut = 0;
  uLong nCrc = 0;  // of the block alone
  int nError = 0;
  bool bDone = false;  // under m_mutex

  unsigned char* block() const { return text.get() + kWindow; }
};

// A raw deflate stream, reset for every block.
class ParallelGzip::Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (m_bReady) deflateEnd(&m_z);
  }
  Deflater(Deflater const&) = delete;
  Deflater& operator=(Deflater const&) = delete;

  void Run(Slot& slot);

 private:
  bool Start(Slot& slot);
  bool Reserve(Slot& slot, size_t capacity);

  z_stream m_z{};
  bool m_bReady = false;
};

void ParallelGzip::Deflater::Run(Slot& slot) {
  slot.nOut = 0;
  slot.nError = 0;
  slot.nCrc = crc32(crc32(0, Z_NULL, 0), slot.block(), static_cast<uInt>(slot.nSize));
  if (!Start(slot)) return;
  // The bound covers the block; the room beyond it, the flush's empty stored block.
  if (!Reserve(slot, deflateBound(&m_z, static_cast<uLong>(kBlockSize)) + 64)) return;
  m_z.next_in = slot.block();
  m_z.avail_in = static_cast<uInt>(slot.nSize);
  for (;;) {
    m_z.next_out = slot.out.get() + slot.nOut;
    m_z.avail_out = static_cast<uInt>(slot.nOutCapacity - slot.nOut);
    int rc = deflate(&m_z, slot.nFlush);
    slot.nOut = slot.nOutCapacity - m_z.avail_out;
    if (rc == Z_STREAM_END) return;
    // A sync flush is complete once deflate leaves output room unused.
    if (rc == Z_OK && slot.nFlush != Z_FINISH && m_z.avail_out > 0) return;
    if (rc != Z_OK || m_z.avail_out > 0) {
      slot.nError = EIO;
      return;
    }
    if (!Reserve(slot, slot.nOutCapacity * 2)) return;
  }
}

// A stream made once per thread and reset per block, primed with the dictionary.
bool ParallelGzip::Deflater::Start(Slot& slot) {
  if (!m_bReady) {
    // Negative window bits: raw deflate, the framing is ours.
    if (deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      slot.nError = ENOMEM;
      return false;
    }
    m_bReady = true;
  } else if (deflateReset(&m_z) != Z_OK) {
    slot.nError = EIO;
    return false;
  }
  if (slot.nDict > 0 && deflateSetDictionary(&m_z, slot.block() - slot.nDict,
                                             static_cast<uInt>(slot.nDict)) != Z_OK) {
    slot.nError = EIO;
    return false;
  }
  return true;
}

// Grows the output, keeping what it holds.
bool ParallelGzip::Deflater::Reserve(Slot& slot, size_t capacity) {
  if (slot.nOutCapacity >= capacity) return true;
  unsigned char* bigger = new (std::nothrow) unsigned char[capacity];
  if (bigger == nullptr) {
    slot.nError = ENOMEM;
    return false;
  }
  if (slot.nOut > 0) std::memcpy(bigger, slot.out.get(), slot.nOut);
  slot.out.reset(bigger);
  slot.nOutCapacity = capacity;
  return true;
}

unsigned ParallelGzip::DefaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::max(1u, std::min(cores, kMaxWorkers));
}

ParallelGzip::ParallelGzip(unsigned workers, Sink sink)
    : m_sink(std::move(sink)),
      m_nMaxWorkers(std::max(1u, std::min(workers, kMaxWorkers))),
      m_slots(2 * m_nMaxWorkers),
      m_nCrc(crc32(0, Z_NULL, 0)),
      m_pOut(new unsigned char[kOutSize]) {
  std::memcpy(m_pOut.get(), kHeader, sizeof kHeader);
  m_nOut = sizeof kHeader;
}

ParallelGzip::~ParallelGzip() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_queue.clear();  // after a failure nobody wants them
  }
  m_wake.notify_all();
  for (std::thread& worker : m_workers) worker.join();
}

bool ParallelGzip::write(char const* data, size_t size) {
  while (size > 0) {
    Slot* slot = m_bFailed ? nullptr : Current();
    if (slot == nullptr) return false;
    size_t n = std::min(size, kBlockSize - slot->nSize);
    std::memcpy(slot->block() + slot->nSize, data, n);
    slot->nSize += n;
    data += n;
    size -= n;
    if (slot->nSize == kBlockSize) Submit(Z_SYNC_FLUSH);
  }
  return !m_bFailed;
}

bool ParallelGzip::flush() {
  if (m_bFailed) return false;
  if (m_bFilling && m_slots[(m_nFirst + m_nQueued) % m_slots.size()].nSize > 0) {
    Submit(Z_SYNC_FLUSH);
  }
  return RetireAll() && Drain();
}

bool ParallelGzip::finish() {
  if (m_bFailed || Current() == nullptr) return false;
  Submit(Z_FINISH);
  if (!RetireAll()) return false;
  unsigned char trailer[8];
  PutLittleEndian32(trailer, static_cast<uint32_t>(m_nCrc));
  PutLittleEndian32(trailer + 4, static_cast<uint32_t>(m_nTotal));  // the size modulo 2^32
  return Put(trailer, sizeof trailer) && Drain();
}

// The slot being filled; a fresh one gets the last 32 KiB of text before it.
ParallelGzip::Slot* ParallelGzip::Current() {
  size_t ring = m_slots.size();
  if (m_bFilling) return &m_slots[(m_nFirst + m_nQueued) % ring];
  if (m_nQueued == ring && !RetireOldest()) return nullptr;
  Slot& slot = m_slots[(m_nFirst + m_nQueued) % ring];
  if (!slot.text) slot.text.reset(new unsigned char[kWindow + kBlockSize]);
  slot.nSize = 0;
  slot.nDict = 0;
  if (m_nTotal > 0) {
    // The block submitted last, handed on or not: its text is still there,
    // its own dictionary just before it.
    Slot const& last = m_slots[(m_nFirst + m_nQueued + ring - 1) % ring];
    size_t keep = std::min(kWindow, last.nDict + last.nSize);
    std::memcpy(slot.block() - keep, last.block() + last.nSize - keep, keep);
    slot.nDict = keep;
  }
  m_bFilling = true;
  return &slot;
}

void ParallelGzip::Submit(int flush) {
  Slot& slot = m_slots[(m_nFirst + m_nQueued) % m_slots.size()];
  slot.nFlush = flush;
  m_nTotal += slot.nSize;
  ++m_nQueued;
  m_bFilling = false;
  bool start;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    slot.bDone = false;
    m_queue.push_back(&slot);
    start = m_queue.size() > m_nIdle && m_workers.size() < m_nMaxWorkers;
  }
  m_wake.notify_one();
  if (start) {
    try {
      m_workers.emplace_back([this] { Work(); });
    } catch (std::system_error const&) {
      // Fewer workers; with none at all WaitFor deflates here.
    }
  }
}

// Hands the oldest block on once it is deflated.
bool ParallelGzip::RetireOldest() {
  Slot& slot = m_slots[m_nFirst];
  WaitFor(slot);
  m_nFirst = (m_nFirst + 1) % m_slots.size();
  --m_nQueued;
  if (m_bFailed) return false;
  if (slot.nError != 0) return Fail(slot.nError);
  m_nCrc = crc32_combine(m_nCrc, slot.nCrc, static_cast<z_off_t>(slot.nSize));
  return Put(slot.out.get(), slot.nOut);
}

bool ParallelGzip::RetireAll() {
  while (m_nQueued > 0) {
    if (!RetireOldest()) return false;
  }
  return !m_bFailed;
}

void ParallelGzip::WaitFor(Slot& slot) {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!slot.bDone) {
    if (!m_workers.empty()) {
      m_done.wait(lock);
      continue;
    }
    // No worker could start: deflate the queue here, oldest first.
    Slot* next = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    if (!m_pOwn) m_pOwn.reset(new Deflater);
    m_pOwn->Run(*next);
    lock.lock();
    next->bDone = true;
  }
}

void ParallelGzip::Work() {
  Deflater deflater;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_nIdle;
    m_wake.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
    --m_nIdle;
    if (m_bStop) return;
    Slot* slot = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    deflater.Run(*slot);
    lock.lock();
    slot->bDone = true;
    m_done.notify_one();  // only the calling thread waits
  }
}

bool ParallelGzip::Put(unsigned char const* data, size_t size) {
  if (m_nOut + size > kOutSize && !Drain()) return false;
  if (size >= kOutSize) {
    if (!m_sink(reinterpret_cast<char const*>(data), size)) m_bFailed = true;
    return !m_bFailed;
  }
  std::memcpy(m_pOut.get() + m_nOut, data, size);
  m_nOut += size;
  return true;
}

bool ParallelGzip::Drain() {
  if (m_bFailed) return false;
  if (m_nOut == 0) return true;
  if (!m_sink(reinterpret_cast<char const*>(m_pOut.get()), m_nOut)) m_bFailed = true;
  m_nOut = 0;
  return !m_bFailed;
}

bool ParallelGzip::Fail(int err) {
  m_bFailed = true;
  if (m_nError == 0) m_nError = err;
  return false;
}
