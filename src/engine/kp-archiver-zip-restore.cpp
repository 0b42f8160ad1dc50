// The restore side of the zip archiver: the worker thread that reads each
// category archive and puts every file back at its absolute path, through a
// temporary file, asking the UI about newer files and file/folder clashes.
#include "gsf-input-crypt.h"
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

enum UnpackResult {
  UNPACK_OK = 0,
  UNPACK_FAILED = 1,
  UNPACK_CANCELLED = 2,
  UNPACK_USER_CANCELLED = 3,
  UNPACK_BAD_RESPONSE = 4,
};

// What extracting one entry to its temporary file came to.
enum class Extract { OK, NO_SPACE, CORRUPT, INTERRUPTED, FAILED };

// Device files are read in pieces of this size to compare them with an entry.
constexpr size_t kCrcChunk = 256 << 10;
// More than this must stay free on the temporary volume after an entry.
constexpr guint64 kTempReserve = 524287;
constexpr const char *kDefaultTempDir = "file:///var/tmp";
constexpr const char *kSudo = "/usr/bin/sudo";
constexpr const char *kHelper = "/usr/sbin/vesk-backup-restore-locale";
constexpr const char *kBookmarksDir = "/usr/share/vesk-bookmarks";
constexpr const char *kSystemFiles[] = {"/etc/vesk-af-init/locale", "/etc/bluetooth/name",
                                        "/etc/localtime"};
constexpr const char *kSystemDirs[] = {"/var/lib/bluetooth",
                                       "/var/lib/keltor-application-manager"};

struct GsfInputDeleter {
  void operator()(GsfInput *input) const { g_object_unref(input); }
};
using InputRef = std::unique_ptr<GsfInput, GsfInputDeleter>;

struct StringListDeleter {
  void operator()(GList *list) const { g_list_free_full(list, g_free); }
};
using StringList = std::unique_ptr<GList, StringListDeleter>;

// An extracted settings or applications file waiting for its category to end.
struct MovedFile {
  kp::Ref<GFile> temp;
  kp::Ref<GFile> dest;
  guint64 size;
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
  void add(kp::Ref<GFile> temp, GFile *dest, guint64 size)
  {
    files_.push_back({std::move(temp), kp::ref(dest), size});
  }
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
  // The workers extracting the category's small entries ahead, and the
  // category's archive, while a category is restored.
  mutable ExtractAhead *ahead = nullptr;
  // How moves across file systems name and announce their copies, and how
  // the temporary files are named (their directory noted once, up front).
  const KpVfsUtilsCopies *copies = nullptr;
  KpVfsUtilsCopies temps = {};
  // The unpack thread's buffer for reading device files.
  mutable std::vector<guint8> crc_buffer;
  mutable struct ArchiveReader *reader = nullptr;
};

gboolean is_cancelled(const RestoreRun &run) { return kp_archiver_get_cancelled(run.archiver); }

