// The restore side of the zip archiver: the worker thread that reads each
// category archive and puts every file back at its absolute path, through a
// temporary file, asking the UI about newer files and file/folder clashes.
//
// A restore writes only within the places where this device backs the
// category up now (kp-archiver-zip-places): below a place's directory every
// directory is made, opened and written into relative to its parent's
// descriptor, never through a symbolic link, so neither a name in the
// archive nor a link planted on the device can lead a file elsewhere. An
// entry with no such place is named and left out. A damaged entry fails
// itself only; an archive whose directory is lost is read from its local
// headers, a protected one as far as its whole cipher blocks go.
#include "gsf-input-crypt.h"
#include "kp-archiver-zip-places.h"
#include "kp-archiver-zip-private.h"
#include "kp-backend.h"
#include "kp-backup-listing.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils-state.h"
#include "kp-utils.h"
#include "kp-vfs-utils.h"
#include "vesk-gsf.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gsf/gsf.h>
#include <libdeflate.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using kp::restore::Places;
using kp::restore::Where;

enum UnpackResult {
  UNPACK_OK = 0,
  UNPACK_FAILED = 1,
  UNPACK_CANCELLED = 2,
  UNPACK_USER_CANCELLED = 3,
  UNPACK_BAD_RESPONSE = 4,
};

// What extracting one entry to its temporary file came to.
enum class Extract { OK, NO_SPACE, CORRUPT, INTERRUPTED, FAILED };

// Device files are read, and large entries extracted, in pieces of this size.
constexpr size_t kChunk = 256 << 10;
// Workers that extract entries ahead of the unpack thread, at most.
constexpr unsigned kExtractThreads = 4;
// Entries up to this size are inflated whole in memory, by libdeflate; larger
// ones piece by piece, by zlib, so that a thread holds at most this much of
// an entry twice (its raw and its inflated data).
constexpr guint64 kWholeLimit = 1 << 20;
// More than this must stay free on the temporary volume after an entry.
constexpr guint64 kTempReserve = 524287;
constexpr const char *kDefaultTempDir = "file:///var/tmp";
constexpr const char *kSudo = "/usr/bin/sudo";
constexpr const char *kHelper = "/usr/sbin/vesk-backup-restore-locale";

struct StringListDeleter {
  void operator()(GList *list) const { g_list_free_full(list, g_free); }
};
using StringList = std::unique_ptr<GList, StringListDeleter>;

// A device directory the walk passes through or writes into. Below a place
// it is reached from the place's directory one name at a time, and a file
// waiting for the end of its category is found again the same way.
struct DestDir {
  std::string path;  // "" for the root
  Where where = Where::ABOVE;
  kp::Fd fd;         // open when files may be written into it
  int error = 0;     // why it could not be opened or made
  std::string error_at;  // and the folder that refused it
  std::string place;     // the place's directory it is reached from
  std::string relative;  // and the names below that, "/"-joined
  // Made by this walk: no name in it is taken but by what the walk put
  // there, so its files need no look before they go in.
  bool fresh = false;

  std::string child(const char *name) const { return path + "/" + name; }
  const char *shown() const { return path.empty() ? "/" : path.c_str(); }
};

// The directory in which the run makes its temporary files, open, and the
// run's prefix of their names (they end in 8 letters).
struct TempDir {
  kp::Ref<GFile> dir;
  std::string path;
  kp::Fd fd;
  int error = 0;  // why it could not be opened
  std::string prefix;
  // Whether files made here take the mode asked for less the umask (no
  // default ACL says otherwise): looked at once, at the first file.
  mutable std::atomic<int> exact_modes{-1};
};

// A temporary file of the run, removed when it goes unless it was moved
// away. It keeps only the letters of its name: every entry of a category has
// a place for one while the category is restored.
class Temp {
 public:
  Temp() = default;
  Temp(const TempDir &dir, const char letters[8]) : dir_(&dir)
  {
    std::memcpy(letters_, letters, sizeof letters_);
  }
  Temp(Temp &&other) noexcept : dir_(std::exchange(other.dir_, nullptr))
  {
    std::memcpy(letters_, other.letters_, sizeof letters_);
  }
  Temp &operator=(Temp &&other) noexcept
  {
    if (this != &other) {
      remove();
      dir_ = std::exchange(other.dir_, nullptr);
      std::memcpy(letters_, other.letters_, sizeof letters_);
    }
    return *this;
  }
  Temp(const Temp &) = delete;
  Temp &operator=(const Temp &) = delete;
  ~Temp() { remove(); }

  explicit operator bool() const { return dir_ != nullptr; }
  int dir_fd() const { return dir_->fd.get(); }
  std::string name() const { return dir_->prefix + std::string(letters_, sizeof letters_); }
  std::string path() const { return dir_->path + "/" + name(); }
  // It is gone from the temporary directory: moved into place, or taken by
  // the helper.
  void release() { dir_ = nullptr; }
  void remove()
  {
    if (dir_ != nullptr)
      ::unlinkat(dir_->fd.get(), name().c_str(), 0);
    dir_ = nullptr;
  }

 private:
  const TempDir *dir_ = nullptr;
  char letters_[8] = {};
};

// An extracted settings or applications file waiting for its category to
// end; its temporary file goes with it unless it was moved into place.
struct MovedFile {
  Temp temp;
  std::string path;      // the destination
  std::string place;     // empty for a file the helper places
  std::string relative;  // its directory below the place
  std::string name;
  guint64 size = 0;
};

// Oldest first.
class MovedFiles {
 public:
  void add(MovedFile file) { files_.push_back(std::move(file)); }
  std::vector<MovedFile> &files() { return files_; }

 private:
  std::vector<MovedFile> files_;
};

// What a thread extracts entries with, kept from entry to entry: the raw and
// the inflated data of an entry inflated whole, and libdeflate's
// decompressor.
class Extractor {
 public:
  Extractor() : whole_(libdeflate_alloc_decompressor())
  {
    if (whole_ == nullptr)
      g_error("Out of memory for a decompressor");
  }
  ~Extractor() { libdeflate_free_decompressor(whole_); }
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  libdeflate_decompressor *whole() const { return whole_; }
  // Room for at least size bytes; the buffers only grow, so that no entry
  // pays for clearing what the next one overwrites.
  guint8 *raw(size_t size) { return room(raw_, size); }
  guint8 *data(size_t size) { return room(data_, size); }

 private:
  static guint8 *room(std::vector<guint8> &buffer, size_t size)
  {
    if (buffer.size() < size)
      buffer.resize(size);
    return buffer.data();
  }

  libdeflate_decompressor *whole_;
  std::vector<guint8> raw_;
  std::vector<guint8> data_;
};

class ExtractAhead;

// What one run of the unpack thread works with.
struct RestoreRun {
  KpArchiverZip *self = nullptr;
  KpArchiver *archiver = nullptr;
  TempDir temp;
  guint32 dir_mode = 0;
  // The temporary volume's free space as last asked for, less what the
  // entries extracted since then took (0: ask again); the extracting
  // workers share it.
  mutable std::mutex free_mutex;
  mutable guint64 free_estimate = 0;
  // The workers extracting the category's entries ahead, while a category
  // is restored, and the folders in the temporary directory in which each
  // makes its files.
  mutable ExtractAhead *ahead = nullptr;
  std::vector<std::unique_ptr<TempDir>> worker_temps;
  // How moves across file systems name and announce their copies.
  const KpVfsUtilsCopies *copies = nullptr;
  // The unpack thread's buffer for device files, and its means of
  // extracting an entry itself.
  mutable std::vector<guint8> buffer;
  mutable Extractor extractor;
  // The category's archive as the unpack thread reads it, and whether its
  // cipher stream is read by whole blocks (it was damaged).
  mutable GsfInput *source = nullptr;
  mutable bool whole_blocks = false;
};

// Why a category failed, as the user is told: the system's reason, where
// it was met, and for a volume out of room its free space then and what the
// category still needed there.
struct Problem {
  KpRestoreFailureReason reason = KP_RESTORE_FAILURE_UNKNOWN_ERROR;
  std::string where;
  bool space_known = false;
  guint64 free_space = 0;
  guint64 needed = 0;
};

// One category while it is restored.
struct CategoryRun {
  KpCategory category;
  const char *archive_path;
  const Places &places;
  GList *patterns;
  MovedFiles &moved;
  bool deferred;  // settings and applications go into place at the end
  bool damaged = false;
  int given_back = 0;  // files written, or found up to date
  Problem problem = {};
  // The bytes of the category's files, and the restore's processed bytes
  // when the category and its current entry began: what is still to come.
  guint64 size_total = 0;
  guint64 size_start = 0;
  guint64 entry_start = 0;
};

gboolean is_cancelled(const RestoreRun &run) { return kp_archiver_get_cancelled(run.archiver); }

// Whether a restore limited to a selection takes the file at the path the
// archive gives it ("/" and its name below "Root").
bool is_chosen(const RestoreRun &run, const char *path)
{
  KpRestoreSelection *selection = run.self->priv->selection;
  return selection == nullptr || kp_restore_selection_match(selection, path, nullptr);
}

KpRestoreTally *tally_of(const RestoreRun &run)
{
  return kp_archiver_get_restore_tally(run.archiver);
}

bool name_taken(const kp::Error &error)
{
  return error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS) ||
         error.matches(G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY);
}

