/*
 * Keeps the settings in one file-wide map that initialize() refills, getKey() searches by the
 * key's UTF-8 form and cleanup() empties. Lookups before initialize() or after cleanup() find no
 * keys. The map has no lock, so lookups must not overlap with either call.
 */
#include "VexCfg.h"

#include <cstdlib>
#include <string>

#include "Properties.h"

namespace {
Properties g_props;

std::string configPath() {
  char const* env = std::getenv("RUNTALLY_CONFIG");
  return (env != nullptr && *env != '\0') ? env : VexCfg::kDefaultPath;
}

std::string directoryOf(std::string const& path) {
  size_t slash = path.rfind('/');
  // "a.properties" gives ".", "/a.properties" gives "/", and "/etc/a.properties" gives "/etc".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

void VexCfg::initialize(char const* /*invocationName*/) {
  g_props.clear();
  std::string path = configPath();
  // The result is ignored: after a failed load the map is still empty, and config_dir is derived
  // from the path all the same.
  loadProperties(path.c_str(), g_props);
  // VexTrace.properties sits beside the settings file unless told otherwise.
  if (g_props.find("config_dir") == g_props.end()) g_props["config_dir"] = directoryOf(path);
}

String VexCfg::getKey(String const& key) {
  auto it = g_props.find(static_cast<char const*>(key));
  return it == g_props.end() ? String() : String(it->second.c_str());
}

String VexCfg::getKey(String const& key, wchar_t const* fallback) {
  auto it = g_props.find(static_cast<char const*>(key));
  if (it == g_props.end() || it->second.empty()) return String(fallback);
  return String(it->second.c_str());
}

void VexCfg::cleanup() { g_props.clear(); }
