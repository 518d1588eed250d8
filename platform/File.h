#ifndef RUNTALLY_PLATFORM_FILE_H
#define RUNTALLY_PLATFORM_FILE_H

#include "String.h"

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