// Whether a restore limited to a selection takes the file at the path the
// archive gives it ("/" and its name below "Root").
bool is_chosen(const RestoreRun &run, const char *path)
{
  KpRestoreSelection *selection = run.self->priv->selection;
  return selection == nullptr || kp_restore_selection_match(selection, path, nullptr);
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

bool is_below(const std::string &path, const char *dir)
{
  size_t length = std::strlen(dir);
  return path.size() > length + 1 && path.compare(0, length, dir) == 0 && path[length] == '/';
}

// Destinations of the settings and applications that the application's user
// may not write.
bool is_system_file(const char *path)
{
  std::string p(path);
  if (p.size() > 1 && p.back() == '/')
    p.pop_back();
  for (const char *file : kSystemFiles)
    if (p == file)
      return true;
  for (const char *dir : kSystemDirs)
    if (is_below(p, dir))
      return true;
  return false;
}

gboolean matches_any(GList *patterns, const char *path)
{
  for (GList *l = patterns; l != nullptr; l = l->next)
    if (g_pattern_match_simple(static_cast<const char *>(l->data), path))
      return TRUE;
  return FALSE;
}

// An archive name that is no plain name would let the destination climb out
// of its directory ("Root/../etc") past the checks made on the path.
bool is_plain_name(const char *name)
{
  return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && std::strchr(name, '/') == nullptr;
}

// Moves a file into a place the application's user may not write, through
// sudo and the privileged helper. The source is gone afterwards either way.
bool place_with_helper(GFile *temp, GFile *dest)
{
  kp::CharPtr source(g_file_get_path(temp));
  kp::CharPtr destination(g_file_get_path(dest));
  bool placed = false;
  if (source && destination) {
    // By its full path: a PATH of the user's choosing must not pick the program.
    const char *argv[] = {kSudo, kHelper, source.get(), destination.get(), nullptr};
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
void note_placed(const RestoreRun &run, KpCategory category, GFile *where, guint64 size)
{
  kp_restore_transform_add_uri(run.self->priv->restore_transform, category, where);
  KpRestoreTally *tally = kp_archiver_get_restore_tally(run.archiver);
  tally->restored_files++;
  tally->restored_size += size;
}

void count_unwritten(const RestoreRun &run, guint64 size)
{
  kp_archiver_add_processed_size(run.archiver, size);
  kp_archiver_add_processed_files(run.archiver, 1);
  kp_archiver_push_progress_event(run.archiver);
}

enum class Same { YES, NO, CANCELLED };

// Whether the device already holds the entry's file: its time within the
// second that the backup allows, its size the entry's, and then (read only
// when both agree) its CRC-32 the entry's.
Same same_as_device(const RestoreRun &run, const char *path, const VeskGsfZipFile &file,
                    time_t mtime)
{
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime - mtime > 1 ||
      mtime - st.st_mtime > 1 || static_cast<guint64>(st.st_size) != file.size)
    return Same::NO;
  kp::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd)
    return Same::NO;
  std::vector<guint8> &buffer = run.crc_buffer;
  buffer.resize(kCrcChunk);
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

int ask(const RestoreRun &run, KpEventConflictType type, GFile *dest, glong existing_time,
        glong backup_time)
{
  kp_archiver_push_conflict_event(run.archiver, type, dest, existing_time, backup_time);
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

// Where an entry is extracted: the unpack thread reports each chunk as it
// goes; a worker that extracts ahead only counts them, and the unpack thread
// reports them when it takes the entry.
struct Extraction {
  guint8 *buffer;
  bool report;
  guint64 copied = 0;
};

// Stock libgsf checks no CRC-32, so the bytes extracted are checked here
// against the archive's directory.
Extract check_entry(guint32 crc, guint64 copied, bool has_crc, guint32 expected_crc,
                    gsf_off_t expected_size, kp::Error &error)
{
  if (!has_crc || expected_crc != crc || expected_size < 0 ||
      static_cast<guint64>(expected_size) != copied) {
    g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "Archive entry damaged (CRC-32 %08x, %" G_GUINT64_FORMAT
                " bytes; the archive records %08x, %" G_GINT64_FORMAT " bytes)",
                crc, copied, expected_crc, static_cast<gint64>(expected_size));
    return Extract::CORRUPT;
  }
  return Extract::OK;
}

// Copies the entry into the open temporary file.
Extract copy_entry(const RestoreRun &run, GsfInput *entry, GOutputStream *out, Extraction &how,
                   kp::Error &error)
{
  guint8 *buffer = how.buffer;
  gsf_off_t size = gsf_input_size(entry);
  gsf_off_t remaining = size;
  guint64 &copied = how.copied;
  guint32 crc = 0;
  while (remaining > 0) {
    if (is_cancelled(run))
      return Extract::INTERRUPTED;
    size_t chunk = static_cast<size_t>(std::min<gsf_off_t>(remaining, KP_ARCHIVER_ZIP_BUFFER_SIZE));
    if (gsf_input_read(entry, chunk, buffer) == nullptr) {
      kp_log_error("Restore IO error from gsf.");
      g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED,
                          "Error reading from the archive");
      return Extract::CORRUPT;
    }
    if (is_cancelled(run))
      return Extract::INTERRUPTED;
    if (!kp_vfs_utils_write(out, buffer, chunk, error.out()))
      return error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE) ? Extract::NO_SPACE : Extract::FAILED;
    if (is_cancelled(run))
      return Extract::INTERRUPTED;
    crc = vesk_gsf_crc32(crc, buffer, chunk);
    remaining -= static_cast<gsf_off_t>(chunk);
    copied += chunk;
    if (how.report) {
      kp_archiver_add_processed_size(run.archiver, chunk);
      if (copied % 32 == 0)
        kp_archiver_push_progress_event(run.archiver);
    }
  }
  guint32 expected_crc = 0;
  bool has_crc = gsf_infile_zip_get_crc32(entry, &expected_crc);
  return check_entry(crc, copied, has_crc, expected_crc, gsf_infile_zip_get_size(entry), error);
}

