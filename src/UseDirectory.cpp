#include "UseDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Another run may create the level between the existence test and mkdir;
// that is success as long as a directory stands there now.
bool IsDirectoryNow(std::string const& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int createSingleDirectory(char const* path, unsigned int mode) {
  if (mode == 0) mode = 0777;
  return ::mkdir(path, static_cast<mode_t>(mode));
}

int createDirectoryPath(std::string const& path, unsigned int mode) {
  std::string rest = path;
  std::string prefix;
  while (!rest.empty()) {
    std::string::size_type p = rest.find('/');
    if (p != std::string::npos) {
      prefix.append(rest, 0, p);
      rest.erase(0, p + 1);
    } else {
      prefix.append(rest);
      rest.clear();
    }
    if (!prefix.empty() && ::access(prefix.c_str(), F_OK) != 0) {
      if (createSingleDirectory(prefix.c_str(), mode) != 0 &&
          !(errno == EEXIST && IsDirectoryNow(prefix))) {
        return 1;
      }
    }
    prefix.push_back('/');
  }
  return 0;
}
