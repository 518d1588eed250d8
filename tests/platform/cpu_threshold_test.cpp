/*
 * Checks CpuThreshold from outside: which settings text it accepts, what its counters say when it
 * was given no setting, and whether iteration() calls between startLoop() and endLoop() hold a
 * busy loop to its share of CPU. Burn() supplies the load, measured on the process CPU clock, and
 * the monotonic clock measures the wall time it took.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "CpuThreshold.h"

namespace {

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Spends `cpu` seconds of CPU time, calling iteration() about every microsecond.
void Burn(CpuThreshold* pacing, double cpu) {
  double until = Seconds(CLOCK_PROCESS_CPUTIME_ID) + cpu;
  volatile unsigned sink = 0;
  while (Seconds(CLOCK_PROCESS_CPUTIME_ID) < until) {
    for (int i = 0; i < 200; ++i) sink = sink + i;
    if (pacing != nullptr) pacing->iteration();
  }
}

// Digits from 1 to 99 count, with blanks around them and one percent sign right behind; the rest
// of the cases give 0.
TEST(CpuThreshold, SettingsText) {
  struct {
    char const* text;
    int percent;
  } const cases[] = {
      {"25", 25},
      {" 25% ", 25},
      {"25%", 25},
      {"\t99\t", 99},
      {"1", 1},
      {"025", 25},
      {"0", 0},
      {"100", 0},
      {"", 0},
      {nullptr, 0},
      {"abc", 0},
      {"25 %", 0},
      {"+25", 0},
      {"-5", 0},
      {"25%%", 0},
      {"2 5", 0},
      {"25x", 0},
      {"%", 0},
      {"99999999999999999999", 0},
  };
  for (auto const& c : cases) {
    CpuThreshold t;
    t.initialize(c.text);
    EXPECT_EQ(t.percent(), c.percent) << (c.text ? c.text : "(null)");
  }
}

TEST(CpuThreshold, EveryOperationIsHarmlessUnconfigured) {
  CpuThreshold t;
  t.iteration();
  t.endLoop();
  t.startLoop();
  for (int i = 0; i < 100; ++i) t.iteration();
  t.endLoop();
  t.endLoop();
  EXPECT_EQ(t.counts().initializations, 0u);
  EXPECT_EQ(t.counts().starts, 1u);
  // One iteration before the loop and 100 inside make 101; the ends are one before and two after.
  EXPECT_EQ(t.counts().iterations, 101u);
  EXPECT_EQ(t.counts().ends, 3u);
}

// Only an upper bound is robust: a loaded machine gives the loop less CPU.
TEST(CpuThreshold, KeepsTheLoopAtItsShareOfOneCpu) {
  CpuThreshold t;
  t.initialize("20");
  double wall0 = Seconds(CLOCK_MONOTONIC);
  double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  t.startLoop();
  Burn(&t, 0.06);
  t.endLoop();
  double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  double wall = Seconds(CLOCK_MONOTONIC) - wall0;
  // At 20% the 0.06 s of CPU should stretch over 0.3 s; 0.22 leaves room for measuring error.
  EXPECT_LE(cpu / wall, 0.22) << "cpu " << cpu << " s over " << wall << " s";
}

TEST(CpuThreshold, NoPacingOutsideTheLoop) {
  CpuThreshold t;
  t.initialize("1");
  t.startLoop();
  Burn(nullptr, 0.03);  // 3 s of wall time would be owed at 1%
  t.endLoop();
  double wall0 = Seconds(CLOCK_MONOTONIC);
  for (int i = 0; i < 10000; ++i) t.iteration();
  EXPECT_LT(Seconds(CLOCK_MONOTONIC) - wall0, 1.5);
}

}  // namespace
