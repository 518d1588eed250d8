#include "UseWatchSignatures.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "FileOps.h"

namespace {

using Inode = std::pair<dev_t, ino_t>;

// The program interpreter an ELF file names (PT_INTERP), or empty.
std::string InterpreterOf(char const* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string interp;
  Elf64_Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      std::equal(eh.e_ident, eh.e_ident + SELFMAG, ELFMAG) && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_phentsize == sizeof(Elf64_Phdr)) {
    for (unsigned i = 0; i < eh.e_phnum && i < 64; ++i) {
      Elf64_Phdr ph{};
      off_t at = static_cast<off_t>(eh.e_phoff + i * sizeof ph);
      if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) break;
      if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
      interp.resize(ph.p_filesz);
      if (pread(fd, &interp[0], ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
          static_cast<ssize_t>(ph.p_filesz)) {
        interp.clear();
      }
      if (!interp.empty() && interp.back() == '\0') interp.pop_back();
      break;
    }
  }
  closeFd(fd);
  return interp;
}

// The interpreters this host's own dynamic programs name.
std::set<Inode> Interpreters() {
  std::set<Inode> found;
  for (char const* program : {"/proc/self/exe", "/bin/sh", "/usr/bin/env", "/bin/ls"}) {
    std::string interp = InterpreterOf(program);
    struct stat st {};
    if (!interp.empty() && stat(interp.c_str(), &st) == 0) found.insert({st.st_dev, st.st_ino});
  }
  return found;
}

char const* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

}  // namespace

CUseWatchNames WatchNames(std::list<CUseSignature> const& signatures, bool jars) {
  static String const kJar(L".jar");
  CUseWatchNames names;
  std::set<std::string> execs, opens;
  for (CUseSignature const& sig : signatures) {
    if (sig.m_eType != eSigExecutable && sig.m_eType != eSigJarFile) continue;
    std::string name = static_cast<char const*>(sig.m_strName);
    if (execs.insert(name).second) names.m_execs.push_back(name);
    if (jars && sig.m_strName.endsWith(kJar) && opens.insert(name).second) {
      names.m_jars.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> SignatureWarnings(std::list<CUseSignature> const& signatures) {
  std::vector<std::string> warnings;
  std::set<Inode> const interpreters = Interpreters();
  std::set<std::string> said;
  for (CUseSignature const& sig : signatures) {
    if (sig.m_eType != eSigExecutable && sig.m_eType != eSigJarFile) continue;
    std::string name = static_cast<char const*>(sig.m_strName);
    struct stat st {};
    if (!said.insert(name).second || stat(name.c_str(), &st) != 0) continue;
    std::string why;
    char real[PATH_MAX];
    if (realpath(name.c_str(), real) != nullptr && name != real) {
      why = std::string("is reached through a symbolic link: the kernel names '") + real +
            "', so it meters nothing";
    } else if (char const* kind = KindOf(st.st_mode)) {
      why = std::string("is ") + kind + ": nothing runs it, so it meters nothing";
    } else if (interpreters.count({st.st_dev, st.st_ino}) != 0) {
      why =
          "is the ELF interpreter: it is metered only when it is run by itself, never for the "
          "programs that use it";
    }
    if (!why.empty()) warnings.push_back("Warning! The signature '" + name + "' " + why);
  }
  return warnings;
}