// Extracts data of the given size, written by copy, to a new temporary file
// with the entry's mode and time. *temp receives the file whenever one was
// created, also on failure.
template <typename Copy>
Extract extract_to_temp(const RestoreRun &run, gsf_off_t size, guint32 mode, time_t mtime,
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
  if (has_room(run, temp_uri, static_cast<guint64>(std::max<gsf_off_t>(size, 0))))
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
  if (result == Extract::OK &&
      !kp_vfs_utils_uri_set_timestamp_and_mode(temp_uri, mtime, mode, nullptr))
    kp_log_warning("Failed to set timestamp and permissions during restore.");
  return result;
}

// Extracts one entry to a new temporary file with the entry's mode and time.
Extract extract_entry(const RestoreRun &run, GsfInput *entry, guint32 mode, time_t mtime,
                      Extraction &how, kp::Ref<GFile> *temp, kp::Error &error)
{
  auto copy = [&](GOutputStream *out, kp::Error &failure) {
    return copy_entry(run, entry, out, how, failure);
  };
  return extract_to_temp(run, gsf_input_size(entry), mode, mtime, copy, temp, error);
}

// The archive's tree below "Root" as its central directory gives it, in the
// order libgsf's reader presents it (a child where its name first appears),
// without that reader's object per entry, which cost more than the entries'
// restore with thousands of small files and grows with their count.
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

// The category's archive as the unpack thread reads it: the central
// directory, and libgsf's reader, opened only for an entry that this thread
// extracts itself (a large one, or one the workers did not extract).
struct ArchiveReader {
  GsfInput *source;
  kp::Ref<GsfInfile> zip;
  bool opened = false;

  // libgsf's child for the entry at the path below "Root", or null.
  InputRef child(std::string_view key)
  {
    if (!opened) {
      opened = true;
      zip.reset(vesk_gsf_infile_zip_new(source, nullptr));
    }
    if (!zip)
      return nullptr;
    std::vector<std::string> parts{"Root"};
    for (size_t at = 0; at <= key.size();) {
      size_t slash = std::min(key.find('/', at), key.size());
      parts.emplace_back(key.substr(at, slash - at));
      at = slash + 1;
    }
    std::vector<const char *> names;
    for (const std::string &part : parts)
      names.push_back(part.c_str());
    names.push_back(nullptr);
    return InputRef(gsf_infile_child_by_aname(zip.get(), names.data()));
  }
};

