#ifndef RUNTALLY_PLATFORM_CPUTHRESHOLD_H
#define RUNTALLY_PLATFORM_CPUTHRESHOLD_H

#include <ctime>

// Keeps a loop's CPU time at or below a share of one CPU by sleeping.
//
// The settings text is a whole number 1 to 99, optionally followed by '%',
// blanks around it allowed ("25", " 25% "). Any other text, the empty text
// included, means no pacing. Every operation is harmless without a limit and
// before initialize(). With a limit, iteration() keeps the process's CPU time
// since startLoop() at or below that share of the wall time since then.
class CpuThreshold {
 public:
  // How often each operation was called: what a run asked of its pacing.
  struct Counts {
    unsigned long long initializations = 0;
    unsigned long long starts = 0;
    unsigned long long iterations = 0;
    unsigned long long ends = 0;
  };

  CpuThreshold() = default;
  ~CpuThreshold() = default;
  CpuThreshold(CpuThreshold const&) = delete;
  CpuThreshold& operator=(CpuThreshold const&) = delete;

  void initialize(char const* settings);
  void startLoop();
  void iteration();
  void endLoop();

  // The limit in percent, 0 for none.
  int percent() const { return m_percent; }
  Counts const& counts() const { return m_counts; }
  // Parses a settings text; 0 when it sets no limit.
  static int parse(char const* settings);

 private:
  void pace();

  int m_percent = 0;
  bool m_inLoop = false;
  unsigned m_calls = 0;
  long long m_wallStart = 0;  // CLOCK_MONOTONIC at startLoop, ns
  long long m_cpuStart = 0;   // CLOCK_PROCESS_CPUTIME_ID at startLoop, ns
  long long m_lastCheck = 0;  // CLOCK_MONOTONIC when the CPU clock was last read, ns
  Counts m_counts;
};

#endif
