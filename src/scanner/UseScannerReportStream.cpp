// The report's open records streamed from usage.dat: one pass finds whether
// the stream takes the file and which records stay configured, a second
// writes each record to the report and its advanced copy (the key as
// stored, then start = end) to the new usage.dat. The document and the new
// file are byte for byte what the map gives; the memory is a piece of the
// file and one bit per record.
#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseReport.h"
#include "UseScanner.h"
#include "UseScannerReport.h"
#include "UseSerializer.h"
#include "UseUsageStream.h"

namespace {

void PutBig32(std::string& out, unsigned long long value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void PutText(std::string& out, String const& text) {
  for (int i = 0; i < text.length(); ++i) PutBig32(out, static_cast<uint32_t>(text.wstr()[i]));
}

// The checking pass where the report cannot start over: true when every
// counted record is one the stream takes; which of them stay, and how many.
bool Scan(CUseCache& cache, CUseConfigured& configured, std::vector<bool>& keep, unsigned& kept) {
  CUseUsageStream in(true);
  unsigned int count = 0;
  if (in.Open(cache) != eUseOk || !in.ReadHead(count)) return false;
  keep.assign(count, false);
  kept = 0;
  CUseStoredRecord record;
  for (unsigned int i = 0; i < count; ++i) {
    if (!in.Next(record)) return false;
    keep[i] = configured.Has(record);
    kept += keep[i] ? 1 : 0;
  }
  return true;
}

void WriteAdvanced(CUseSerializer& out, CUseStoredRecord const& r) {
  out.WriteBytes(r.m_pKey, r.m_nKeySize);
  out << kUseCacheVersion << r.m_nEndTime << r.m_nEndTime;
}

}  // namespace

CUseConfigured::CUseConfigured(std::list<CUseSignature> const& signatures) {
  for (CUseSignature const& sig : signatures) m_pairs.insert(Key(sig.m_strGuid, sig.m_strName));
}

std::string const& CUseConfigured::Key(String const& guid, String const& path) {
  m_key.clear();
  PutBig32(m_key, static_cast<unsigned long long>(guid.length()));
  PutText(m_key, guid);
  PutText(m_key, path);
  return m_key;
}

bool CUseConfigured::Has(String const& guid, String const& path) {
  return m_pairs.count(Key(guid, path)) != 0;
}

bool CUseConfigured::Has(CUseStoredRecord const& r) {
  m_key.clear();
  PutBig32(m_key, r.m_guid.m_nCount);
  m_key.append(reinterpret_cast<char const*>(r.m_guid.m_pUnits), 4 * r.m_guid.m_nCount);
  m_key.append(reinterpret_cast<char const*>(r.m_path.m_pUnits), 4 * r.m_path.m_nCount);
  return m_pairs.count(m_key) != 0;
}

// Into a regular file the report writes as it checks, and starts over in
// the rare file the stream cannot take; elsewhere (standard output, a pipe)
// a first pass checks the whole file before anything is written.
eUseResult ReportStreamed(CUseScanner& scanner, CUseCache& cache, CUseReport& report,
                          CUseSerializer& out, eUseStreamed& how, CUseLogger& log) {
  CUseConfigured configured(scanner.m_lstSignatures);
  bool const checked = !report.CanStartOver();
  std::vector<bool> keep;
  unsigned kept = 0;
  how = eNotStreamed;
  if (checked && !Scan(cache, configured, keep, kept)) return eUseOk;
  CUseUsageStream in(!checked);
  unsigned int count = 0;
  if (in.Open(cache) != eUseOk || !in.ReadHead(count) || (checked && count != keep.size())) {
    if (checked || in.ReadFailed()) {
      return Failed(log, __LINE__, "Loading usage records", eUseErrOutputFileReading);
    }
    return eUseOk;  // nothing written yet: the map does it all
  }
  eUseResult rc = cache.Open(out, CUseCache::kUsage, "wb");
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening usage file", rc);
  log.traceMAX(__LINE__, "Version=%d", kUseCacheVersion);
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
  try {
    out << kUseCacheVersion << kept;  // the count is final only at the end
    CUseStoredRecord r;
    for (unsigned int i = 0; i < count; ++i) {
      scanner.m_cpuThreshold.iteration();
      if (!in.Next(r)) {
        if (checked || in.ReadFailed()) {
          return Failed(log, __LINE__, "Loading usage records", eUseErrOutputFileReading);
        }
        out.Discard();
        if (i > 0) how = eStartOver;
        return eUseOk;
      }
      rc = report.AddRecord(r.m_guid, r.m_user, r.m_path, r.m_nStartTime, r.m_nEndTime, r.m_nPid);
      if (rc != eUseOk) return Failed(log, __LINE__, "Adding to report", rc);
      bool stays = checked ? keep[i] : configured.Has(r);
      if (stays) WriteAdvanced(out, r);
      if (!checked) kept += stays ? 1 : 0;
    }
  } catch (CUseSerializerException const&) {
    return Failed(log, __LINE__, "Storing usage records", eUseErrOutputFileWriting);
  }
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(kept));
  unsigned char head[4] = {static_cast<unsigned char>(kept >> 24),
                           static_cast<unsigned char>(kept >> 16),
                           static_cast<unsigned char>(kept >> 8), static_cast<unsigned char>(kept)};
  if (!checked && (rc = out.PatchAt(1, head, sizeof head)) != eUseOk) {
    return Failed(log, __LINE__, "Storing usage records", rc);
  }
  how = eStreamed;
  return eUseOk;
}
