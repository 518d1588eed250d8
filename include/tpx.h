/*
 * tpx: run a command with a time limit and read its standard output without
 * blocking. Usable from C and C++; link with -ltpx.
 *
 * Calling order: tpx_popen once, tpx_pgets until it returns -1 (the caller
 * decides how long to wait between calls that return 0), tpx_pclose once.
 *
 *   void* h = tpx_popen("ls", 10, "-l", "/tmp", (char const*)0);
 *   char line[256];
 *   int rc;
 *   while (h && (rc = tpx_pgets(line, sizeof line, h)) != -1)
 *     if (rc == 0) usleep(10000); else fputs(line, stdout);
 *   tpx_pclose(h);
 *
 * The child runs in its own process group, with its standard input and output
 * connected to the handle and its standard error on /dev/null. No descriptor
 * of a handle leaks into any other child. A handle must not be used by two
 * threads at once; the functions keep no global state.
 */
#ifndef TPX_H
#define TPX_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts `command` (searched in PATH when it holds no '/') with the further
 * arguments, which are `char const*` ended by a null pointer (write
 * (char const*)0 or nullptr: a bare 0 is an int); `command` is
 * also the child's argv[0]. At most 14 arguments: more, a null command, or a
 * failure to make the pipes or the child returns a null handle.
 * A command that cannot be executed is not detected here: its child ends at
 * once with exit status 255 and no output.
 * timeLimit is in whole seconds; 0 or less means no limit. Once more than
 * timeLimit seconds have passed (whole seconds, so up to one second more), the
 * next tpx_pgets call that has nothing to deliver (holding part of a line
 * counts as nothing) kills the child's process group with SIGKILL and
 * returns -1.
 */
void* tpx_popen(char const* command, int timeLimit, ...);

/*
 * Delivers the next piece of the child's output into buffer, ended by a NUL,
 * as fgets(buffer, size - 1, ...) would: the next line with its line feed, or,
 * when the line is longer than size - 2 bytes, its next size - 2 bytes without
 * a line feed (the rest follows in later calls). However the child's writes
 * arrive, a piece is at most size - 2 bytes and is cut short only by a line
 * feed: a line the child has written only in part is held in the handle, and
 * the call returns 0, until its line feed arrives, it reaches size - 2 bytes,
 * or the output ends. A last line without a line feed is delivered as it is
 * once the output has ended or the child has been seen to end. size may change
 * from call to call; the handle holds at most 4096 bytes or the largest
 * size - 2 asked for, whichever is more. Never blocks.
 * Returns 1 when a piece was stored; 0 when there is nothing to deliver now
 * (call again later); -1 once the child has ended and all its output was
 * delivered, or when it was killed for its time limit: the part of a line
 * held then is dropped, and nothing more is delivered.
 * A null handle returns 0. A null buffer or a size below 3 delivers nothing
 * and leaves the buffer untouched; the call then acts as one that found no
 * output (0 while the child runs, -1 once it has ended or been killed for its
 * limit), so the time limit still applies.
 */
int tpx_pgets(char* buffer, int size, void* handle);

/*
 * Closes the pipes (the child sees the end of its input) and frees the handle;
 * a null handle is ignored. A child that has ended, or was killed for its time
 * limit, is reaped before this returns (waiting at most about 100 ms).
 * A child still running is neither waited for nor signalled: when it ends
 * later it stays a zombie until the caller reaps it (waitpid(-1, ...)) or
 * ignores SIGCHLD.
 */
void tpx_pclose(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* TPX_H */
