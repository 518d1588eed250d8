/*
 * Turns the lines of a mountinfo file into CUseMount records and asks the kernel for the mount id
 * of an open descriptor, which is comparable with a record's m_nId.
 */
#include "UseMountInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The kernel writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string const& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool ReadMountInfo(std::string const& path, std::vector<CUseMount>& out) {
  out.clear();
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    unsigned major = 0, minor = 0;
    CUseMount mount;
    // A line that does not parse is skipped without failing the read.
    if (std::sscanf(id.c_str(), "%llu", &mount.m_nId) != 1 ||
        std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2 || root.empty() ||
        point.empty()) {
      continue;
    }
    mount.m_nDev = major << 20 | minor;
    mount.m_strRoot = Unescape(root);
    mount.m_strPoint = Unescape(point);
    out.push_back(std::move(mount));
  }
  // End of file leaves badbit clear; after a read error, out keeps the mounts parsed so far.
  return !file.bad();
}

unsigned long long MountIdOf(int fd) {
  struct statx st {};
  // A kernel may succeed without supplying the id, hence the mask check.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) {
    return 0;
  }
  return st.stx_mnt_id;
}
