/* The I/O floor of a plain report, what any program that does the report's
 * work must do at least:
 *   runtally_floor_report CACHE_DIR DOCUMENT
 * streams CACHE_DIR/usage.dat in 1 MiB pieces, writes each record to the
 * document in runtally's layout and its advanced copy (start = end) to
 * usage.dat.tmp.floor, syncs the document and its directory, syncs the
 * temporary and renames it over usage.dat, then syncs the cache directory.
 * The values are taken to be plain ASCII, as in the benchmark's records: no
 * escaping, no check of order or configuration. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PIECE (1 << 20)

typedef struct {
  int fd;
  char* data;
  size_t used;
} Out;

static void Fail(char const* what) {
  perror(what);
  exit(1);
}

static void Flush(Out* out) {
  size_t done = 0;
  while (done < out->used) {
    ssize_t n = write(out->fd, out->data + done, out->used - done);
    if (n <= 0) Fail("write");
    done += (size_t)n;
  }
  out->used = 0;
}

static char* Room(Out* out, size_t size) {
  if (out->used + size > PIECE) Flush(out);
  return out->data + out->used;
}

static void Put(Out* out, void const* data, size_t size) {
  memcpy(Room(out, size), data, size);
  out->used += size;
}

static uint64_t Be(unsigned char const* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

static void Number(Out* out, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char* p = Room(out, (size_t)n);
  for (int i = 0; i < n; ++i) p[i] = digits[n - 1 - i];
  out->used += (size_t)n;
}

static void Text(Out* out, unsigned char const* units, uint64_t count) {
  char* p = Room(out, count);
  for (uint64_t i = 0; i < count; ++i) p[i] = (char)units[4 * i + 3];
  out->used += count;
}

typedef struct {
  int fd;
  unsigned char* data;
  size_t at, end;
} In;

/* At least `size` bytes at in->data + in->at, or 0 at the end of the file. */
static int Need(In* in, size_t size) {
  if (in->end - in->at >= size) return 1;
  memmove(in->data, in->data + in->at, in->end - in->at);
  in->end -= in->at;
  in->at = 0;
  while (in->end < size) {
    ssize_t n = read(in->fd, in->data + in->end, PIECE - in->end);
    if (n < 0) Fail("read");
    if (n == 0) return 0;
    in->end += (size_t)n;
  }
  return 1;
}

static void SyncPath(char const* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fsync(fd) != 0) Fail(path);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: runtally_floor_report CACHE_DIR DOCUMENT\n");
    return 2;
  }
  char usage[4096], temp[4096], docDir[4096];
  snprintf(usage, sizeof usage, "%s/usage.dat", argv[1]);
  snprintf(temp, sizeof temp, "%s/usage.dat.tmp.floor", argv[1]);
  snprintf(docDir, sizeof docDir, "%s", argv[2]);
  char* slash = strrchr(docDir, '/');
  if (slash != NULL)
    *slash = '\0';
  else
    strcpy(docDir, ".");

  In in = {open(usage, O_RDONLY), malloc(PIECE), 0, 0};
  Out doc = {open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644), malloc(PIECE), 0};
  Out next = {open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644), malloc(PIECE), 0};
  if (in.fd < 0 || doc.fd < 0 || next.fd < 0) Fail("open");
  static char const head[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UseRecords>\n";
  Put(&doc, head, sizeof head - 1);
  if (!Need(&in, 5)) Fail("usage.dat");
  uint64_t count = Be(in.data + 1, 4);
  Put(&next, in.data, 5);
  in.at = 5;
  for (uint64_t r = 0; r < count; ++r) {
    /* key: version, guid, user, path (each 8-byte count, 4-byte units), pid;
     * then the timestamps record: version, start, end. */
    size_t at = 1, lengths[3];
    unsigned char const* text[3];
    for (int s = 0; s < 3; ++s) {
      if (!Need(&in, at + 8)) Fail("usage.dat");
      lengths[s] = (size_t)Be(in.data + in.at + at, 8);
      if (!Need(&in, at + 8 + 4 * lengths[s])) Fail("usage.dat");
      at += 8 + 4 * lengths[s];
    }
    if (!Need(&in, at + 8 + 17)) Fail("usage.dat");
    unsigned char const* rec = in.data + in.at;
    size_t pos = 1;
    for (int s = 0; s < 3; ++s) {
      text[s] = rec + pos + 8;
      pos += 8 + 4 * lengths[s];
    }
    uint64_t pid = Be(rec + at, 8), start = Be(rec + at + 9, 8), end = Be(rec + at + 17, 8);
    static char const a[] = "   <UseRecord guid=\"", b[] = "\"\n      StartTime=\"",
                      c[] = "\"\n      EndTime=\"", d[] = "\"\n      Path=\"",
                      e[] = "\"\n      Pid=\"", f[] = "\"\n      User=\"", g[] = "\"/>\n";
    Put(&doc, a, sizeof a - 1);
    Text(&doc, text[0], lengths[0]);
    Put(&doc, b, sizeof b - 1);
    Number(&doc, start);
    Put(&doc, c, sizeof c - 1);
    Number(&doc, end);
    Put(&doc, d, sizeof d - 1);
    Text(&doc, text[2], lengths[2]);
    Put(&doc, e, sizeof e - 1);
    Number(&doc, pid);
    Put(&doc, f, sizeof f - 1);
    Text(&doc, text[1], lengths[1]);
    Put(&doc, g, sizeof g - 1);
    /* The advanced copy: the key as it is, then start = end. */
    Put(&next, rec, at + 9);
    Put(&next, rec + at + 17, 8);
    Put(&next, rec + at + 17, 8);
    in.at += at + 25;
  }
  static char const tail[] = "</UseRecords>\n";
  Put(&doc, tail, sizeof tail - 1);
  Flush(&doc);
  Flush(&next);
  if (fsync(doc.fd) != 0 || close(doc.fd) != 0) Fail("document");
  SyncPath(docDir);
  if (fsync(next.fd) != 0 || close(next.fd) != 0) Fail("temporary");
  if (rename(temp, usage) != 0) Fail("rename");
  SyncPath(argv[1]);
  close(in.fd);
  return 0;
}
