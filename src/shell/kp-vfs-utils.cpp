/*
 * Walks local trees to count and list files, and reads, creates, moves, links and deletes files
 * for backup and restore. The counting, listing and table functions pass their path lists to
 * walk_paths, which runs walk_fd under a CardFence and hands findings to one callback and what it
 * had to leave out to another. Moves come down to kp_vfs_utils_move_whole_from, which tries a
 * rename and, between file systems, uses a Copy in the fixed order create, fill, put_in_place.
 * Functions that need a free name loop over candidates and let the attempt itself show whether the
 * name is taken. Helpers that return a plain bool or int without a GError leave the reason in
 * errno, so it must be read before another call.
 */
#include "kp-vfs-utils.h"

#include "keltor-mime.h"
#include "kp-holders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// A failed argument check: the usual critical warning, and an error for the
// caller's GError so that a FALSE never comes without a reason.
#define KP_CHECK_ARG(expr, error, code, val)                                                   \
  do {                                                                                         \
    if (G_UNLIKELY(!(expr))) {                                                                 \
      g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, #expr);                                \
      g_set_error((error), G_IO_ERROR, (code), "%s: %s", G_STRFUNC, "invalid argument " #expr); \
      return (val);                                                                            \
    }                                                                                          \
  } while (0)

namespace {

// Numbers run from 1 up to and including the limit, so the last directory tried is "name(99)".
// When all are taken the creating functions return null.
constexpr int kUniqueCreateAttempts = 99;
constexpr int kUniqueMoveAttempts = 999;
// With 52 possible letters in 8 places there are about 53 million million names, so a clash is
// rare and this limit only keeps the loops finite.
constexpr int kTempFileAttempts = 100;
// kp_vfs_utils_create_temp_file_at copies this many letters into its caller's letters[8], and
// is_copy_name expects exactly this many after a prefix. A change here has to be made in that
// parameter too.
constexpr int kTempNameLength = 8;
// 131072 bytes, the largest piece that Copy::fill reads at once.
constexpr size_t kCopyChunk = 128 << 10;
// The temporary copies of callers that name none.
constexpr KpVfsUtilsCopies kDefaultCopies = {".vesk-backup-copy-", nullptr, nullptr};

// Information as the rest of the program reads it: the name's MIME type only,
// no content sniffing.
constexpr const char *kInfoAttributes =
    G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_NAME
    "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_SIZE
    "," G_FILE_ATTRIBUTE_STANDARD_IS_SYMLINK "," G_FILE_ATTRIBUTE_STANDARD_SYMLINK_TARGET
    "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE "," G_FILE_ATTRIBUTE_UNIX_MODE
    "," G_FILE_ATTRIBUTE_UNIX_DEVICE "," G_FILE_ATTRIBUTE_UNIX_INODE
    "," G_FILE_ATTRIBUTE_TIME_MODIFIED "," G_FILE_ATTRIBUTE_TIME_ACCESS;

// Tells the one kind of failure that another name can cure. Anything else, such as a missing
// permission or a full disk, would meet the next candidate as well, so callers give up on it.
bool name_taken(const kp::Error &error)
{
  return error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS) ||
         error.matches(G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY);
}

// Without the NOFOLLOW flag the information describes what a link points at, not the link.
kp::Ref<GFileInfo> query_info(GFile *uri, const char *attributes, GError **error)
{
  return kp::Ref<GFileInfo>(
      g_file_query_info(uri, attributes, G_FILE_QUERY_INFO_NONE, nullptr, error));
}

// The errno value comes in as an argument because building the message may itself change errno.
void set_io_error_from_errno(GError **error, int err, const char *what, const char *path)
{
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s %s: %s", what, path,
              g_strerror(err));
}

// The prefix and 8 random ASCII letters, upper or lower case, which make a
// temporary name new. Each thread draws from a generator of its own: the
// restore's workers make their files at once.
std::string random_name(const std::string &prefix)
{
  // The destructor runs when the owning thread ends, so a worker's generator goes with its thread.
  struct Rand {
    GRand *rand = g_rand_new();
    ~Rand() { g_rand_free(rand); }
  };
  thread_local Rand own;
  std::string name = prefix;
  // The case is drawn first and the letter second, which makes all 52 letters equally likely (1/2
  // times 1/26). The upper bound of g_rand_int_range is exclusive, hence 'Z' + 1 and 'z' + 1.
  for (int i = 0; i < kTempNameLength; i++)
    name.push_back(static_cast<char>(g_rand_int_range(own.rand, 0, 2) == 1
                                         ? g_rand_int_range(own.rand, 'A', 'Z' + 1)
                                         : g_rand_int_range(own.rand, 'a', 'z' + 1)));
  return name;
}

// A stream that writes straight to the descriptor it owns. GLib's Unix
// output stream sets up an epoll instance for each descriptor to learn
// whether it can be polled, and polls before each write: system calls that a
// regular file never needs, and a restore makes thousands of these files.
struct FdOutputStream {
  // The parent has to be the first member: GObject treats a pointer to the stream and a pointer to
  // its parent as the same address.
  GOutputStream parent;
  // The owned descriptor, or -1 before create_exclusive hands one over and again after the close.
  int fd;
};

struct FdOutputStreamClass {
  GOutputStreamClass parent_class;
};

// Generates fd_output_stream_get_type and the parent class pointer that finalize needs to chain
// up.
G_DEFINE_TYPE(FdOutputStream, fd_output_stream, G_TYPE_OUTPUT_STREAM)

gssize fd_output_stream_write(GOutputStream *stream, const void *buffer, gsize count,
                              GCancellable *cancellable, GError **error)
{
  int fd = reinterpret_cast<FdOutputStream *>(stream)->fd;
  // Only an interrupted write goes round again, with a new look at the cancellable first. A short
  // write is returned as it is, so callers have to loop over the rest, as kp_vfs_utils_write does.
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
      return -1;
    gssize written = ::write(fd, buffer, count);
    if (written >= 0)
      return written;
    int err = errno;
    if (err != EINTR) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Error writing to file: %s",
                  g_strerror(err));
      return -1;
    }
  }
}

// The field is set to -1 before the close, whatever its result, so that finalize can't close the
// same number again when it may already belong to another file. A stream that holds no descriptor
// closes successfully.
gboolean fd_output_stream_close(GOutputStream *stream, GCancellable *, GError **error)
{
  int fd = std::exchange(reinterpret_cast<FdOutputStream *>(stream)->fd, -1);
  // As close(2) on Linux, an interrupted close has released the descriptor.
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR)
    return TRUE;
  int err = errno;
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Error closing file: %s",
              g_strerror(err));
  return FALSE;
}

// Releases a descriptor that was not closed through close_fn. The parent's finalize has to come
// last, since it tears down the rest of the object.
void fd_output_stream_finalize(GObject *object)
{
  auto *self = reinterpret_cast<FdOutputStream *>(object);
  if (self->fd >= 0)
    ::close(self->fd);
  G_OBJECT_CLASS(fd_output_stream_parent_class)->finalize(object);
}

// GObject hands out zero-filled memory, and 0 is a valid descriptor. Without this a stream that
// never got its file would close standard input when released.
void fd_output_stream_init(FdOutputStream *self) { self->fd = -1; }

// Only the blocking write and close are supplied. The other operations stay with GOutputStream's
// defaults, whose asynchronous forms run these two in a thread.
void fd_output_stream_class_init(FdOutputStreamClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = fd_output_stream_finalize;
  GOutputStreamClass *stream_class = G_OUTPUT_STREAM_CLASS(klass);
  stream_class->write_fn = fd_output_stream_write;
  stream_class->close_fn = fd_output_stream_close;
}

// Creates the file exclusively with the mode, as open(2) does it.
kp::Ref<GOutputStream> create_exclusive(GFile *file, guint32 mode, GError **error)
{
  // Locations without a local path are refused here, because open(2) can't reach them.
  kp::CharPtr path(g_file_get_path(file));
  if (!path) {
    kp::CharPtr uri(g_file_get_uri(file));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Not a local file: %s", uri.get());
    return nullptr;
  }
  // O_EXCL makes a taken name fail with EEXIST, even when the name is a dangling link, and
  // name_taken recognises that error. The umask still narrows the mode: 0666 under umask 022 gives
  // 0644.
  kp::Fd fd(::open(path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                   static_cast<mode_t>(mode)));
  if (!fd) {
    set_io_error_from_errno(error, errno, "Cannot create", path.get());
    return nullptr;
  }
  auto *stream = static_cast<FdOutputStream *>(g_object_new(fd_output_stream_get_type(), nullptr));
  // Ownership passes from the Fd guard to the stream, which closes the descriptor from now on.
  stream->fd = fd.release();
  return kp::Ref<GOutputStream>(G_OUTPUT_STREAM(stream));
}