// The temporary directory that BACKUP_TMP names, opened once for the run.
void open_temp_dir(TempDir &temp, const char *prefix)
{
  const char *value = g_getenv("BACKUP_TMP");
  if (value == nullptr || value[0] == '\0')
    value = kDefaultTempDir;
  kp::CharPtr scheme(g_uri_parse_scheme(value));
  temp.dir.reset(scheme ? g_file_new_for_uri(value) : g_file_new_for_path(value));
  kp::CharPtr path(g_file_get_path(temp.dir.get()));
  temp.path = path ? path.get() : value;
  temp.fd = kp::Fd(path ? ::open(path.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  temp.error = temp.fd ? 0 : path ? errno : ENOTSUP;
  temp.prefix = prefix;
}

// Restored directories are made as mkdir(2) makes them for this process: the
// umask applies, so a restore never leaves world-writable directories behind.
guint32 restored_directory_mode()
{
  guint32 mask = 022;
  char *status = nullptr;
  if (g_file_get_contents("/proc/self/status", &status, nullptr, nullptr)) {
    if (const char *line = std::strstr(status, "\nUmask:"))
      mask = static_cast<guint32>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  }
  g_free(status);
  return 0777 & ~mask;
}

gboolean matches_any(GList *patterns, const char *path)
{
  for (GList *l = patterns; l != nullptr; l = l->next)
    if (g_pattern_match_simple(static_cast<const char *>(l->data), path))
      return TRUE;
  return FALSE;
}

// An archive name that is no plain name would let the destination climb out
// of its directory ("Root/../etc") or double a slash past the checks.
bool is_plain_name(const char *name)
{
  return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && std::strchr(name, '/') == nullptr;
}

// The source of a category's archive that the unpack thread or a worker reads.
kp::Ref<GsfInput> open_source(const RestoreRun &run, const char *archive_path, GError **error)
{
  kp::Ref<GsfInput> file(GSF_INPUT(gsf_input_stdio_new(archive_path, error)));
  if (!file)
    return nullptr;
  const char *password = run.self->priv->password;
  return kp::Ref<GsfInput>(run.whole_blocks
                               ? gsf_input_crypt_new_whole_blocks(file.get(), password, error)
                               : gsf_input_crypt_new(file.get(), password, error));
}

// Moves a file into a place the application's user may not write, through
// sudo and the privileged helper. The source is gone afterwards either way.
bool place_with_helper(Temp &temp, const char *destination)
{
  std::string source = temp.path();
  // By its full path: a PATH of the user's choosing must not pick the program.
  const char *argv[] = {kSudo, kHelper, source.c_str(), destination, nullptr};
  int status = 0;
  bool placed = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, nullptr, nullptr, &status, nullptr) &&
                g_spawn_check_wait_status(status, nullptr);
  if (placed)
    temp.release();
  else
    kp_log_warning("Restore, could not restore special file");
  temp.remove();
  return placed;
}

// A file written into place: the transform and the restore's tally learn of it.
void note_placed(const RestoreRun &run, CategoryRun &cat, const char *path, guint64 size)
{
  kp_restore_transform_add_file(run.self->priv->restore_transform, cat.category, path);
  KpRestoreTally *tally = tally_of(run);
  tally->restored_files++;
  tally->restored_size += size;
  cat.given_back++;
}

void count_unwritten(const RestoreRun &run, guint64 size)
{
  kp_archiver_add_processed_size(run.archiver, size);
  kp_archiver_add_processed_files(run.archiver, 1);
  kp_archiver_push_progress_event(run.archiver);
}

// The path of an archive node as the selection names it.
std::string selection_path(const struct TreeNode *node);

// Each file entry at any depth below an archive node (the node itself when
// it is one) that the restore takes, with its path, in archive order.
template <typename Visit>
void for_each_file(const RestoreRun &run, const struct TreeNode *node, const Visit &visit);

// An entry that is not restored (no place for it, a name that cannot be
// one, a link in the way): named where the archive would have put it, and
// counted as handled. For a folder, every file in it.
void leave_out(const RestoreRun &run, const struct TreeNode *node, const char *why);

// A file whose entry is damaged: the device's file stays, the entry is named.
void note_damaged(const RestoreRun &run, CategoryRun &cat, const char *path, guint64 size,
                  const char *why)
{
  kp_log_warning("Damaged archive entry, not restored: %s (%s)", path, why);
  kp_archiver_add_damaged(run.archiver, path);
  cat.damaged = true;
  count_unwritten(run, size);
}

// An entry that could not be read whole is the archive's damage, unless the
// archive itself is gone (its card pulled): then the rest of the category
// cannot be read either, and it fails there rather than naming every file.
int damaged_entry(const RestoreRun &run, CategoryRun &cat, const char *path, const kp::Error &why,
                  GError **error)
{
  if (::access(cat.archive_path, R_OK) != 0) {
    int gone = errno;
    g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "The backup cannot be read any more: %s",
                why.message());
    kp::CharPtr base(g_path_get_basename(cat.archive_path));
    cat.problem.reason = gone == ENOENT ? KP_RESTORE_FAILURE_ARCHIVE_MISSING
                                        : kp_restore_failure_reason_from_errno(gone);
    cat.problem.where = gone == ENOENT ? base.get() : cat.archive_path;
    return UNPACK_FAILED;
  }
  note_damaged(run, cat, path, 0, why.message());
  return is_cancelled(run) ? UNPACK_CANCELLED : UNPACK_OK;
}

enum class Same { YES, NO, CANCELLED };

// What the look at a destination found there.
struct Existing {
  bool found = false;
  struct stat st = {};
};

// Whether the device already holds the entry's file (name, in the directory
// open as dir_fd): its time within the second that the backup allows, its
// size the entry's, and then (read only when both agree) its CRC-32 the
// entry's. A link there is looked through: this only reads. *existing
// receives what the look found, for the move that follows.
Same same_as_device(const RestoreRun &run, int dir_fd, const char *name,
                    const VeskGsfZipFile &file, time_t mtime, Existing *existing)
{
  struct stat &st = existing->st;
  existing->found = ::fstatat(dir_fd, name, &st, 0) == 0;
  if (!existing->found || !S_ISREG(st.st_mode) || st.st_mtime - mtime > 1 ||
      mtime - st.st_mtime > 1 || static_cast<guint64>(st.st_size) != file.size)
    return Same::NO;
  kp::Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd)
    return Same::NO;
  std::vector<guint8> &buffer = run.buffer;
  guint32 crc = 0;
  guint64 total = 0;
  for (;;) {
    if (is_cancelled(run))
      return Same::CANCELLED;
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0 && total == file.size && crc == file.crc32 ? Same::YES : Same::NO;
    crc = vesk_gsf_crc32(crc, buffer.data(), static_cast<gsize>(got));
    total += static_cast<guint64>(got);
  }
}

int ask(const RestoreRun &run, KpEventConflictType type, const std::string &path,
        glong existing_time, glong backup_time)
{
  kp::Ref<GFile> dest(g_file_new_for_path(path.c_str()));
  kp_archiver_push_conflict_event(run.archiver, type, dest.get(), existing_time, backup_time);
  return kp_backend_wait_for_conflict_response(kp_archiver_get_backend(run.archiver));
}

// Far above the reserve the running estimate answers; closer to it, or
// whenever the estimate is gone, the volume is asked.
constexpr guint64 kTempEstimateMargin = 64 << 20;

// Room for the entry on the temporary volume, keeping the reserve free.
bool has_room(const RestoreRun &run, guint64 size)
{
  std::lock_guard lock(run.free_mutex);
  if (run.free_estimate > size && run.free_estimate - size > kTempReserve + kTempEstimateMargin) {
    run.free_estimate -= size;
    return true;
  }
  run.free_estimate = 0;
  struct statvfs fs;
  if (::fstatvfs(run.temp.fd.get(), &fs) != 0) {
    kp_log_warning("Could't get free space: %s\n", g_strerror(errno));
    return true;
  }
  guint64 free_space = static_cast<guint64>(fs.f_bavail) * fs.f_frsize;
  if (free_space <= size || free_space - size <= kTempReserve)
    return false;
  run.free_estimate = free_space - size;
  return true;
}

Extract corrupt(kp::Error &error, const char *why)
{
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA, why);
  return Extract::CORRUPT;
}

// A failed write to, or close of, a temporary file: no room, or another
// failure.
Extract write_failed(const Temp &temp, const char *what, kp::Error &error)
{
  int err = errno;
  bool full = err == ENOSPC || err == EDQUOT;
  g_set_error(error.out(), G_IO_ERROR, full ? G_IO_ERROR_NO_SPACE : g_io_error_from_errno(err),
              "%s %s: %s", what, temp.path().c_str(), g_strerror(err));
  return full ? Extract::NO_SPACE : Extract::FAILED;
}

// The entry read whole and inflated in memory (libdeflate), checked, and
// written at once.
template <typename Progress>
Extract extract_whole(const VeskGsfZipFile &file, GsfInput *source, Extractor &x, int fd,
                      const Temp &temp, const Progress &progress, kp::Error &error)
{
  size_t length = static_cast<size_t>(file.compressed_size);
  guint8 *raw = x.raw(length);
  if (!vesk_gsf_zip_read_raw(source, &file, raw))
    return corrupt(error, "The entry's data cannot be read");
  const guint8 *data = raw;
  if (file.method == 8) {
    // One byte more than the entry's size tells a stream that holds more.
    size_t room = static_cast<size_t>(file.size) + 1;
    guint8 *inflated = x.data(room);
    size_t used = 0;
    if (libdeflate_deflate_decompress_ex(x.whole(), raw, length, inflated, room, &used,
                                         &length) != LIBDEFLATE_SUCCESS ||
        used != file.compressed_size)
      return corrupt(error, "The entry's data are damaged (length or deflate data)");
    data = inflated;
  }
  if (length != file.size || vesk_gsf_crc32(0, data, length) != file.crc32)
    return corrupt(error, "The entry's data are damaged (length or CRC-32)");
  if (length > 0 && !kp_vfs_utils_write_all(fd, data, length))
    return write_failed(temp, "Cannot write", error);
  progress(length);
  return Extract::OK;
}

// The entry read, inflated (zlib) and written piece by piece, and checked at
// its end; a cancel is looked at before each piece.
template <typename Progress>
Extract extract_pieces(const RestoreRun &run, const VeskGsfZipFile &file, GsfInput *source,
                       Extractor &x, int fd, const Temp &temp, const Progress &progress,
                       kp::Error &error)
{
  std::unique_ptr<VeskGsfZipEntryReader, decltype(&vesk_gsf_zip_entry_reader_free)> reader(
      vesk_gsf_zip_entry_reader_new(source, &file, error.out()), vesk_gsf_zip_entry_reader_free);
  if (!reader)
    return Extract::CORRUPT;
  guint8 *piece = x.data(kChunk);
  for (;;) {
    if (is_cancelled(run))
      return Extract::INTERRUPTED;
    gssize got = vesk_gsf_zip_entry_reader_read(reader.get(), piece, kChunk, error.out());
    if (got < 0) {
      kp_log_error("Restore IO error from gsf.");
      return Extract::CORRUPT;
    }
    if (got == 0)
      return Extract::OK;
    if (!kp_vfs_utils_write_all(fd, piece, static_cast<size_t>(got)))
      return write_failed(temp, "Cannot write", error);
    if (!progress(static_cast<guint64>(got)))
      return Extract::INTERRUPTED;
  }
}

