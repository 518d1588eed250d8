#include "FakeProc.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "ZoLogWrapper.h"

namespace testutil {

namespace {
void makeDir(std::string const& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path);
  }
}

void makeLink(std::string const& target, std::string const& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}
}  // namespace

FakeProc::FakeProc() {
  makeDir(root());
  makeDir(files());
}

std::string FakeProc::makeFile(std::string const& name, size_t size) const {
  std::string path = files() + "/" + name;
  writeFile(path, std::string(size, 'x'));
  return path;
}

void FakeProc::addProcess(std::string const& name, std::string const& exe,
                          char const* status) const {
  std::string dir = root() + "/" + name;
  makeDir(dir);
  if (!exe.empty()) makeLink(exe, dir + "/exe");
  if (status != nullptr) writeFile(dir + "/status", status);
}

void FakeProc::setMaps(std::string const& name, std::string const& maps) const {
  writeFile(root() + "/" + name + "/maps", maps);
}

void FakeProc::addFd(std::string const& name, std::string const& fd,
                     std::string const& target) const {
  std::string dir = root() + "/" + name + "/fd";
  makeDir(dir);
  makeLink(target, dir + "/" + fd);
}

std::string FakeProc::status(long long ppid, unsigned uid) {
  std::string u = std::to_string(uid);
  return "Name:\tfake\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nNgid:\t0\nPid:\t42\nPPid:\t" +
         std::to_string(ppid) + "\nTracerPid:\t0\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u +
         "\nGid:\t0\t0\t0\t0\nFDSize:\t64\nThreads:\t1\n";
}

std::vector<std::string> readdirOrder(std::string const& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

unsigned unknownUid() {
  unsigned uid = 3999999;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

TraceCapture::TraceCapture() {
  getZoLogUse()->setObserver(
      [this](char const* kind, int, char const*, char const* function, char const* text) {
        m_lines.push_back(std::string(kind) + " " + function + ": " + zoLogRender(text));
      });
}

TraceCapture::~TraceCapture() { getZoLogUse()->setObserver(nullptr); }

bool TraceCapture::has(std::string const& line) const { return count(line) > 0; }

int TraceCapture::count(std::string const& line) const {
  int n = 0;
  for (auto const& l : m_lines) n += l == line;
  return n;
}

int TraceCapture::countPrefix(std::string const& prefix) const {
  int n = 0;
  for (auto const& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

}  // namespace testutil
