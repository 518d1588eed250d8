// Writes a report document of N records for compression benchmarks:
//   runtally_make_document FILE N
// Written by the report itself, so the bytes are exactly a report's. Records
// come in pid order, as the report lists them; the guid, path and user of each
// vary as on a shared host (40 products with 1 to 4 programs each, 300 users),
// and so do the times. The same N always gives the same document.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "UseReport.h"
#include "ZoLogWrapper.h"

namespace {

struct Program {
  std::string guid;
  std::string path;
};

std::vector<Program> Programs(std::mt19937_64& random) {
  static char const* const kVendors[] = {"acme", "globex", "initech", "umbrella", "hooli"};
  static char const* const kTools[] = {"compile", "link", "solve", "render", "index", "sim"};
  std::vector<Program> programs;
  for (int p = 0; p < 40; ++p) {
    std::string guid = "PRODUCT-" + std::to_string(10000 + p * 37) + "-" + std::to_string(p % 7);
    std::string vendor = kVendors[p % 5];
    int count = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < count; ++k) {
      programs.push_back({guid, "/opt/" + vendor + "/product-" + std::to_string(p) + "/" +
                                    std::to_string(2020 + p % 5) + "." + std::to_string(k) +
                                    "/bin/" + kTools[(p + k) % 6]});
    }
  }
  return programs;
}

std::vector<std::string> Users() {
  static char const* const kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  std::vector<std::string> users;
  for (int u = 0; u < 300; ++u) {
    users.push_back(u % 10 == 0 ? "svc-build-" + std::to_string(u)
                                : kNames[u % 6] + std::string(".") + std::to_string(u));
  }
  return users;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: runtally_make_document FILE N\n");
    return 2;
  }
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  long count = std::strtol(argv[2], nullptr, 10);
  std::mt19937_64 random(20240601);
  std::vector<Program> programs = Programs(random);
  std::vector<std::string> users = Users();
  CUseReport report;
  if (report.OpenReport(String(argv[1]), false) != eUseOk) return 1;
  unsigned long long pid = 1000;
  unsigned long long const day = 1797955200 - 86400;
  for (long i = 0; i < count; ++i) {
    pid += 1 + random() % 5;
    Program const& program = programs[random() % programs.size()];
    // A few users run most of the programs.
    std::string const& user = users[(random() % 30) * (random() % 10)];
    unsigned long long start = day + random() % 86400;
    unsigned long long end = start + (random() % 8 == 0 ? random() % 86400 : random() % 600);
    if (report.AddRecord(String(program.guid.c_str()), String(user.c_str()),
                         String(program.path.c_str()), start, end, pid) != eUseOk) {
      return 1;
    }
  }
  return report.CloseReport() == eUseOk ? 0 : 1;
}