// Extracts the entry, read through source, to a new temporary file in dir
// with the entry's mode and time, checking its length and CRC-32: whole
// in memory up to kWholeLimit, else piece by piece. progress(bytes) is told
// of what was written as it goes, and false from it stops a piecewise
// extraction. *temp receives the file whenever one was made, also on
// failure.
template <typename Progress>
Extract extract_entry(const RestoreRun &run, const TempDir &dir, const VeskGsfZipFile &file,
                      GsfInput *source, Extractor &x, const Progress &progress, Temp *temp,
                      kp::Error &error)
{
  if (is_cancelled(run))
    return Extract::INTERRUPTED;
  guint32 mode = file.mode & 0777;
  time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
  if (!dir.fd) {
    g_set_error(error.out(), G_IO_ERROR, g_io_error_from_errno(dir.error), "Cannot open %s: %s",
                dir.path.c_str(), g_strerror(dir.error));
    return dir.error == ENOSPC ? Extract::NO_SPACE : Extract::FAILED;
  }
  char letters[8];
  kp::Fd fd = kp_vfs_utils_create_temp_file_at(dir.fd.get(), dir.path.c_str(), dir.prefix.c_str(),
                                               mode, letters, error.out());
  if (!fd)
    return error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE : Extract::FAILED;
  *temp = Temp(dir, letters);

  Extract result;
  if (!has_room(run, file.size)) {
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                        "Not enough room for the temporary file");
    result = Extract::NO_SPACE;
  } else if (file.size <= kWholeLimit && file.compressed_size <= kWholeLimit) {
    result = extract_whole(file, source, x, fd.get(), *temp, progress, error);
  } else {
    result = extract_pieces(run, file, source, x, fd.get(), *temp, progress, error);
  }
  // The file goes into place with the mode and time it has here: one that
  // cannot be given them (a failing or full device) is not restored, unless
  // the file system keeps no such attribute. A file is made with its mode
  // less the umask's bits, which restored directories follow too: most need
  // no mode given again.
  if (result == Extract::OK) {
    bool made_with_mode = (mode & run.dir_mode) == mode;
    if (made_with_mode && dir.exact_modes.load(std::memory_order_relaxed) < 0) {
      struct stat st;
      dir.exact_modes = ::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) == mode ? 1 : 0;
    }
    made_with_mode = made_with_mode && dir.exact_modes.load(std::memory_order_relaxed) == 1;
    if (!kp_vfs_utils_give_mode_and_time(fd.get(), made_with_mode ? nullptr : &mode, mtime)) {
      kp_log_warning("Failed to set timestamp and permissions during restore: %s",
                     g_strerror(errno));
      result = write_failed(*temp, "Cannot set the mode and time of", error);
    }
  }
  if (::close(fd.release()) != 0 && result == Extract::OK)
    result = write_failed(*temp, "Cannot write", error);
  return result;
}

// The archive's tree below "Root" as its central directory gives it, in the
// order the entries are met (a child where its name first appears), without
// an object per entry.
struct TreeNode {
  std::string_view name;
  std::string_view key;  // the path below "Root", by which entries are known
  const VeskGsfZipRecord *record = nullptr;  // a file's, or a folder's when the archive has one
  bool is_dir = false;
  guint index = 0;  // a file's record in the index
  std::vector<TreeNode *> children;
};

class ArchiveTree {
 public:
  explicit ArchiveTree(const VeskGsfZipIndex *index)
  {
    std::unordered_map<std::string_view, TreeNode *> dirs;
    guint count = vesk_gsf_zip_index_get_n_records(index);
    for (guint i = 0; i < count; i++) {
      const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index, i);
      std::string_view name(record->file.name);
      // Parts of a name are what lies between its slashes, empty ones too,
      // as libgsf's tree has them; a folder's name ends in one.
      if (record->is_dir && !name.empty() && name.back() == '/')
        name.remove_suffix(1);
      if (name == "Root" && record->is_dir) {
        root_dir(dirs);
        continue;
      }
      if (name.substr(0, 5) != "Root/")
        continue;
      std::string_view key = name.substr(5);
      TreeNode *parent = root_dir(dirs);
      for (size_t at = 0;;) {
        size_t slash = key.find('/', at);
        bool last = slash == std::string_view::npos;
        std::string_view path = key.substr(0, last ? key.size() : slash);
        std::string_view part = path.substr(at);
        if (last && !record->is_dir) {
          TreeNode *file = add(part, path, record, false);
          file->index = i;
          parent->children.push_back(file);
          break;
        }
        TreeNode *&dir = dirs[path];
        if (dir == nullptr) {
          dir = add(part, path, nullptr, true);
          parent->children.push_back(dir);
        }
        if (last) {
          dir->record = record;
          break;
        }
        parent = dir;
        at = slash + 1;
      }
    }
  }

  const TreeNode *root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  TreeNode *add(std::string_view name, std::string_view key, const VeskGsfZipRecord *record,
                bool is_dir)
  {
    TreeNode &node = nodes_.emplace_back();
    node.name = name;
    node.key = key;
    node.record = record;
    node.is_dir = is_dir;
    return &node;
  }

  TreeNode *root_dir(std::unordered_map<std::string_view, TreeNode *> &dirs)
  {
    if (nodes_.empty())
      dirs[std::string_view()] = add("Root", std::string_view(), nullptr, true);
    return &nodes_.front();
  }

  std::deque<TreeNode> nodes_;
};
// How many workers extract entries ahead. The unpack thread keeps a
// processor of its own: on two, a second worker only takes turns with it.
// With many small entries the unpack thread's own work for each is what
// limits the pace; more workers only wait.
unsigned extract_threads()
{
  return std::min(std::max(g_get_num_processors(), 2u) - 1, kExtractThreads);
}

// Worker threads extract the entries of a category to temporary files of
// their own, in archive order and within a bounded window ahead of the
// unpack thread: each reads an entry through a source of the archive of its
// own (so that decrypting runs on every worker too), inflates it, checks it
// and writes it, small entries whole in memory and large ones piece by
// piece, so that several large entries are inflated at once. The unpack
// thread takes every decision in order as before and uses an entry
// extracted ahead instead of extracting it itself, telling the progress of a
// large one while it waits for it. Entries that the device already holds or
// that are excluded are left to the unpack thread, and so is everything
// after a worker met anything but success or a damaged entry (no room, a
// cancel): from there on the unpack thread extracts alone, as it would have.
class ExtractAhead {
 public:
  ExtractAhead(const RestoreRun &run, const VeskGsfZipIndex *index, const char *archive_path,
               GList *patterns)
      : run_(run), patterns_(patterns)
  {
    size_t wanted = list(index);
    unsigned threads = std::min<unsigned>(extract_threads(), static_cast<unsigned>(wanted));
    // A source of the archive for each worker, so that each decrypts on its
    // own; the unpack thread reads through the category's.
    std::vector<kp::Ref<GsfInput>> sources;
    for (unsigned i = 0; wanted > 1 && i < threads; i++) {
      kp::Ref<GsfInput> source = open_source(run, archive_path, nullptr);
      if (!source) {
        sources.clear();
        break;
      }
      sources.push_back(std::move(source));
    }
    sources_ = std::move(sources);
    for (size_t i = 0; i < sources_.size(); i++) {
      const TempDir &dir = i < run.worker_temps.size() ? *run.worker_temps[i] : run.temp;
      threads_.emplace_back([this, &dir, source = sources_[i].get()] { work(dir, source); });
    }
  }
  ~ExtractAhead() { stop(); }
  ExtractAhead(const ExtractAhead &) = delete;
  ExtractAhead &operator=(const ExtractAhead &) = delete;

  // The extraction of the file entry of this record in the index, when a
  // worker made it: true with *result, *temp and the error set, and
  // *unreported the bytes written that were not yet told as progress. False:
  // extract it now.
  bool take(guint record, Extract *result, Temp *temp, kp::Error &error, guint64 *unreported)
  {
    if (threads_.empty() || record >= item_of_.size() || item_of_[record] == kNoItem)
      return false;
    size_t at = item_of_[record];
    size_t consumed = consumed_.load(std::memory_order_relaxed);
    // Met out of order (a walk that went back): passed over and discarded
    // already.
    if (at < consumed)
      return false;
    // Entries passed over are not needed any more (a skipped folder).
    for (; consumed < at; consumed++)
      discard(items_[consumed]);
    consumed_.store(at + 1);
    Item &item = items_[at];
    // Not begun (the workers fell behind, or left it): the unpack thread
    // extracts it itself.
    bool own = claim(item);
    wake();
    if (own)
      return false;
    wait_for(item, true);
    release(item);
    if (item.left)
      return false;
    // A damaged entry is that entry's failure only; anything else (no
    // room, a cancel) ends the extracting ahead, and the unpack thread
    // meets it again on its own.
    if (item.result != Extract::OK && item.result != Extract::CORRUPT) {
      item.temp.remove();
      stop();
      return false;
    }
    *result = item.result;
    *temp = std::move(item.temp);
    error = std::move(item.error);
    *unreported = item.progress.load(std::memory_order_relaxed) - item.reported;
    return true;
  }

 private:
  // The window: at most this many entries begun ahead of the unpack thread,
  // of at most this many bytes in all (what their temporary files take),
  // unless one entry alone is larger.
  static constexpr size_t kWindowEntries = 64;
  static constexpr guint64 kWindowBytes = 64 << 20;
  // While it waits for a large entry the unpack thread tells its progress
  // this often.
  static constexpr std::chrono::milliseconds kProgressEvery{100};
  static constexpr guint32 kNoItem = G_MAXUINT32;

  // An entry is begun by the one thread that takes it from waiting, a
  // worker or the unpack thread; a worker marks it done.
  enum State : guint8 { WAITING, BEGUN, DONE };

  // Kept for each file entry of the category while it is restored, so
  // small: the record is the index's own. Once an entry is done, what the
  // worker wrote of it belongs to the unpack thread.
  struct Item {
    const VeskGsfZipFile *file = nullptr;
    bool wanted = false;
    bool left = false;  // left to the unpack thread by the hint
    bool held = false;  // its size counts in the window
    std::atomic<State> state{WAITING};
    std::atomic<bool> abandoned{false};
    Extract result = Extract::FAILED;
    Temp temp;
    kp::Error error;
    std::atomic<guint64> progress{0};  // the bytes written so far
    guint64 reported = 0;              // of which the unpack thread told
  };

