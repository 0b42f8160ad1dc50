/* A preloaded library that makes one call of the program fail, as a failing
 * or full memory card would: the Nth call of one kind (write, fsync, openat
 * for writing, rename, …) on a regular file or a directory returns the error
 * given, and every other call goes through. Calls on pipes, sockets, eventfds
 * and terminals are never touched, nor are standard input, output and error,
 * so GLib's wake-ups and the program's own messages keep working.
 *
 *   VESK_FAULT=KIND:N:ERROR   fail the Nth call of KIND (ERROR: EIO, ENOSPC or a number)
 *   VESK_FAULT=KIND:N:ENOSPC:full
 *                             the file system of the Nth call of KIND is full from then
 *                             on: that call and every later one that takes room on it
 *                             (write, pwrite64, fallocate, openat, mkdirat, linkat,
 *                             copy_file_range) fail with ENOSPC
 *   VESK_FAULT_COUNT=FILE     at exit, write "KIND COUNT" lines for every kind called
 *   VESK_FAULT_LOG=FILE       append one line per counted call, the failed one marked
 *
 * Only the process that loads the library first acts: it takes the variables
 * (and LD_PRELOAD) out of its environment, so the programs it runs never see
 * them, and a forked child that has not executed yet is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

/* The checked forms that fortified callers use for two-argument opens. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);

/* The values index both kind_names and shim.counts, so a new kind goes before K_COUNT and its name
   at the same position in the table below. A kind covers a family of calls: writev, fwrite, fputs
   and fflush count as K_WRITE, rmdir and remove as K_UNLINKAT. */
enum kind {
  K_WRITE,
  K_PWRITE,
  K_FSYNC,
  K_FDATASYNC,
  K_SYNCFS,
  K_OPENAT,
  K_MKDIRAT,
  K_RENAMEAT2,
  K_UNLINKAT,
  K_LINKAT,
  K_FALLOCATE,
  K_FTRUNCATE,
  K_CLOSE,
  K_FCHMODAT,
  K_FCHOWNAT,
  K_UTIMENSAT,
  K_COPY_FILE_RANGE,
  K_COUNT
};

/* Same order as enum kind. These are the words compared with KIND in VESK_FAULT and printed in the
   count file and the log. */
static const char *const kind_names[K_COUNT] = {
    "write",    "pwrite64",  "fsync",     "fdatasync", "syncfs",    "openat",
    "mkdirat",  "renameat2", "unlinkat",  "linkat",    "fallocate", "ftruncate",
    "close",    "fchmodat",  "fchownat",  "utimensat", "copy_file_range",
};

/* Until shim_init has run, active is 0 and the wrappers pass their calls straight on, so calls
   made early by other libraries do no harm to the counts. */
static struct {
  int active;
  /* The process that ran shim_init. A forked child inherits active == 1 in its copy of the memory,
     and only the different pid tells it apart. */
  pid_t owner;
  /* An enum kind, or -1 when no fault is asked for; -1 equals no kind, so counting and logging
     work without a fault. */
  int fault_kind;
  /* Counted from 1: the first call of the kind has number 1. */
  unsigned fault_n;
  int fault_errno;
  int full;              /* the file system becomes full at the fault */
  atomic_int full_known; /* the full device is known */
  dev_t full_device;
  /* Empty when no counts are wanted. */
  char count_path[PATH_MAX];
  int log_fd;
  /* Atomic, because threads of the program may make calls of the same kind at the same time and
     each needs a number of its own. */
  atomic_uint counts[K_COUNT];
  pthread_mutex_t log_lock;
} shim = {.fault_kind = -1, .log_fd = -1, .log_lock = PTHREAD_MUTEX_INITIALIZER};

/* Declares a per-wrapper static pointer and fills it on first use with the next definition of the
   name after this library, normally libc's. Looking it up lazily lets a wrapper work even when it
   is called before shim_init. It expands to several statements, so it belongs at block level and
   not under an unbraced if. */
