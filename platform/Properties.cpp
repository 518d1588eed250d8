/*
 * Turns key=value text into a map; loadProperties reads the whole file into memory and passes it
 * to parseProperties, whose result replaces the caller's map rather than merging into it.
 */
#include "Properties.h"

#include <fstream>
#include <sstream>

namespace {
std::string trim(std::string const& s) {
  static char const kBlanks[] = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}
}  // namespace

Properties parseProperties(std::string const& text) {
  Properties props;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    // Splits at the first '=' only, so "a = b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    if (key.empty()) continue;
    props[key] = trim(t.substr(eq + 1));
  }
  return props;
}

bool loadProperties(char const* path, Properties& out) {
  if (path == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = parseProperties(text.str());
  return true;
}