  // The file entries below "Root" in the order of the archive, which is the
  // order the unpack thread walks them in, as the backup wrote them; the
  // number of them that workers may extract.
  size_t list(const VeskGsfZipIndex *index)
  {
    guint count = vesk_gsf_zip_index_get_n_records(index);
    auto is_file = [](const VeskGsfZipRecord *record) {
      return !record->is_dir && g_str_has_prefix(record->file.name, "Root/");
    };
    size_t files = 0;
    for (guint i = 0; i < count; i++)
      files += is_file(vesk_gsf_zip_index_get_record(index, i)) ? 1 : 0;
    // Each item in its place from the start: they are never moved.
    items_ = std::vector<Item>(files);
    item_of_.assign(count, kNoItem);
    size_t at = 0, wanted = 0;
    for (guint i = 0; i < count; i++) {
      const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index, i);
      if (!is_file(record))
        continue;
      Item &item = items_[at];
      item.file = &record->file;
      item.wanted = record->locatable && !record->damaged && !record->is_link &&
                    (record->file.method == 0 || record->file.method == 8) &&
                    is_chosen(run_, record->file.name + 4);
      wanted += item.wanted ? 1 : 0;
      item_of_[i] = static_cast<guint32>(at++);
    }
    return wanted;
  }

  static bool claim(Item &item)
  {
    State waiting = WAITING;
    return item.state.compare_exchange_strong(waiting, BEGUN);
  }

  // Waits until a worker is done with the entry, telling its progress as
  // it goes when asked to.
  void wait_for(Item &item, bool report)
  {
    std::unique_lock lock(wait_mutex_);
    awaited_.store(&item);
    while (item.state.load() != DONE) {
      done_.wait_for(lock, kProgressEvery);
      guint64 written = item.progress.load(std::memory_order_relaxed);
      if (!report || written == item.reported)
        continue;
      guint64 told = written - item.reported;
      item.reported = written;
      lock.unlock();
      kp_archiver_add_processed_size(run_.archiver, told);
      kp_archiver_push_progress_event(run_.archiver);
      lock.lock();
    }
    awaited_.store(nullptr);
  }

  // An entry the unpack thread passed over: stopped if it is under way, and
  // its temporary file removed.
  void discard(Item &item)
  {
    if (claim(item))
      return;
    if (item.state.load() != DONE) {
      item.abandoned = true;
      wait_for(item, false);
    }
    release(item);
    item.temp.remove();
  }

  void release(Item &item)
  {
    if (item.held)
      bytes_ -= item.file->size;
    item.held = false;
  }

  // The workers are woken once half of the window is free, not for each
  // entry taken: a wake-up is a system call in the unpack thread, which
  // limits the pace with many small files.
  void wake()
  {
    if (idle_.load() == 0 ||
        next_.load(std::memory_order_relaxed) >
            consumed_.load(std::memory_order_relaxed) + kWindowEntries / 2 ||
        (bytes_blocked_.load(std::memory_order_relaxed) && bytes_.load() > kWindowBytes / 2))
      return;
    {
      std::lock_guard lock(mutex_);
      bytes_blocked_ = false;
    }
    work_.notify_all();
  }

  void stop()
  {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto &thread : threads_)
      thread.join();
    threads_.clear();
    for (Item &item : items_)
      item.temp.remove();
  }

  // The next entry a worker may begin, or null; called with mutex_ held.
  Item *next_item()
  {
    size_t next = next_.load(std::memory_order_relaxed);
    size_t consumed = consumed_.load();
    for (; next < items_.size(); next++) {
      Item &item = items_[next];
      if (!item.wanted || next < consumed || item.state.load() != WAITING)
        continue;
      if (next >= consumed + kWindowEntries)
        break;
      guint64 bytes = bytes_.load();
      if (bytes > 0 && bytes + item.file->size > kWindowBytes) {
        bytes_blocked_ = true;
        break;
      }
      if (!claim(item))
        continue;
      item.held = true;
      bytes_ += item.file->size;
      next_.store(next + 1, std::memory_order_relaxed);
      return &item;
    }
    next_.store(next, std::memory_order_relaxed);
    return nullptr;
  }

  void work(const TempDir &dir, GsfInput *source)
  {
    Extractor extractor;
    std::string missing;
    std::unique_lock lock(mutex_);
    for (;;) {
      Item *item = nullptr;
      idle_++;
      work_.wait(lock, [&] { return stopping_ || (item = next_item()) != nullptr; });
      idle_--;
      if (stopping_)
        break;
      lock.unlock();
      extract(*item, dir, extractor, source, missing);
      if (item->left)
        release(*item);
      item->state.store(DONE);
      if (awaited_.load() == item) {
        std::lock_guard waiting(wait_mutex_);
        done_.notify_one();
      }
      lock.lock();
    }
  }

  // Whether the device seems to hold the entry's file already: a plain
  // stat(2) of the path, only a hint, which the unpack thread's own look
  // decides on. missing is the worker's last folder found missing, whose
  // other files need no look.
  static bool seems_up_to_date(const std::string &path, const VeskGsfZipFile &file,
                               std::string &missing)
  {
    size_t slash = path.rfind('/');
    if (!missing.empty() && missing.size() == slash && path.compare(0, slash, missing) == 0)
      return false;
    time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
      return st.st_mtime - mtime <= 1 && mtime - st.st_mtime <= 1 &&
             static_cast<guint64>(st.st_size) == file.size;
    std::string dir = path.substr(0, slash);
    if (errno == ENOENT && slash > 0 && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT)
      missing = std::move(dir);
    return false;
  }

  // Extracts the entry through the source of the thread, unless it is
  // excluded or seems to be on the device already: those are left to the
  // unpack thread, which will most likely not extract them.
  void extract(Item &item, const TempDir &dir, Extractor &extractor, GsfInput *source,
               std::string &missing)
  {
    const VeskGsfZipFile &file = *item.file;
    std::string path("/");
    path.append(file.name + 5);
    if (matches_any(patterns_, path.c_str()) || seems_up_to_date(path, file, missing)) {
      item.left = true;
      return;
    }
    auto progress = [this, &item](guint64 written) {
      item.progress.fetch_add(written, std::memory_order_relaxed);
      return !stopping_.load(std::memory_order_relaxed) &&
             !item.abandoned.load(std::memory_order_relaxed);
    };
    item.result =
        extract_entry(run_, dir, file, source, extractor, progress, &item.temp, item.error);
  }

  const RestoreRun &run_;
  GList *patterns_;
  // One per worker.
  std::vector<kp::Ref<GsfInput>> sources_;
  std::vector<Item> items_;
  std::vector<guint32> item_of_;  // by record of the index
  // The workers take entries under mutex_ and wait on work_ for room in
  // the window; the unpack thread takes them without it, and waits on
  // done_ under wait_mutex_ for the entry it needs.
  std::mutex mutex_;
  std::condition_variable work_;
  std::mutex wait_mutex_;
  std::condition_variable done_;
  std::atomic<size_t> next_{0};      // where the workers look for the next entry
  std::atomic<size_t> consumed_{0};  // the entries the unpack thread is past
  std::atomic<int> idle_{0};
  std::atomic<Item *> awaited_{nullptr};
  std::atomic<guint64> bytes_{0};
  std::atomic<bool> bytes_blocked_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Extracts the entry, or takes what the workers extracted ahead.
Extract obtain_entry(const RestoreRun &run, const TreeNode *node, Temp *temp, kp::Error &error)
{
  Extract result = Extract::FAILED;
  guint64 unreported = 0;
  if (!run.ahead->take(node->index, &result, temp, error, &unreported)) {
    unreported = 0;
    result = extract_entry(run, run.temp, node->record->file, run.source, run.extractor,
                           [&run](guint64 written) {
                             kp_archiver_add_processed_size(run.archiver, written);
                             kp_archiver_push_progress_event(run.archiver);
                             return true;
                           },
                           temp, error);
  }
  kp_archiver_add_processed_size(run.archiver, unreported);
  kp_archiver_push_progress_event(run.archiver);
  return result;
}

std::string selection_path(const TreeNode *node)
{
  // Appended, not "/" + string: GCC 12 at -O3 warns falsely about the latter.
  std::string path(1, '/');
  path.append(node->key);
  return path;
}

template <typename Visit>
void for_each_file(const RestoreRun &run, const TreeNode *node, const Visit &visit)
{
  auto visit_chosen = [&](const TreeNode *file) {
    std::string path = selection_path(file);
    if (is_chosen(run, path.c_str()))
      visit(file, path);
  };
  if (!node->is_dir) {
    visit_chosen(node);
    return;
  }
  std::vector<const TreeNode *> pending{node};
  while (!pending.empty()) {
    const TreeNode *dir = pending.back();
    pending.pop_back();
    for (auto it = dir->children.rbegin(); it != dir->children.rend(); ++it) {
      if ((*it)->is_dir)
        pending.push_back(*it);
      else
        visit_chosen(*it);
    }
  }
}

void leave_out(const RestoreRun &run, const TreeNode *node, const char *why)
{
  for_each_file(run, node, [&](const TreeNode *file, const std::string &path) {
    kp_log_warning("Archive entry not restored, %s: '%s'", why, path.c_str());
    kp_archiver_add_left_out(run.archiver, path.c_str());
    count_unwritten(run, file->record->file.size);
  });
}

int count_files(const RestoreRun &run, const TreeNode *node)
{
  int count = 0;
  for_each_file(run, node, [&](const TreeNode *, const std::string &) { count++; });
  return count;
}

void set_corrupt(GError **error, const char *path, const kp::Error &cause)
{
  g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_CORRUPT, "Corrupt backup, %s: %s", path,
              cause.message());
}

KpRestoreFailureReason reason_of(const kp::Error &cause)
{
  if (!cause || cause->domain != G_IO_ERROR)
    return KP_RESTORE_FAILURE_UNKNOWN_ERROR;
  switch (cause->code) {
    case G_IO_ERROR_NO_SPACE:
      return KP_RESTORE_FAILURE_INSUFFICIENT_SPACE;
    case G_IO_ERROR_PERMISSION_DENIED:
      return KP_RESTORE_FAILURE_PERMISSION_DENIED;
    case G_IO_ERROR_READ_ONLY:
      return KP_RESTORE_FAILURE_READ_ONLY;
    case G_IO_ERROR_NOT_FOUND:
    case G_IO_ERROR_NOT_DIRECTORY:
      return KP_RESTORE_FAILURE_FOLDER_MISSING;
    case G_IO_ERROR_BUSY:
      return KP_RESTORE_FAILURE_IN_USE;
    default:
      return KP_RESTORE_FAILURE_UNKNOWN_ERROR;
  }
}

// The bytes of the category from its current entry on.
guint64 still_to_come(const CategoryRun &cat)
{
  guint64 done = cat.entry_start - cat.size_start;
  return cat.size_total > done ? cat.size_total - done : 0;
}

// Where a category's failure was met; for a volume out of room, its free
// space now and what the category needed there.
void note_problem(CategoryRun &cat, KpRestoreFailureReason reason, const std::string &where,
                  guint64 needed)
{
  cat.problem.reason = reason;
  cat.problem.where = where;
  cat.problem.space_known = false;
  if (reason != KP_RESTORE_FAILURE_INSUFFICIENT_SPACE)
    return;
  kp::Ref<GFile> dir(g_file_new_for_path(where.c_str()));
  kp::Ref<GFileInfo> info(g_file_query_filesystem_info(dir.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE,
                                                       nullptr, nullptr));
  if (!info || !g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE))
    return;
  cat.problem.space_known = true;
  cat.problem.free_space =
      g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
  cat.problem.needed = needed;
}

