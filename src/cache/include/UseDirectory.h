#ifndef RUNTALLY_USEDIRECTORY_H
#define RUNTALLY_USEDIRECTORY_H

#include <string>

// Creates `path` and every missing directory above it, each with `mode`.
// 0 when every level exists at the end, 1 when creating a level failed.
int createDirectoryPath(std::string const& path, unsigned int mode);
// mkdir with `mode` (0 stands for 0777); the call's result.
int createSingleDirectory(char const* path, unsigned int mode);

#endif
