#include "CpuThreshold.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "FileOps.h"

namespace {
// The monotonic clock is cheap (no system call); the process CPU clock is
// not. So the wall clock is looked at every few steps and the CPU clock only
// once a millisecond has passed since it was last read: a loop of short steps
// pays almost nothing for its pacing.
constexpr unsigned kCheckEvery = 16;
constexpr long long kCheckPeriodNs = 1000000;

long long Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

int CpuThreshold::parse(char const* settings) {
  if (settings == nullptr) return 0;
  char const* p = settings;
  while (IsBlank(*p)) ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (errno != 0 || v < 1 || v > 99) return 0;
  p = end;
  if (*p == '%') ++p;
  while (IsBlank(*p)) ++p;
  return *p == '\0' ? static_cast<int>(v) : 0;
}

void CpuThreshold::initialize(char const* settings) {
  ++m_counts.initializations;
  m_percent = parse(settings);
}

void CpuThreshold::startLoop() {
  ++m_counts.starts;
  m_inLoop = true;
  m_calls = 0;
  if (m_percent == 0) return;
  m_wallStart = Now(CLOCK_MONOTONIC);
  m_cpuStart = Now(CLOCK_PROCESS_CPUTIME_ID);
  m_lastCheck = m_wallStart;
}

void CpuThreshold::iteration() {
  ++m_counts.iterations;
  if (m_percent == 0 || !m_inLoop) return;
  if (++m_calls % kCheckEvery != 0) return;
  pace();
}

void CpuThreshold::endLoop() {
  ++m_counts.ends;
  m_inLoop = false;
}

void CpuThreshold::pace() {
  long long wallNow = Now(CLOCK_MONOTONIC);
  if (wallNow - m_lastCheck < kCheckPeriodNs) return;
  long long cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - m_cpuStart;
  // cpu / wall <= percent / 100  <=>  wall >= cpu * 100 / percent
  long long needed = cpu * 100 / m_percent;
  long long wall = wallNow - m_wallStart;
  if (wall < needed) {
    long long pause = needed - wall;
    timespec ts{static_cast<time_t>(pause / 1000000000LL), static_cast<long>(pause % 1000000000LL)};
    retryInterrupted([&] { return nanosleep(&ts, &ts); });  // on with what is left
  }
  m_lastCheck = Now(CLOCK_MONOTONIC);
}