// A file that could not be restored ends its category. Its extraction
// failed in the temporary folder, which must hold the entry (all of a
// category that goes into place at its end) and the reserve; else the
// destination's folder refused it or filled up.
void set_failed(const RestoreRun &run, CategoryRun &cat, GError **error, Extract extracted,
                const char *path, const kp::Error &cause, const char *format, const DestDir &dir,
                guint64 size)
{
  bool in_temp = extracted != Extract::OK;
  KpRestoreFailureReason reason = extracted == Extract::NO_SPACE
                                      ? KP_RESTORE_FAILURE_INSUFFICIENT_SPACE
                                      : reason_of(cause);
  if (in_temp) {
    note_problem(cat, reason, run.temp.path,
                 (cat.deferred ? still_to_come(cat) : size) + kTempReserve + 1);
  } else {
    // What is in use is the file itself; any other refusal is its folder's.
    note_problem(cat, reason, reason == KP_RESTORE_FAILURE_IN_USE ? path : dir.shown(),
                 still_to_come(cat));
  }
  if (reason == KP_RESTORE_FAILURE_INSUFFICIENT_SPACE)
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE, "Restore, not enough space");
  else
    g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, format, path, cause.message());
}

int invalid_response(int response)
{
  kp_log_critical("Invalid response: %d", response);
  return UNPACK_BAD_RESPONSE;
}

void log_move_failure(const char *path, const kp::Error &error)
{
  kp_log_warning("Couldn't move file: %s (%s)\n", path, error.message());
}

// Opens a directory by its path as the device's configuration names it (a
// place's own directory, or the directory of a place that is one file),
// making it and what it lacks above it first unless excluded. 0, or errno.
int open_by_path(DestDir &dir, guint32 mode, bool make)
{
  const char *path = dir.shown();
  dir.fd = kp::Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd && errno == ENOENT && make && g_mkdir_with_parents(path, static_cast<int>(mode)) == 0)
    dir.fd = kp::Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  dir.error = dir.fd ? 0 : errno;
  dir.error_at = dir.path;
  dir.place = dir.path;
  dir.relative.clear();
  return dir.error;
}

// Opens the directory name below the one open as parent, never through a
// link. 0, or errno.
kp::Fd open_below(int parent, const char *name)
{
  return kp::Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory of a waiting file, found again from its place's directory
// one name at a time.
kp::Fd reopen(const MovedFile &file)
{
  kp::Fd fd(::open(file.place.empty() ? "/" : file.place.c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t at = 0; fd && at < file.relative.size();) {
    size_t slash = std::min(file.relative.find('/', at), file.relative.size());
    std::string name = file.relative.substr(at, slash - at);
    fd = open_below(fd.get(), name.c_str());
    at = slash + 1;
  }
  return fd;
}

// A file of the settings or applications: extracted now, moved into place
// once the whole category has been extracted; no questions are asked for
// these.
int unpack_deferred_file(const RestoreRun &run, CategoryRun &cat, const TreeNode *node,
                         const DestDir &dir, const char *name, const std::string &path,
                         bool helper, GError **error)
{
  Temp temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, node, &temp, failure);
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  if (extracted == Extract::OK) {
    MovedFile file;
    file.temp = std::move(temp);
    file.path = path;
    if (!helper) {
      file.place = dir.place;
      file.relative = dir.relative;
    }
    file.name = name;
    file.size = node->record->file.size;
    cat.moved.add(std::move(file));
    kp_archiver_add_processed_files(run.archiver, 1);
    kp_archiver_push_progress_event(run.archiver);
    return UNPACK_OK;
  }
  temp.remove();
  if (extracted == Extract::CORRUPT)
    return damaged_entry(run, cat, path.c_str(), failure, error);
  set_failed(run, cat, error, extracted, path.c_str(), failure, "Failed to restore setting %s: %s",
             dir, node->record->file.size);
  return UNPACK_FAILED;
}

// The look that the walk leaves out in a folder it made, when a name there
// turns out taken after all.
Same look_again(const RestoreRun &run, const DestDir &dir, const char *name,
                const VeskGsfZipFile &file, time_t mtime)
{
  Existing existing;
  return dir.fresh ? same_as_device(run, dir.fd.get(), name, file, mtime, &existing) : Same::NO;
}

// Any other file: extracted, then moved into place unless the device holds a
// newer file or a folder of that name, which the user is asked about. A file
// the helper places (bookmarks) goes through it.
int unpack_file(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, const DestDir &dir,
                const char *name, const std::string &path, time_t mtime, const Existing &existing,
                bool helper, GError **error)
{
  guint64 size = node->record->file.size;
  Temp temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, node, &temp, failure);
  bool done = extracted == Extract::OK;
  bool skipped = false;
  int response = KP_CONFLICT_RESPONSE_NONE;
  int dir_fd = dir.fd.get();
  // What stands at the name, as the look before the extraction found it. A
  // name found free is moved into without replacing, and looked at again
  // when something came meanwhile.
  struct stat st = existing.st;
  bool taken = existing.found && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
  auto move = [&](const char *to, gboolean replace) {
    std::string from = temp.name();
    if (!kp_vfs_utils_move_whole_from(temp.dir_fd(), from.c_str(), temp.path().c_str(), dir_fd,
                                      dir.shown(), to, replace, run.copies, failure.out()))
      return false;
    temp.release();
    return true;
  };

  if (extracted != Extract::OK) {
    // The entry's failure decides the result below.
  } else if (helper) {
    kp_log_info("sudo-restoring bookmarks");
    if (place_with_helper(temp, path.c_str()))
      note_placed(run, cat, path.c_str(), size);
  } else if (!taken && move(name, FALSE)) {
    note_placed(run, cat, path.c_str(), size);
  } else if (!taken && !name_taken(failure)) {
    log_move_failure(path.c_str(), failure);
    done = false;
  } else if (Same again = look_again(run, dir, name, node->record->file, mtime);
             again != Same::NO) {
    // A name the archive holds twice, in a folder the walk made.
    done = false;
    skipped = true;
    temp.remove();
    if (again == Same::YES) {
      tally_of(run)->up_to_date_files++;
      cat.given_back++;
    }
  } else {
    done = false;
    if (!taken && ::fstatat(dir_fd, name, &st, 0) != 0) {
      // The move's failure stands.
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      // A folder of that name keeps its place: the file goes next to it
      // under a numbered name. A file is replaced, asking first when it is
      // newer than the backed-up one by more than the second that an equal
      // time may differ by: a changed file of the same time is replaced as
      // an older one is.
      bool beside = S_ISDIR(st.st_mode);
      time_t dest_time = st.st_mtime;
      response = KP_CONFLICT_RESPONSE_YES;
      if (beside && dir.where != Where::INSIDE) {
        // A place that is one file has no room beside it.
        temp.remove();
        leave_out(run, node, "a folder stands at its place");
        return UNPACK_OK;
      }
      if (beside) {
        response = ask(run, KP_EVENT_CONFLICT_DIR_FILE, path, dest_time, mtime);
      } else if (dest_time - mtime > 1 &&
                 !kp_backup_locations_is_auto_restore(run.self->priv->locations, path.c_str()) &&
                 !kp_archiver_get_replace_all(run.archiver)) {
        response = ask(run, KP_EVENT_CONFLICT_FILE_FILE, path, dest_time, mtime);
        if (response == KP_CONFLICT_RESPONSE_YES_ALL)
          kp_archiver_set_replace_all(run.archiver, TRUE);
      }
      switch (response) {
        case KP_CONFLICT_RESPONSE_YES:
        case KP_CONFLICT_RESPONSE_YES_ALL: {
          std::string placed = path;
          if (beside) {
            char *renamed = nullptr;
            std::string from = temp.name();
            done = kp_vfs_utils_move_to_unique_from(temp.dir_fd(), from.c_str(),
                                                    temp.path().c_str(), dir_fd, dir.shown(),
                                                    name, run.copies, &renamed, failure.out());
            kp::CharPtr owned(renamed);
            if (done) {
              placed = dir.child(renamed);
              temp.release();
            }
          } else {
            done = move(name, TRUE);
          }
          if (done) {
            note_placed(run, cat, placed.c_str(), size);
          } else {
            log_move_failure(path.c_str(), failure);
          }
          break;
        }
        case KP_CONFLICT_RESPONSE_NO:
          skipped = true;
          tally_of(run)->skipped_files++;
          break;
        case KP_CONFLICT_RESPONSE_CANCEL:
          break;
        default:
          return invalid_response(response);
      }
    }
  }

  temp.remove();
  if (extracted == Extract::CORRUPT)
    return damaged_entry(run, cat, path.c_str(), failure, error);
  if (response != KP_CONFLICT_RESPONSE_CANCEL) {
    kp_archiver_add_processed_files(run.archiver, 1);
    kp_archiver_push_progress_event(run.archiver);
  }

  if (response == KP_CONFLICT_RESPONSE_CANCEL)
    return UNPACK_USER_CANCELLED;
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  if (skipped || done)
    return UNPACK_OK;
  set_failed(run, cat, error, extracted, path.c_str(), failure, "Failed to restore %s: %s", dir,
             size);
  return UNPACK_FAILED;
}

int unpack_dir(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, DestDir &dir,
               GError **error);

