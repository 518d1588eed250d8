#include "CpuThreshold.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {
// Reading the clocks costs far more than a loop step that does nothing, so
// the share is checked only every few steps.
constexpr unsigned kCheckEvery = 16;

long long nanos(timespec const& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

timespec now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t;
}
}  // namespace

int CpuThreshold::parse(char const* settings) {
  if (settings == nullptr) return 0;
  char const* p = settings;
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (errno != 0 || v < 1 || v > 99) return 0;
  p = end;
  if (*p == '%') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? static_cast<int>(v) : 0;
}

void CpuThreshold::initialize(char const* settings) { m_percent = parse(settings); }

void CpuThreshold::startLoop() {
  m_inLoop = true;
  m_calls = 0;
  if (m_percent == 0) return;
  m_wallStart = now(CLOCK_MONOTONIC);
  m_cpuStart = now(CLOCK_PROCESS_CPUTIME_ID);
}

void CpuThreshold::iteration() {
  if (m_percent == 0 || !m_inLoop) return;
  if (++m_calls % kCheckEvery != 0) return;
  pace();
}

void CpuThreshold::endLoop() { m_inLoop = false; }

void CpuThreshold::pace() {
  long long cpu = nanos(now(CLOCK_PROCESS_CPUTIME_ID)) - nanos(m_cpuStart);
  long long wall = nanos(now(CLOCK_MONOTONIC)) - nanos(m_wallStart);
  // cpu / wall <= percent / 100  <=>  wall >= cpu * 100 / percent
  long long needed = cpu * 100 / m_percent;
  if (wall >= needed) return;
  long long pause = needed - wall;
  timespec ts{static_cast<time_t>(pause / 1000000000LL), static_cast<long>(pause % 1000000000LL)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
