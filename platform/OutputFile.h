#ifndef RUNTALLY_PLATFORM_OUTPUTFILE_H
#define RUNTALLY_PLATFORM_OUTPUTFILE_H

#include <sys/stat.h>

#include <string>

// Opening the files runtally writes by a name someone else may reach first.
// A directory that users other than the effective one can change (a group or
// other write bit, as in a sticky /tmp, or another user's own directory) is
// "shared": a name in it may be a planted link, FIFO, device, hard link or
// another user's file.

// Opens the directory holding `path` (O_PATH) and sets `name` to the last
// component and `shared` as above. -1 with errno when it cannot be opened.
int OpenParentDirectory(char const* path, std::string& name, bool& shared);

// Why the entry `st` (as lstat sees it) in a shared directory is not ours:
// another user owns it, or a regular file has a second name (a hard link to
// a file elsewhere). nullptr when it is ours.
char const* ForeignEntry(struct stat const& st);

// Opens the report output `path` for writing, like open(2): a descriptor, or
// -1 with errno. In a shared directory a link at the name is not followed
// (ELOOP), a file owned by another user (EACCES) or with a second name
// (EMLINK) is not opened, each traced; a FIFO or device there is opened
// without waiting, and only a regular file is truncated, after the checks.
// Elsewhere an existing name is opened as it stands (links, devices, pipes
// and FIFOs included) and a file is truncated in place. New files get mode
// 0644 before the umask.
int OpenReportOutput(char const* path);

#endif