// A directory of the archive within a place: made on the device (unless
// excluded) below its parent, never through a link, and walked.
int unpack_subdir(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, DestDir &parent,
                  const char *name, const std::string &path, bool excluded, GError **error)
{
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  DestDir dir;
  dir.path = path;
  dir.where = Where::INSIDE;
  bool made_now = false;
  if (parent.where != Where::INSIDE) {
    int opened = open_by_path(dir, run.dir_mode, !excluded);
    if (opened == ENOTDIR || opened == ELOOP) {
      leave_out(run, node, "no folder stands at its place");
      return UNPACK_OK;
    }
  } else if (!parent.fd) {
    dir.error = parent.error;
    dir.error_at = parent.error_at;
    dir.place = parent.place;
  } else {
    dir.place = parent.place;
    dir.relative = parent.relative.empty() ? name : parent.relative + "/" + name;
    // A folder the backup holds as an entry keeps its permissions, as far as
    // the restore's own allow and so that its files can be written.
    guint32 mode = node->record != nullptr
                       ? ((node->record->file.mode & 0777) | 0700) & run.dir_mode
                       : run.dir_mode;
    made_now = !excluded && ::mkdirat(parent.fd.get(), name, mode) == 0;
    int made = excluded || made_now ? 0 : errno;
    dir.fd = open_below(parent.fd.get(), name);
    // A folder that could not be made was refused by the one it goes in.
    bool refused = made != 0 && made != EEXIST;
    dir.error = dir.fd ? 0 : refused ? made : errno;
    dir.error_at = refused ? parent.shown() : path;
    dir.fresh = made_now && dir.fd;
    struct stat st;
    if (!dir.fd && ::fstatat(parent.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        leave_out(run, node, "a symbolic link stands where the backup has a folder");
        return UNPACK_OK;
      }
      if (!S_ISDIR(st.st_mode) && !excluded) {
        int response = ask(run, KP_EVENT_CONFLICT_FILE_DIR, path, 0, 0);
        switch (response) {
          case KP_CONFLICT_RESPONSE_YES: {
            kp::CharPtr renamed(
                kp_vfs_utils_create_unique_dir_at(parent.fd.get(), name, run.dir_mode));
            if (renamed) {
              dir.path = parent.child(renamed.get());
              dir.relative = parent.relative.empty() ? renamed.get()
                                                     : parent.relative + "/" + renamed.get();
              dir.fd = open_below(parent.fd.get(), renamed.get());
              dir.error = dir.fd ? 0 : errno;
            }
            break;
          }
          case KP_CONFLICT_RESPONSE_NO:
            tally_of(run)->skipped_files += count_files(run, node);
            return UNPACK_OK;
          case KP_CONFLICT_RESPONSE_CANCEL:
            return UNPACK_USER_CANCELLED;
          case KP_CONFLICT_RESPONSE_YES_ALL:
            kp_log_warning("Should not get YES_ALL response to file/dir conflict.");
            return UNPACK_BAD_RESPONSE;
          default:
            return invalid_response(response);
        }
      }
    }
  }
  if (dir.fd && cat.places.is_refused(dir.fd.get())) {
    leave_out(run, node, "a memory card's backups lie there");
    return UNPACK_OK;
  }
  // An empty folder of the backup is one of its entries.
  if (node->record != nullptr && node->children.empty() && !excluded && dir.fd) {
    if (made_now)
      tally_of(run)->restored_files++;
    else
      tally_of(run)->up_to_date_files++;
    cat.given_back++;
    count_unwritten(run, 0);
  }
  return unpack_dir(run, cat, node, dir, error);
}

// The target of a link entry, as its data hold it (at most PATH_MAX bytes):
// false (why set) when they cannot be read whole.
bool read_link_target(const RestoreRun &run, const VeskGsfZipFile &file, std::string *target,
                      kp::Error &why)
{
  std::unique_ptr<VeskGsfZipEntryReader, decltype(&vesk_gsf_zip_entry_reader_free)> reader(
      vesk_gsf_zip_entry_reader_new(run.source, &file, why.out()), vesk_gsf_zip_entry_reader_free);
  if (!reader)
    return false;
  target->resize(static_cast<size_t>(file.size) + 1);
  size_t got = 0;
  for (;;) {
    gssize n = vesk_gsf_zip_entry_reader_read(
        reader.get(), reinterpret_cast<guint8 *>(target->data()) + got, target->size() - got,
        why.out());
    if (n < 0)
      return false;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  target->resize(got);
  return true;
}

// A symbolic link of the backup, made in its folder as a link and never
// followed, when its target, read from that folder, lies within the places
// of its category: one that leads elsewhere (an absolute path or one that
// climbs out) is left out and named. A file or a link of the name is
// replaced as a file of the backup replaces it (asking about a newer file);
// a folder of the name keeps its place and the link is left out.
int unpack_link(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, const DestDir &dir,
                const char *name, const std::string &path, GError **error)
{
  const VeskGsfZipFile &file = node->record->file;
  std::string target;
  kp::Error why;
  if (file.size == 0 || file.size > PATH_MAX) {
    leave_out(run, node, "its target cannot be a link's");
    return UNPACK_OK;
  }
  if (!read_link_target(run, file, &target, why))
    return damaged_entry(run, cat, path.c_str(), why, error);
  if (target.find('\0') != std::string::npos) {
    leave_out(run, node, "its target cannot be a link's");
    return UNPACK_OK;
  }
  if (cat.places.where(kp_vfs_utils_link_destination(dir.shown(), target.c_str())) !=
      Where::INSIDE) {
    leave_out(run, node, "a symbolic link to where its category is not restored");
    return UNPACK_OK;
  }
  int dir_fd = dir.fd.get();
  time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
  struct stat st;
  bool taken = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && S_ISDIR(st.st_mode)) {
    leave_out(run, node, "a folder stands at its place");
    return UNPACK_OK;
  }
  if (taken && S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
    if (n >= 0 && static_cast<std::string::size_type>(n) == target.size() &&
        target.compare(0, target.size(), buffer.data(), static_cast<size_t>(n)) == 0) {
      tally_of(run)->up_to_date_files++;
      cat.given_back++;
      count_unwritten(run, file.size);
      return UNPACK_OK;
    }
  }
  int response = KP_CONFLICT_RESPONSE_YES;
  if (taken && S_ISREG(st.st_mode) && st.st_mtime - mtime > 1 &&
      !kp_backup_locations_is_auto_restore(run.self->priv->locations, path.c_str()) &&
      !kp_archiver_get_replace_all(run.archiver)) {
    response = ask(run, KP_EVENT_CONFLICT_FILE_FILE, path, st.st_mtime, mtime);
    if (response == KP_CONFLICT_RESPONSE_YES_ALL)
      kp_archiver_set_replace_all(run.archiver, TRUE);
  }
  switch (response) {
    case KP_CONFLICT_RESPONSE_YES:
    case KP_CONFLICT_RESPONSE_YES_ALL:
      break;
    case KP_CONFLICT_RESPONSE_NO:
      tally_of(run)->skipped_files++;
      count_unwritten(run, file.size);
      return UNPACK_OK;
    case KP_CONFLICT_RESPONSE_CANCEL:
      return UNPACK_USER_CANCELLED;
    default:
      return invalid_response(response);
  }
  kp::Error failure;
  if (!kp_vfs_utils_link_at(dir_fd, dir.shown(), name, target.c_str(), TRUE, run.copies,
                            failure.out())) {
    log_move_failure(path.c_str(), failure);
    set_failed(run, cat, error, Extract::OK, path.c_str(), failure, "Failed to restore %s: %s",
               dir, file.size);
    return UNPACK_FAILED;
  }
  note_placed(run, cat, path.c_str(), file.size);
  count_unwritten(run, file.size);
  return is_cancelled(run) ? UNPACK_CANCELLED : UNPACK_OK;
}

// A file entry within a place, or one the helper places.
int unpack_entry(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, DestDir &dir,
                 const char *name, const std::string &path, bool excluded, bool helper,
                 GError **error)
{
  const VeskGsfZipRecord *record = node->record;
  const VeskGsfZipFile &file = record->file;
  cat.entry_start = kp_archiver_get_processed_size(run.archiver);
  if (excluded) {
    count_unwritten(run, file.size);
    return UNPACK_OK;
  }
  if (record->damaged || !record->locatable) {
    note_damaged(run, cat, path.c_str(), file.size,
                 record->damaged ? "its data do not end whole" : "its data cannot be found");
    return UNPACK_OK;
  }
  // A place that is one file: its directory is opened by its path.
  if (!helper && dir.where != Where::INSIDE && !dir.fd && dir.error == 0)
    open_by_path(dir, run.dir_mode, true);
  if (!helper && !dir.fd) {
    KpRestoreFailureReason reason = kp_restore_failure_reason_from_errno(dir.error);
    note_problem(cat, reason, dir.error_at.empty() ? dir.shown() : dir.error_at,
                 still_to_come(cat));
    if (reason == KP_RESTORE_FAILURE_INSUFFICIENT_SPACE)
      g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE,
                          "Restore, not enough space");
    else
      g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Failed to restore %s: %s: %s",
                  path.c_str(), dir.shown(), g_strerror(dir.error));
    return UNPACK_FAILED;
  }

  if (record->is_link) {
    if (helper) {
      leave_out(run, node, "a system file cannot be a link");
      return UNPACK_OK;
    }
    return unpack_link(run, cat, node, dir, name, path, error);
  }

  time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
  // The one look at the destination, from its directory's descriptor, unless
  // the walk made that directory; the helper's files are only looked at by
  // their paths, which is no write.
  Existing existing;
  Same same = helper       ? same_as_device(run, AT_FDCWD, path.c_str(), file, mtime, &existing)
              : dir.fresh ? Same::NO
                          : same_as_device(run, dir.fd.get(), name, file, mtime, &existing);
  if (same == Same::CANCELLED)
    return UNPACK_CANCELLED;
  if (same == Same::YES) {
    tally_of(run)->up_to_date_files++;
    cat.given_back++;
    count_unwritten(run, file.size);
    return UNPACK_OK;
  }
  if (cat.deferred)
    return unpack_deferred_file(run, cat, node, dir, name, path, helper, error);
  return unpack_file(run, cat, node, dir, name, path, mtime, existing, helper, error);
}

// Walks one archive directory onto the device directory it maps to, in
// archive order. A child that has no place of the category, whose name
// cannot be one, or whose path would be too long, is left out with all
// below it.
int unpack_dir(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, DestDir &dir,
               GError **error)
{
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  KpRestoreSelection *selection = run.self->priv->selection;
  for (const TreeNode *child : node->children) {
    // Known by its place in the archive, which a folder renamed at a
    // question does not change.
    if (selection != nullptr) {
      std::string at_path = selection_path(child);
      if (child->is_dir ? !kp_restore_selection_leads_into(selection, at_path.c_str())
                        : !is_chosen(run, at_path.c_str()))
        continue;
    }
    std::string name_copy(child->name);
    const char *name = name_copy.c_str();
    if (!is_plain_name(name) || std::strlen(name) > NAME_MAX ||
        dir.path.size() + 1 + std::strlen(name) >= PATH_MAX) {
      leave_out(run, child, "its name cannot be restored");
      continue;
    }
    std::string path = dir.child(name);
    Where where = cat.places.where(path);
    bool excluded = matches_any(cat.patterns, path.c_str());
    int result = UNPACK_OK;
    if (child->is_dir) {
      if (where == Where::OUTSIDE) {
        leave_out(run, child, "this device backs up nothing of its category there");
      } else if (where == Where::INSIDE) {
        result = unpack_subdir(run, cat, child, dir, name, path, excluded, error);
      } else {
        DestDir passed;
        passed.path = path;
        passed.where = where;
        result = unpack_dir(run, cat, child, passed, error);
      }
    } else if (where == Where::INSIDE || where == Where::HELPER) {
      result = unpack_entry(run, cat, child, dir, name, path, excluded, where == Where::HELPER,
                            error);
    } else {
      leave_out(run, child, "this device backs up nothing of its category there");
    }
    if (result != UNPACK_OK)
      return result;
  }
  return UNPACK_OK;
}

