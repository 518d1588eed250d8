/*
 * Turns raw ring records into events and works out from their sequence numbers which ones never
 * came. OnRecord decodes each record and passes its number to Saw; Drain calls Settle once after
 * the ring is consumed. Both run on the drain thread, so the sequence has no lock.
 */
#include "UseKernelRecord.h"

#include <cstring>

#include "bpf/UseCaptureEvent.h"

// On false, `out` may already have its kind set and must not be used.
bool DecodeKernelRecord(void const* data, size_t size, long long wallOffsetNs, CUseKernelEvent& out,
                        unsigned long long& seq) {
  rt_event e;
  if (size < sizeof e) return false;
  std::memcpy(&e, data, sizeof e);
  switch (e.kind) {
    case RT_EXEC:
      out.m_eKind = CUseKernelEvent::eExec;
      break;
    case RT_OPEN:
      out.m_eKind = CUseKernelEvent::eOpen;
      break;
    case RT_EXIT:
      out.m_eKind = CUseKernelEvent::eExit;
      break;
    default:
      return false;
  }
  bool withFile = (e.flags & RT_CANDIDATE) != 0;
  // The texts follow the fixed part, path first: lengths 20 and 5 need 25 bytes more, the root
  // starting at byte 20.
  if (withFile && (e.path_len >= RT_PATH_END || e.root_len >= RT_PATH_END ||
                   size < sizeof e + e.path_len + e.root_len)) {
    return false;
  }
  seq = e.seq;
  out.m_nPid = static_cast<int>(e.tgid);
  out.m_nProcess = e.process;
  out.m_nNs = static_cast<long long>(e.ns);
  long long wallNs = out.m_nNs + wallOffsetNs;
  out.m_nWall = wallNs / 1000000000LL;
  out.m_nUid = e.uid;
  out.m_nPpid = static_cast<int>(e.ppid);
  out.m_bParentSameFile = (e.flags & RT_PARENT_SAME_FILE) != 0;
  out.m_bParentJava = (e.flags & RT_PARENT_JAVA) != 0;
  out.m_bJava = (e.flags & RT_JAVA) != 0;
  out.m_nMntNs = e.mnt_ns;
  out.m_nUserNs = e.user_ns;
  out.m_nNsUid = (e.flags & RT_NS_UNMAPPED) ? -1 : static_cast<long long>(e.ns_uid);
  out.m_bOwnRoot = (e.flags & RT_OWN_ROOT) != 0;
  out.m_nRootDev = e.root_dev;
  out.m_strPath.clear();
  out.m_strRootPath.clear();
  out.m_nSize = 0;
  out.m_nFileDev = 0;
  out.m_nFileIno = 0;
  out.m_bPathWhole = false;
  if (withFile) {
    char const* texts = static_cast<char const*>(data) + sizeof e;
    out.m_nSize = e.size;
    out.m_nFileDev = e.file_dev;
    out.m_nFileIno = e.file_ino;
    out.m_strPath.assign(texts, e.path_len);
    if (out.m_bOwnRoot) out.m_strRootPath.assign(texts + e.path_len, e.root_len);
    out.m_bPathWhole = (e.flags & RT_TRUNCATED) == 0;
  }
  return true;
}

// With 5 next, 7 waits in m_ahead; 5 and 6 then move m_nNext to 7, and Advance takes it to 8.
void CUseKernelSequence::Saw(unsigned long long seq) {
  if (seq < m_nNext) return;
  if (seq > m_nNext) {
    m_ahead.insert(seq);
    return;
  }
  ++m_nNext;
  Advance();
}

void CUseKernelSequence::Advance() {
  while (!m_ahead.empty() && *m_ahead.begin() == m_nNext) {
    m_ahead.erase(m_ahead.begin());
    ++m_nNext;
  }
}

unsigned long long CUseKernelSequence::Settle(unsigned long long issued) {
  unsigned long long lost = 0;
  // With 5 next and 8 ahead, the first call notes the gap; the second, if nothing came, returns 3
  // and moves on to 9.
  if (m_bGapOpen && m_nNext == m_nGapAt) {
    unsigned long long to = m_nGapEnd;
    if (!m_ahead.empty() && *m_ahead.begin() < to) to = *m_ahead.begin();
    if (to > m_nNext) {
      lost = to - m_nNext;
      m_nNext = to;
      Advance();
    }
  }
  m_nGapAt = m_nNext;
  m_nGapEnd = !m_ahead.empty() ? *m_ahead.begin() : issued;
  m_bGapOpen = m_nGapEnd > m_nNext;
  return lost;
}