// The pieces of a short name around which its number goes: "photo(N).jpg",
// "archive(N).tar.gz", "notes(N)". The suffix is what the name's own MIME
// pattern matched after its leading '*'.
struct NumberedName {
  // Holds the whole name, with an empty suffix, whenever no pattern applies; the number then goes
  // at the very end.
  std::string stem;
  std::string suffix;

  explicit NumberedName(const char *name)
  {
    std::string whole(name);
    stem = whole;
    // No data is passed, so the type is guessed from the name alone and the file need not exist
    // yet.
    kp::CharPtr content_type(g_content_type_guess(name, nullptr, 0, nullptr));
    if (!content_type || g_content_type_is_unknown(content_type.get()))
      return;
    kp::CharPtr mime_type(g_content_type_get_mime_type(content_type.get()));
    if (!mime_type)
      return;
    GSList *patterns = keltor_mime_patterns_get_for_mime_type(mime_type.get(), nullptr);
    for (GSList *l = patterns; l != nullptr; l = l->next) {
      auto pattern = static_cast<const char *>(l->data);
      size_t length = std::strlen(pattern);
      if (length == 0 || !g_pattern_match_simple(pattern, name))
        continue;
      // The leading '*' is not part of the suffix, hence length - 1. For "photo.jpg" and "*.jpg"
      // that is 4 characters, leaving "photo" and ".jpg". The minimum keeps the subtraction below
      // from wrapping when a pattern is longer than the name it matches. The first pattern that
      // matches wins.
      size_t suffix_length = std::min(length - 1, whole.size());
      stem = whole.substr(0, whole.size() - suffix_length);
      suffix = whole.substr(whole.size() - suffix_length);
      break;
    }
    g_slist_free_full(patterns, g_free);
  }

  // A number already in the name is kept as part of the stem: "photo(1).jpg" with n = 1 gives
  // "photo(1)(1).jpg".
  std::string candidate(int n) const { return stem + "(" + std::to_string(n) + ")" + suffix; }
};

// Text with a URI scheme is taken as a URI, other text as a path, which may be relative to the
// current directory. Null or empty text gives an empty reference, which walk_paths skips.
kp::Ref<GFile> file_for_string(const char *text)
{
  if (text == nullptr || *text == '\0')
    return nullptr;
  kp::CharPtr scheme(g_uri_parse_scheme(text));
  return kp::Ref<GFile>(scheme ? g_file_new_for_uri(text) : g_file_new_for_path(text));
}

// A directory on the way down, to keep a link back to one of its own
// ancestors from sending the walk round in circles.
using DirectoryId = std::pair<dev_t, ino_t>;

// An entry that is gone, or a link that leads nowhere (dangling, or round in
// a loop), holds nothing to take.
bool nothing_there(int err) { return err == ENOENT || err == ELOOP; }

// Callers may pass an empty callback when they want no reasons, and an empty one must not be
// called.
void report(const KpVfsUtilsLeftOut &left_out, const std::string &path, const char *reason)
{
  if (left_out)
    left_out(path.c_str(), reason);
}

// What no walk takes: the memory cards, so that no backup ever holds one and
// the backups on it, wherever a location or the documents reach it. A card
// is known by its mount point ($INTERNAL_MMC_MOUNTPOINT, $MMC_MOUNTPOINT) and,
// while mounted, by its device; a walk that starts on a card (the documents
// folder on the internal card) takes that card but never its backups
// directory, nor another card.
class CardFence {
 public:
  CardFence()
  {
    // A variable that is unset, relative or doesn't lead to an existing directory adds nothing to
    // the fence.
    for (const char *variable : {"INTERNAL_MMC_MOUNTPOINT", "MMC_MOUNTPOINT"}) {
      const char *path = g_getenv(variable);
      struct stat root, parent, backups;
      if (path == nullptr || !g_path_is_absolute(path) || ::stat(path, &root) != 0 ||
          !S_ISDIR(root.st_mode))
        continue;
      roots_.push_back({root.st_dev, root.st_ino});
      kp::CharPtr parent_path(g_path_get_dirname(path));
      // A directory on the same device as its parent is not a mount point. Its device number is
      // then that of the surrounding file system, and listing it would make stops() refuse files
      // that have nothing to do with a card.
      if (::stat(parent_path.get(), &parent) == 0 && parent.st_dev != root.st_dev)
        devices_.push_back(root.st_dev);
      std::string backups_path = std::string(path) + "/backups";
      if (::stat(backups_path.c_str(), &backups) == 0 && S_ISDIR(backups.st_mode)) {
        // The backups directory is kept in two forms: by identity, for a walk that comes upon it
        // from above, and by resolved path, for a walk that starts somewhere inside it.
        backups_.push_back({backups.st_dev, backups.st_ino});
        if (char *real = ::realpath(backups_path.c_str(), nullptr)) {
          backups_paths_.push_back(std::string(real) + "/");
          ::free(real);
        }
      }
    }
  }

  // Whether a walk may start at the path, whose device is that.
  bool admits_start(const char *path, dev_t device)
  {
    // Has to be called before stops() is used for this start, because stops() compares against the
    // device recorded here.
    start_device_ = device;
    if (backups_paths_.empty())
      return true;
    char *real = ::realpath(path, nullptr);
    if (real == nullptr)
      return true;
    // The added slash makes the backups directory itself match too and keeps the comparison to
    // whole names: "/card/backups/" and "/card/backups/a/" begin with "/card/backups/", but
    // "/card/backups2/" does not.
    std::string inside = std::string(real) + "/";
    ::free(real);
    return std::none_of(backups_paths_.begin(), backups_paths_.end(), [&](const std::string &b) {
      return inside.compare(0, b.size(), b) == 0;
    });
  }

  // Whether the walk stops at a directory or file it reached below its start.
  bool stops(const struct stat &st) const
  {
    // Comparing device and inode recognises the directory by whatever path or link it was reached.
    DirectoryId id{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode) && (contains(roots_, id) || contains(backups_, id)))
      return true;
    // The device test also catches a single file reached through a link into a card. The start's
    // own device is exempt, or a walk that begins on a card would stop at its first entry.
    return st.st_dev != start_device_ && contains(devices_, st.st_dev);
  }

 private:
  template <typename T>
  static bool contains(const std::vector<T> &items, const T &item)
  {
    return std::find(items.begin(), items.end(), item) != items.end();
  }

  // Directories that end a walk wherever it meets them: the cards' roots and the backups
  // directories on them.
  std::vector<DirectoryId> roots_, backups_;
  std::vector<dev_t> devices_;
  std::vector<std::string> backups_paths_;
  // Overwritten by each admits_start, so one fence can serve several starts in turn but not at the
  // same time.
  dev_t start_device_ = 0;
};

// The path a walk started at, as given and resolved: a link whose target
// lies within either is kept as a link.
class WalkStart {
 public:
  // The given path is tidied as text, while real_ is what the file system makes of it and stays
  // empty if that fails. They differ when the start is reached through a link, and links inside
  // the tree may be written against either form.
  explicit WalkStart(const char *path) : path_(normalized(path))
  {
    if (char *real = ::realpath(path, nullptr)) {
      real_ = real;
      ::free(real);
    }
  }

  // Whether the link met in the directory dir_path, with that target, points
  // within the start, read as its text reads without following anything.
  bool holds(const std::string &dir_path, const std::string &target) const
  {
    // A relative target is read from the link's own directory. With the start /docs and a link in
    // /docs/a, "../b" gives /docs/b, which is inside, and "../../b" gives /b, which is not.
    std::string resolved = kp_vfs_utils_link_destination(dir_path.c_str(), target.c_str());
    return within(path_, resolved) || (!real_.empty() && within(real_, resolved));
  }

 private:
  static std::string normalized(const char *path)
  {
    // Brings the start into the same form as the link destinations it is compared with:
    // "/docs//a/" becomes "/docs/a".
    return kp_vfs_utils_link_destination("/", path);
  }

