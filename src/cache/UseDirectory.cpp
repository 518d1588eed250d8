#include "UseDirectory.h"

#include <sys/stat.h>

#include "FileOps.h"
#include "UseCacheDir.h"

int createSingleDirectory(char const* path, unsigned int mode) {
  if (mode == 0) mode = 0777;
  return ::mkdir(path, static_cast<mode_t>(mode));
}

// The walk of the cache path, without its ownership checks: every missing
// level made (a level made meanwhile by another run is fine) and its parent
// synced, nothing made where a link points.
int createDirectoryPath(std::string const& path, unsigned int mode) {
  int fd = -1;
  eUseDirOpen made = OpenDirectoryPath(path, false, mode == 0 ? 0777 : mode, fd);
  if (fd >= 0) closeFd(fd);
  return made == eDirOpened ? 0 : 1;
}
