/*
 * Builds the strace command line and turns the log it writes back into Call records. ReadLog goes
 * through the log line by line, joins split calls by task and hands each whole call to ParseCall,
 * which keeps it only when it succeeded. ParseCall splits the arguments with SplitArgs but leaves
 * them escaped; the members of Call decode one when asked, through Unescape for bytes and Flags
 * for numbers. The parsing depends on the options in StraceCommand: with strings and paths printed
 * as \xHH, a quote or bracket in the log is punctuation.
 */
#include "StraceLog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace powercut {
namespace {

// Strips blanks only, no tabs or line ends; a string of nothing but blanks becomes empty.
std::string Trim(std::string const& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') + 1 - b);
}

// The bytes of escaped text up to `end`; `pos` ends after the closing mark.
std::string Unescape(std::string const& s, size_t& pos, char end) {
  std::string out;
  while (pos < s.size() && s[pos] != end) {
    char c = s[pos++];
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (c != '\\' || pos >= s.size()) {
      out += c;
      continue;
    }
    char e = s[pos++];
    // Takes exactly two hex digits, so \x41 followed by 2 gives "A2" and not one larger number.
    if (e == 'x' && pos + 2 <= s.size()) {
      out += static_cast<char>(std::strtol(s.substr(pos, 2).c_str(), nullptr, 16));
      pos += 2;
    } else {
      static char const kFrom[] = "ntrvf", kTo[] = "\n\t\r\v\f";
      // strchr also finds the terminating NUL of kFrom, so a NUL is kept away from it.
      char const* at = e != '\0' ? std::strchr(kFrom, e) : nullptr;
      // An escape without an entry in the table stands for the character itself, as \" does for a
      // quote.
      out += at != nullptr ? kTo[at - kFrom] : e;
    }
  }
  ++pos;
  return out;
}

// Splits the argument list that starts at `pos` at its top-level commas, up
// to its closing parenthesis; the index after that parenthesis, or npos.
size_t SplitArgs(std::string const& s, size_t pos, std::vector<std::string>& args) {
  int depth = 0;
  std::string cur;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    // Strings and -y paths hold nothing but \xHH: no bracket, comma or quote.
    bool path = c == '<' && i > pos && std::isdigit(static_cast<unsigned char>(s[i - 1]));
    if (c == '"' || path) {
      size_t close = s.find(c == '"' ? '"' : '>', i + 1);
      if (close == std::string::npos) return close;
      // The quoted part is copied with both its marks, which Bytes() and Fd() need later to find
      // where the value begins and ends.
      cur.append(s, i, close + 1 - i);
      i = close;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        // "f()" gives no argument at all rather than one empty one; after a comma even an empty
        // last argument counts.
        if (!Trim(cur).empty() || !args.empty()) args.push_back(Trim(cur));
        return c == ')' ? i + 1 : std::string::npos;
      }
      --depth;
    }
    // Commas inside brackets stay in the argument: "[{a, b}], 1" splits into "[{a, b}]" and "1".
    if (c == ',' && depth == 0) {
      args.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  return std::string::npos;
}

// On false `call` may be partly filled, so the caller has to drop it.
bool ParseCall(int tid, std::string const& text, Call& call) {
  size_t open = text.find('(');
  if (open == std::string::npos || open == 0) return false;
  call.name = text.substr(0, open);
  for (char c : call.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  size_t end = SplitArgs(text, open + 1, call.args);
  if (end == std::string::npos) return false;
  // The search starts behind the argument list, so an equals sign in a printed structure is not
  // taken for the result.
  size_t eq = text.find("= ", end);
  if (eq == std::string::npos) return false;
  char const* ret = text.c_str() + eq + 2;
  char* after = nullptr;
  call.ret = std::strtoll(ret, &after, 0);
  if (after == ret || call.ret < 0) return false;  // "?" or a failure: nothing changed
  // A returned descriptor is printed as its number with the path right behind it, as in 3<...>.
  if (*after == '<') {
    size_t pos = static_cast<size_t>(after - text.c_str()) + 1;
    call.retPath = Unescape(text, pos, '>');
  }
  call.tid = tid;
  call.text = text;
  return true;
}

// Each part is read in the base its prefix names and or-ed in: "0x1200000|17" gives 0x1200011.
long long Flags(std::string const& text) {
  long long value = 0;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, '|');) {
    value |= std::strtoll(part.c_str(), nullptr, 0);
  }
  return value;
}

// Text of up to 64 printable characters is shown as it is, anything else by its size: 65 letters
// become "65 bytes".
std::string Printable(std::string const& bytes) {
  bool text = bytes.size() <= 64 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                return std::isprint(static_cast<unsigned char>(c)) != 0;
              });
  return text ? bytes : std::to_string(bytes.size()) + " bytes";
}

}  // namespace

