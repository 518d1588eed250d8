#ifndef RUNTALLY_PLATFORM_FILE_H
#define RUNTALLY_PLATFORM_FILE_H

#include <string>

#include "String.h"

// The directory part of a path, as dirname(1) gives it for a path with a
// slash: "." for a bare name, "/" for a name in the root.
std::string DirectoryOf(std::string const& path);

// A path in the file system; it opens nothing.
class File {
 public:
  static wchar_t const* const pathSeparator;  // "/"

  // The entry `name` inside the directory `dir`: joined with one "/" (none
  // added when dir already ends in "/"; the name alone when dir is empty).
  File(String const& dir, String const& name);
  File(char const* dir, char const* name);
  // With a null name, the path `path` itself.
  File(String const& path, wchar_t const* name);
  ~File() = default;

  String getPath() const { return m_path; }
  // The current directory prefixed to a relative path; resolves no links.
  String getAbsolutePath() const;
  bool exists() const;   // stat succeeds
  bool canRead() const;  // access(R_OK)
  // Unlinks the file; true when it is gone afterwards (missing counts as gone).
  bool remove();

 private:
  void join(String const& dir, String const& name);

  String m_path;
};

#endif
