// Places one restored system file at a whitelisted destination and gives it
// the owner the table prescribes. Runs as root through sudo on behalf of the
// device user, who controls the source and may change it at any moment, so:
// the source is read only through a descriptor that was checked; the way to
// the destination is walked from "/" one directory descriptor at a time,
// never through a link and only through directories no one but root can
// change; and the file is built beside the destination under a fresh name and
// renamed into place only once it is complete, owned and flushed.
// C library only.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Destination {
  const char *path;
  unsigned uid;
  unsigned gid;
  bool is_directory;
};

const Destination kDestinations[] = {
    {"/etc/vesk-af-init/locale", 29999, 29999, false},
    {"/etc/localtime", 0, 29999, false},
    {"/etc/bluetooth/name", 0, 0, false},
    {"/var/lib/bluetooth", 0, 0, true},
    {"/usr/share/vesk-bookmarks", 0, 0, true},
    {"/var/lib/keltor-application-manager", 0, 0, true},
};
const size_t kNumDestinations = sizeof kDestinations / sizeof kDestinations[0];

// At most read and write for the owner and read for the rest: a restored
// system file is never executable, setuid or writable by others.
const mode_t kModeMask = 0644;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }
  int release()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

const Destination *find_destination(const char *dest)
{
  for (size_t i = 0; i < kNumDestinations; i++) {
    const Destination *d = &kDestinations[i];
    size_t len = strlen(d->path);
    if (strcmp(dest, d->path) == 0)
      return d;
    if (d->is_directory && strncmp(dest, d->path, len) == 0 && dest[len] == '/')
      return d;
  }
  return nullptr;
}

void report(const char *what, int error) { fprintf(stderr, "%s: %s\n", what, strerror(error)); }

// The user on whose behalf sudo runs us.
bool invoking_uid(uid_t *uid)
{
  const char *text = getenv("SUDO_UID");
  if (text == nullptr) {
    *uid = getuid();
    return true;
  }
  char *end;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      value != static_cast<unsigned long>(static_cast<uid_t>(value)))
    return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

struct Source {
  uid_t owner = 0;
  Fd dir;
  Fd file;
  const char *base = nullptr;
  struct stat st {};
};

