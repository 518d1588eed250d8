// usageend.dat read whole and replaced whole, for runtally-watch: the end of
// a record that another run ended early moves on to the exit it heard.
#include <string>
#include <vector>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseSerializer.h"

namespace {

// The whole entries of `s`; with `ends`, where each one ends.
eUseResult ReadEntries(CUseSerializer& s, CUseEndedRecords* entries, std::vector<long long>* ends) {
  // An entry that cannot be parsed ends the list without an error; only a failed read of the file
  // is one. Tell() right after an entry gives the offset just past it.
  while (!s.Eof()) {
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    if (SerializeUsageEndEntry(s, key, ts, false) != eUseOk) break;
    if (entries != nullptr) entries->push_back({key, ts});
    if (ends != nullptr) ends->push_back(s.Tell());
  }
  return s.ReadFailed() ? eUseErrOutputFileReading : eUseOk;
}

}  // namespace

eUseResult CUseCache::LoadEnded(CUseEndedRecords& entries, CUseLogger& log) {
  entries.clear();
  // A missing file means no records, not a failure.
  if (!Exists(kUsageEnded)) return eUseOk;
  CUseSerializer in;
  eUseResult rc = Open(in, kUsageEnded, "rb");
  if (rc == eUseOk) rc = ReadEntries(in, &entries, nullptr);
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Loading end usage file", rc);
}

// Each pair holds an entry's index, counted from 0 in the order LoadEnded returns them, and its
// new end time. Bytes after the last whole entry are written back unchanged.
eUseResult CUseCache::ExtendEnded(std::vector<std::pair<size_t, unsigned long long>> const& ends,
                                  CUseLogger& log) {
  if (ends.empty()) return eUseOk;
  CUseSerializer in;
  eUseResult rc = Open(in, kUsageEnded, "rb");
  std::string bytes;
  char chunk[65536];
  // n starts at 1 only to enter the loop; ReadChunk returns 0 at the end.
  for (long long n = 1; rc == eUseOk && n > 0;) {
    n = in.ReadChunk(chunk, sizeof chunk);
    if (n < 0) rc = eUseErrOutputFileReading;
    if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
  }
  in.Close();
  std::vector<long long> entryEnds;
  CUseSerializer parse;
  if (rc == eUseOk && (rc = parse.OpenMemory(bytes.data(), bytes.size())) == eUseOk) {
    rc = ReadEntries(parse, nullptr, &entryEnds);
  }
  if (rc != eUseOk) return Failed(log, __LINE__, "Loading end usage file", rc);
  for (auto const& end : ends) {
    // The end time is an entry's last 8 bytes, big-endian.
    if (end.first >= entryEnds.size()) return Failed(log, __LINE__, "Extending", eUseErrInternal);
    // An entry ending at offset 120 has its end time in bytes 112 to 119; i = 0 stores the highest
    // byte.
    size_t at = static_cast<size_t>(entryEnds[end.first]) - 8;
    for (int i = 0; i < 8; ++i) {
      bytes[at + static_cast<size_t>(i)] = static_cast<char>((end.second >> (56 - 8 * i)) & 0xff);
    }
  }
  CUseSerializer out;
  rc = Open(out, kUsageEnded, "wb");
  try {
    if (rc == eUseOk) out.WriteBytes(bytes.data(), bytes.size());
  } catch (CUseSerializerException const&) {
    rc = eUseErrOutputFileWriting;
  }
  // Close() does the rename, so nothing is replaced until it succeeds. On an earlier failure the
  // destructor of `out` removes the temporary.
  if (rc == eUseOk && out.Close() != eUseOk) rc = eUseErrOutputFileWriting;
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Storing ended usage records", rc);
}