  static bool within(const std::string &dir, const std::string &path)
  {
    // The character after the common part has to be a slash, or "/docs2/x" would count as lying in
    // "/docs". The root is tested apart because it already ends in its slash.
    return path == dir || dir == "/" ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
            path[dir.size()] == '/');
  }

  std::string path_, real_;
};

bool read_link_at(int dir_fd, const char *name, std::string *target)
{
  // readlinkat adds no terminating zero and cuts a long target without an error. A result that
  // fills the buffer is therefore treated as too long.
  std::vector<char> buffer(PATH_MAX + 1);
  // Cleared so that the caller can tell a refused length, which leaves 0, from a system error.
  // walk_fd turns the 0 into ENAMETOOLONG.
  errno = 0;
  ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
    return false;
  target->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

// Each directory is reached from its parent's descriptor, never by its whole
// path, so that a tree deeper than the longest path the system opens is
// still walked and what lies below it is seen. Below a link that was
// followed out of the start (start is null there) the paths no longer tell
// where a link leads, and every link is followed. The number of entries the
// directory holds, -1 when it cannot be listed.
long walk_fd(int dir_fd, const std::string &dir_path, bool follow_links, const CardFence &fence,
             const WalkStart *start, std::vector<DirectoryId> &ancestors,
             const KpVfsUtilsVisit &visit, const KpVfsUtilsLeftOut &left_out)
{
  // The whole listing is read first: one descriptor per level is open.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it works on, so the listing gets a duplicate and dir_fd stays
    // usable for the calls below. Both share one read position, so dir_fd must not have been
    // listed before.
    int listing_fd = ::dup(dir_fd);
    DIR *listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
      // Saved before close, which may change it.
      int err = errno;
      if (listing_fd >= 0)
        ::close(listing_fd);
      report(left_out, dir_path, g_strerror(err));
      return -1;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only an errno cleared beforehand
      // tells them apart. After an error the names read so far are still walked.
      errno = 0;
      struct dirent *entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0)
          report(left_out, dir_path, g_strerror(errno));
        break;
      }
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  for (const std::string &name : names) {
    std::string path = dir_path;
    if (path.empty() || path.back() != '/')
      path += '/';
    path += name;
    // Points into path, so both strings are valid only during this round of the loop; a visitor
    // that wants to keep them has to copy them.
    const char *short_name = path.c_str() + path.size() - name.size();
    struct stat st;
    // The entry itself is looked at first, not what it points at, so that links can be judged by
    // the rules below.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!nothing_there(errno))
        report(left_out, path, g_strerror(errno));
      continue;
    }
    const WalkStart *below = start;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (!read_link_at(dir_fd, name.c_str(), &target)) {
        report(left_out, path, g_strerror(errno != 0 ? errno : ENAMETOOLONG));
        continue;
      }
      // Such a link is passed on as a link even when links are followed. What it points at lies in
      // the same tree and is reached in its own place, so following it would take it a second
      // time.
      if (start != nullptr && start->holds(dir_path, target)) {
        // Not even a link into a memory card is taken.
        struct stat pointed;
        // A dangling link is still visited: the call fails, and there is no card behind it.
        if (::fstatat(dir_fd, name.c_str(), &pointed, 0) != 0 || !fence.stops(pointed))
          visit(path.c_str(), short_name, st, target.c_str());
        continue;
      }
      if (!follow_links) {
        report(left_out, path, "a symbolic link to outside the folder");
        continue;
      }
      // From here on st describes the link's target, so the fence and the type tests judge what is
      // really taken.
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
        report(left_out, path, nothing_there(errno) ? "a symbolic link that leads nowhere"
                                                    : g_strerror(errno));
        continue;
      }
      below = nullptr;
    }
    // Nothing is reported here, because the cards are left out on purpose and not through a
    // failure.
    if (fence.stops(st))
      continue;
    if (S_ISREG(st.st_mode)) {
      visit(path.c_str(), short_name, st, nullptr);
    } else if (S_ISDIR(st.st_mode)) {
      DirectoryId id{st.st_dev, st.st_ino};
      // Only the directories above this one are compared. One that leads back into itself ends
      // here, while one reached by two separate links is walked both times.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
        continue;
      // When links are not to be followed, O_NOFOLLOW also covers an entry that was replaced by a
      // link after it was looked at.
      kp::Fd child_fd(::openat(dir_fd, name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY |
                                   (follow_links ? 0 : O_NOFOLLOW)));
      if (!child_fd) {
        if (!nothing_there(errno))
          report(left_out, path, g_strerror(errno));
        continue;
      }
      ancestors.push_back(id);
      // A directory is visited itself only when it is empty, since otherwise its entries' paths
      // already imply it. The returned count includes entries that were skipped, so a directory
      // that holds only refused files is not visited, and neither is one that couldn't be listed
      // (-1).
      if (walk_fd(child_fd.get(), path, follow_links, fence, below, ancestors, visit, left_out) ==
          0)
        visit(path.c_str(), short_name, st, nullptr);
      ancestors.pop_back();
    } else {
      report(left_out, path, "not a regular file");
    }
  }
  return static_cast<long>(names.size());
}

// Walks the local directory dir at path from its own descriptor.
void walk_start(const char *path, bool follow_links, CardFence &fence,
                const KpVfsUtilsVisit &visit, const KpVfsUtilsLeftOut &left_out)
{
  // The start itself may be a link even when follow_links is false: O_NOFOLLOW is used only for
  // directories below it.
  kp::Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (!nothing_there(errno))
      report(left_out, path, g_strerror(errno));
    return;
  }
  if (!fence.admits_start(path, st.st_dev))
    return;
  // The start counts as its own first ancestor, so that a followed link back to it ends there.
  std::vector<DirectoryId> ancestors{{st.st_dev, st.st_ino}};
  WalkStart start(path);
  walk_fd(fd.get(), path, follow_links, fence, &start, ancestors, visit, left_out);
}

// Visits every regular file at or below a path, links followed.
void walk_paths(GList *paths, const KpVfsUtilsVisit &visit, const KpVfsUtilsLeftOut &left_out)
{
  // One fence serves the whole list; admits_start resets it for each path.
  CardFence fence;
  for (GList *l = paths; l != nullptr; l = l->next) {
    kp::Ref<GFile> uri = file_for_string(static_cast<const char *>(l->data));
    kp::CharPtr path(uri ? g_file_get_path(uri.get()) : nullptr);
    if (!path)
      continue;
    struct stat st;
    if (::stat(path.get(), &st) != 0) {
      if (!nothing_there(errno))
        report(left_out, path.get(), g_strerror(errno));
      continue;
    }
    if (!fence.admits_start(path.get(), st.st_dev))
      continue;
    if (S_ISREG(st.st_mode)) {
      // A file named directly passes admits_start only, not stops(). One on a card is taken when
      // the caller names it, unless it lies in that card's backups directory.
      const char *slash = std::strrchr(path.get(), '/');
      visit(path.get(), slash != nullptr ? slash + 1 : path.get(), st, nullptr);
    } else if (S_ISDIR(st.st_mode)) {
      walk_start(path.get(), true, fence, visit, left_out);
    } else {
      report(left_out, path.get(), "not a regular file");
    }
  }
}

// Gives kp_file_entry_free the signature that the hash table calls for its values.
void entry_value_free(gpointer entry)
{
  kp_file_entry_free(static_cast<KpFileEntry *>(entry));
}

struct PatternSpecDeleter {
  void operator()(GPatternSpec *spec) const { g_pattern_spec_free(spec); }
};

// Works from the bottom up, because g_file_delete refuses a directory that still holds something.
// The first failure ends the whole removal, and what was deleted before it stays deleted.
bool remove_tree(GFile *uri, KpVfsUtilsProgressFunc callback, gpointer user_data,
                 GError **error)
{
  // The link flag makes a link to a directory count as a link: the link is deleted and the
  // directory behind it is left alone.
  kp::Ref<GFileInfo> info(g_file_query_info(uri, G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                            G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error));
  if (!info)
    return false;
  if (g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY) {
    kp::Ref<GFileEnumerator> enumerator(g_file_enumerate_children(
        uri, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error));
    if (!enumerator)
      return false;
    for (;;) {
      // A null child means either the end or a failure, so the error is collected in an object of
      // its own and looked at first.
      kp::Error next_error;
      kp::Ref<GFileInfo> child_info(
          g_file_enumerator_next_file(enumerator.get(), nullptr, next_error.out()));
      if (next_error) {
        next_error.propagate(error);
        return false;
      }
      if (!child_info)
        break;
      kp::Ref<GFile> child(g_file_get_child(uri, g_file_info_get_name(child_info.get())));
      if (!remove_tree(child.get(), callback, user_data, error))
        return false;
    }
  }
  // Asked once for each file or directory just before it goes, and for a directory after its
  // children are gone. FALSE turns into a CANCELLED error.
  if (callback != nullptr && !callback(user_data)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Delete stopped");
    return false;
  }
  return g_file_delete(uri, nullptr, error);
}

}  // namespace

