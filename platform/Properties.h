#ifndef RUNTALLY_PLATFORM_PROPERTIES_H
#define RUNTALLY_PLATFORM_PROPERTIES_H

#include <map>
#include <string>

// The properties format shared by runtally.properties and VexTrace.properties:
// `key = value` lines; a line whose first non-blank character is '#' or '!'
// is a comment; blanks around key and value are trimmed; a line without '='
// is ignored; later lines win.
using Properties = std::map<std::string, std::string>;

Properties parseProperties(std::string const& text);
// False (and nothing stored) when the file cannot be opened or read.
bool loadProperties(char const* path, Properties& out);

#endif