// Worker threads extract the small entries of a category to their temporary
// files, in archive order and a bounded window ahead of the unpack thread:
// each reads an entry's raw data through a source of their own, in turns,
// and inflates it, checks it and writes it on its own. The unpack thread
// takes every decision in order as before and uses an entry extracted ahead
// instead of extracting it itself. Entries that the device already holds or
// that are excluded are left to the unpack thread, and so is everything
// after a worker met anything but success (no room, a damaged entry): from
// there on the unpack thread extracts alone, as it would have.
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
      kp::Ref<GsfInput> file(GSF_INPUT(gsf_input_stdio_new(archive_path, nullptr)));
      kp::Ref<GsfInput> source;
      if (file)
        source.reset(gsf_input_crypt_new(file.get(), run.self->priv->password, nullptr));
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
      // workers' way, which keeps libgsf's reader, costly to open, closed.
      lock.unlock();
      extract(item, own_raw_, own_data_, own_stream(), sources_[0].get());
      lock.lock();
      item.done = true;
    } else {
      awaited_ = &item;
      done_.wait(lock, [&item] { return item.done; });
      awaited_ = nullptr;
    }
    if (item.result != Extract::OK) {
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
      if (record->is_dir || !record->locatable || !g_str_has_prefix(file.name, "Root/"))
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
         static_cast<guint64>(st.st_size) == file.size))
      return;
    raw.resize(static_cast<size_t>(file.compressed_size));
    if (!vesk_gsf_zip_read_raw(source, &file, raw.data()))
      return;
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
      return check_entry(vesk_gsf_crc32(0, data.data(), n), produced, true, file.crc32,
                         static_cast<gsf_off_t>(file.size), failure);
    };
    item.result = extract_to_temp(run_, item.size, mode, mtime, copy, &item.temp, item.error);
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
Extract obtain_entry(const RestoreRun &run, GsfInput *entry, Taken &ahead, guint32 mode,
                     time_t mtime, kp::Ref<GFile> *temp, kp::Error &error)
{
  if (ahead.taken) {
    *temp = std::move(ahead.temp);
    error = std::move(ahead.error);
    kp_archiver_add_processed_size(run.archiver, ahead.copied);
    kp_archiver_push_progress_event(run.archiver);
    return ahead.result;
  }
  Extraction how{run.self->priv->buffer, true};
  return extract_entry(run, entry, mode, mtime, how, temp, error);
}

void set_corrupt(GError **error, const char *path, const kp::Error &cause)
{
  g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_CORRUPT, "Corrupt backup, %s: %s", path,
              cause.message());
}

int invalid_response(int response)
{
  kp_log_critical("Invalid response: %d", response);
  return UNPACK_BAD_RESPONSE;
}

// A settings or applications file: extracted now, moved into place once the
// whole category has been extracted; no questions are asked for these.
int unpack_deferred_file(const RestoreRun &run, GsfInput *entry, Taken &ahead, GFile *dest,
                         const char *path, guint32 mode, time_t mtime, guint64 size,
                         MovedFiles &moved, GError **error)
{
  kp::Ref<GFile> temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, entry, ahead, mode, mtime, &temp, failure);
  if (is_cancelled(run)) {
    if (temp)
      g_file_delete(temp.get(), nullptr, nullptr);
    return UNPACK_CANCELLED;
  }
  if (extracted == Extract::OK) {
    moved.add(std::move(temp), dest, size);
    kp_archiver_add_processed_files(run.archiver, 1);
    kp_archiver_push_progress_event(run.archiver);
    return UNPACK_OK;
  }
  if (temp)
    g_file_delete(temp.get(), nullptr, nullptr);
  if (extracted == Extract::NO_SPACE)
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE, "Restore, not enough space");
  else if (extracted == Extract::CORRUPT)
    set_corrupt(error, path, failure);
  else
    g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Failed to restore setting %s: %s",
                path, failure.message());
  return UNPACK_FAILED;
}

void log_move_failure(const char *path, const kp::Error &error)
{
  kp_log_warning("Couldn't move file: %s (%s)\n", path, error.message());
}