namespace {

// A local file is looked at with lstat(2) and, for a link, stat(2), as the
// information query does it (a dangling link is seen as itself), without
// the MIME type and the record that the query makes: the restore looks at
// every destination. False with *handled false: not a local file, ask GIO.
bool stat_local(GFile *uri, struct stat *st, bool *handled, GError **error)
{
  // The path decides *handled: once there is one, a failure below is final and carries its own
  // error.
  kp::CharPtr path(g_file_get_path(uri));
  *handled = path != nullptr;
  if (!path)
    return false;
  if (::lstat(path.get(), st) != 0) {
    set_io_error_from_errno(error, errno, "Cannot get information for", path.get());
    return false;
  }
  // The target gets a structure of its own, so that a failed stat leaves the link's own record in
  // *st.
  struct stat target;
  if (S_ISLNK(st->st_mode) && ::stat(path.get(), &target) == 0)
    *st = target;
  return true;
}

GFileType file_type_of(mode_t mode)
{
  if (S_ISREG(mode))
    return G_FILE_TYPE_REGULAR;
  if (S_ISDIR(mode))
    return G_FILE_TYPE_DIRECTORY;
  // stat_local has already replaced a link by its target, so a link is seen here only when that
  // target couldn't be reached.
  if (S_ISLNK(mode))
    return G_FILE_TYPE_SYMBOLIC_LINK;
  return G_FILE_TYPE_SPECIAL;
}

}  // namespace

// The result is set to 0 before anything can fail, so a caller that ignores the return value reads
// a defined time. With a null timestamp the call only tests whether the file can be looked at.
gboolean kp_vfs_utils_uri_get_timestamp(GFile *uri, time_t *timestamp, GError **error)
{
  if (timestamp != nullptr)
    *timestamp = 0;
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  struct stat st;
  bool local;
  if (stat_local(uri, &st, &local, error)) {
    if (timestamp != nullptr)
      *timestamp = st.st_mtime;
    return TRUE;
  }
  // stat_local has set the error already, and GError must not be set twice; only a location
  // without a local path goes on to GIO.
  if (local)
    return FALSE;
  kp::Ref<GFileInfo> info = query_info(uri, kInfoAttributes, error);
  if (!info)
    return FALSE;
  if (timestamp != nullptr)
    *timestamp = static_cast<time_t>(
        g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED));
  return TRUE;
}

// Takes the same two ways as kp_vfs_utils_uri_get_timestamp, with G_FILE_TYPE_UNKNOWN as the value
// after a failure.
gboolean kp_vfs_utils_uri_get_file_type(GFile *uri, GFileType *type, GError **error)
{
  if (type != nullptr)
    *type = G_FILE_TYPE_UNKNOWN;
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  struct stat st;
  bool local;
  if (stat_local(uri, &st, &local, error)) {
    if (type != nullptr)
      *type = file_type_of(st.st_mode);
    return TRUE;
  }
  if (local)
    return FALSE;
  kp::Ref<GFileInfo> info = query_info(uri, kInfoAttributes, error);
  if (!info)
    return FALSE;
  if (type != nullptr)
    *type = g_file_info_get_file_type(info.get());
  return TRUE;
}

namespace {

// Writes back only the fields asked for; the access time stays as it was.
gboolean set_time_and_mode(GFile *uri, const time_t *timestamp, const guint32 *mode,
                           GError **error)
{
  // A local file takes chmod(2) and utimensat(2), links followed: no
  // information query first, since a file that is not there fails the first
  // call, which then changed nothing.
  if (kp::CharPtr path{g_file_get_path(uri)}) {
    // The mode goes first. If setting the time then fails, the new mode stays in place.
    if (mode != nullptr && ::chmod(path.get(), static_cast<mode_t>(*mode)) != 0) {
      set_io_error_from_errno(error, errno, "Cannot set the permissions of", path.get());
      return FALSE;
    }
    if (timestamp != nullptr) {
      // The first entry is the access time, which UTIME_OMIT leaves alone, and the second the
      // modification time. A negative time is raised to 0, so -5 is stored as the start of 1970.
      struct timespec times[2] = {{0, UTIME_OMIT}, {*timestamp < 0 ? 0 : *timestamp, 0}};
      if (::utimensat(AT_FDCWD, path.get(), times, 0) != 0) {
        set_io_error_from_errno(error, errno, "Cannot set the time of", path.get());
        return FALSE;
      }
    }
    return TRUE;
  }
  // The result is not used: the query makes a missing file fail before any attribute is written.
  if (!query_info(uri, kInfoAttributes, error))
    return FALSE;
  kp::Ref<GFileInfo> changes(g_file_info_new());
  if (timestamp != nullptr) {
    // The attribute is unsigned, so a negative time cast directly would turn into one far in the
    // future.
    guint64 seconds = *timestamp < 0 ? 0 : static_cast<guint64>(*timestamp);
    g_file_info_set_attribute_uint64(changes.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED, seconds);
    // Written as 0 so that the time set is exactly the second asked for.
    g_file_info_set_attribute_uint32(changes.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC, 0);
  }
  if (mode != nullptr)
    g_file_info_set_attribute_uint32(changes.get(), G_FILE_ATTRIBUTE_UNIX_MODE, *mode);
  return g_file_set_attributes_from_info(uri, changes.get(), G_FILE_QUERY_INFO_NONE, nullptr,
                                         error);
}

}  // namespace

gboolean kp_vfs_utils_uri_set_timestamp(GFile *uri, time_t timestamp, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, &timestamp, nullptr, error);
}

gboolean kp_vfs_utils_uri_set_mode(GFile *uri, guint32 mode, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, nullptr, &mode, error);
}

gboolean kp_vfs_utils_uri_set_timestamp_and_mode(GFile *uri, time_t timestamp, guint32 mode,
                                                 GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, &timestamp, &mode, error);
}

// The plain name is never tried: for "a" the first candidate is "a(1)", then "a(2)". The caller
// owns the returned file; null stands for a location that isn't local, a failure other than a
// taken name, or 99 taken names.
GFile *kp_vfs_utils_create_unique_dir(GFile *uri, guint32 mode)
{
  g_return_val_if_fail(uri != NULL, NULL);
  kp::CharPtr path(g_file_get_path(uri));
  if (!path)
    return nullptr;
  for (int n = 1; n <= kUniqueCreateAttempts; n++) {
    std::string candidate = std::string(path.get()) + "(" + std::to_string(n) + ")";
    if (::mkdir(candidate.c_str(), static_cast<mode_t>(mode)) == 0) {
      GFile *created = g_file_new_for_path(candidate.c_str());
      // mkdir lets the umask narrow the mode, so 0777 under umask 022 would stay 0755 without this
      // second step. Its result is not looked at, since the directory exists either way.
      kp_vfs_utils_uri_set_mode(created, mode, nullptr);
      return created;
    }
    if (errno != EEXIST && errno != EISDIR)
      return nullptr;
  }
  return nullptr;
}

