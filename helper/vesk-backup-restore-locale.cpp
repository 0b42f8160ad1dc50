// Places one restored system file at a whitelisted destination and gives it
// the owner the table prescribes. Runs as root through sudo on behalf of the
// device user, so it touches the source only through a descriptor it has
// checked: a link or a swapped name cannot make it move or re-own another file.
// C library only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Opens the source's directory and the source in it without following a link
// at the last step, and checks the open file: a regular file of the invoking
// user. Returns the file's descriptor, or -1 after printing why.
int open_source(const char *src, int *dir_fd, const char **base)
{
  uid_t owner;
  if (!invoking_uid(&owner)) {
    fprintf(stderr, "Invalid SUDO_UID %s\n", getenv("SUDO_UID"));
    return -1;
  }
  const char *slash = strrchr(src, '/');
  *base = slash != nullptr ? slash + 1 : src;
  if (**base == '\0') {
    fprintf(stderr, "Source %s is not a regular file\n", src);
    return -1;
  }
  if (slash == nullptr) {
    *dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    size_t dir_len = slash == src ? 1 : static_cast<size_t>(slash - src);
    char *dir = strndup(src, dir_len);
    if (dir == nullptr) {
      perror("Cannot read the source");
      return -1;
    }
    *dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
  }
  if (*dir_fd < 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return -1;
  }
  // Looked at before opening, so that no device or FIFO is ever opened.
  struct stat named;
  if (fstatat(*dir_fd, *base, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return -1;
  }
  if (S_ISLNK(named.st_mode)) {
    fprintf(stderr, "Source %s is a symbolic link\n", src);
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    fprintf(stderr, "Source %s is not a regular file\n", src);
    return -1;
  }
  int fd = openat(*dir_fd, *base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Cannot open source %s: %s\n", src, strerror(errno));
    return -1;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    fprintf(stderr, "Source %s changed while it was opened\n", src);
    close(fd);
    return -1;
  }
  if (opened.st_uid != owner) {
    fprintf(stderr, "Source %s is not owned by user %u\n", src, static_cast<unsigned>(owner));
    close(fd);
    return -1;
  }
  return fd;
}

// Creates the missing parent directories of dest from the top down, 0755 each.
bool create_parents(const char *dest)
{
  if (dest[0] != '/')
    return false;
  char *path = strdup(dest);
  if (path == nullptr)
    return false;
  char *last = strrchr(path, '/');
  *last = '\0';
  bool ok = true;
  if (last == path) {
    free(path);
    return true;
  }
  for (char *p = path + 1; ok; p++) {
    if (*p != '/' && *p != '\0')
      continue;
    bool end = *p == '\0';
    if (p[-1] != '/') {
      *p = '\0';
      if (mkdir(path, 0755) != 0 && errno != EEXIST)
        ok = false;
      *p = end ? '\0' : '/';
    }
    if (end)
      break;
  }
  free(path);
  return ok;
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

  int dir_fd = -1;
  const char *base = nullptr;
  int fd = open_source(src, &dir_fd, &base);
  if (fd < 0)
    return 1;

  // sudo may hand down a stricter umask; the directories are 0755 regardless.
  umask(022);
  if (entry->is_directory && !create_parents(dest)) {
    fprintf(stderr, "Couldn't create necessary directories");
    return 1;
  }

  if (renameat(dir_fd, base, AT_FDCWD, dest) != 0) {
    perror("Could not restore file");
    return 1;
  }
  // The name may have been swapped between the check and the move: what lands
  // at the destination must be the file that was checked.
  struct stat opened, placed;
  if (fstat(fd, &opened) != 0 || lstat(dest, &placed) != 0 || opened.st_dev != placed.st_dev ||
      opened.st_ino != placed.st_ino) {
    renameat(AT_FDCWD, dest, dir_fd, base);
    fprintf(stderr, "Could not restore file: the source changed while it was moved\n");
    return 1;
  }
  if (fchown(fd, entry->uid, entry->gid) != 0) {
    perror("Could not set the right owner of the restored file");
    return 1;
  }
  close(fd);
  close(dir_fd);
  return 0;
}