// Opens the source's directory and the source in it without following a link
// at the last step, and checks the open file: a regular file of the invoking
// user. Prints why and returns false otherwise.
bool open_source(const char *src, Source *source)
{
  uid_t &owner = source->owner;
  if (!invoking_uid(&owner)) {
    fprintf(stderr, "Invalid SUDO_UID %s\n", getenv("SUDO_UID"));
    return false;
  }
  const char *slash = strrchr(src, '/');
  source->base = slash != nullptr ? slash + 1 : src;
  if (*source->base == '\0') {
    fprintf(stderr, "Source %s is not a regular file\n", src);
    return false;
  }
  if (slash == nullptr) {
    source->dir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    size_t dir_len = slash == src ? 1 : static_cast<size_t>(slash - src);
    char *dir = strndup(src, dir_len);
    if (dir == nullptr) {
      perror("Cannot read the source");
      return false;
    }
    source->dir.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    free(dir);
  }
  if (source->dir.get() < 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return false;
  }
  // Looked at before opening, so that no device or FIFO is ever opened.
  struct stat named;
  if (fstatat(source->dir.get(), source->base, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return false;
  }
  if (S_ISLNK(named.st_mode)) {
    fprintf(stderr, "Source %s is a symbolic link\n", src);
    return false;
  }
  if (!S_ISREG(named.st_mode)) {
    fprintf(stderr, "Source %s is not a regular file\n", src);
    return false;
  }
  source->file.reset(openat(source->dir.get(), source->base,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (source->file.get() < 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return false;
  }
  if (fstat(source->file.get(), &source->st) != 0 || !S_ISREG(source->st.st_mode) ||
      source->st.st_dev != named.st_dev || source->st.st_ino != named.st_ino) {
    fprintf(stderr, "Source %s changed while it was opened\n", src);
    return false;
  }
  if (source->st.st_uid != owner) {
    fprintf(stderr, "Source %s is not owned by user %u\n", src, static_cast<unsigned>(owner));
    return false;
  }
  return true;
}

// A directory on the way to a destination must be one that only root can
// change, or whoever can change it could redirect the file.
bool trusted_directory(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Opens the directory that holds dest, from "/" down, one component at a
// time and never through a link; with create, missing directories are made
// (0755, root). Consecutive "/" count as one. Returns the descriptor and the
// last component in *name, or -1 with errno set.
int open_parent(const char *dest, bool create, const char **name)
{
  if (dest[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  Fd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || !trusted_directory(dir.get()))
    return -1;
  const char *last = strrchr(dest, '/');
  for (const char *p = dest; p < last;) {
    while (*p == '/' && p < last)
      p++;
    if (p == last)
      break;
    const char *end = strchr(p, '/');
    size_t len = static_cast<size_t>(end - p);
    char component[NAME_MAX + 1];
    if (len > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(component, p, len);
    component[len] = '\0';
    if (create && mkdirat(dir.get(), component, 0755) != 0 && errno != EEXIST)
      return -1;
    int next = openat(dir.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return -1;
    dir.reset(next);
    if (!trusted_directory(dir.get()))
      return -1;
    p = end;
  }
  *name = last + 1;
  return dir.release();
}

// Creates an empty file under a fresh random name in dir, for root only.
int create_temporary(int dir, char *name, size_t size)
{
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return -1;
    snprintf(name, size, ".vesk-restore-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
             random[2], random[3], random[4], random[5], random[6], random[7]);
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

bool copy_data(int from, int to)
{
  char buffer[65536];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return false;
      done += put;
    }
  }
}

// Builds the new file beside the destination and renames it over name in
// dir. On failure prints why, and nothing is left behind.
bool place(const Source &source, int dir, const char *name, const Destination *entry)
{
  if (*name == '\0') {
    report("Could not restore file", EISDIR);
    return false;
  }
  char temporary[64];
  Fd out(create_temporary(dir, temporary, sizeof temporary));
  if (out.get() < 0) {
    perror("Could not restore file");
    return false;
  }
  const char *failed = "Could not restore file";
  bool ok = copy_data(source.file.get(), out.get());
  if (ok && fchown(out.get(), entry->uid, entry->gid) != 0) {
    failed = "Could not set the right owner of the restored file";
    ok = false;
  }
  // After the change of owner, which may clear bits of its own.
  const struct timespec times[2] = {source.st.st_atim, source.st.st_mtim};
  ok = ok && fchmod(out.get(), source.st.st_mode & kModeMask) == 0 &&
       futimens(out.get(), times) == 0 && fsync(out.get()) == 0 && close(out.release()) == 0 &&
       renameat(dir, temporary, dir, name) == 0;
  if (!ok) {
    int error = errno;
    unlinkat(dir, temporary, 0);
    report(failed, error);
    return false;
  }
  if (fsync(dir) != 0) {
    perror("Could not restore file");
    return false;
  }
  return true;
}

// Removes the source by its name, if the name still is the file that was read,
// and with the rights of its owner: a file of the user's in a directory the
// user may not change stays where it is.
void remove_source(const Source &source, const char *src)
{
  struct stat now;
  if (fstatat(source.dir.get(), source.base, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != source.st.st_dev || now.st_ino != source.st.st_ino) {
    fprintf(stderr, "Source %s changed; it was left in place\n", src);
    return;
  }
  setfsuid(source.owner);
  int removed = unlinkat(source.dir.get(), source.base, 0);
  int error = errno;
  setfsuid(0);
  if (removed != 0)
    fprintf(stderr, "Could not remove source %s: %s\n", src, strerror(error));
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "Usage: %s <srcpath> <destpath>\n", argv[0]);
    return 1;
  }
  const char *src = argv[1];
  const char *dest = argv[2];

  if (strstr(dest, "/..") != nullptr) {
    fprintf(stderr, "'..' path components are not allowed\n");
    return 1;
  }
  const Destination *entry = find_destination(dest);
  if (entry == nullptr) {
    fprintf(stderr, "Invalid dest path %s\n", dest);
    return 1;
  }

  Source source;
  if (!open_source(src, &source))
    return 1;

  // sudo may hand down a stricter umask; the directories are 0755 regardless.
  umask(022);
  const char *name = nullptr;
  Fd dir(open_parent(dest, entry->is_directory, &name));
  if (dir.get() < 0) {
    if (entry->is_directory)
      fprintf(stderr, "Couldn't create necessary directories");
    else
      perror("Could not restore file");
    return 1;
  }
  if (!place(source, dir.get(), name, entry))
    return 1;
  remove_source(source, src);
  return 0;
}