// Any other file: extracted, then moved into place unless the device holds a
// newer file or a folder of that name, which the user is asked about.
int unpack_file(const RestoreRun &run, KpCategory category, GsfInput *entry, Taken &ahead,
                GFile *dest, const char *path, guint32 mode, time_t mtime, guint64 size,
                GError **error)
{
  kp::Ref<GFile> temp;
  kp::Error failure;
  Extract extracted = obtain_entry(run, entry, ahead, mode, mtime, &temp, failure);
  bool done = extracted == Extract::OK;
  bool skipped = false;
  int response = KP_CONFLICT_RESPONSE_NONE;

  if (extracted != Extract::OK) {
    // The entry's failure decides the result below.
  } else if (category == KP_CATEGORY_BOOKMARKS && is_below(path, kBookmarksDir)) {
    kp_log_info("sudo-restoring bookmarks");
    if (place_with_helper(temp.get(), dest))
      note_placed(run, category, dest, size);
    temp.reset();
  } else if (kp_vfs_utils_move_whole(temp.get(), dest, FALSE, run.copies, failure.out())) {
    note_placed(run, category, dest, size);
    temp.reset();
  } else if (!name_taken(failure)) {
    log_move_failure(path, failure);
    done = false;
  } else {
    done = false;
    GFileType type = G_FILE_TYPE_UNKNOWN;
    time_t dest_time = 0;
    kp_vfs_utils_uri_get_timestamp(dest, &dest_time, nullptr);
    if (!kp_vfs_utils_uri_get_file_type(dest, &type, nullptr)) {
      // The move's failure stands.
    } else if (type == G_FILE_TYPE_REGULAR || type == G_FILE_TYPE_DIRECTORY) {
      // A folder of that name keeps its place: the file goes next to it
      // under a numbered name. A file is replaced, asking first when it is
      // newer than the backed-up one by more than the second that an equal
      // time may differ by: a changed file of the same time is replaced as
      // an older one is.
      bool beside = type == G_FILE_TYPE_DIRECTORY;
      response = KP_CONFLICT_RESPONSE_YES;
      if (beside) {
        response = ask(run, KP_EVENT_CONFLICT_DIR_FILE, dest, dest_time, mtime);
      } else if (dest_time - mtime > 1 &&
                 !kp_backup_locations_is_auto_restore(run.self->priv->locations, path) &&
                 !kp_archiver_get_replace_all(run.archiver)) {
        response = ask(run, KP_EVENT_CONFLICT_FILE_FILE, dest, dest_time, mtime);
        if (response == KP_CONFLICT_RESPONSE_YES_ALL)
          kp_archiver_set_replace_all(run.archiver, TRUE);
      }
      switch (response) {
        case KP_CONFLICT_RESPONSE_YES:
        case KP_CONFLICT_RESPONSE_YES_ALL: {
          kp::Ref<GFile> placed;
          if (beside) {
            GFile *renamed = nullptr;
            done = kp_vfs_utils_move_to_unique_uri_full(temp.get(), dest, run.copies, &renamed,
                                                        failure.out());
            placed.reset(renamed);
          } else {
            done = kp_vfs_utils_move_whole(temp.get(), dest, TRUE, run.copies, failure.out());
            placed = kp::ref(dest);
          }
          if (done) {
            note_placed(run, category, placed.get(), size);
            temp.reset();
          } else {
            log_move_failure(path, failure);
          }
          break;
        }
        case KP_CONFLICT_RESPONSE_NO:
          skipped = true;
          kp_archiver_get_restore_tally(run.archiver)->skipped_files++;
          break;
        case KP_CONFLICT_RESPONSE_CANCEL:
          break;
        default:
          return invalid_response(response);
      }
    }
  }

  if (response != KP_CONFLICT_RESPONSE_CANCEL) {
    kp_archiver_add_processed_files(run.archiver, 1);
    kp_archiver_push_progress_event(run.archiver);
  }
  if (temp)
    g_file_delete(temp.get(), nullptr, nullptr);

  if (response == KP_CONFLICT_RESPONSE_CANCEL)
    return UNPACK_USER_CANCELLED;
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  if (skipped || done)
    return UNPACK_OK;
  if (extracted == Extract::NO_SPACE || failure.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE))
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE, "Restore, not enough space");
  else if (extracted == Extract::CORRUPT)
    set_corrupt(error, path, failure);
  else
    g_set_error(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Failed to restore %s: %s", path,
                failure.message());
  return UNPACK_FAILED;
}

int archiver_unpack_dir(const RestoreRun &run, KpCategory category, const TreeNode *dir,
                        GFile *dest_dir, GList *patterns, MovedFiles &moved, GError **error);