std::vector<std::string> StraceCommand(std::string const& log) {
  // With -f and -o strace puts the task's id before each line, which ReadLog needs to tell the
  // tasks apart. Strings above the -s limit of 16 MiB are cut and marked with "...", which Bytes()
  // and IoVec() report.
  return {"/usr/bin/strace",
          "-f",
          "-qq",
          "-y",
          "-X",
          "raw",
          "-xx",
          "-s",
          "16777216",
          "-o",
          log,
          "-e",
          "trace=%file,%desc,%process,sync"};
}

// An index past the last argument throws std::out_of_range, here and in the other accessors that
// use at().
FdArg Call::Fd(size_t arg) const {
  FdArg a;
  std::string const& token = args.at(arg);
  char* after = nullptr;
  a.fd = std::strtoll(token.c_str(), &after, 0);
  if (*after == '<') {
    size_t pos = static_cast<size_t>(after - token.c_str()) + 1;
    a.path = Unescape(token, pos, '>');
  }
  return a;
}

std::string Call::Bytes(size_t arg, bool* cut) const {
  std::string const& token = args.at(arg);
  // Skips the opening quote, so the argument has to be a quoted string. Unescape leaves `pos`
  // behind the closing quote, just where strace puts the "..." of a shortened string.
  size_t pos = 1;
  std::string bytes = Unescape(token, pos, '"');
  if (cut != nullptr) *cut = token.compare(pos, 3, "...") == 0;
  return bytes;
}

std::string Call::IoVec(size_t arg, bool* cut) const {
  std::string const& token = args.at(arg);
  std::string bytes;
  if (cut != nullptr) *cut = false;
  static std::string const kBase = "iov_base=\"";
  // The pattern includes the opening quote, so an element whose base is printed without a string
  // adds nothing.
  for (size_t at = token.find(kBase); at != std::string::npos; at = token.find(kBase, at + 1)) {
    size_t pos = at + kBase.size();
    bytes += Unescape(token, pos, '"');
    if (cut != nullptr && token.compare(pos, 3, "...") == 0) *cut = true;
  }
  return bytes;
}

long long Call::Num(size_t arg) const { return Flags(args.at(arg)); }

// The first "field=" in the whole call counts, even as the tail of a longer name, and a missing
// field reads as 0. From "{flags=0x11, exit_signal=17}" the field "exit_signal" gives 17.
long long Call::Field(char const* field) const {
  size_t at = text.find(std::string(field) + "=");
  if (at == std::string::npos) return 0;
  std::string rest = text.substr(at + std::strlen(field) + 1);
  return Flags(rest.substr(0, rest.find_first_of(",}")));
}

std::string Call::Label() const {
  std::string out = name + "(";
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    std::string const& a = args[i];
    std::string shown = a;
    if (!a.empty() && a[0] == '"') {
      shown = Printable(Bytes(i));
    } else if (a.find('<') != std::string::npos &&
               (std::isdigit(static_cast<unsigned char>(a[0])) || a[0] == '-')) {
      std::string path = Fd(i).path;
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is shown.
      shown = path.substr(path.rfind('/') + 1);
    }
    out += (i ? ", " : "") + shown.substr(0, 80);
  }
  return out + ")";
}

std::string Call::Readable() const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      char c = static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      // An escaped backslash stays \x5c; decoded, it could make the text after it look like an
      // escape.
      if (std::isprint(static_cast<unsigned char>(c)) && c != '\\') {
        out += c;
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<Call> ReadLog(std::string const& log) {
  std::vector<Call> calls;
  // A task is in one system call at a time, so one pending beginning for each is enough.
  std::map<int, std::string> unfinished;  // by task
  static std::string const kUnfinished = " <unfinished ...>";
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    int tid = std::atoi(line.c_str());
    std::string rest = Trim(line.substr(space + 1));
    if (rest.compare(0, 4, "<...") == 0) {
      size_t resumed = rest.find("resumed>");
      if (resumed == std::string::npos || !unfinished.count(tid)) continue;
      // Skips the 8 characters of "resumed>". The beginning "write(3," and the rest "4) = 4" thus
      // become one line for ParseCall, and the call takes its place in the result here, when it
      // finished.
      rest = unfinished[tid] + rest.substr(resumed + 8);
      unfinished.erase(tid);
    } else if (rest.size() > kUnfinished.size() &&
               rest.compare(rest.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) ==
                   0) {
      unfinished[tid] = rest.substr(0, rest.size() - kUnfinished.size());
      continue;
    }
    Call call;
    if (ParseCall(tid, rest, call)) calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace powercut
