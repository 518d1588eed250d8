/*
 * Loads one properties file into a file-wide map that the lookups read; before initialize and
 * after cleanup it is empty, so they return the empty text or the fallback.
 */
#include "VexCfg.h"

#include <cstdlib>
#include <string>

#include "File.h"
#include "Properties.h"

namespace {
Properties g_props;

std::string configPath() {
  char const* env = std::getenv("RUNTALLY_CONFIG");
  // A variable set to nothing counts as unset.
  return (env != nullptr && *env != '\0') ? env : VexCfg::kDefaultPath;
}

}  // namespace

void VexCfg::initialize(char const* /*invocationName*/) {
  g_props.clear();
  std::string path = configPath();
  // After a failed load config_dir still gets set, from the path alone.
  loadProperties(path.c_str(), g_props);
  // VexTrace.properties sits beside the settings file unless told otherwise.
  if (g_props.find("config_dir") == g_props.end()) g_props["config_dir"] = DirectoryOf(path);
}

String VexCfg::getKey(String const& key) {
  auto it = g_props.find(static_cast<char const*>(key));
  return it == g_props.end() ? String() : String(it->second.c_str());
}

String VexCfg::getKey(String const& key, wchar_t const* fallback) {
  auto it = g_props.find(static_cast<char const*>(key));
  // A line `key =` takes the fallback here, but reads as empty text through the other overload.
  if (it == g_props.end() || it->second.empty()) return String(fallback);
  return String(it->second.c_str());
}

void VexCfg::cleanup() { g_props.clear(); }