// The file entries at any depth below an archive directory that the restore takes.
int count_files(const RestoreRun &run, const TreeNode *dir)
{
  int count = 0;
  std::vector<const TreeNode *> pending{dir};
  while (!pending.empty()) {
    const TreeNode *node = pending.back();
    pending.pop_back();
    for (const TreeNode *child : node->children) {
      if (child->is_dir)
        pending.push_back(child);
      else if (is_chosen(run, ("/" + std::string(child->key)).c_str()))
        count++;
    }
  }
  return count;
}

// A directory of the archive: made on the device (unless excluded) and walked.
int unpack_subdir(const RestoreRun &run, KpCategory category, const TreeNode *dir, GFile *dest,
                  gboolean excluded, GList *patterns, MovedFiles &moved, GError **error)
{
  if (excluded)
    return archiver_unpack_dir(run, category, dir, dest, patterns, moved, error);
  if (is_cancelled(run))
    return UNPACK_CANCELLED;

  kp::Error made;
  if (g_file_make_directory(dest, nullptr, made.out())) {
    kp_vfs_utils_uri_set_mode(dest, run.dir_mode, nullptr);
    return archiver_unpack_dir(run, category, dir, dest, patterns, moved, error);
  }
  GFileType type = G_FILE_TYPE_UNKNOWN;
  if (!name_taken(made) || !kp_vfs_utils_uri_get_file_type(dest, &type, nullptr) ||
      type == G_FILE_TYPE_DIRECTORY)
    return archiver_unpack_dir(run, category, dir, dest, patterns, moved, error);

  int response = ask(run, KP_EVENT_CONFLICT_FILE_DIR, dest, 0, 0);
  switch (response) {
    case KP_CONFLICT_RESPONSE_YES: {
      kp::Ref<GFile> renamed(kp_vfs_utils_create_unique_dir(dest, run.dir_mode));
      return archiver_unpack_dir(run, category, dir, renamed ? renamed.get() : dest, patterns,
                                 moved, error);
    }
    case KP_CONFLICT_RESPONSE_NO:
      kp_archiver_get_restore_tally(run.archiver)->skipped_files += count_files(run, dir);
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

// Walks one archive directory onto the device directory it maps to. Entries
// are read strictly one after another: libgsf cannot interleave them. The
// entries are known by their records; libgsf's child (an object, a seek and
// an inflater) is opened only where this thread reads the entry, and an
// entry left alone has its local header looked at, as opening it did.
int archiver_unpack_dir(const RestoreRun &run, KpCategory category, const TreeNode *dir,
                        GFile *dest_dir, GList *patterns, MovedFiles &moved, GError **error)
{
  if (is_cancelled(run))
    return UNPACK_CANCELLED;
  KpRestoreSelection *selection = run.self->priv->selection;
  for (const TreeNode *node : dir->children) {
    // Known by its place in the archive, which a folder renamed at a
    // question does not change.
    if (selection != nullptr) {
      std::string at_path = "/" + std::string(node->key);
      if (node->is_dir ? !kp_restore_selection_leads_into(selection, at_path.c_str())
                       : !is_chosen(run, at_path.c_str()))
        continue;
    }
    std::string name_copy(node->name);
    const char *name = name_copy.c_str();
    // A name the system could not create here is left out with all below it.
    kp::Ref<GFile> dest(is_plain_name(name) && std::strlen(name) <= NAME_MAX
                            ? g_file_get_child(dest_dir, name)
                            : nullptr);
    kp::CharPtr path(dest ? g_file_get_path(dest.get()) : nullptr);
    if (!path || std::strlen(path.get()) >= PATH_MAX) {
      kp::CharPtr dir_path(g_file_get_path(dest_dir));
      std::string skipped(dir_path ? dir_path.get() : "");
      if (skipped.empty() || skipped.back() != '/')
        skipped += '/';
      skipped += name;
      kp_log_warning("Skipping archive entry with the name '%s'", skipped.c_str());
      kp_archiver_add_left_out(run.archiver, skipped.c_str());
      continue;
    }
    gboolean excluded = matches_any(patterns, path.get());

    if (node->is_dir) {
      int result = unpack_subdir(run, category, node, dest.get(), excluded, patterns, moved, error);
      if (result != UNPACK_OK)
        return result;
      continue;
    }

    const VeskGsfZipFile &file = node->record->file;
    InputRef child;
    // Opens libgsf's child, or checks the local header of an entry left
    // alone; false with the error set when the entry cannot be opened.
    auto open_entry = [&](bool to_read) {
      if (!to_read && node->record->locatable &&
          vesk_gsf_zip_has_local_header(run.reader->source, &file))
        return true;
      if (!child)
        child = run.reader->child(node->key);
      if (!child) {
        kp::Error cause(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                            "Archive entry cannot be opened"));
        set_corrupt(error, path.get(), cause);
      }
      return child != nullptr;
    };

    int result = UNPACK_OK;
    guint32 mode = file.mode & 0777;
    time_t mtime = std::max<time_t>(static_cast<time_t>(file.mtime), 0);
    Taken ahead;
    Same same = excluded ? Same::NO : same_as_device(run, path.get(), file, mtime);
    if (same == Same::CANCELLED)
      return UNPACK_CANCELLED;
    if (excluded || same == Same::YES) {
      if (!open_entry(false))
        return UNPACK_FAILED;
      if (same == Same::YES)
        kp_archiver_get_restore_tally(run.archiver)->up_to_date_files++;
      count_unwritten(run, file.size);
    } else if (!(ahead.taken = run.ahead->take(node->key, &ahead.result, &ahead.temp,
                                               ahead.error, &ahead.copied)) &&
               !open_entry(true)) {
      return UNPACK_FAILED;
    } else if (category == KP_CATEGORY_SETTINGS || category == KP_CATEGORY_APPLICATIONS) {
      result = unpack_deferred_file(run, child.get(), ahead, dest.get(), path.get(), mode, mtime,
                                    file.size, moved, error);
    } else {
      result = unpack_file(run, category, child.get(), ahead, dest.get(), path.get(), mode, mtime,
                           file.size, error);
    }
    if (result != UNPACK_OK)
      return result;
  }
  return UNPACK_OK;
}

// Settings and applications go into place newest first, once all of their
// category has been extracted. True when the device ran out of space for one.
bool move_into_place(const RestoreRun &run, KpCategory category, MovedFiles &moved)
{
  bool no_space = false;
  auto &files = moved.files();
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    kp::Ref<GFile> temp = std::move(it->temp);
    GFile *dest = it->dest.get();
    kp::CharPtr path(g_file_get_path(dest));
    if (is_system_file(path.get())) {
      if (place_with_helper(temp.get(), dest))
        note_placed(run, category, dest, it->size);
      continue;
    }
    kp::Error error;
    if (kp_vfs_utils_move_whole(temp.get(), dest, TRUE, run.copies, error.out())) {
      note_placed(run, category, dest, it->size);
    } else {
      log_move_failure(path.get(), error);
      no_space = no_space || error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      g_file_delete(temp.get(), nullptr, nullptr);
    }
  }
  return no_space;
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

  // Every copy of the run is in place or removed: the note goes.
  void finish()
  {
    if (fd_)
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
      for (gsize at = 0; at < length; at += std::strlen(contents.get() + at) + 1) {
        kp::Ref<GFile> copies_dir(g_file_new_for_path(contents.get() + at));
        kp_vfs_utils_remove_copies(copies_dir.get(), prefix.c_str());
      }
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

// Restores one category of the backup; on UNPACK_FAILED the error is set.
int unpack_category(const RestoreRun &run, KpCategory category, GError **error)
{
  KpArchiverZipPrivate *priv = run.self->priv;
  kp::CharPtr archive_path(kp_backup_info_get_category_archive_path(priv->backup_info, category));
  kp::Error gsf_error;
  InputRef file(GSF_INPUT(gsf_input_stdio_new(archive_path.get(), gsf_error.out())));
  if (!file) {
    kp_log_warning("Could not open backup file");
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_FAILED, "Could not open backup file");
    return UNPACK_FAILED;
  }
  if (is_cancelled(run))
    return UNPACK_CANCELLED;

  InputRef crypt(gsf_input_crypt_new(file.get(), priv->password, gsf_error.out()));
  if (!crypt) {
    kp_log_error("gsf: (%d) %s\n", gsf_error ? gsf_error->code : 0, gsf_error.message());
    set_unreadable(error, file.get(), archive_path.get(), priv->password, gsf_error);
    return UNPACK_FAILED;
  }

  std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)> index(
      vesk_gsf_zip_index_new(crypt.get(), gsf_error.out()), vesk_gsf_zip_index_free);
  if (!index || gsf_error) {
    kp_log_error("Failed to open zip file: %s", gsf_error.message());
    set_unreadable(error, file.get(), archive_path.get(), priv->password, gsf_error);
    return UNPACK_FAILED;
  }

  ArchiveTree tree(index.get());
  if (tree.root() == nullptr)
    return UNPACK_OK;

  kp::Ref<GFile> dest_root(g_file_new_for_uri("file:///"));
  StringList patterns(kp_backup_locations_get_uris(priv->locations, category, TRUE));
  if (category == KP_CATEGORY_SETTINGS)
    kp_utils_shutdown_gconfd();

  MovedFiles moved;
  int result;
  {
    ArchiveReader reader{crypt.get(), {}};
    ExtractAhead ahead(run, index.get(), archive_path.get(), patterns.get());
    run.reader = &reader;
    run.ahead = &ahead;
    result = archiver_unpack_dir(run, category, tree.root(), dest_root.get(), patterns.get(),
                                 moved, error);
    run.ahead = nullptr;
    run.reader = nullptr;
  }
  patterns.reset();
  if (result == UNPACK_OK &&
      (category == KP_CATEGORY_SETTINGS || category == KP_CATEGORY_APPLICATIONS) &&
      move_into_place(run, category, moved)) {
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_NO_SPACE, "Restore, not enough space");
    result = UNPACK_FAILED;
  }
  return result;
}