// Works inside the open directory, so the parent's own path is not needed. The result is the new
// name alone, without a directory, and the caller frees it.
char *kp_vfs_utils_create_unique_dir_at(int dir_fd, const char *name, guint32 mode)
{
  g_return_val_if_fail(name != NULL, NULL);
  for (int n = 1; n <= kUniqueCreateAttempts; n++) {
    std::string candidate = std::string(name) + "(" + std::to_string(n) + ")";
    if (::mkdirat(dir_fd, candidate.c_str(), static_cast<mode_t>(mode)) == 0) {
      // Setting the mode through a descriptor opened with O_NOFOLLOW can't touch the target of a
      // link. If the directory doesn't open, for instance because its mode allows no reading, it
      // keeps the mode that mkdirat gave it.
      kp::Fd made(::openat(dir_fd, candidate.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made)
        ::fchmod(made.get(), static_cast<mode_t>(mode));
      return g_strdup(candidate.c_str());
    }
    if (errno != EEXIST && errno != EISDIR)
      return nullptr;
  }
  return nullptr;
}

// Success gives the caller two things to release, the returned file and the open stream in
// *handle. On failure both are null, and no reason is passed on.
GFile *kp_vfs_utils_create_unique_file(GOutputStream **handle, GFile *uri, guint32 mode)
{
  g_return_val_if_fail(handle != NULL, NULL);
  *handle = nullptr;
  g_return_val_if_fail(uri != NULL, NULL);
  kp::Ref<GFile> parent(g_file_get_parent(uri));
  kp::CharPtr name(g_file_get_basename(uri));
  if (!parent || !name)
    return nullptr;
  // Unlike the directory functions, this one puts the number before the suffix, so the new file
  // keeps its type.
  NumberedName numbered(name.get());
  for (int n = 1; n <= kUniqueCreateAttempts; n++) {
    kp::Ref<GFile> candidate(g_file_get_child(parent.get(), numbered.candidate(n).c_str()));
    kp::Error error;
    kp::Ref<GOutputStream> stream = create_exclusive(candidate.get(), mode, error.out());
    if (stream) {
      *handle = stream.release();
      return candidate.release();
    }
    if (!name_taken(error))
      return nullptr;
  }
  return nullptr;
}

// Makes its copies, where one is needed, under the default prefix and without asking a callback
// first.
gboolean kp_vfs_utils_move_to_unique_uri(GFile *src_uri, GFile *base_uri, GFile **new_uri,
                                         GError **error)
{
  if (new_uri != nullptr)
    *new_uri = nullptr;
  KP_CHECK_ARG(src_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  KP_CHECK_ARG(base_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  return kp_vfs_utils_move_to_unique_uri_full(src_uri, base_uri, &kDefaultCopies, new_uri, error);
}

namespace {

// GLib takes a full quota for a plain failure.
void set_move_error(GError **error, int err, const char *what, const std::string &path)
{
  // The loop in kp_vfs_utils_move_to_unique_from ends early only on NO_SPACE. A full quota that
  // came out as a plain failure would make it try all 999 names.
  GIOErrorEnum code = err == EDQUOT ? G_IO_ERROR_NO_SPACE : g_io_error_from_errno(err);
  g_set_error(error, G_IO_ERROR, code, "%s %s: %s", what, path.c_str(), g_strerror(err));
}

std::string joined(const char *dir, const char *name)
{
  std::string path(dir);
  if (path.empty() || path.back() != '/')
    path += '/';
  return path.append(name);
}

// Where the file system cannot refuse a taken name itself, a look first, as
// GIO's own move does.
int rename_noreplace_at(int from_dir, const char *from, int to_dir, const char *to)
{
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
    return 0;
  // EINVAL comes from a file system that doesn't know the flag and ENOSYS from a kernel without
  // the call. Other errors, among them EEXIST and EXDEV, are real answers and reach the caller in
  // errno.
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  struct stat st;
  // The link flag makes a dangling link count as a taken name too.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

int rename_at(int from_dir, const char *from, int to_dir, const char *to, bool replace)
{
  return replace ? ::renameat(from_dir, from, to_dir, to)
                 : rename_noreplace_at(from_dir, from, to_dir, to);
}


// Accepts the prefix followed by exactly 8 ASCII letters: ".vesk-backup-copy-AbcdEfgh" passes,
// while a ninth letter or a digit does not. This keeps kp_vfs_utils_remove_copies away from files
// that merely begin like a copy.
bool is_copy_name(const char *name, const char *prefix)
{
  size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0 || std::strlen(name) != length + kTempNameLength)
    return false;
  for (const char *c = name + length; *c != '\0'; c++)
    if (!g_ascii_isalpha(*c))
      return false;
  return true;
}

// Whether setting a mode or a time worked, or failed only because the file
// system cannot keep it.
bool attribute_given(int result)
{
  // A result other than 0 is judged by errno, so the argument has to be the call itself, with
  // nothing run in between.
  return result == 0 || errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS;
}

// The copy of a move across file systems, under a name of its own beside the
// destination (in the directory open as dir_fd) until it is whole; removed
// unless it was put in place.
class Copy {
 public:
  // The descriptor and the path still belong to the caller and have to outlive this object. The
  // path serves only for messages; the work is done through the descriptor.
  Copy(int dir_fd, const char *dir_path) : dir_fd_(dir_fd), dir_path_(dir_path) {}
  // Two objects with the same name would both remove the file.
  Copy(const Copy &) = delete;
  Copy &operator=(const Copy &) = delete;
  ~Copy()
  {
    fd_.reset();
    // The name is set from a successful create() until put_in_place() has renamed the file, so any
    // return in between removes the unfinished copy.
    if (!name_.empty())
      ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  bool create(const char *prefix, GError **error)
  {
    for (int attempt = 0; attempt < kTempFileAttempts; attempt++) {
      std::string name = random_name(prefix);
      // The file is readable by its owner alone while it fills; fill() gives it the source's mode
      // at the end.
      fd_ = kp::Fd(::openat(dir_fd_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
      if (fd_) {
        // Stored only after the file was made here, so the destructor can't remove someone else's
        // file of that name.
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) {
        set_move_error(error, errno, "Cannot create", joined(dir_path_, name.c_str()));
        return false;
      }
    }
    set_move_error(error, EEXIST, "Cannot create a copy in", dir_path_);
    return false;
  }

  // Fills the copy from the source and gives it the source's mode and times
  // before it is flushed: it is whole before its name can become the real one.
  bool fill(int in, const struct stat &source, const char *src, GError **error)
  {
    std::string path = joined(dir_path_, name_.c_str());
    // Reserving the full size shows a full disk or quota before the first byte is copied. Other
    // failures are passed over, since a file system may not offer this, and the writes below
    // report real trouble.
    if (source.st_size > 0 && ::fallocate(fd_.get(), 0, 0, source.st_size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
      set_move_error(error, errno, "Cannot copy to", path);
      return false;
    }
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
      // Reads to the end of the file and not to st_size, which served only for the reservation.
      ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        set_move_error(error, errno, "Cannot read", src);
        return false;
      }
      if (got == 0)
        break;
      if (!kp_vfs_utils_write_all(fd_.get(), buffer.data(), static_cast<size_t>(got))) {
        set_move_error(error, errno, "Cannot copy to", path);
        return false;
      }
    }
    // Where the file system keeps no mode or time (FAT refuses them), the
    // copy goes in as it is, as GIO's copy would; any other failure to give
    // them (a failing or full device) leaves the copy unfinished, or the
    // real name would get the right bytes with the wrong mode or time.
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    // The order matters. The times have to follow the last write, which would change them; fsync
    // then brings content and attributes to the disk; close comes last because it can still report
    // a late write error. The mask drops the type bits, so 0100644 becomes 0644, and release()
    // keeps the destructor from closing again.
    if (!attribute_given(::fchmod(fd_.get(), source.st_mode & 07777)) ||
        !attribute_given(::futimens(fd_.get(), times)) || ::fsync(fd_.get()) != 0 ||
        ::close(fd_.release()) != 0) {
      set_move_error(error, errno, "Cannot copy to", path);
      return false;
    }
    return true;
  }

  bool put_in_place(const char *name, bool replace, GError **error)
  {
    // Both names are in the same directory, so this rename doesn't cross file systems, and the
    // real name goes to a finished file in one step.
    if (rename_at(dir_fd_, name_.c_str(), dir_fd_, name, replace) != 0) {
      set_move_error(error, errno, "Cannot move to", joined(dir_path_, name));
      return false;
    }
    // The temporary name no longer belongs to this copy, so the destructor must not remove it.
    name_.clear();
    return true;
  }

 private:
  int dir_fd_;
  const char *dir_path_;
  kp::Fd fd_;
  std::string name_;
};

// The source is from in the directory open as from_dir (src its path, for
// the messages).
bool copy_into_place(int from_dir, const char *from, const char *src, int dir_fd,
                     const char *dir_path, const char *name, bool replace,
                     const KpVfsUtilsCopies &copies, GError **error)
{
  // A taken name or a folder is found before anything is copied.
  struct stat existing;
  if (::fstatat(dir_fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!replace) {
      set_move_error(error, EEXIST, "Cannot move to", joined(dir_path, name));
      return false;
    }
    if (S_ISDIR(existing.st_mode)) {
      set_move_error(error, EISDIR, "Cannot move to", joined(dir_path, name));
      return false;
    }
  }
  // A symbolic link as the source fails here with ELOOP, since only file content is copied. Within
  // one file system a rename moves the link itself and never comes this far.
  kp::Fd in(::openat(from_dir, from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  struct stat source;
  if (!in || ::fstat(in.get(), &source) != 0) {
    set_move_error(error, errno, "Cannot open", src);
    return false;
  }
  // Tested on the open descriptor, so the file that was checked is the one that is read.
  if (!S_ISREG(source.st_mode)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "Not a regular file: %s", src);
    return false;
  }
  // The caller is asked after the cheap checks and before the temporary file exists, so a refusal
  // leaves nothing behind in the directory.
  if (copies.before_copy != nullptr) {
    kp::Ref<GFile> dir(g_file_new_for_path(dir_path));
    if (!copies.before_copy(dir.get(), copies.user_data)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "No copy may be made in %s", dir_path);
      return false;
    }
  }
  Copy copy(dir_fd, dir_path);
  // The first step that fails ends the chain, and the destructor of the copy clears up what was
  // made.
  if (!copy.create(copies.prefix, error) || !copy.fill(in.get(), source, src, error) ||
      !copy.put_in_place(name, replace, error))
    return false;
  // The source is removed only after the copy bears its real name, so a failure before this point
  // leaves the source untouched. If the removal itself fails, both files remain and the move still
  // counts as done.
  in.reset();
  ::unlinkat(from_dir, from, 0);
  return true;
}

// A slash would lead the descriptor-based calls into another directory than the one open as
// dir_fd, and "." and ".." name directories instead of an entry to make.
bool is_plain_name(const char *name)
{
  return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && std::strchr(name, '/') == nullptr;
}

// The local paths of a move's source, and the directory and name of its
// destination; FALSE with the error set when either is no local file.
bool split_move(GFile *src_uri, GFile *dest_uri, kp::CharPtr *src, kp::CharPtr *dir,
                kp::CharPtr *name, GError **error)
{
  src->reset(g_file_get_path(src_uri));
  // The root has no parent, so a move onto it ends in the same error as a location that isn't
  // local.
  kp::Ref<GFile> parent(g_file_get_parent(dest_uri));
  dir->reset(parent ? g_file_get_path(parent.get()) : nullptr);
  name->reset(g_file_get_basename(dest_uri));
  if (!*src || !*dir || !*name) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Not a local file");
    return false;
  }
  return true;
}

// An empty descriptor means failure, with the error already set.
kp::Fd open_directory(const char *path, GError **error)
{
  kp::Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    set_move_error(error, errno, "Cannot open", path);
  return fd;
}

}  // namespace

gboolean kp_vfs_utils_move_to_unique_uri_full(GFile *src_uri, GFile *base_uri,
                                              const KpVfsUtilsCopies *copies, GFile **new_uri,
                                              GError **error)
{
  if (new_uri != nullptr)
    *new_uri = nullptr;
  KP_CHECK_ARG(src_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  KP_CHECK_ARG(base_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  kp::Ref<GFile> parent(g_file_get_parent(base_uri));
  kp::CharPtr dir(parent ? g_file_get_path(parent.get()) : nullptr);
  kp::CharPtr name(g_file_get_basename(base_uri));
  if (!dir || !name) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "The base location has no parent directory");
    return FALSE;
  }
  // Opened once and used for all candidates, so they are all tried in the same directory even if
  // its path changes meanwhile.
  kp::Fd dir_fd = open_directory(dir.get(), error);
  if (!dir_fd)
    return FALSE;
  kp::CharPtr src(g_file_get_path(src_uri));
  if (!src) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Not a local file");
    return FALSE;
  }
  char *taken = nullptr;
  // The source's whole path serves as its name from the current directory, and the same path again
  // for the messages.
  if (!kp_vfs_utils_move_to_unique_from(AT_FDCWD, src.get(), src.get(), dir_fd.get(), dir.get(),
                                        name.get(), copies, &taken, error))
    return FALSE;
  kp::CharPtr owned(taken);
  // The caller receives a new reference, made only on success; until then *new_uri stays null.
  if (new_uri != nullptr)
    *new_uri = g_file_get_child(parent.get(), taken);
  return TRUE;
}

gboolean kp_vfs_utils_move_to_unique_from(int from_dir_fd, const char *from_name,
                                          const char *from_path, int dir_fd,
                                          const char *dir_path, const char *name,
                                          const KpVfsUtilsCopies *copies, char **new_name,
                                          GError **error)
{
  if (new_name != nullptr)
    *new_name = nullptr;
  KP_CHECK_ARG(from_name != NULL, error, G_IO_ERROR_FAILED, FALSE);
  KP_CHECK_ARG(dir_path != NULL, error, G_IO_ERROR_FAILED, FALSE);
  KP_CHECK_ARG(is_plain_name(name), error, G_IO_ERROR_FAILED, FALSE);
  NumberedName numbered(name);
  kp::Error last;
  for (int n = 1; n <= kUniqueMoveAttempts; n++) {
    std::string candidate = numbered.candidate(n);
    if (kp_vfs_utils_move_whole_from(from_dir_fd, from_name, from_path, dir_fd, dir_path,
                                     candidate.c_str(), FALSE, copies, last.out())) {
      if (new_name != nullptr)
        *new_name = g_strdup(candidate.c_str());
      return TRUE;
    }
    // Any other failure goes on to the next number, but a lack of space would hit each of them
    // alike. The error handed back is that of the last attempt.
    if (last.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE))
      break;
  }
  last.propagate(error);
  return FALSE;
}

// Replacing or refusing an existing destination is the caller's choice. The parent directory is
// opened first, and the remaining work is done relative to it.
gboolean kp_vfs_utils_move_whole(GFile *src_uri, GFile *dest_uri, gboolean replace,
                                 const KpVfsUtilsCopies *copies, GError **error)
{
  KP_CHECK_ARG(src_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(dest_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  kp::CharPtr src, dir, name;
  if (!split_move(src_uri, dest_uri, &src, &dir, &name, error))
    return FALSE;
  kp::Fd dir_fd = open_directory(dir.get(), error);
  return dir_fd &&
         kp_vfs_utils_move_whole_from(AT_FDCWD, src.get(), src.get(), dir_fd.get(), dir.get(),
                                      name.get(), replace, copies, error);
}

gboolean kp_vfs_utils_move_whole_from(int from_dir_fd, const char *from_name,
                                      const char *from_path, int dir_fd, const char *dir_path,
                                      const char *name, gboolean replace,
                                      const KpVfsUtilsCopies *copies, GError **error)
{
  // from_name is what gets opened or renamed inside from_dir_fd; from_path appears only in
  // messages and is never looked up.
  KP_CHECK_ARG(from_name != NULL && from_name[0] != '\0', error, G_IO_ERROR_INVALID_ARGUMENT,
               FALSE);
  KP_CHECK_ARG(from_path != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(dir_path != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(is_plain_name(name), error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(copies == NULL || (copies->prefix != NULL && copies->prefix[0] != '\0' &&
                                  std::strchr(copies->prefix, '/') == nullptr),
               error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  // Within one file system this is the whole move: no copy is made, so before_copy is not asked
  // and the prefix isn't used.
  if (rename_at(from_dir_fd, from_name, dir_fd, name, replace) == 0)
    return TRUE;
  // EXDEV means that the two places are on different file systems, the one failure that copying
  // can get round.
  if (errno != EXDEV) {
    set_move_error(error, errno, "Cannot move to", joined(dir_path, name));
    return FALSE;
  }
  return copy_into_place(from_dir_fd, from_name, from_path, dir_fd, dir_path, name, replace,
                         copies != nullptr ? *copies : kDefaultCopies, error);
}

gboolean kp_vfs_utils_link_at(int dir_fd, const char *dir_path, const char *name,
                              const char *target, gboolean replace, const KpVfsUtilsCopies *copies,
                              GError **error)
{
  KP_CHECK_ARG(dir_path != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(is_plain_name(name), error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(target != NULL && target[0] != '\0', error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  // A null argument stands for the default prefix without a callback. It is resolved before the
  // check, so the check covers both cases.
  const KpVfsUtilsCopies &named = copies != nullptr ? *copies : kDefaultCopies;
  KP_CHECK_ARG(named.prefix != NULL && named.prefix[0] != '\0' &&
                   std::strchr(named.prefix, '/') == nullptr,
               error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  struct stat existing;
  // A rename can't put a link in place of a directory, so this is refused even with replace.
  // Without replace, any existing entry is reported as EEXIST, a directory included.
  if (::fstatat(dir_fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!replace || S_ISDIR(existing.st_mode))) {
    set_move_error(error, replace ? EISDIR : EEXIST, "Cannot make a link at",
                   joined(dir_path, name));
    return FALSE;
  }
  if (named.before_copy != nullptr) {
    kp::Ref<GFile> dir(g_file_new_for_path(dir_path));
    if (!named.before_copy(dir.get(), named.user_data)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "No link may be made in %s", dir_path);
      return FALSE;
    }
  }
  for (int attempt = 0; attempt < kTempFileAttempts; attempt++) {
    // symlinkat fails on an existing name and can't replace it. The link is made under a temporary
    // name and then renamed, so a replaced entry is not missing in between.
    std::string made = random_name(named.prefix);
    if (::symlinkat(target, dir_fd, made.c_str()) != 0) {
      if (errno == EEXIST)
        continue;
      set_move_error(error, errno, "Cannot make a link in", dir_path);
      return FALSE;
    }
    if (rename_at(dir_fd, made.c_str(), dir_fd, name, replace) == 0)
      return TRUE;
    // Saved before unlinkat, which may overwrite it, so that the message tells why the rename
    // failed.
    int err = errno;
    ::unlinkat(dir_fd, made.c_str(), 0);
    set_move_error(error, err, "Cannot make a link at", joined(dir_path, name));
    return FALSE;
  }
  set_move_error(error, EEXIST, "Cannot make a link in", dir_path);
  return FALSE;
}

// TRUE means that none of the matching files was refused deletion, so a directory with no copies,
// or one that doesn't exist, counts as success.
gboolean kp_vfs_utils_remove_copies(GFile *dir, const char *prefix)
{
  g_return_val_if_fail(dir != NULL, FALSE);
  g_return_val_if_fail(prefix != NULL && prefix[0] != '\0', FALSE);
  kp::CharPtr path(g_file_get_path(dir));
  if (!path)
    return FALSE;
  int fd = ::open(path.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT;
  // On success the listing owns the descriptor and closedir releases it; until then the calls in
  // the loop can still use it.
  DIR *listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return FALSE;
  }
  // Only files of the current user are removed; a matching name that belongs to another user is
  // left and not counted as a failure.
  uid_t self = ::geteuid();
  gboolean none_left = TRUE;
  while (struct dirent *entry = ::readdir(listing)) {
    struct stat st;
    // The tests run from left to right and the removal comes last, so only an entry that passes
    // them all is deleted. Directories never pass, whatever their name.
    if (is_copy_name(entry->d_name, prefix) &&
        ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == self &&
        ::unlinkat(fd, entry->d_name, 0) != 0)
      none_left = FALSE;
  }
  ::closedir(listing);
  return none_left;
}

// Both results are set to null before the checks that follow them, so a failed call leaves no old
// pointer behind. On success the caller owns the stream and the file.
gboolean kp_vfs_utils_create_temp_file(GOutputStream **handle, GFile *dir_uri, guint32 mode,
                                       GFile **file_uri, GError **error)
{
  KP_CHECK_ARG(handle != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  *handle = nullptr;
  if (file_uri != nullptr)
    *file_uri = nullptr;
  KP_CHECK_ARG(dir_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(file_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  kp::Error last;
  for (int attempt = 0; attempt < kTempFileAttempts; attempt++) {
    // The name is the 8 letters alone. Having no prefix, such a file is not recognised by
    // kp_vfs_utils_remove_copies.
    std::string name = random_name("");
    kp::Ref<GFile> candidate(g_file_get_child(dir_uri, name.c_str()));
    kp::Ref<GOutputStream> stream = create_exclusive(candidate.get(), mode, last.out());
    if (stream) {
      *handle = stream.release();
      *file_uri = candidate.release();
      return TRUE;
    }
    // Only a taken name is worth new letters; the error of the last attempt goes to the caller.
    if (!name_taken(last))
      break;
  }
  last.propagate(error);
  return FALSE;
}

kp::Fd kp_vfs_utils_create_temp_file_at(int dir_fd, const char *dir_path, const char *prefix,
                                        guint32 mode, char letters[8], GError **error)
{
  g_return_val_if_fail(dir_path != NULL, kp::Fd());
  g_return_val_if_fail(prefix != NULL && std::strchr(prefix, '/') == nullptr, kp::Fd());
  g_return_val_if_fail(letters != NULL, kp::Fd());
  std::string name;
  for (int attempt = 0; attempt < kTempFileAttempts; attempt++) {
    name = random_name(prefix);
    kp::Fd fd(::openat(dir_fd, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                       static_cast<mode_t>(mode)));
    if (fd) {
      // Just the 8 letters are stored, with no terminating zero. Together with the prefix they
      // give the caller the full name again.
      std::memcpy(letters, name.data() + name.size() - kTempNameLength, kTempNameLength);
      return fd;
    }
    if (errno != EEXIST)
      break;
  }
  set_io_error_from_errno(error, errno, "Cannot create", joined(dir_path, name.c_str()).c_str());
  return kp::Fd();
}

bool kp_vfs_utils_write_all(int fd, const void *data, size_t length)
{
  auto bytes = static_cast<const char *>(data);
  // A short write moves on by what was taken: of 10 bytes with 4 written, the next round offers
  // the remaining 6. A length of 0 succeeds without a call.
  while (length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, so one is supplied here, because callers build their
      // message from it. Going on instead could loop forever.
      if (written == 0)
        errno = EIO;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// A file system that can't keep a mode or time counts as success, as in Copy::fill. A null mode
// leaves the mode alone, and a mode that fails for another reason skips the time and leaves errno
// for the caller.
bool kp_vfs_utils_give_mode_and_time(int fd, const guint32 *mode, time_t mtime)
{
  struct timespec times[2] = {{0, UTIME_OMIT}, {mtime < 0 ? 0 : mtime, 0}};
  return (mode == nullptr || attribute_given(::fchmod(fd, static_cast<mode_t>(*mode)))) &&
         attribute_given(::futimens(fd, times));
}

void kp_vfs_utils_count(GList *paths, KpVfsUtilsCount &count)
{
  walk_paths(
      paths,
      [&](const char *path, const char *, const struct stat &st, const char *) {
        // Nothing is compared with earlier finds, so a file reached from two overlapping paths
        // counts twice here, while the listing functions keep it once.
        count.files++;
        count.bytes += kp_vfs_utils_entry_size(st);
        // An empty directory adds one byte more than its path: "/docs/a" adds 7 as a file and 8 as
        // a directory.
        count.path_bytes += std::strlen(path) + (S_ISDIR(st.st_mode) ? 1 : 0);
      },
      {});
}

void kp_vfs_utils_count_files(GList *paths, int *count, guint64 *size)
{
  KpVfsUtilsCount counted;
  kp_vfs_utils_count(paths, counted);
  // The counter can hold more than an int, so a larger number is cut to G_MAXINT and can't turn
  // negative.
  if (count != nullptr)
    *count = counted.files > G_MAXINT ? G_MAXINT : static_cast<int>(counted.files);
  if (size != nullptr)
    *size = counted.bytes;
}

namespace {

using PatternSpecs = std::vector<std::unique_ptr<GPatternSpec, PatternSpecDeleter>>;

// Compiled once for each listing, as the patterns are tried against every path found. Null items
// in the list are skipped.
PatternSpecs pattern_specs(GList *exclusions)
{
  PatternSpecs specs;
  for (GList *l = exclusions; l != nullptr; l = l->next)
    if (l->data != nullptr)
      specs.emplace_back(g_pattern_spec_new(static_cast<const char *>(l->data)));
  return specs;
}

// A pattern has to match the whole path, and '*' also runs across slashes: "*.tmp" matches
// "/docs/a.tmp", but "a.tmp" alone does not. A null path is never excluded.
bool is_excluded(const PatternSpecs &specs, const char *path)
{
  return path != nullptr && std::any_of(specs.begin(), specs.end(), [&](const auto &spec) {
           return g_pattern_spec_match_string(spec.get(), path);
         });
}

// What the patterns exclude is not told as left out.
KpVfsUtilsLeftOut unless_excluded(const PatternSpecs &specs, const KpVfsUtilsLeftOut &left_out)
{
  if (!left_out)
    return {};
  // Holds references, not copies, so the patterns and the callback have to live as long as the
  // returned function.
  return [&specs, &left_out](const char *path, const char *reason) {
    if (!is_excluded(specs, path))
      left_out(path, reason);
  };
}

GHashTable *collect_entries(GList *paths, const KpVfsUtilsLeftOut &left_out)
{
  // The table owns its keys and values, and destroying it releases both.
  GHashTable *table = g_hash_table_new_full(g_file_hash, reinterpret_cast<GEqualFunc>(g_file_equal),
                                            g_object_unref, entry_value_free);
  walk_paths(
      paths,
      [&](const char *path, const char *name, const struct stat &st, const char *) {
        // The walk also visits empty directories and links within the tree, which get no entry
        // here.
        if (!S_ISREG(st.st_mode))
          return;
        kp::Ref<GFile> file(g_file_new_for_path(path));
        // Overlapping paths can reach a file more than once; the first find stays.
        if (!g_hash_table_contains(table, file.get()))
          g_hash_table_insert(table, g_object_ref(file.get()),
                              kp_file_entry_new(file.get(),
                                                kp_vfs_utils_info_from_stat(name, st).get()));
      },
      left_out);
  return table;
}

}  // namespace

// The caller owns the table. Nothing is reported about files that had to be left out.
GHashTable *kp_vfs_utils_get_file_entries(GList *paths)
{
  return collect_entries(paths, {});
}

GSList *kp_vfs_utils_get_file_entries_filtered(GList *paths, GList *exclusions)
{
  return kp_vfs_utils_get_file_entries_checked(paths, exclusions, {});
}

GSList *kp_vfs_utils_get_file_entries_checked(GList *paths, GList *exclusions,
                                              const KpVfsUtilsLeftOut &left_out)
{
  // Has to stay alive through the walk, since the wrapped callback made in the next line refers to
  // it.
  PatternSpecs specs = pattern_specs(exclusions);
  GHashTable *table = collect_entries(paths, unless_excluded(specs, left_out));
  GSList *list = nullptr;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    // Each path is made once and tried against every pattern.
    kp::CharPtr path(specs.empty() ? nullptr : g_file_get_path(G_FILE(key)));
    // The list gets copies, because the table frees its own entries when it is destroyed below.
    if (!is_excluded(specs, path.get()))
      list = g_slist_prepend(list, kp_file_entry_dup(static_cast<KpFileEntry *>(value)));
  }
  g_hash_table_destroy(table);
  // Prepending costs the same at any length, while appending would walk the list each time. The
  // reversal then restores the table's order.
  return g_slist_reverse(list);
}

// Works on the text alone and asks the file system nothing, so the target need not exist and links
// along the way are not resolved.
std::string kp_vfs_utils_link_destination(const char *dir_path, const char *target)
{
  std::string path = target[0] == '/' ? std::string(target) : std::string(dir_path) + "/" + target;
  // The parts are views into path and stay valid only as long as it is unchanged.
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".")
      continue;
    // Going up from the root stays at the root: from "/a", the target "../../b" drops "a", ignores
    // the second "..", and gives "/b".
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts)
    out.append("/").append(part);
  // An empty result means that all parts cancelled out, which leaves the root.
  return out.empty() ? "/" : out;
}

// A directory counts as 0, because its st_size is not file content. For a link taken as itself it
// is the length of the target text.
guint64 kp_vfs_utils_entry_size(const struct stat &st)
{
  return S_ISDIR(st.st_mode) ? 0 : static_cast<guint64>(st.st_size);
}

// Fills the record from a stat already made, with no further system call. Anything but a directory
// or a regular file becomes SPECIAL, a link included, which differs from file_type_of.
kp::Ref<GFileInfo> kp_vfs_utils_info_from_stat(const char *name, const struct stat &st)
{
  kp::Ref<GFileInfo> info(g_file_info_new());
  g_file_info_set_file_type(info.get(), S_ISDIR(st.st_mode)   ? G_FILE_TYPE_DIRECTORY
                                        : S_ISREG(st.st_mode) ? G_FILE_TYPE_REGULAR
                                                              : G_FILE_TYPE_SPECIAL);
  g_file_info_set_name(info.get(), name);
  g_file_info_set_size(info.get(), static_cast<goffset>(st.st_size));
  g_file_info_set_attribute_uint32(info.get(), G_FILE_ATTRIBUTE_UNIX_MODE, st.st_mode);
  g_file_info_set_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED,
                                   static_cast<guint64>(st.st_mtime));
  return info;
}

// Lets the caller decide about links that lead outside, whereas walk_paths follows them. A
// location without a local path visits nothing.
void kp_vfs_utils_walk_directory(GFile *dir, bool follow_links, const KpVfsUtilsVisit &visit,
                                 const KpVfsUtilsLeftOut &left_out)
{
  g_return_if_fail(dir != NULL);
  kp::CharPtr path(g_file_get_path(dir));
  if (!path)
    return;
  CardFence fence;
  walk_start(path.get(), follow_links, fence, visit, left_out);
}

void kp_vfs_utils_list_files_filtered(GList *paths, GList *exclusions, kp::FileList &list,
                                      const KpVfsUtilsLeftOut &left_out)
{
  // The same table as kp_vfs_utils_get_file_entries, keyed by the paths
  // themselves: a local file's hash is its path's, so the same files go in
  // in the same order and come out in the same order.
  size_t first = list.size();
  PatternSpecs specs = pattern_specs(exclusions);
  // No functions for freeing keys or values are given: the keys are borrowed from the list and the
  // values are plain numbers.
  std::unique_ptr<GHashTable, void (*)(GHashTable *)> table(
      g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_destroy);
  walk_paths(
      paths,
      [&](const char *path, const char *, const struct stat &st, const char *target) {
        if (g_hash_table_contains(table.get(), path))
          return;
        // The position in the whole list, including what it held before this call.
        guint index = static_cast<guint>(list.size());
        list.add(path, kp_vfs_utils_entry_size(st), st.st_mode, static_cast<guint64>(st.st_mtime),
                 target);
        // The key has to be the list's own string, since path is gone after the visit. The table
        // therefore relies on those strings staying where they are while more entries are added.
        g_hash_table_insert(table.get(), const_cast<char *>(list[index].path),
                            GUINT_TO_POINTER(index));
      },
      unless_excluded(specs, left_out));
  std::vector<guint32> order;
  order.reserve(g_hash_table_size(table.get()));
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table.get());
  // Exclusions are applied only now, to files already in the list; an excluded one is simply
  // missing from the order.
  while (g_hash_table_iter_next(&iter, &key, &value))
    if (!is_excluded(specs, static_cast<const char *>(key)))
      order.push_back(GPOINTER_TO_UINT(value));
  // The keys point into the list, so the table is destroyed before the entries are rearranged.
  table.reset();
  list.reorder(first, order);
}

// A single file is accepted as well as a directory. A null callback removes everything without
// asking.
gboolean kp_vfs_utils_remove_directory(GFile *uri, KpVfsUtilsProgressFunc callback,
                                       gpointer user_data, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return remove_tree(uri, callback, user_data, error);
}

gboolean kp_vfs_utils_write(GOutputStream *handle, gconstpointer buffer, guint64 length,
                            GError **error)
{
  KP_CHECK_ARG(handle != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(buffer != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  auto bytes = static_cast<const guint8 *>(buffer);
  while (length > 0) {
    // The length has 64 bits, but one call takes at most G_MAXSSIZE bytes and gsize may be
    // smaller, so a large buffer goes out in several pieces.
    gsize chunk = static_cast<gsize>(MIN(length, static_cast<guint64>(G_MAXSSIZE)));
    gssize written = g_output_stream_write(handle, bytes, chunk, nullptr, error);
    if (written < 0)
      return FALSE;
    // Without this a stream that keeps taking nothing would hold the loop forever.
    if (written == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "The stream took no bytes");
      return FALSE;
    }
    bytes += written;
    length -= static_cast<guint64>(written);
  }
  return TRUE;
}
