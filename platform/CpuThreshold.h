#ifndef RUNTALLY_PLATFORM_CPUTHRESHOLD_H
#define RUNTALLY_PLATFORM_CPUTHRESHOLD_H

#include <ctime>

// Keeps a loop's CPU time at or below a share of one CPU by sleeping.
//
// The settings text is a whole number 1 to 99, optionally followed by '%',
// blanks around it allowed ("25", " 25% "). Any other text, the empty text
// included, means no pacing. Every operation is harmless without a limit and
// before initialize().
class CpuThreshold {
 public:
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
  // Parses a settings text; 0 when it sets no limit.
  static int parse(char const* settings);

 private:
  void pace();

  int m_percent = 0;
  bool m_inLoop = false;
  unsigned m_calls = 0;
  timespec m_wallStart{};
  timespec m_cpuStart{};
};

#endif
