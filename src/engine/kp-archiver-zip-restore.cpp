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
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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

  std::string child(const char *name) const { return path + "/" + name; }
  const char *shown() const { return path.empty() ? "/" : path.c_str(); }
};

// An extracted settings or applications file waiting for its category to end.
struct MovedFile {
  kp::Ref<GFile> temp;
  std::string path;      // the destination
  std::string place;     // empty for a file the helper places
  std::string relative;  // its directory below the place
  std::string name;
  guint64 size = 0;
};

// Oldest first. A temporary file still held when the list goes was never
// moved into place, so it is deleted rather than left behind.
class MovedFiles {
 public:
  MovedFiles() = default;
  MovedFiles(const MovedFiles &) = delete;
  MovedFiles &operator=(const MovedFiles &) = delete;
  ~MovedFiles()
  {
    for (MovedFile &file : files_)
      if (file.temp)
        g_file_delete(file.temp.get(), nullptr, nullptr);
  }
  void add(MovedFile file) { files_.push_back(std::move(file)); }
  std::vector<MovedFile> &files() { return files_; }

 private:
  std::vector<MovedFile> files_;
};

class ExtractAhead;

// What one run of the unpack thread works with.
struct RestoreRun {
  KpArchiverZip *self;
  KpArchiver *archiver;
  kp::Ref<GFile> temp_dir;
  guint32 dir_mode;
  // The temporary volume's free space as last asked for, less what the
  // entries extracted since then took (0: ask again); the extracting
  // workers share it.
  mutable std::mutex free_mutex;
  mutable guint64 free_estimate = 0;
  // The workers extracting the category's small entries ahead, while a
  // category is restored.
  mutable ExtractAhead *ahead = nullptr;
  // How moves across file systems name and announce their copies, and how
  // the temporary files are named (their directory noted once, up front).
  const KpVfsUtilsCopies *copies = nullptr;
  KpVfsUtilsCopies temps = {};
  // The unpack thread's buffer for device files and large entries.
  mutable std::vector<guint8> buffer;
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

kp::Ref<GFile> temp_dir_from_environment()
{
  const char *value = g_getenv("BACKUP_TMP");
  if (value == nullptr || value[0] == '\0')
    value = kDefaultTempDir;
  kp::CharPtr scheme(g_uri_parse_scheme(value));
  return kp::Ref<GFile>(scheme ? g_file_new_for_uri(value) : g_file_new_for_path(value));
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
bool place_with_helper(GFile *temp, const char *destination)
{
  kp::CharPtr source(g_file_get_path(temp));
  bool placed = false;
  if (source) {
    // By its full path: a PATH of the user's choosing must not pick the program.
    const char *argv[] = {kSudo, kHelper, source.get(), destination, nullptr};
    int status = 0;
    placed = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                          nullptr, nullptr, nullptr, &status, nullptr) &&
             g_spawn_check_wait_status(status, nullptr);
  }
  if (!placed) {
    g_file_delete(temp, nullptr, nullptr);
    kp_log_warning("Restore, could not restore special file");
  }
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

// Each file entry at any depth below an archive node (the node itself when
// it is one) that the restore takes, in archive order.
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

// Whether the device already holds the entry's file (name, in the directory
// open as dir_fd): its time within the second that the backup allows, its
// size the entry's, and then (read only when both agree) its CRC-32 the
// entry's. A link there is looked through: this only reads.
Same same_as_device(const RestoreRun &run, int dir_fd, const char *name,
                    const VeskGsfZipFile &file, time_t mtime)
{
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_mtime - mtime > 1 ||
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
bool has_room(const RestoreRun &run, GFile *temp, guint64 size)
{
  std::lock_guard lock(run.free_mutex);
  if (run.free_estimate > size && run.free_estimate - size > kTempReserve + kTempEstimateMargin) {
    run.free_estimate -= size;
    return true;
  }
  run.free_estimate = 0;
  kp::Error error;
  kp::Ref<GFileInfo> info(g_file_query_filesystem_info(temp, G_FILE_ATTRIBUTE_FILESYSTEM_FREE,
                                                       nullptr, error.out()));
  if (!info || !g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE)) {
    kp_log_warning("Could't get free space: %s\n", error ? error.message() : "unknown");
    return true;
  }
  guint64 free_space = g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
  if (free_space <= size || free_space - size <= kTempReserve)
    return false;
  run.free_estimate = free_space - size;
  return true;
}

// The bytes extracted are checked against the archive's record.
Extract check_entry(guint32 crc, guint64 copied, guint32 expected_crc, guint64 expected_size,
                    kp::Error &error)
{
  if (expected_crc != crc || expected_size != copied) {
    g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "Archive entry damaged (CRC-32 %08x, %" G_GUINT64_FORMAT
                " bytes; the archive records %08x, %" G_GUINT64_FORMAT " bytes)",
                crc, copied, expected_crc, expected_size);
    return Extract::CORRUPT;
  }
  return Extract::OK;
}

// Extracts data of the given size, written by copy, to a new temporary file
// with the entry's mode and time. *temp receives the file whenever one was
// created, also on failure.
template <typename Copy>
Extract extract_to_temp(const RestoreRun &run, guint64 size, guint32 mode, time_t mtime,
                        const Copy &copy, kp::Ref<GFile> *temp, kp::Error &error)
{
  GOutputStream *handle = nullptr;
  GFile *temp_uri = nullptr;
  if (!kp_vfs_utils_create_temp_file_full(&handle, run.temp_dir.get(), mode, &run.temps, &temp_uri,
                                          error.out()))
    return error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE : Extract::FAILED;
  kp::Ref<GOutputStream> out(handle);
  temp->reset(temp_uri);

  Extract result = Extract::NO_SPACE;
  if (has_room(run, temp_uri, size))
    result = copy(out.get(), error);
  else
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                        "Not enough room for the temporary file");

