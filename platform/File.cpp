/*
 * Builds paths as plain text and turns the few system calls made on them into bool results. The
 * constructors share join, and getAbsolutePath goes back through a constructor to put the current
 * directory in front.
 */
#include "File.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "FileOps.h"

wchar_t const* const File::pathSeparator = L"/";

File::File(String const& dir, String const& name) { join(dir, name); }

File::File(char const* dir, char const* name) { join(String(dir), String(name)); }

File::File(String const& path, wchar_t const* name) {
  if (name == nullptr) {
    m_path = path;
  } else {
    join(path, String(name));
  }
}

void File::join(String const& dir, String const& name) {
  m_path = dir;
  // An empty dir must get no separator, or the relative name "a" would become "/a".
  if (dir.length() > 0 && dir.charAt(dir.length() - 1) != L'/') m_path.concat(pathSeparator);
  m_path.concat(name.wstr());
}

String File::getAbsolutePath() const {
  if (m_path.charAt(0) == L'/') return m_path;
  std::string cwd(PATH_MAX, '\0');
  while (getcwd(&cwd[0], cwd.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles and tries again; any other failure
    // returns the path still relative.
    if (errno != ERANGE) return m_path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return File(String(cwd.c_str()), m_path).getPath();
}

bool File::exists() const {
  struct stat st;
  return retryInterrupted([&] { return ::stat(m_path, &st); }) == 0;
}

bool File::canRead() const { return ::access(m_path, R_OK) == 0; }

bool File::remove() {
  if (retryInterrupted([&] { return ::unlink(m_path); }) == 0) return true;
  return errno == ENOENT;
}

std::string DirectoryOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