// A restore limited to a selection counts what the selection holds in the
// archives' directories, and notes the paths of it that they do not hold.
void count_selection(KpArchiverZip *self, KpCategory categories)
{
  KpArchiverZipPrivate *priv = self->priv;
  KpRestoreSelection *selection = priv->selection;
  guint paths = kp_restore_selection_get_n_paths(selection);
  std::vector<gboolean> found(paths, FALSE);
  guint64 size = 0;
  int files = 0;
  kp::Unique<KpBackupListing, kp_backup_listing_free> listing(
      kp_backup_listing_new(priv->backup_info, categories, priv->password, nullptr));
  guint count = listing ? kp_backup_listing_get_n_files(listing.get()) : 0;
  for (guint i = 0; i < count; i++) {
    const KpBackupListingFile *file = kp_backup_listing_get_file(listing.get(), i);
    if (kp_restore_selection_match(selection, file->path, found.data())) {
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
                 nullptr, nullptr, {}, {}, nullptr};
  CopyJournal::remove_leftovers();
  CopyJournal journal;
  run.copies = journal.copies();
  // The temporary files bear the run's token too, so that a run that was
  // killed leaves none behind for ever.
  journal.note_dir(run.temp_dir.get());
  run.temps = {run.copies->prefix, nullptr, nullptr};

  KpCategory in_backup = kp_backup_info_get_categories(priv->backup_info);
  KpCategory restoring = in_backup & priv->categories;
  if (priv->selection != nullptr) {
    count_selection(self, restoring);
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
    result = unpack_category(run, category, error.out());
    if (result == UNPACK_OK) {
      kp_restore_failure_remove_category(failure, category);
    } else if (result == UNPACK_FAILED) {
      kp_log_warning("Restore of %s failed: %s", kp_category_to_non_translated_string(category),
                     error.message());
      if (error.matches(KP_ERROR, KP_ERROR_RESTORE_NO_SPACE))
        kp_restore_failure_set_category_reason(failure, category,
                                               KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
      else if (error.matches(KP_ERROR, KP_ERROR_RESTORE_CORRUPT))
        kp_restore_failure_set_category_reason(failure, category,
                                               KP_RESTORE_FAILURE_CORRUPT_BACKUP);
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
