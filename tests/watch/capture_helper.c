/* A small static program the kernel capture's tests run as metered and
 * unmetered processes (static, so a copy runs in an empty chroot):
 *   sleep MS                  sleeps, then exits 0
 *   exec PATH ARGS...         execs PATH
 *   fork-exec PATH ARGS...    a child execs PATH; waits for it
 *   thread-exec PATH ARGS...  a second thread execs PATH
 *   threads-exit MS           the first thread ends first, the second after MS
 *   java LIBJAVA JAR          maps LIBJAVA (as a JVM maps libjava.so), then opens JAR
 *   open JAR                  opens JAR
 *   wait-open JAR             opens JAR once a byte arrives on its standard input
 *   chroot DIR PATH ARGS...   execs PATH inside the root DIR */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char** g_argv;

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

static int open_file(char const* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  close(fd);
  return 0;
}

static void* exec_thread(void* unused) {
  (void)unused;
  execv(g_argv[2], g_argv + 2);
  perror(g_argv[2]);
  exit(127);
}

static void* last_thread(void* ms) {
  sleep_ms((long)ms);
  return NULL;
}

int main(int argc, char** argv) {
  g_argv = argv;
  char const* what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "sleep") == 0 && argc == 3) {
    sleep_ms(atol(argv[2]));
    return 0;
  }
  if (strcmp(what, "exec") == 0 && argc >= 3) {
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
  }
  if (strcmp(what, "fork-exec") == 0 && argc >= 3) {
    pid_t child = fork();
    if (child == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (strcmp(what, "thread-exec") == 0 && argc >= 3) {
    pthread_t thread;
    pthread_create(&thread, NULL, exec_thread, NULL);
    pause();
  }
  if (strcmp(what, "threads-exit") == 0 && argc == 3) {
    pthread_t thread;
    pthread_create(&thread, NULL, last_thread, (void*)atol(argv[2]));
    pthread_exit(NULL);
  }
  if (strcmp(what, "java") == 0 && argc == 4) {
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
      perror(argv[2]);
      return 1;
    }
    return open_file(argv[3]);
  }
  if (strcmp(what, "open") == 0 && argc == 3) return open_file(argv[2]);
  if (strcmp(what, "wait-open") == 0 && argc == 3) {
    char byte;
    if (read(0, &byte, 1) != 1) return 1;
    return open_file(argv[2]);
  }
  if (strcmp(what, "chroot") == 0 && argc >= 4) {
    if (chroot(argv[2]) != 0 || chdir("/") != 0) {
      perror(argv[2]);
      return 1;
    }
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
  }
  fprintf(stderr, "usage: see the file's head\n");
  return 2;
}