// Settings and applications go into place newest first, once all of their
// category has been extracted. A file that cannot go into place fails the
// category, with the reason of the first (of the first that found no room,
// with what was still to go in then), once all were tried.
bool move_into_place(const RestoreRun &run, CategoryRun &cat, GError **error)
{
  auto &files = cat.moved.files();
  guint64 to_place = 0;
  for (const MovedFile &file : files)
    to_place += file.size;
  bool failed = false, no_space = false;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    Temp temp = std::move(it->temp);
    const char *path = it->path.c_str();
    guint64 size = it->size;
    if (it->place.empty() && kp::restore::is_helper_destination(cat.category, path)) {
      if (place_with_helper(temp, path))
        note_placed(run, cat, path, size);
      to_place -= size;
      continue;
    }
    kp::Error moved;
    kp::Fd dir = reopen(*it);
    std::string dir_path = it->path.substr(0, it->path.size() - it->name.size() - 1);
    if (dir_path.empty())
      dir_path = "/";
    if (!dir) {
      g_set_error(moved.out(), G_IO_ERROR, g_io_error_from_errno(errno), "%s: %s",
                  dir_path.c_str(), g_strerror(errno));
    } else if (kp_vfs_utils_move_whole_from(temp.dir_fd(), temp.name().c_str(),
                                            temp.path().c_str(), dir.get(), dir_path.c_str(),
                                            it->name.c_str(), TRUE, run.copies, moved.out())) {
      temp.release();
      note_placed(run, cat, path, size);
      to_place -= size;
      continue;
    }
    log_move_failure(path, moved);
    temp.remove();
    KpRestoreFailureReason reason = reason_of(moved);
    bool out_of_room = reason == KP_RESTORE_FAILURE_INSUFFICIENT_SPACE;
    if (!failed || (out_of_room && !no_space)) {
      note_problem(cat, reason, dir_path, to_place);
      g_clear_error(error);
      if (out_of_room)
        g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE,
                            "Restore, not enough space");
      else
        g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Failed to restore setting %s: %s",
                    path, moved.message());
    }
    failed = true;
    no_space = no_space || out_of_room;
    to_place -= size;
  }
  return !failed;
}

// An archive that the decrypting stream or the zip reader cannot open: a
// wrong password when the password does not open its first block, else a
// damaged archive (also when it is too short to tell).
void set_unreadable(GError **error, GsfInput *file, const char *path, const char *password,
                    const kp::Error &cause)
{
  if (password != nullptr && gsf_input_size(file) >= 32 &&
      !kp_utils_check_password(path, password))
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_WRONG_PASSWORD, "Wrong password");
  else
    set_corrupt(error, path, cause);
}


// The directories in which this run copies files across file systems into
// place, noted in the state directory before the first copy in each, so that
// the copies of a run that was killed are removed by the next one. A run
// names its copies and its note after a token of its own and locks the note
// while it runs: no restore removes the copies of one still running.
class CopyJournal {
 public:
  CopyJournal()
  {
    for (int i = 0; i < kTokenLength; i++)
      token_.push_back(static_cast<char>(g_random_int_range('a', 'z' + 1)));
    prefix_ = copy_prefix(token_);
    copies_ = {prefix_.c_str(), note, this};
  }
  ~CopyJournal() { finish(); }
  CopyJournal(const CopyJournal &) = delete;
  CopyJournal &operator=(const CopyJournal &) = delete;

  const KpVfsUtilsCopies *copies() const { return &copies_; }
  // Notes a directory in which the run makes files of its name; false when
  // the run keeps no note.
  bool note_dir(GFile *dir)
  {
    note(dir, this);
    return fd_ && !failed_;
  }
  // The name of a folder that the run makes for files of its name, noted
  // too: the run's prefix and 8 letters.
  std::string folder_name(unsigned n) const
  {
    return prefix_ + "Workers" + static_cast<char>('a' + n % 26);
  }

  // Every copy of the run is in place or removed, unless a removal failed:
  // those are tried again, and the note stays while one is left, so that a
  // later restore removes it.
  void finish()
  {
    if (!fd_)
      return;
    bool none_left = true;
    for (const std::string &dir : dirs_)
      none_left = clear(dir.c_str(), prefix_) && none_left;
    if (none_left)
      g_unlink(path_.c_str());
    fd_.reset();
  }

  // Removes the copies that runs no longer running left, and their notes.
  static void remove_leftovers()
  {
    kp::CharPtr state_dir(kp_utils_get_state_dir());
    GDir *dir = g_dir_open(state_dir.get(), 0, nullptr);
    if (dir == nullptr)
      return;
    while (const char *name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, kNotePrefix) ||
          std::strlen(name) != std::strlen(kNotePrefix) + kTokenLength)
        continue;
      kp::CharPtr path(g_build_filename(state_dir.get(), name, nullptr));
      kp::Fd fd(::open(path.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        continue;
      char *text = nullptr;
      gsize length = 0;
      g_file_get_contents(path.get(), &text, &length, nullptr);
      kp::CharPtr contents(text);
      // A note that is still empty may be one whose run is about to lock it.
      if (length == 0)
        continue;
      std::string prefix = copy_prefix(name + std::strlen(kNotePrefix));
      bool none_left = true;
      for (gsize at = 0; at < length; at += std::strlen(contents.get() + at) + 1)
        none_left = clear(contents.get() + at, prefix) && none_left;
      if (none_left)
        g_unlink(path.get());
    }
    g_dir_close(dir);
  }

 private:
  static constexpr int kTokenLength = 8;
  static constexpr size_t kNameLetters = 8;
  static constexpr const char *kNotePrefix = "restore-copies-";

  // Removes the files of the prefix from a noted directory, and the
  // directory itself when the run made it for them (its name is the prefix
  // and 8 letters); true when none of them is left.
  static bool clear(const char *noted, const std::string &prefix)
  {
    kp::Ref<GFile> dir(g_file_new_for_path(noted));
    bool none_left = kp_vfs_utils_remove_copies(dir.get(), prefix.c_str());
    kp::CharPtr base(g_path_get_basename(noted));
    if (g_str_has_prefix(base.get(), prefix.c_str()) &&
        std::strlen(base.get()) == prefix.size() + kNameLetters && g_rmdir(noted) != 0 &&
        errno != ENOENT)
      none_left = false;
    return none_left;
  }

  static std::string copy_prefix(const std::string &token)
  {
    std::string prefix(".vesk-restore-");
    prefix.append(token).append("-");
    return prefix;
  }

  // A run that cannot keep its note still copies: only the clean-up after a
  // kill is lost then.
  static gboolean note(GFile *dir, gpointer data)
  {
    auto *self = static_cast<CopyJournal *>(data);
    kp::CharPtr path(g_file_get_path(dir));
    if (!path || self->failed_ || !self->dirs_.insert(path.get()).second)
      return TRUE;
    if (!self->fd_) {
      kp::CharPtr state_dir(kp_utils_get_state_dir());
      std::string name(kNotePrefix);
      name.append(self->token_);
      kp::CharPtr note_path(g_build_filename(state_dir.get(), name.c_str(), nullptr));
      self->fd_ = kp::Fd(::open(note_path.get(),
                                O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                                0600));
      if (self->fd_ && ::flock(self->fd_.get(), LOCK_EX) == 0)
        self->path_ = note_path.get();
      else
        self->fd_.reset();
    }
    // Written through to the page cache, which a killed process does not lose.
    if (!self->fd_ || ::write(self->fd_.get(), path.get(), std::strlen(path.get()) + 1) < 0) {
      kp_log_warning("Couldn't note the directory of a restore copy: %s", path.get());
      self->failed_ = true;
    }
    return TRUE;
  }

  std::string token_;
  std::string prefix_;
  std::string path_;
  kp::Fd fd_;
  bool failed_ = false;
  std::unordered_set<std::string> dirs_;
  KpVfsUtilsCopies copies_ = {};
};


