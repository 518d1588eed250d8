/*
 * Checks how records from the kernel are counted and decoded, on made-up numbers and bytes, so
 * neither root nor a loaded program is needed. Sequence numbers go to Saw as a drain meets them,
 * and Settle closes the drain and says how many are given up as lost. Apart from that, a head and
 * its texts are laid out as one block of bytes and passed to DecodeKernelRecord, which fills an
 * event or refuses the block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "UseKernelRecord.h"
#include "bpf/UseCaptureEvent.h"

namespace {

// The lists run in step, one entry per drain. An `issued` list that is shorter or left out stands
// for 0, where the numbers seen are all there is to go by.
struct SequenceCase {
  char const* name;
  std::vector<std::vector<unsigned long long>> drains;  // the numbers each drain saw
  std::vector<unsigned long long> lost;                 // what each drain's Settle gives up
  std::vector<unsigned long long> issued = {};          // the kernel's next number per drain
};

// A gap is given one more drain to close. Seeing 0 and 3 leaves 1 and 2 open and loses nothing
// yet; the next drain brings just 4, so both are given up. With 4 numbers issued and 0 and 1 seen,
// the missing 2 and 3 are found though no record follows them, and count one drain later.
TEST(KernelSequence, GapsCountOnlyWhenTheyStayOpen) {
  SequenceCase const cases[] = {
      {"in order", {{0, 1, 2}, {3}}, {0, 0}},
      {"reordered within a drain", {{1, 0, 3, 2}}, {0}},
      {"a record committed a drain late", {{0, 2}, {1, 3}}, {0, 0}},
      {"a gap of two that stays", {{0, 3}, {4}, {}}, {0, 2, 0}},
      {"two gaps, one after the other", {{0, 2, 4}, {}, {}, {}}, {0, 1, 1, 0}},
      {"a late duplicate is ignored", {{0, 1}, {0, 2}}, {0, 0}},
      {"the last ones refused, none after them", {{0, 1}, {}, {}}, {0, 2, 0}, {4, 4, 4}},
      {"given out, committed a drain later", {{0}, {1}}, {0, 0}, {2, 2}},
  };
  for (auto const& c : cases) {
    CUseKernelSequence sequence;
    std::vector<unsigned long long> lost;
    for (size_t d = 0; d < c.drains.size(); ++d) {
      for (unsigned long long seq : c.drains[d]) sequence.Saw(seq);
      lost.push_back(sequence.Settle(d < c.issued.size() ? c.issued[d] : 0));
    }
    EXPECT_EQ(lost, c.lost) << c.name;
  }
}

// The texts follow the head directly, path first and without terminators, so their lengths in the
// head are the only borders. Without RT_CANDIDATE the record is the head alone and both strings
// are ignored.
std::vector<char> Record(rt_event const& e, std::string const& path, std::string const& root) {
  rt_event head = e;
  std::string texts;
  if (e.flags & RT_CANDIDATE) {
    head.path_len = static_cast<rt_u32>(path.size());
    head.root_len = static_cast<rt_u32>(root.size());
    texts = path + root;
  }
  std::vector<char> bytes(sizeof head + texts.size());
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, texts.data(), texts.size());
  return bytes;
}

TEST(KernelRecord, AnExecWithItsPathsAndFields) {
  rt_event e{};
  e.kind = RT_EXEC;
  e.flags = RT_CANDIDATE | RT_OWN_ROOT | RT_PARENT_SAME_FILE;
  e.seq = 7;
  e.ns = 5000000000ULL;
  e.process = 1234;
  e.tgid = 42;
  e.ppid = 41;
  e.uid = 100000;
  e.ns_uid = 0;
  e.size = 99;
  e.root_dev = (8 << 20) | 1;
  std::vector<char> bytes = Record(e, "/usr/bin/tool", "/var/lib/ctr/root");
  CUseKernelEvent out;
  unsigned long long seq = 0;
  ASSERT_TRUE(DecodeKernelRecord(bytes.data(), bytes.size(), 1000000000LL, out, seq));
  EXPECT_EQ(seq, 7u);
  EXPECT_EQ(out.m_eKind, CUseKernelEvent::eExec);
  EXPECT_EQ(out.m_nPid, 42);
  EXPECT_EQ(out.m_nPpid, 41);
  EXPECT_EQ(out.m_nProcess, 1234u);
  EXPECT_EQ(out.m_nNs, 5000000000LL);
  // 5 s on the monotonic clock plus the offset of 1 s passed above; m_nNs keeps the time without
  // the offset.
  EXPECT_EQ(out.m_nWall, 6);
  EXPECT_EQ(out.m_strPath, "/usr/bin/tool");
  EXPECT_TRUE(out.m_bPathWhole);
  EXPECT_EQ(out.m_nSize, 99u);
  EXPECT_EQ(out.m_nUid, 100000u);
  EXPECT_EQ(out.m_nNsUid, 0);
  EXPECT_TRUE(out.m_bParentSameFile);
  EXPECT_FALSE(out.m_bParentJava);
  EXPECT_TRUE(out.m_bOwnRoot);
  EXPECT_EQ(out.m_nRootDev, (8u << 20) | 1);
  EXPECT_EQ(out.m_strRootPath, "/var/lib/ctr/root");
}

// A record must hold its whole head and all the text the head announces: one byte less is refused
// in both forms. A path marked as truncated is still decoded, just not as whole.
TEST(KernelRecord, ShortOrUnknownRecordsAreRefused) {
  rt_event e{};
  e.kind = RT_EXIT;
  e.flags = RT_NS_UNMAPPED;
  std::vector<char> exit = Record(e, "", "");
  CUseKernelEvent out;
  unsigned long long seq;
  ASSERT_TRUE(DecodeKernelRecord(exit.data(), exit.size(), 0, out, seq));
  EXPECT_EQ(out.m_eKind, CUseKernelEvent::eExit);
  // A uid without a counterpart in the namespace becomes -1, which cannot be mistaken for root's
  // 0.
  EXPECT_EQ(out.m_nNsUid, -1);
  EXPECT_TRUE(out.m_strPath.empty());
  EXPECT_FALSE(DecodeKernelRecord(exit.data(), exit.size() - 1, 0, out, seq));
  e.kind = 9;
  std::vector<char> unknown = Record(e, "", "");
  EXPECT_FALSE(DecodeKernelRecord(unknown.data(), unknown.size(), 0, out, seq));
  e.kind = RT_OPEN;
  e.flags = RT_CANDIDATE | RT_TRUNCATED;
  std::vector<char> open = Record(e, "/deep", "");
  ASSERT_TRUE(DecodeKernelRecord(open.data(), open.size(), 0, out, seq));
  EXPECT_FALSE(out.m_bPathWhole);
  EXPECT_FALSE(DecodeKernelRecord(open.data(), open.size() - 1, 0, out, seq));
}

}  // namespace