#define REAL(name)                                                                           \
  static __typeof__(name) *real_##name;                                                      \
  if (real_##name == NULL)                                                                   \
    real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* Only two errors are known by name; another one is given as its number, so "13" yields 13. */
static int parse_errno(const char *text)
{
  if (strcmp(text, "EIO") == 0)
    return EIO;
  if (strcmp(text, "ENOSPC") == 0)
    return ENOSPC;
  return atoi(text);
}

/* Runs when the library is loaded, before main. With none of the three variables set it leaves
   active at 0, and the wrappers do nothing but forward. */
__attribute__((constructor)) static void shim_init(void)
{
  const char *fault = getenv("VESK_FAULT");
  const char *count = getenv("VESK_FAULT_COUNT");
  const char *log = getenv("VESK_FAULT_LOG");
  if (fault == NULL && count == NULL && log == NULL)
    return;
  if (fault != NULL) {
    char name[64];
    unsigned n = 0;
    char error[32];
    /* Starts empty because sscanf leaves it untouched when VESK_FAULT has three fields; the tests
       below read it either way. */
    char mode[16] = "";
    /* "write:3:ENOSPC:full" fills all four fields and returns 4, "write:3:EIO" returns 3 and is
       enough, "write:3" returns 2 and is refused below. The widths are one less than the arrays,
       which leaves room for the final NUL. */
    if (sscanf(fault, "%63[^:]:%u:%31[^:]:%15s", name, &n, error, mode) >= 3)
      for (int k = 0; k < K_COUNT; k++)
        if (strcmp(name, kind_names[k]) == 0) {
          shim.fault_kind = k;
          shim.fault_n = n;
          shim.fault_errno = parse_errno(error);
          shim.full = strcmp(mode, "full") == 0;
        }
    /* A fourth field other than "full" makes the whole setting unreadable, so a misspelt mode ends
       in the abort below instead of a plain single fault. */
    if (mode[0] != '\0' && !shim.full)
      shim.fault_kind = -1;
    /* Stops the program here, since a test that ran on without its fault would seem to pass. */
    if (shim.fault_kind < 0) {
      fprintf(stderr, "kp-fault-shim: cannot read VESK_FAULT=%s\n", fault);
      abort();
    }
  }
  /* Copied, as the variable is removed below while the path is needed at exit. */
  if (count != NULL)
    snprintf(shim.count_path, sizeof shim.count_path, "%s", count);
  /* This goes through the open wrapper of this library, but active is still 0, so it is neither
     counted nor failed. If it fails, log_fd is -1 and there is simply no log. */
  if (log != NULL)
    shim.log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  shim.owner = getpid();
  /* Set after the settings are complete: from here on the wrappers count and may fail calls. */
  shim.active = 1;
  unsetenv("VESK_FAULT");
  unsetenv("VESK_FAULT_COUNT");
  unsetenv("VESK_FAULT_LOG");
  /* Removes the whole list, so other libraries preloaded alongside this one are not passed on to
     child programs either. */
  unsetenv("LD_PRELOAD");
}

/* Runs at a normal exit, not after _exit or a deadly signal, in which case no count file is
   written. */
__attribute__((destructor)) static void shim_fini(void)
{
  /* A forked child that leaves through exit also gets here; without the pid test it would
     overwrite the counts of its parent. */
  if (!shim.active || getpid() != shim.owner)
    return;
  /* What is written here is not the program's. */
  shim.active = 0;
  if (shim.count_path[0] == '\0')
    return;
  FILE *out = fopen(shim.count_path, "w");
  if (out == NULL)
    return;
  /* Kinds that were not called are left out, so a missing line means a count of 0. */
  for (int k = 0; k < K_COUNT; k++) {
    unsigned n = atomic_load(&shim.counts[k]);
    if (n > 0)
      fprintf(out, "%s %u\n", kind_names[k], n);
  }
  fclose(out);
}

static int on_file(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

/* A descriptor of a regular file or a directory, other than the standard three. */
static int file_fd(int fd)
{
  struct stat st;
  /* The test of the number comes first and spares the standard three an fstat; a closed or invalid
     descriptor fails in fstat and is passed on to the real call to report. */
  return fd > 2 && fstat(fd, &st) == 0 && on_file(st.st_mode);
}

/* Used for closing, where a descriptor that was opened for reading has nothing to lose and should
   not shift the count. Directories drop out here too, since they cannot be opened for writing. */
static int writable_file_fd(int fd)
{
  int flags = fd > 2 ? fcntl(fd, F_GETFL) : -1;
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && file_fd(fd);
}

/* A path that names a regular file, a directory or nothing yet. */
static int file_path(int dirfd, const char *path)
{
  struct stat st;
  /* Without a path the descriptor itself is the object. */
  if (path == NULL)
    return file_fd(dirfd);
  /* Any failed lookup counts as a file, which is what lets calls that create a new name be
     counted. */
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return 1;
  /* The lookup does not follow links, so a symbolic link is accepted as such, without a look at
     what it leads to. */
  return on_file(st.st_mode) || S_ISLNK(st.st_mode);
}

static int opens_for_writing(int flags)
{
  /* O_RDONLY with O_CREAT counts as writing because it can create a file. O_TMPFILE shares a bit
     with O_DIRECTORY on Linux, so the full mask is compared: a mere non-zero test would take a
     plain directory open for a write. */
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

/* A stream without a descriptor has fileno -1, which file_fd turns down. */
static int stdio_file(FILE *stream) { return stream != NULL && file_fd(fileno(stream)); }

static void log_call(const char *kind, unsigned n, const char *function, const char *target,
                     int failed)
{
  if (shim.log_fd < 0)
    return;
  char line[PATH_MAX + 128];
  /* Gives for example "write #3 fwrite /tmp/a FAILED EIO": the kind, its running number, the
     function the program really called, and the target. */
  int length = snprintf(line, sizeof line, "%s #%u %s %s%s\n", kind, n, function, target,
                        failed ? (shim.fault_errno == ENOSPC ? " FAILED ENOSPC"
                                  : shim.fault_errno == EIO  ? " FAILED EIO"
                                                             : " FAILED")
                               : "");
  if (length <= 0)
    return;
  /* snprintf returns the length the full text would have had, which may exceed the buffer; a cut
     line is written up to the last byte before the NUL. */
  size_t size = length < (int)sizeof line ? (size_t)length : sizeof line - 1;
  /* The real write is used directly, so that logging does not count as a call of the program or
     log itself again. */
  REAL(write);
  pthread_mutex_lock(&shim.log_lock);
  /* The log is only an aid: a failed write of it changes nothing. */
  ssize_t written = real_write(shim.log_fd, line, size);
  (void)written;
  pthread_mutex_unlock(&shim.log_lock);
}

static void describe_fd(int fd, char *out, size_t size)
{
  char link[64];
  /* The kernel shows an open descriptor as a link to its file, which gives the log a path for
     calls that carry only a number. */
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  /* readlink adds no NUL, hence size - 1 and the terminator set by hand. On failure n is -1 and
     the result is an empty string. */
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* The kinds that a full file system can make fail after the first fault. Syncing, renaming,
   removing and closing still go through. */
static int takes_room(enum kind kind)
{
  return kind == K_WRITE || kind == K_PWRITE || kind == K_FALLOCATE || kind == K_OPENAT ||
         kind == K_MKDIRAT || kind == K_LINKAT || kind == K_COPY_FILE_RANGE;
}

/* The device a call works on: the file's, or for a path that names nothing
 * yet its directory's; *exists tells whether the path names something. */
static int call_device(int fd, const char *path, dev_t *device, int *exists)
{
  struct stat st;
  *exists = 1;
  /* A result of 0 means the device could not be found out, and *device is then not set. */
  if (path == NULL)
    return fstat(fd, &st) == 0 ? (*device = st.st_dev, 1) : 0;
  if (fstatat(fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return *device = st.st_dev, 1;
  *exists = 0;
  /* Cuts off the last component: "/a/b/c" becomes "/a/b", "/c" becomes "/", and a bare "c" becomes
     ".", which is resolved against fd. */
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%s", path);
  char *slash = strrchr(parent, '/');
  if (slash == NULL)
    snprintf(parent, sizeof parent, ".");
  else if (slash == parent)
    parent[1] = '\0';
  else
    *slash = '\0';
  /* Links are followed here, unlike above: a directory reached through a link lies on the device
     the link leads to, and a new file would take its room there. */
  return fstatat(fd, parent, &st, 0) == 0 ? (*device = st.st_dev, 1) : 0;
}

/* Counts one call of the kind; true when it is one to fail (errno set). */
static int fails(enum kind kind, const char *function, int fd, const char *path)
{
  /* The pid is compared on each call, as a fork can happen at any time after shim_init. */
  if (!shim.active || getpid() != shim.owner)
    return 0;
  /* The addition returns the old value, so 1 is added to get this call's own number. Two threads
     cannot get the same one, and so just one call matches fault_n. */
  unsigned n = atomic_fetch_add(&shim.counts[kind], 1) + 1;
  /* Tests for equality, so later calls of the kind succeed again unless the full mode below fails
     them. */
  int failed = (int)kind == shim.fault_kind && n == shim.fault_n;
  if (shim.full && takes_room(kind)) {
    /* A name that exists takes no new room: a full file system still opens
     * or finds it. */
    dev_t device;
    int exists;
    int known = call_device(fd, path, &device, &exists);
    if (failed && known) {
      /* The device is stored before the flag; a thread that sees full_known set can then rely on
         full_device. */
      shim.full_device = device;
      atomic_store(&shim.full_known, 1);
    } else if (!failed && known && (path == NULL || !exists) &&
               atomic_load(&shim.full_known) && device == shim.full_device) {
      failed = 1;
    }
  }
  /* The target is worked out only when there is a log, which spares other runs a readlink per
     call. */
  if (shim.log_fd >= 0) {
    char target[PATH_MAX];
    if (path != NULL)
      snprintf(target, sizeof target, "%s", path);
    else
      describe_fd(fd, target, sizeof target);
    log_call(kind_names[kind], n, function, target, failed);
  }
  /* Set last, because the lookups and the log write above may change errno themselves. */
  if (failed)
    errno = shim.fault_errno;
  return failed;
}

/* The order matters: an inactive shim costs no system call, and a pipe or socket is turned down
   before fails can count it. Being a macro, it makes __func__ the name of the wrapper for the log.
   The fd argument is evaluated more than once, so pass a plain variable. */
#define ON_FD(kind, fd) (shim.active && file_fd(fd) && fails(kind, __func__, fd, NULL))
#define ON_PATH(kind, dirfd, path)                                                           \
  (shim.active && file_path(dirfd, path) && fails(kind, __func__, dirfd, path))

/* ---- writing ------------------------------------------------------------- */

ssize_t write(int fd, const void *buffer, size_t count)
{
  REAL(write);
  /* A failed call returns before the real one, so not a single byte is written; partial writes are
     not imitated. */
  if (ON_FD(K_WRITE, fd))
    return -1;
  return real_write(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
  REAL(writev);
  /* Shares its numbering with write: after two calls of write, a writev is number 3 and is the one
     hit by write:3:EIO. */
  if (ON_FD(K_WRITE, fd))
    return -1;
  return real_writev(fd, iov, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
  REAL(pwrite);
  if (ON_FD(K_PWRITE, fd))
    return -1;
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
  REAL(pwrite64);
  if (ON_FD(K_PWRITE, fd))
    return -1;
  return real_pwrite64(fd, buffer, count, offset);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
  REAL(pwritev);
  /* Numbered together with pwrite and pwrite64. */
  if (ON_FD(K_PWRITE, fd))
    return -1;
  return real_pwritev(fd, iov, count, offset);
}

/* A failed stdio write marks the stream as failed, as a failed write(2)
 * underneath would. */
static void mark_stream_failed(FILE *stream) { stream->_flags |= _IO_ERR_SEEN; }

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream)
{
  REAL(fwrite);
  /* Counts calls of fwrite, not transfers to the file: one that merely fills the stream's buffer
     has a number too. */
  if (shim.active && stdio_file(stream) && fails(K_WRITE, __func__, fileno(stream), NULL)) {
    mark_stream_failed(stream);
    /* Zero items written; the mark on the stream makes ferror report the failure as well. */
    return 0;
  }
  return real_fwrite(buffer, size, count, stream);
}

int fputs(const char *text, FILE *stream)
{
  REAL(fputs);
  if (shim.active && stdio_file(stream) && fails(K_WRITE, __func__, fileno(stream), NULL)) {
    mark_stream_failed(stream);
    return EOF;
  }
  return real_fputs(text, stream);
}

/* fflush(NULL), which flushes all output streams, has no single descriptor to judge and goes
   through uncounted. After a failed call the buffered data is still in the stream. */
int fflush(FILE *stream)
{
  REAL(fflush);
  if (shim.active && stdio_file(stream) && fails(K_WRITE, __func__, fileno(stream), NULL)) {
    mark_stream_failed(stream);
    return EOF;
  }
  return real_fflush(stream);
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t count,
                        unsigned int flags)
{
  REAL(copy_file_range);
  /* The destination decides, because that is where room is taken and data can be lost. */
  if (ON_FD(K_COPY_FILE_RANGE, out))
    return -1;
  return real_copy_file_range(in, in_offset, out, out_offset, count, flags);
}

ssize_t splice(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t count,
               unsigned int flags)
{
  REAL(splice);
  /* From a pipe into a file this is counted, from a file into a pipe it is not. */
  if (ON_FD(K_COPY_FILE_RANGE, out))
    return -1;
  return real_splice(in, in_offset, out, out_offset, count, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count)
{
  REAL(sendfile);
  /* Here out is the first argument, unlike in the two calls above. Sending a file to a socket is
     not counted. */
  if (ON_FD(K_COPY_FILE_RANGE, out))
    return -1;
  return real_sendfile(out, in, offset, count);
}

/* ---- syncing, sizing ----------------------------------------------------- */

int fsync(int fd)
{
  REAL(fsync);
  /* The real sync is skipped, so the data is not forced out by this call. */
  if (ON_FD(K_FSYNC, fd))
    return -1;
  return real_fsync(fd);
}

int fdatasync(int fd)
{
  REAL(fdatasync);
  if (ON_FD(K_FDATASYNC, fd))
    return -1;
  return real_fdatasync(fd);
}

int syncfs(int fd)
{
  REAL(syncfs);
  if (ON_FD(K_SYNCFS, fd))
    return -1;
  return real_syncfs(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
  REAL(fallocate);
  if (ON_FD(K_FALLOCATE, fd))
    return -1;
  return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
  REAL(fallocate64);
  if (ON_FD(K_FALLOCATE, fd))
    return -1;
  return real_fallocate64(fd, mode, offset, length);
}

/* posix_fallocate returns the error instead of setting errno. */
int posix_fallocate(int fd, off_t offset, off_t length)
{
  REAL(posix_fallocate);
  /* fails has just set errno to the chosen error, which is handed back as the result. */
  if (ON_FD(K_FALLOCATE, fd))
    return errno;
  return real_posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
  REAL(posix_fallocate64);
  if (ON_FD(K_FALLOCATE, fd))
    return errno;
  return real_posix_fallocate64(fd, offset, length);
}

int ftruncate(int fd, off_t length)
{
  REAL(ftruncate);
  if (ON_FD(K_FTRUNCATE, fd))
    return -1;
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
  REAL(ftruncate64);
  if (ON_FD(K_FTRUNCATE, fd))
    return -1;
  return real_ftruncate64(fd, length);
}

int truncate(const char *path, off_t length)
{
  REAL(truncate);
  /* Takes a path but belongs to the same kind as ftruncate, and shares its numbers. */
  if (ON_PATH(K_FTRUNCATE, AT_FDCWD, path))
    return -1;
  return real_truncate(path, length);
}

/* ---- creating ------------------------------------------------------------- */

static mode_t mode_argument(int flags, va_list args)
{
  /* The mode is passed by callers only with these flags; reading it without them would be
     undefined behaviour. */
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int)
                                                                     : 0;
}

/* Opens that only read are left out before anything is counted, so reading more files does not
   move the Nth openat. */
#define OPEN_FAILS(dirfd, path, flags)                                                       \
  (shim.active && opens_for_writing(flags) && ON_PATH(K_OPENAT, dirfd, path))

int open(const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  /* Variable arguments cannot be handed on as they are, so the mode is read here and given to the
     real function explicitly, as 0 when there was none; open ignores it in that case. */
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  REAL(open);
  if (OPEN_FAILS(AT_FDCWD, path, flags))
    return -1;
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  REAL(open64);
  if (OPEN_FAILS(AT_FDCWD, path, flags))
    return -1;
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  REAL(openat);
  if (OPEN_FAILS(dirfd, path, flags))
    return -1;
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  REAL(openat64);
  if (OPEN_FAILS(dirfd, path, flags))
    return -1;
  return real_openat64(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
  REAL(__open_2);
  if (OPEN_FAILS(AT_FDCWD, path, flags))
    return -1;
  return real___open_2(path, flags);
}

int __open64_2(const char *path, int flags)
{
  REAL(__open64_2);
  if (OPEN_FAILS(AT_FDCWD, path, flags))
    return -1;
  return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
  REAL(__openat_2);
  if (OPEN_FAILS(dirfd, path, flags))
    return -1;
  return real___openat_2(dirfd, path, flags);
}

int creat(const char *path, mode_t mode)
{
  REAL(creat);
  /* creat has no flags to look at: it opens for writing by definition. */
  if (ON_PATH(K_OPENAT, AT_FDCWD, path))
    return -1;
  return real_creat(path, mode);
}

int creat64(const char *path, mode_t mode)
{
  REAL(creat64);
  if (ON_PATH(K_OPENAT, AT_FDCWD, path))
    return -1;
  return real_creat64(path, mode);
}

/* "w", "a" and "r+" match, "r" and "rb" do not. */
static int stdio_mode_writes(const char *mode) { return strpbrk(mode, "wa+") != NULL; }

FILE *fopen(const char *path, const char *mode)
{
  REAL(fopen);
  if (shim.active && stdio_mode_writes(mode) && ON_PATH(K_OPENAT, AT_FDCWD, path))
    return NULL;
  return real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
  REAL(fopen64);
  if (shim.active && stdio_mode_writes(mode) && ON_PATH(K_OPENAT, AT_FDCWD, path))
    return NULL;
  return real_fopen64(path, mode);
}

int mkstemp(char *template)
{
  REAL(mkstemp);
  /* The path is judged with its X's still in place, which normally names nothing yet and so counts
     as a file to be created. On failure the template stays unchanged. */
  if (ON_PATH(K_OPENAT, AT_FDCWD, template))
    return -1;
  return real_mkstemp(template);
}

int mkostemp(char *template, int flags)
{
  REAL(mkostemp);
  if (ON_PATH(K_OPENAT, AT_FDCWD, template))
    return -1;
  return real_mkostemp(template, flags);
}

int mkdir(const char *path, mode_t mode)
{
  REAL(mkdir);
  if (ON_PATH(K_MKDIRAT, AT_FDCWD, path))
    return -1;
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
  REAL(mkdirat);
  if (ON_PATH(K_MKDIRAT, dirfd, path))
    return -1;
  return real_mkdirat(dirfd, path, mode);
}

int link(const char *from, const char *to)
{
  REAL(link);
  if (ON_PATH(K_LINKAT, AT_FDCWD, from))
    return -1;
  return real_link(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
  REAL(linkat);
  if (ON_PATH(K_LINKAT, from_dir, from))
    return -1;
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int symlink(const char *target, const char *path)
{
  REAL(symlink);
  /* The new name is judged, not the target, which is just text stored in the link and need not
     exist. */
  if (ON_PATH(K_LINKAT, AT_FDCWD, path))
    return -1;
  return real_symlink(target, path);
}

/* ---- renaming, removing --------------------------------------------------- */

int rename(const char *from, const char *to)
{
  REAL(rename);
  /* The old name is judged and logged. On failure neither name has changed. */
  if (ON_PATH(K_RENAMEAT2, AT_FDCWD, from))
    return -1;
  return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
  REAL(renameat);
  if (ON_PATH(K_RENAMEAT2, from_dir, from))
    return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
  REAL(renameat2);
  if (ON_PATH(K_RENAMEAT2, from_dir, from))
    return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path)
{
  REAL(unlink);
  if (ON_PATH(K_UNLINKAT, AT_FDCWD, path))
    return -1;
  return real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
  REAL(unlinkat);
  if (ON_PATH(K_UNLINKAT, dirfd, path))
    return -1;
  return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char *path)
{
  REAL(rmdir);
  /* Directories removed here are numbered together with files removed by unlink, unlinkat and
     remove. */
  if (ON_PATH(K_UNLINKAT, AT_FDCWD, path))
    return -1;
  return real_rmdir(path);
}

int remove(const char *path)
{
  REAL(remove);
  if (ON_PATH(K_UNLINKAT, AT_FDCWD, path))
    return -1;
  return real_remove(path);
}

/* ---- closing: the descriptor is gone whatever close answers -------------- */

int close(int fd)
{
  REAL(close);
  /* All of this has to happen while the descriptor is open: its flags, its type and its name for
     the log are read from it. */
  int fail = shim.active && writable_file_fd(fd) && fails(K_CLOSE, __func__, fd, NULL);
  if (!fail)
    return real_close(fd);
  /* Kept aside because the real close may set errno and hide the chosen error. */
  int error = errno;
  /* Closes for real despite the reported failure; callers do not close a second time, so the
     descriptor would otherwise leak. */
  real_close(fd);
  errno = error;
  return -1;
}

int fclose(FILE *stream)
{
  REAL(fclose);
  /* Fetched now, as the stream must not be touched once it is closed. */
  int fd = stream != NULL ? fileno(stream) : -1;
  int fail = shim.active && writable_file_fd(fd) && fails(K_CLOSE, __func__, fd, NULL);
  if (!fail)
    return real_fclose(stream);
  int error = errno;
  /* This still flushes the buffer, so the data may reach the file although the caller is told EOF. */
  real_fclose(stream);
  errno = error;
  return EOF;
}

/* ---- attributes ----------------------------------------------------------- */

int chmod(const char *path, mode_t mode)
{
  REAL(chmod);
  if (ON_PATH(K_FCHMODAT, AT_FDCWD, path))
    return -1;
  return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode)
{
  REAL(fchmod);
  /* The path and descriptor forms share one count, so it does not matter which of them the program
     uses. */
  if (ON_FD(K_FCHMODAT, fd))
    return -1;
  return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
  REAL(fchmodat);
  if (ON_PATH(K_FCHMODAT, dirfd, path))
    return -1;
  return real_fchmodat(dirfd, path, mode, flags);
}

int chown(const char *path, uid_t owner, gid_t group)
{
  REAL(chown);
  if (ON_PATH(K_FCHOWNAT, AT_FDCWD, path))
    return -1;
  return real_chown(path, owner, group);
}

int lchown(const char *path, uid_t owner, gid_t group)
{
  REAL(lchown);
  /* Changes the link itself, which file_path accepts without following it. */
  if (ON_PATH(K_FCHOWNAT, AT_FDCWD, path))
    return -1;
  return real_lchown(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group)
{
  REAL(fchown);
  if (ON_FD(K_FCHOWNAT, fd))
    return -1;
  return real_fchown(fd, owner, group);
}

int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags)
{
  REAL(fchownat);
  if (ON_PATH(K_FCHOWNAT, dirfd, path))
    return -1;
  return real_fchownat(dirfd, path, owner, group, flags);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags)
{
  REAL(utimensat);
  /* The older utimes and utime below, and futimens, are numbered with this one. */
  if (ON_PATH(K_UTIMENSAT, dirfd, path))
    return -1;
  return real_utimensat(dirfd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2])
{
  REAL(futimens);
  if (ON_FD(K_UTIMENSAT, fd))
    return -1;
  return real_futimens(fd, times);
}

int utimes(const char *path, const struct timeval times[2])
{
  REAL(utimes);
  if (ON_PATH(K_UTIMENSAT, AT_FDCWD, path))
    return -1;
  return real_utimes(path, times);
}

int utime(const char *path, const struct utimbuf *times)
{
  REAL(utime);
  if (ON_PATH(K_UTIMENSAT, AT_FDCWD, path))
    return -1;
  return real_utime(path, times);
}