// Each worker makes its temporary files in a folder of its own in the
// temporary directory: moving a file out of a folder waits for the folder's
// lock, which workers making files side by side would hold turn by turn. A
// folder that cannot be made, or noted first in the journal, which removes
// them at the end, leaves its worker the temporary directory.
void make_worker_temp_dirs(RestoreRun &run, CopyJournal &journal)
{
  if (!run.temp.fd)
    return;
  for (unsigned i = 0; i < extract_threads(); i++) {
    auto dir = std::make_unique<TempDir>();
    std::string name = journal.folder_name(i);
    dir->dir.reset(g_file_get_child(run.temp.dir.get(), name.c_str()));
    dir->path = run.temp.path + "/" + name;
    dir->prefix = run.temp.prefix;
    if (!journal.note_dir(dir->dir.get()) ||
        ::mkdirat(run.temp.fd.get(), name.c_str(), 0700) != 0)
      break;
    dir->fd = kp::Fd(::openat(run.temp.fd.get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir->fd)
      break;
    run.worker_temps.push_back(std::move(dir));
  }
}

// What restoring one category came to, beside its result.
struct CategoryOutcome {
  bool damaged = false;
  int given_back = 0;
  Problem problem = {};
};

// Restores one category of the backup; on UNPACK_FAILED the error is set.
int unpack_category(const RestoreRun &run, KpCategory category, CategoryOutcome *outcome,
                    GError **error)
{
  KpArchiverZipPrivate *priv = run.self->priv;
  kp::CharPtr archive_path(kp_backup_info_get_category_archive_path(priv->backup_info, category));
  kp::Error gsf_error;
  kp::Ref<GsfInput> file(GSF_INPUT(gsf_input_stdio_new(archive_path.get(), gsf_error.out())));
  if (!file) {
    kp_log_warning("Could not open backup file: %s", gsf_error.message());
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Could not open backup file");
    // Named by its file's name when it is not there, by its path otherwise.
    int why = ::access(archive_path.get(), R_OK) == 0 ? 0 : errno;
    outcome->problem.reason = why == ENOENT ? KP_RESTORE_FAILURE_ARCHIVE_MISSING
                                            : kp_restore_failure_reason_from_errno(why);
    kp::CharPtr base(g_path_get_basename(archive_path.get()));
    outcome->problem.where = why == ENOENT ? base.get() : archive_path.get();
    return UNPACK_FAILED;
  }
  if (is_cancelled(run))
    return UNPACK_CANCELLED;

  // A protected archive cut short, or with its last block damaged, is read
  // as far as its whole blocks go.
  run.whole_blocks = false;
  kp::Ref<GsfInput> crypt(gsf_input_crypt_new(file.get(), priv->password, gsf_error.out()));
  if (!crypt && priv->password != nullptr) {
    kp_log_warning("Damaged protected archive %s, read by its whole blocks",
                   archive_path.get());
    run.whole_blocks = true;
    kp::Error whole_error;
    crypt.reset(gsf_input_crypt_new_whole_blocks(file.get(), priv->password, whole_error.out()));
  }
  if (!crypt) {
    kp_log_error("gsf: (%d) %s\n", gsf_error ? gsf_error->code : 0, gsf_error.message());
    set_unreadable(error, file.get(), archive_path.get(), priv->password, gsf_error);
    return UNPACK_FAILED;
  }

  // An archive whose directory cannot be read (cut short, a card pulled) is
  // read from its local headers.
  using Index = std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)>;
  Index index(vesk_gsf_zip_index_new(crypt.get(), gsf_error.out()), vesk_gsf_zip_index_free);
  bool recovered = false;
  if (!index) {
    kp_log_warning("Failed to open zip file %s: %s; reading its local headers",
                   archive_path.get(), gsf_error.message());
    gsf_error.reset();
    index = Index(vesk_gsf_zip_index_recover(crypt.get(), gsf_error.out()),
                  vesk_gsf_zip_index_free);
    recovered = true;
  }
  if (!index) {
    kp_log_error("Failed to open zip file: %s", gsf_error.message());
    set_unreadable(error, file.get(), archive_path.get(), priv->password, gsf_error);
    return UNPACK_FAILED;
  }
  outcome->damaged = recovered || run.whole_blocks;
  // Entries hidden from the archive's directory are never restored: the
  // directory is what the backup wrote.
  guint unlisted = recovered ? 0 : vesk_gsf_zip_index_find_unlisted(index.get(), crypt.get());
  for (guint i = 0; i < unlisted; i++) {
    const char *name = vesk_gsf_zip_index_get_unlisted(index.get(), i);
    if (!g_str_has_prefix(name, "Root/"))
      continue;
    std::string path = std::string("/") + (name + 5);
    if (!is_chosen(run, path.c_str()))
      continue;
    kp_log_warning("Archive entry not restored, its archive does not list it: '%s'", path.c_str());
    kp_archiver_add_left_out(run.archiver, path.c_str());
  }

  ArchiveTree tree(index.get());
  if (tree.root() == nullptr)
    return UNPACK_OK;

  StringList patterns(kp_backup_locations_get_uris(priv->locations, category, TRUE));
  Places places(priv->locations, category, priv->gconf_dir);
  if (category == KP_CATEGORY_SETTINGS)
    kp_utils_shutdown_gconfd();

  MovedFiles moved;
  CategoryRun cat{category,
                  archive_path.get(),
                  places,
                  patterns.get(),
                  moved,
                  category == KP_CATEGORY_SETTINGS || category == KP_CATEGORY_APPLICATIONS};
  guint count = vesk_gsf_zip_index_get_n_records(index.get());
  for (guint i = 0; i < count; i++) {
    const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index.get(), i);
    if (!record->is_dir)
      cat.size_total += record->file.size;
  }
  cat.size_start = cat.entry_start = kp_archiver_get_processed_size(run.archiver);
  int result;
  {
    ExtractAhead ahead(run, index.get(), archive_path.get(), patterns.get());
    run.source = crypt.get();
    run.ahead = &ahead;
    DestDir root;
    root.where = places.where(root.path);
    result = unpack_dir(run, cat, tree.root(), root, error);
    run.ahead = nullptr;
    run.source = nullptr;
  }
  if (result == UNPACK_OK && cat.deferred && !move_into_place(run, cat, error))
    result = UNPACK_FAILED;
  outcome->damaged = outcome->damaged || cat.damaged;
  outcome->given_back = cat.given_back;
  outcome->problem = cat.problem;
  return result;
}

// The totals of a restore from the archives' directories: of a selection,
// noting the paths of it that they do not hold, or of all the categories
// when the backup's metadata does not tell them (a damaged backup).
void count_from_archives(KpArchiverZip *self, KpCategory categories)
{
  KpArchiverZipPrivate *priv = self->priv;
  KpRestoreSelection *selection = priv->selection;
  guint paths = selection != nullptr ? kp_restore_selection_get_n_paths(selection) : 0;
  std::vector<gboolean> found(paths, FALSE);
  guint64 size = 0;
  int files = 0;
  kp::Unique<KpBackupListing, kp_backup_listing_free> listing(
      kp_backup_listing_new(priv->backup_info, categories, priv->password, nullptr));
  guint count = listing ? kp_backup_listing_get_n_files(listing.get()) : 0;
  for (guint i = 0; i < count; i++) {
    const KpBackupListingFile *file = kp_backup_listing_get_file(listing.get(), i);
    if (selection == nullptr || kp_restore_selection_match(selection, file->path, found.data())) {
      files++;
      size += file->size;
    }
  }
  kp_archiver_set_total_size(KP_ARCHIVER(self), size);
  kp_archiver_set_total_files(KP_ARCHIVER(self), files);
  for (guint i = 0; i < paths; i++)
    if (!found[i])
      g_ptr_array_add(priv->not_found, g_strdup(kp_restore_selection_get_path(selection, i)));
}

}  // namespace

gpointer archiver_zip_unpack_thread_func(gpointer data)
{
  KpArchiverZip *self = KP_ARCHIVER_ZIP(data);
  KpArchiver *archiver = KP_ARCHIVER(data);
  KpArchiverZipPrivate *priv = self->priv;
  g_return_val_if_fail(priv->is_restore, nullptr);

  RestoreRun run;
  run.self = self;
  run.archiver = archiver;
  run.dir_mode = restored_directory_mode();
  run.buffer.resize(kChunk);
  CopyJournal::remove_leftovers();
  CopyJournal journal;
  run.copies = journal.copies();
  // The temporary files bear the run's token too, so that a run that was
  // killed leaves none behind for ever.
  open_temp_dir(run.temp, run.copies->prefix);
  journal.note_dir(run.temp.dir.get());
  make_worker_temp_dirs(run, journal);

  KpCategory in_backup = kp_backup_info_get_categories(priv->backup_info);
  KpCategory restoring = in_backup & priv->categories;
  if (priv->selection != nullptr ||
      !kp_backup_info_get_size_is_known(priv->backup_info, restoring) ||
      !kp_backup_info_get_num_files_is_known(priv->backup_info, restoring)) {
    count_from_archives(self, restoring);
  } else {
    kp_archiver_set_total_size(
        archiver, kp_backup_info_get_size_for_categories(priv->backup_info, priv->categories));
    kp_archiver_set_total_files(
        archiver, kp_backup_info_get_num_files_for_categories(priv->backup_info, priv->categories));
  }
  if ((restoring & (KP_CATEGORY_CONTACTS | KP_CATEGORY_SETTINGS)) != 0 && !kp_utils_kill_abook()) {
    for (int i = 0; i < 5; i++) {
      g_usleep(G_USEC_PER_SEC / 2);
      if (is_cancelled(run))
        break;
    }
  }

  KpRestoreFailure *failure = kp_restore_failure_new();
  kp_restore_failure_add_categories(failure, restoring, KP_RESTORE_FAILURE_UNKNOWN_ERROR);

  int result = UNPACK_OK;
  guint index = 0;
  for (; index < KP_CATEGORY_COUNT && result == UNPACK_OK; index++) {
    KpCategory category = kp_category_from_index(index);
    if ((priv->categories & category) == 0) {
      kp_restore_failure_remove_category(failure, category);
      continue;
    }
    if (is_cancelled(run)) {
      result = UNPACK_CANCELLED;
      break;
    }
    if ((in_backup & category) == 0) {
      kp_restore_failure_remove_category(failure, category);
      continue;
    }
    kp_archiver_set_current_category(archiver, category);
    if (is_cancelled(run)) {
      result = UNPACK_CANCELLED;
      break;
    }

    kp::Error error;
    CategoryOutcome outcome;
    result = unpack_category(run, category, &outcome, error.out());
    // A damaged archive gives back every intact file; the category tells
    // how many of its files the device now holds as backed up.
    auto set_damaged = [&] {
      kp_restore_failure_set_category_reason(failure, category, KP_RESTORE_FAILURE_CORRUPT_BACKUP);
      int held = 0;
      kp_backup_info_get_data_amount(priv->backup_info, category, nullptr, &held);
      // Of a selection, only what was given back is told: the category's
      // number of files is not what was chosen.
      kp_restore_failure_set_category_files(
          failure, category, outcome.given_back,
          kp_backup_info_get_num_files_is_known(priv->backup_info, category) &&
                  priv->selection == nullptr
              ? held
              : -1);
    };
    if (result == UNPACK_OK && outcome.damaged) {
      set_damaged();
    } else if (result == UNPACK_OK) {
      kp_restore_failure_remove_category(failure, category);
    } else if (result == UNPACK_FAILED) {
      kp_log_warning("Restore of %s failed: %s", kp_category_to_non_translated_string(category),
                     error.message());
      const Problem &problem = outcome.problem;
      if (error.matches(KP_ERROR, KP_ERROR_RESTORE_CORRUPT)) {
        set_damaged();
      } else {
        bool no_space = error.matches(KP_ERROR, KP_ERROR_RESTORE_NO_SPACE);
        kp_restore_failure_set_category_reason(
            failure, category, no_space ? KP_RESTORE_FAILURE_INSUFFICIENT_SPACE : problem.reason);
        if (!problem.where.empty())
          kp_restore_failure_set_category_detail(failure, category, problem.where.c_str());
        if (problem.space_known)
          kp_restore_failure_set_category_space(failure, category, problem.free_space,
                                                problem.needed);
      }
      result = UNPACK_OK;
    } else {
      break;
    }
  }

  // A stop by the user, through the progress note or a conflict question,
  // leaves the category under way and the later ones cancelled.
  if (result == UNPACK_CANCELLED || result == UNPACK_USER_CANCELLED) {
    for (guint later = index; later < KP_CATEGORY_COUNT; later++) {
      KpCategory category = kp_category_from_index(later);
      if ((restoring & category) != 0)
        kp_restore_failure_set_category_reason(failure, category, KP_RESTORE_FAILURE_CANCELLED);
    }
  }

  // The journal removes the folders with what the run noted.
  run.worker_temps.clear();
  journal.finish();
  kp_archiver_push_progress_finalizing_event(archiver);
  kp_archiver_set_restore_failure(archiver, failure);
  kp_restore_failure_unref(failure);
  kp_archiver_set_written_categories(archiver,
                                     kp_restore_transform_get_categories(priv->restore_transform));
  kp_utils_shutdown_gconfd();
  kp_restore_transform_execute(priv->restore_transform);

  // After the final report the archiver belongs to the UI thread again.
  if (is_cancelled(run))
    kp_backend_confirm_cancel(kp_archiver_get_backend(archiver));
  else
    kp_archiver_push_finished_event(archiver);
  return nullptr;
}