  kp::Error close_error;
  if (!g_output_stream_close(out.get(), nullptr, close_error.out()) && result == Extract::OK) {
    result = close_error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE
                                                                   : Extract::FAILED;
    error = std::move(close_error);
  }
  // The file goes into place with the mode and time it has here: one that
  // cannot be given them (a failing or full device) is not restored, unless
  // the file system keeps no such attribute.
  kp::Error attribute_error;
  if (result == Extract::OK &&
      !kp_vfs_utils_uri_set_timestamp_and_mode(temp_uri, mtime, mode, attribute_error.out()) &&
      !attribute_error.matches(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) &&
      !attribute_error.matches(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
    kp_log_warning("Failed to set timestamp and permissions during restore: %s",
                   attribute_error.message());
    result = attribute_error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE
                                                                       : Extract::FAILED;
    error = std::move(attribute_error);
  }
  return result;
}

// Extracts one entry on the unpack thread, reporting its progress piece by
// piece: the data read from the archive and, when deflated, inflated as they
// come, checked whole at their end.
Extract extract_entry(const RestoreRun &run, const VeskGsfZipFile &file, guint32 mode,
                      time_t mtime, kp::Ref<GFile> *temp, kp::Error &error)
{
  auto copy = [&](GOutputStream *out, kp::Error &failure) {
    std::unique_ptr<VeskGsfZipEntryReader, decltype(&vesk_gsf_zip_entry_reader_free)> reader(
        vesk_gsf_zip_entry_reader_new(run.source, &file, failure.out()),
        vesk_gsf_zip_entry_reader_free);
    if (!reader)
      return Extract::CORRUPT;
    std::vector<guint8> &buffer = run.buffer;
    for (;;) {
      if (is_cancelled(run))
        return Extract::INTERRUPTED;
      gssize got = vesk_gsf_zip_entry_reader_read(reader.get(), buffer.data(), buffer.size(),
                                                  failure.out());
      if (got < 0) {
        kp_log_error("Restore IO error from gsf.");
        return Extract::CORRUPT;
      }
      if (got == 0)
        return Extract::OK;
      if (!kp_vfs_utils_write(out, buffer.data(), static_cast<guint64>(got), failure.out()))
        return failure.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE
                                                                : Extract::FAILED;
      kp_archiver_add_processed_size(run.archiver, static_cast<guint64>(got));
      kp_archiver_push_progress_event(run.archiver);
    }
  };
  return extract_to_temp(run, file.size, mode, mtime, copy, temp, error);
}

// The archive's tree below "Root" as its central directory gives it, in the
// order the entries are met (a child where its name first appears), without
// an object per entry.
struct TreeNode {
  std::string_view name;
  std::string_view key;  // the path below "Root", by which entries are known
  const VeskGsfZipRecord *record = nullptr;  // a file's, or a folder's when the archive has one
  bool is_dir = false;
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
          parent->children.push_back(add(part, path, record, false));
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
// Worker threads extract the small entries of a category to their temporary
// files, in archive order and a bounded window ahead of the unpack thread:
// each reads an entry's raw data through a source of their own, in turns,
// and inflates it, checks it and writes it on its own. The unpack thread
// takes every decision in order as before and uses an entry extracted ahead
// instead of extracting it itself. Entries that the device already holds or
// that are excluded are left to the unpack thread, and so is everything
// after a worker met anything but success or a damaged entry (no room, a
// cancel): from there on the unpack thread extracts alone, as it would have.
class ExtractAhead {
 public:
  ExtractAhead(const RestoreRun &run, const VeskGsfZipIndex *index, const char *archive_path,
               GList *patterns)
      : run_(run), patterns_(patterns)
  {
    list(index);
    size_t wanted = static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item &i) { return i.wanted; }));
    // The unpack thread keeps a processor of its own: on two, a second
    // worker only takes turns with it.
    unsigned threads = std::min<unsigned>({std::max(g_get_num_processors(), 2u) - 1, kThreads,
                                           static_cast<unsigned>(wanted)});
    // A source of the archive for each worker and one for the unpack
    // thread, so that each decrypts on its own.
    for (unsigned i = 0; wanted > 1 && i <= threads; i++) {
      kp::Ref<GsfInput> source = open_source(run, archive_path, nullptr);
      if (!source) {
        sources_.clear();
        break;
      }
      sources_.push_back(std::move(source));
    }
    for (size_t i = 1; i < sources_.size(); i++)
      threads_.emplace_back([this, source = sources_[i].get()] { work(source); });
  }
  ~ExtractAhead()
  {
    stop();
    if (own_ready_)
      inflateEnd(&own_stream_);
  }
  ExtractAhead(const ExtractAhead &) = delete;
  ExtractAhead &operator=(const ExtractAhead &) = delete;

  // The entry's extraction, when a worker made it: true with *result, *temp,
  // the error and the bytes copied set. False: extract it now.
  bool take(std::string_view key, Extract *result, kp::Ref<GFile> *temp, kp::Error &error,
            guint64 *copied)
  {
    auto found = index_.find(key);
    if (found == index_.end() || threads_.empty())
      return false;
    size_t at = found->second;
    std::unique_lock lock(mutex_);
    // Met out of order (a name the archive holds twice, say): passed over
    // and discarded already.
    if (at < consumed_)
      return false;
    // Entries passed over are not needed any more (a skipped folder).
    for (; consumed_ < at; consumed_++)
      discard(items_[consumed_], lock);
    consumed_ = at + 1;
    // The workers are woken once half of the window is free, not for each
    // entry taken: a wake-up is a system call in this thread, which
    // limits the pace with many small files.
    if (idle_ > 0 && (next_ <= consumed_ || next_ + kWindowEntries / 2 <= consumed_ + kWindowEntries))
      work_.notify_all();
    Item &item = items_[at];
    if (!item.started) {
      item.started = true;  // a worker is not to begin it now
      if (!item.wanted)
        return false;
      // Not begun yet (the workers fell behind): extracted here the
      // workers' way, whole in memory.
      lock.unlock();
      extract(item, own_raw_, own_data_, own_stream(), sources_[0].get());
      lock.lock();
      item.done = true;
    } else {
      awaited_ = &item;
      done_.wait(lock, [&item] { return item.done; });
      awaited_ = nullptr;
    }
    if (item.left)
      return false;
    // A damaged entry is that entry's failure only; anything else (no
    // room, a cancel) ends the extracting ahead, and the unpack thread
    // meets it again on its own.
    if (item.result != Extract::OK && item.result != Extract::CORRUPT) {
      if (item.temp)
        g_file_delete(item.temp.get(), nullptr, nullptr);
      lock.unlock();
      stop();
      return false;
    }
    *result = item.result;
    *temp = std::move(item.temp);
    error = std::move(item.error);
    *copied = item.copied;
    return true;
  }

 private:
  // Entries above this size are extracted by the unpack thread, which
  // reports their progress as it goes; the window bounds the temporary space
  // held by entries extracted ahead.
  static constexpr gsf_off_t kLargest = 256 << 10;
  // The unpack thread's own work for each entry is what limits the pace
  // then; more workers only wait.
  static constexpr unsigned kThreads = 4;
  static constexpr size_t kWindowEntries = 64;
  static constexpr gsf_off_t kWindowBytes = 16 << 20;

  // Kept for each file entry of the category while it is restored, so
  // small: the record is the index's own.
  struct Item {
    const VeskGsfZipFile *file = nullptr;
    gsf_off_t size = 0;
    bool wanted = false;
    bool started = false;
    bool done = false;
    bool left = false;  // left to the unpack thread by the hint
    Extract result = Extract::FAILED;
    kp::Ref<GFile> temp;
    kp::Error error;
    guint64 copied = 0;
  };

  // The file entries below "Root" in the order of the archive, which is the
  // order the unpack thread walks them in, as the backup wrote them.
  void list(const VeskGsfZipIndex *index)
  {
    guint count = vesk_gsf_zip_index_get_n_records(index);
    items_.reserve(count);
    for (guint i = 0; i < count; i++) {
      const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index, i);
      const VeskGsfZipFile &file = record->file;
      if (record->is_dir || record->is_link || !record->locatable || record->damaged ||
          !g_str_has_prefix(file.name, "Root/"))
        continue;
      Item &item = items_.emplace_back();
      item.file = &file;
      item.size = static_cast<gsf_off_t>(file.size);
      item.wanted = file.size <= kLargest && file.compressed_size <= kLargest &&
                    (file.method == 0 || file.method == 8) && is_chosen(run_, file.name + 4);
      index_.emplace(std::string_view(file.name + 5), items_.size() - 1);
    }
  }

  void discard(Item &item, std::unique_lock<std::mutex> &lock)
  {
    if (item.started && !item.done) {
      awaited_ = &item;
      done_.wait(lock, [&item] { return item.done; });
      awaited_ = nullptr;
    }
    if (item.temp)
      g_file_delete(item.temp.get(), nullptr, nullptr);
    item.temp.reset();
    item.started = true;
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
      if (item.temp)
        g_file_delete(item.temp.get(), nullptr, nullptr);
  }

  // The next entry a worker may begin, or null.
  Item *next_item()
  {
    for (; next_ < items_.size(); next_++) {
      Item &item = items_[next_];
      if (!item.wanted || item.started || next_ < consumed_)
        continue;
      if (next_ >= consumed_ + kWindowEntries || (bytes_ > 0 && bytes_ + item.size > kWindowBytes))
        return nullptr;
      item.started = true;
      bytes_ += item.size;
      next_++;
      return &item;
    }
    return nullptr;
  }

  void work(GsfInput *source)
  {
    std::vector<guint8> raw, data;
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
      g_error("Out of memory for an inflater");
    std::unique_lock lock(mutex_);
    for (;;) {
      Item *item = nullptr;
      idle_++;
      work_.wait(lock, [&] { return stopping_ || (item = next_item()) != nullptr; });
      idle_--;
      if (stopping_)
        break;
      lock.unlock();
      extract(*item, raw, data, &stream, source);
      lock.lock();
      item->done = true;
      bytes_ -= item->size;
      if (awaited_ == item)
        done_.notify_one();
    }
    lock.unlock();
    inflateEnd(&stream);
  }

  // Reads the entry's raw data through the source of the thread, then
  // inflates it and writes it to its temporary file.
  void extract(Item &item, std::vector<guint8> &raw, std::vector<guint8> &data, z_stream *stream,
               GsfInput *source)
  {
    item.result = Extract::FAILED;
    const VeskGsfZipFile &file = *item.file;
    guint32 mode = file.mode & 0777;
    time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
    std::string path("/");
    path.append(file.name + 5);
    struct stat st;
    // Left to the unpack thread, which will most likely not extract these.
    // Only a hint, which the unpack thread's own look decides on, so a plain
    // stat(2) of the path does: no GFile per entry.
    if (matches_any(patterns_, path.c_str()) ||
        (::stat(path.c_str(), &st) == 0 && st.st_mtime - mtime <= 1 && mtime - st.st_mtime <= 1 &&
         static_cast<guint64>(st.st_size) == file.size)) {
      item.left = true;
      return;
    }
    raw.resize(static_cast<size_t>(file.compressed_size));
    if (!vesk_gsf_zip_read_raw(source, &file, raw.data())) {
      g_set_error_literal(item.error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                          "The entry's data cannot be read");
      item.result = Extract::CORRUPT;
      return;
    }
    data.resize(static_cast<size_t>(file.size));
    size_t produced = raw.size();
    if (file.method == 8) {
      inflateReset(stream);
      stream->next_in = raw.data();
      stream->avail_in = static_cast<uInt>(raw.size());
      stream->next_out = data.data();
      stream->avail_out = static_cast<uInt>(data.size());
      int status = inflate(stream, Z_FINISH);
      produced = data.size() - stream->avail_out;
      if (status != Z_STREAM_END)
        produced = data.size() + 1;  // damaged: checked below
    } else {
      data = raw;
    }
    auto copy = [&](GOutputStream *out, kp::Error &failure) {
      if (is_cancelled(run_))
        return Extract::INTERRUPTED;
      size_t n = std::min(produced, data.size());
      if (n > 0 && !kp_vfs_utils_write(out, data.data(), n, failure.out()))
        return failure.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE
                                                                : Extract::FAILED;
      item.copied = n;
      return check_entry(vesk_gsf_crc32(0, data.data(), n), produced, file.crc32, file.size,
                         failure);
    };
    item.result = extract_to_temp(run_, file.size, mode, mtime, copy, &item.temp, item.error);
  }

  z_stream *own_stream()
  {
    if (!own_ready_ && inflateInit2(&own_stream_, -MAX_WBITS) != Z_OK)
      g_error("Out of memory for an inflater");
    own_ready_ = true;
    return &own_stream_;
  }

  const RestoreRun &run_;
  GList *patterns_;
  // The unpack thread's own means for an entry the workers have not begun.
  std::vector<guint8> own_raw_;
  std::vector<guint8> own_data_;
  z_stream own_stream_ = {};
  bool own_ready_ = false;
  // The sources of the archive: the unpack thread's first, then one per
  // worker.
  std::vector<kp::Ref<GsfInput>> sources_;
  std::vector<Item> items_;
  std::unordered_map<std::string_view, size_t> index_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  size_t next_ = 0;
  size_t consumed_ = 0;
  int idle_ = 0;
  Item *awaited_ = nullptr;  // the entry the unpack thread waits for
  gsf_off_t bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};


