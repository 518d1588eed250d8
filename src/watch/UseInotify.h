#ifndef RUNTALLY_USEINOTIFY_H
#define RUNTALLY_USEINOTIFY_H

#include <sys/inotify.h>
#include <unistd.h>

#include "FileOps.h"

// Hands every event waiting on the non-blocking inotify descriptor `fd` to
// `take`, in order, until none is left.
template <typename Take>
void ReadInotify(int fd, Take const& take) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = retryInterrupted([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) return;
    for (char* p = buffer; p < buffer + n;) {
      auto const* event = reinterpret_cast<inotify_event const*>(p);
      p += sizeof(inotify_event) + event->len;
      take(*event);
    }
  }
}

#endif
