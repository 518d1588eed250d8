// What runtally-watch's kernel capture adds to the host's work, as root:
//   runtally_capture_cost [rounds]
// getppid() and open+close of an unmetered file in a loop, and exec of an
// unmetered and of a metered copy of a static program, each without the
// capture and with it loaded and a jar metered (so the opens' hook is
// attached), interleaved round by round so both meet the same load. With
// the kernel's BPF statistics on, it also prints what each program costs
// per run, in the kernel, for the unmetered and the metered execs.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UseKernelCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPer(Clock::time_point from, long count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - from).count() / count;
}

double Getppid(long count) {
  auto from = Clock::now();
  for (long i = 0; i < count; ++i) getppid();
  return NsPer(from, count);
}

double OpenClose(std::string const& path, long count) {
  auto from = Clock::now();
  for (long i = 0; i < count; ++i) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return NsPer(from, count);
}

double Exec(std::string const& path, long count) {
  auto from = Clock::now();
  for (long i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
  return NsPer(from, count);
}

void Copy(std::string const& from, std::string const& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  chmod(to.c_str(), 0755);
}

// The loaded programs' run counts and times, by name (BPF statistics).
std::map<std::string, std::pair<unsigned long long, unsigned long long>> ProgramStats() {
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> stats;
  __u32 id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 size = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &size) == 0 &&
        std::string(info.name).rfind("rt_", 0) == 0)
      stats[info.name] = {info.run_cnt, info.run_time_ns};
    close(fd);
  }
  return stats;
}

void PrintStats(
    char const* what,
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> const& from) {
  for (auto const& now : ProgramStats()) {
    auto before = from.count(now.first) ? from.at(now.first) : std::make_pair(0ULL, 0ULL);
    unsigned long long runs = now.second.first - before.first;
    if (runs == 0) continue;
    std::printf("  %-22s %-18s %8llu runs %8.0f ns each\n", what, now.first.c_str(), runs,
                double(now.second.second - before.second) / runs);
  }
}

// The loops run in a worker forked before any capture is loaded: a process
// of the host like any other, whose forks do not copy the ring's mappings.
class CWorker {
 public:
  CWorker(std::string const& file, std::string const& plain, std::string const& metered) {
    int ask[2], answer[2];
    if (pipe(ask) != 0 || pipe(answer) != 0) std::exit(1);
    if (fork() == 0) {
      char what;
      while (read(ask[0], &what, 1) == 1) {
        double ns = what == 'p'   ? Getppid(2000000)
                    : what == 'o' ? OpenClose(file, 300000)
                    : what == 'u' ? Exec(plain, 300)
                                  : Exec(metered, 300);
        if (write(answer[1], &ns, sizeof ns) != sizeof ns) break;
      }
      _exit(0);
    }
    m_nAsk = ask[1];
    m_nAnswer = answer[0];
  }
  double Run(char what) {
    double ns = 0;
    if (write(m_nAsk, &what, 1) != 1 || read(m_nAnswer, &ns, sizeof ns) != sizeof ns) std::exit(1);
    return ns;
  }

 private:
  int m_nAsk = -1, m_nAnswer = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/capture-cost-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string const base = dir;
  std::string const plain = base + "/unmetered", metered = base + "/metered";
  std::string const file = base + "/file", jar = base + "/app.jar";
  Copy("/bin/true", plain);
  Copy("/bin/true", metered);
  std::ofstream(file) << "x";
  std::ofstream(jar) << "j";

  CWorker worker(file, plain, metered);
  std::map<std::string, std::vector<double>> without, with;
  for (int round = 0; round < rounds; ++round) {
    for (bool on : {false, true}) {
      std::unique_ptr<CUseKernelCapture> capture;
      if (on) {
        capture.reset(new CUseKernelCapture);
        std::string error;
        auto from = Clock::now();
        if (capture->Open(error) != 0 || !capture->Start(nullptr)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
        with["Open"].push_back(NsPer(from, 1));
        if (round == 0) std::printf("%s\n", capture->Describe().c_str());
        capture->SetSignatures({metered}, {jar});
      }
      auto& into = on ? with : without;
      into["getppid"].push_back(worker.Run('p'));
      into["open+close"].push_back(worker.Run('o'));
      into["exec unmetered"].push_back(worker.Run('u'));
      into["exec metered"].push_back(worker.Run('m'));
    }
  }
  // Medians; the exec of a file no signature names is the same with and
  // without (nothing metered) when the capture is off.
  std::printf("%-16s %12s %12s %8s\n", "", "without", "with", "added");
  for (auto& row : without) {
    if (row.first == "Open") continue;
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double a = median(row.second), b = median(with[row.first]);
    std::printf("%-16s %10.0f ns %10.0f ns %+7.1f%%\n", row.first.c_str(), a, b,
                100.0 * (b - a) / a);
  }
  std::sort(with["Open"].begin(), with["Open"].end());
  std::printf("Open (probe, load, attach): %.1f ms\n", with["Open"][with["Open"].size() / 2] / 1e6);
  CUseKernelCapture capture;
  std::string error;
  if (capture.Open(error) != 0 || !capture.Start(nullptr)) return 1;
  std::vector<std::string> many;
  for (int i = 0; i < 25000; ++i) many.push_back("/opt/product/bin/tool-" + std::to_string(i));
  auto from = Clock::now();
  bool all = capture.SetSignatures(many, {});
  std::printf("25000 names set in %.1f ms%s\n", NsPer(from, 1) / 1e6, all ? "" : " (some failed)");
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
  if (stats >= 0) {
    std::printf("in the kernel (BPF statistics):\n");
    capture.SetSignatures({metered}, {jar});
    auto before = ProgramStats();
    Exec(plain, 1000);
    PrintStats("exec unmetered", before);
    before = ProgramStats();
    Exec(metered, 1000);
    PrintStats("exec metered", before);
    before = ProgramStats();
    OpenClose(file, 100000);
    PrintStats("open unmetered", before);
    before = ProgramStats();
    OpenClose(jar, 1000);
    PrintStats("open of the jar", before);
    close(stats);
  }
  capture.Stop();
  for (auto const& name : {plain, metered, file, jar}) unlink(name.c_str());
  rmdir(dir);
  return 0;
}