// An entry's extraction as the workers made it, when they did.
struct Taken {
  bool taken = false;
  Extract result = Extract::FAILED;
  kp::Ref<GFile> temp;
  kp::Error error;
  guint64 copied = 0;
};

// Extracts the entry, or takes what the workers extracted ahead.
Extract obtain_entry(const RestoreRun &run, const TreeNode *node, guint32 mode, time_t mtime,
                     kp::Ref<GFile> *temp, kp::Error &error)
{
  Taken ahead;
  ahead.taken = run.ahead->take(node->key, &ahead.result, &ahead.temp, ahead.error, &ahead.copied);
  if (ahead.taken) {
    *temp = std::move(ahead.temp);
    error = std::move(ahead.error);
    kp_archiver_add_processed_size(run.archiver, ahead.copied);
    kp_archiver_push_progress_event(run.archiver);
    return ahead.result;
  }
  return extract_entry(run, node->record->file, mode, mtime, temp, error);
}

template <typename Visit>
void for_each_file(const RestoreRun &run, const TreeNode *node, const Visit &visit)
{
  auto visit_chosen = [&](const TreeNode *file) {
    if (is_chosen(run, ("/" + std::string(file->key)).c_str()))
      visit(file);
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
  for_each_file(run, node, [&](const TreeNode *file) {
    std::string path = "/" + std::string(file->key);
    kp_log_warning("Archive entry not restored, %s: '%s'", why, path.c_str());
    kp_archiver_add_left_out(run.archiver, path.c_str());
    count_unwritten(run, file->record->file.size);
  });
}

int count_files(const RestoreRun &run, const TreeNode *node)
{
  int count = 0;
  for_each_file(run, node, [&](const TreeNode *) { count++; });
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
    kp::CharPtr temp_path(g_file_get_path(run.temp_dir.get()));
    note_problem(cat, reason, temp_path ? temp_path.get() : "",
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
                         guint32 mode, time_t mtime, bool helper, GError **error)
{
  kp::Ref<GFile> temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, node, mode, mtime, &temp, failure);
  if (is_cancelled(run)) {
    if (temp)
      g_file_delete(temp.get(), nullptr, nullptr);
    return UNPACK_CANCELLED;
  }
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
  if (temp)
    g_file_delete(temp.get(), nullptr, nullptr);
  if (extracted == Extract::CORRUPT)
    return damaged_entry(run, cat, path.c_str(), failure, error);
  set_failed(run, cat, error, extracted, path.c_str(), failure, "Failed to restore setting %s: %s",
             dir, node->record->file.size);
  return UNPACK_FAILED;
}

// Any other file: extracted, then moved into place unless the device holds a
// newer file or a folder of that name, which the user is asked about. A file
// the helper places (bookmarks) goes through it.
int unpack_file(const RestoreRun &run, CategoryRun &cat, const TreeNode *node, const DestDir &dir,
                const char *name, const std::string &path, guint32 mode, time_t mtime,
                bool helper, GError **error)
{
  guint64 size = node->record->file.size;
  kp::Ref<GFile> temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, node, mode, mtime, &temp, failure);
  bool done = extracted == Extract::OK;
  bool skipped = false;
  int response = KP_CONFLICT_RESPONSE_NONE;
  int dir_fd = dir.fd.get();

  if (extracted != Extract::OK) {
    // The entry's failure decides the result below.
  } else if (helper) {
    kp_log_info("sudo-restoring bookmarks");
    if (place_with_helper(temp.get(), path.c_str()))
      note_placed(run, cat, path.c_str(), size);
    temp.reset();
  } else if (kp_vfs_utils_move_whole_at(temp.get(), dir_fd, dir.shown(), name, FALSE, run.copies,
                                        failure.out())) {
    note_placed(run, cat, path.c_str(), size);
    temp.reset();
  } else if (!name_taken(failure)) {
    log_move_failure(path.c_str(), failure);
    done = false;
  } else {
    done = false;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, 0) != 0) {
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
        g_file_delete(temp.get(), nullptr, nullptr);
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
            done = kp_vfs_utils_move_to_unique_at(temp.get(), dir_fd, dir.shown(), name,
                                                  run.copies, &renamed, failure.out());
            kp::CharPtr owned(renamed);
            if (done)
              placed = dir.child(renamed);
          } else {
            done = kp_vfs_utils_move_whole_at(temp.get(), dir_fd, dir.shown(), name, TRUE,
                                              run.copies, failure.out());
          }
          if (done) {
            note_placed(run, cat, placed.c_str(), size);
            temp.reset();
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

  if (temp)
    g_file_delete(temp.get(), nullptr, nullptr);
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

  guint32 mode = file.mode & 0777;
  time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
  // The helper's files are only looked at by their paths, which is no write.
  Same same = helper ? same_as_device(run, AT_FDCWD, path.c_str(), file, mtime)
                     : same_as_device(run, dir.fd.get(), name, file, mtime);
  if (same == Same::CANCELLED)
    return UNPACK_CANCELLED;
  if (same == Same::YES) {
    tally_of(run)->up_to_date_files++;
    cat.given_back++;
    count_unwritten(run, file.size);
    return UNPACK_OK;
  }
  if (cat.deferred)
    return unpack_deferred_file(run, cat, node, dir, name, path, mode, mtime, helper, error);
  return unpack_file(run, cat, node, dir, name, path, mode, mtime, helper, error);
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
      std::string at_path = "/" + std::string(child->key);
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
    kp::Ref<GFile> temp = std::move(it->temp);
    const char *path = it->path.c_str();
    guint64 size = it->size;
    if (it->place.empty() && kp::restore::is_helper_destination(cat.category, path)) {
      if (place_with_helper(temp.get(), path))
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
    } else if (kp_vfs_utils_move_whole_at(temp.get(), dir.get(), dir_path.c_str(),
                                          it->name.c_str(), TRUE, run.copies, moved.out())) {
      note_placed(run, cat, path, size);
      to_place -= size;
      continue;
    }
    log_move_failure(path, moved);
    g_file_delete(temp.get(), nullptr, nullptr);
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
  // Notes a directory in which the run makes files of its name.
  void note_dir(GFile *dir) { note(dir, this); }

  // Every copy of the run is in place or removed, unless a removal failed:
  // those are tried again, and the note stays while one is left, so that a
  // later restore removes it.
  void finish()
  {
    if (!fd_)
      return;
    bool none_left = true;
    for (const std::string &dir : dirs_) {
      kp::Ref<GFile> file(g_file_new_for_path(dir.c_str()));
      none_left = kp_vfs_utils_remove_copies(file.get(), prefix_.c_str()) && none_left;
    }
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
      for (gsize at = 0; at < length; at += std::strlen(contents.get() + at) + 1) {
        kp::Ref<GFile> copies_dir(g_file_new_for_path(contents.get() + at));
        none_left = kp_vfs_utils_remove_copies(copies_dir.get(), prefix.c_str()) && none_left;
      }
      if (none_left)
        g_unlink(path.get());
    }
    g_dir_close(dir);
  }

 private:
  static constexpr int kTokenLength = 8;
  static constexpr const char *kNotePrefix = "restore-copies-";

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

  RestoreRun run{self, archiver, temp_dir_from_environment(), restored_directory_mode(), {}, 0,
                 nullptr, nullptr, {}, std::vector<guint8>(kChunk), nullptr, false};
  CopyJournal::remove_leftovers();
  CopyJournal journal;
  run.copies = journal.copies();
  // The temporary files bear the run's token too, so that a run that was
  // killed leaves none behind for ever.
  journal.note_dir(run.temp_dir.get());
  run.temps = {run.copies->prefix, nullptr, nullptr};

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
