#include "kp-archiver-zip.h"

#include "gsf-output-crypt.h"
#include "kp-archiver-zip-deflate.h"
#include "kp-archiver-zip-private.h"
#include "kp-backend.h"
#include "kp-config.h"
#include "kp-error-utils.h"
#include "kp-file-entry.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-vfs-utils.h"
#include "vesk-gsf.h"

#include <gsf/gsf.h>
#include <glib/gstdio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

G_DEFINE_TYPE_WITH_PRIVATE(KpArchiverZip, kp_archiver_zip, KP_TYPE_ARCHIVER)

namespace {

enum PackResult { PACK_OK = 0, PACK_FAILED = 1, PACK_CANCELLED = 2 };

// Below this much free space a failed write means that the card is full.
constexpr guint64 kNoSpaceThreshold = 10240;

struct GsfOutputDeleter {
  void operator()(GsfOutput *output) const { g_object_unref(output); }
};
using OutputRef = std::unique_ptr<GsfOutput, GsfOutputDeleter>;

gboolean is_cancelled(KpArchiverZip *self) { return kp_archiver_get_cancelled(KP_ARCHIVER(self)); }

GFile *backup_dir(KpArchiverZip *self) { return kp_backup_info_get_uri(self->priv->backup_info); }

guint64 free_space(KpArchiverZip *self, gboolean *known)
{
  kp::Ref<GFileInfo> info(g_file_query_filesystem_info(
      backup_dir(self), G_FILE_ATTRIBUTE_FILESYSTEM_FREE, nullptr, nullptr));
  *known = info && g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
  return *known ? g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE)
                : 0;
}

// The card ran out: what it had free then, and what the backup still needed
// of the room it was judged to need, beyond what it had written by then.
void note_ran_out(KpArchiverZip *self, guint64 space)
{
  KpArchiverZipPrivate *priv = self->priv;
  guint64 written = priv->writing ? kp_backup_info_get_disk_usage(priv->backup_info) : 0;
  priv->ran_out = TRUE;
  priv->ran_out_free = space;
  priv->ran_out_needed = priv->space_needed > written ? priv->space_needed - written : 0;
}

void set_no_space(KpArchiverZip *self, GError **error, const char *message)
{
  gboolean known = FALSE;
  guint64 space = free_space(self, &known);
  note_ran_out(self, space);
  g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_NO_SPACE, message);
}

// A write that failed on a card with (almost) no room left is a full card.
void set_write_error(KpArchiverZip *self, GError **error, const char *message)
{
  gboolean known = FALSE;
  guint64 space = free_space(self, &known);
  if (known && space < kNoSpaceThreshold) {
    note_ran_out(self, space);
    g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_NO_SPACE,
                        "Backup, no space on memorycard");
  } else {
    g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_FAILED, message);
  }
}

void set_failed(GError **error, const char *message)
{
  g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_FAILED, message);
}

// A card that refuses writing to anyone is read-only; one that refuses this
// user lacks the permission.
void set_refused(GError **error, bool read_only)
{
  if (read_only)
    g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_READ_ONLY, "Memory card read only");
  else
    g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_PERMISSION_DENIED,
                        "Memory card, permission denied");
}

gboolean is_no_space_error(const GError *error)
{
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
}

// The stdio sink reports the system error number as the code of its own domain.
gboolean is_refused_errno(const GError *error)
{
  return g_error_matches(error, gsf_output_error_id(), EPERM) ||
         g_error_matches(error, gsf_output_error_id(), EACCES) ||
         g_error_matches(error, gsf_output_error_id(), EROFS);
}

gboolean is_no_space_errno(const GError *error)
{
  return g_error_matches(error, gsf_output_error_id(), ENOSPC);
}

// Closes what an archive was written through, outermost first, so that each
// layer can still hand its last bytes to the next. FALSE when any close failed.
gboolean close_layers(GsfOutput *zip, GsfOutput *crypt, GsfOutput *file)
{
  gboolean closed = TRUE;
  for (GsfOutput *layer : {zip, crypt, file})
    if (layer != nullptr && !gsf_output_close(layer))
      closed = FALSE;
  return closed;
}

// The directory children of one archive, by path below "Root". Each
// directory is made once and stays open until the archive closes, so that
// the writer holds one child per directory, not one per stored file.
class DirectoryChildren {
 public:
  explicit DirectoryChildren(GsfOutfile *root) : root_(root) {}

  GsfOutfile *get(std::string_view dir_name)
  {
    // A file in "/" itself goes straight below "Root": the zip writer
    // refuses a directory with an empty name.
    if (dir_name.empty())
      return root_;
    // Files come directory by directory, mostly.
    if (last_ != nullptr && dir_name == last_name_)
      return last_;
    auto found = children_.find(std::string(dir_name));
    if (found == children_.end()) {
      std::string name(dir_name);
      GsfOutput *child = gsf_outfile_new_child(root_, name.c_str(), TRUE);
      if (child == nullptr)
        return nullptr;
      found = children_.emplace(std::move(name), OutputRef(child)).first;
    }
    last_name_ = found->first;
    last_ = GSF_OUTFILE(found->second.get());
    return last_;
  }

  // Closes every directory child; FALSE when one of them failed to close.
  gboolean close()
  {
    gboolean closed = TRUE;
    for (auto &[name, child] : children_)
      if (!gsf_output_close(child.get()))
        closed = FALSE;
    children_.clear();
    last_ = nullptr;
    return closed;
  }

 private:
  GsfOutfile *root_;
  std::unordered_map<std::string, OutputRef> children_;
  std::string_view last_name_;
  GsfOutfile *last_ = nullptr;
};

// Where a listed file goes in the archive: the directory child named by its
// parent's path without the leading "/", and its short name.
struct EntryPlace {
  std::string_view dir;
  const char *name;
};

EntryPlace place_of(const char *path)
{
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr)
    return {std::string_view(), path};
  const char *end = slash;
  while (end > path && end[-1] == '/')
    end--;
  const char *begin = path[0] == '/' ? path + 1 : path;
  return {std::string_view(begin, end > begin ? static_cast<size_t>(end - begin) : 0), slash + 1};
}

// The pieces of one file read and not yet written, in order: mostly one,
// so without the blocks a deque makes for each file.
class PieceQueue {
 public:
  bool empty() const { return head_ == pieces_.size(); }
  kp::deflate::Piece *front() const { return pieces_[head_].get(); }
  void push_back(std::unique_ptr<kp::deflate::Piece> piece) { pieces_.push_back(std::move(piece)); }
  void pop_front()
  {
    pieces_[head_++].reset();
    if (head_ == pieces_.size() || head_ >= 64) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  template <typename Visit>
  void for_each(Visit &&visit) const
  {
    for (size_t i = head_; i < pieces_.size(); i++)
      visit(*pieces_[i]);
  }

 private:
  std::vector<std::unique_ptr<kp::deflate::Piece>> pieces_;
  size_t head_ = 0;
};

// A file on its way through the deflate pool, its pieces compressed by the
// workers and written in order. A small file is read by a worker; a large
// one, or the rest of a small one that grew after it was listed, by the
// archive thread.
struct FileJob {
  explicit FileJob(const kp::FileList::File &list_file) : file(list_file) {}
  ~FileJob()
  {
    if (child)
      gsf_output_close(child.get());
  }
  FileJob(const FileJob &) = delete;
  FileJob &operator=(const FileJob &) = delete;

  const kp::FileList::File &file;
  // A link or an empty folder: an entry without data to read.
  bool bare = S_ISLNK(file.mode) || S_ISDIR(file.mode);
  kp::Fd input;  // while the archive thread reads it
  std::string unreadable;  // why the archive thread could not open it
  bool read_all = false;
  guint64 read = 0;
  std::vector<guint8> tail;  // the last bytes read, the next piece's dictionary
  kp::deflate::Method method = kp::deflate::Method::UNDECIDED;
  PieceQueue pieces;
  OutputRef child;
  guint32 crc = 0;
  guint64 written = 0;
};

// What is read ahead of the writing stays within a fixed window, whatever
// the size or the number of the files.
constexpr size_t kWindowBytes = 8 << 20;
// While the window is filled, the pieces go to the pool once they hold this
// much: a large file's piece at once, so that the workers begin while the
// archive thread reads on; small files a few hundred at a time, since a
// wake-up of a worker costs as much as deflating several of them.
constexpr size_t kBatchBytes = 256 << 10;
// Pieces in flight for each worker: many small files, so that the workers
// are seldom all asleep and woken again.
constexpr size_t kPiecesPerWorker = 64;

// Writes the files of one category below "Root": the archive thread opens and
// reads the files in order, the pool deflates their pieces, and each entry is
// written in order as its pieces come back.
class CategoryWriter {
 public:
  CategoryWriter(KpArchiverZip *self, DirectoryChildren &dirs, kp::deflate::Pool &pool,
                 const kp::FileList &files, GError **error)
      : self_(self), dirs_(dirs), pool_(pool), files_(files), error_(error),
        window_pieces_(kPiecesPerWorker * pool.threads())
  {
  }
  ~CategoryWriter()
  {
    // No worker may still hold a piece of the jobs freed here.
    pool_.drop();
  }
  CategoryWriter(const CategoryWriter &) = delete;
  CategoryWriter &operator=(const CategoryWriter &) = delete;

  int run()
  {
    int result = PACK_OK;
    while (result == PACK_OK) {
      if (is_cancelled(self_))
        return PACK_CANCELLED;
      result = fill();
      if (result != PACK_OK || jobs_.empty())
        break;
      result = write_head();
    }
    return result;
  }

 private:
  // Opens and reads files until the window is full or nothing is left; a
  // cancel stops it within one piece. The window is refilled once half of it
  // has been written, and the pieces go to the pool together, so that the
  // workers are woken once for many small files, not once for each.
  int fill()
  {
    if (pieces_ > window_pieces_ / 2 || bytes_ > kWindowBytes / 2)
      return PACK_OK;
    std::vector<kp::deflate::Piece *> batch;
    int result = read_pieces(batch);
    pool_.submit(batch);
    return result;
  }

  int read_pieces(std::vector<kp::deflate::Piece *> &batch)
  {
    size_t submitted_at = bytes_;
    while (pieces_ < window_pieces_ && bytes_ < kWindowBytes) {
      if (is_cancelled(self_))
        return PACK_CANCELLED;
      if (bytes_ - submitted_at >= kBatchBytes) {
        pool_.submit(batch);
        batch.clear();
        submitted_at = bytes_;
      }
      FileJob *job = !jobs_.empty() && !jobs_.back()->read_all ? jobs_.back().get() : nullptr;
      if (job == nullptr) {
        if (next_ == files_.size())
          return PACK_OK;
        jobs_.push_back(std::make_unique<FileJob>(files_[next_++]));
        job = jobs_.back().get();
        job->read_all = true;
        if (job->bare)
          continue;
        if (job->file.size < kp::deflate::kPieceSize) {
          add_worker_read(job, batch);
          continue;
        }
        job->input = opener_.open(job->file.path, &job->unreadable);
        if (!job->input)
          continue;
        job->read_all = false;
      }
      if (!read_piece(job, batch)) {
        set_failed(error_, "Error reading vfs file");
        return PACK_FAILED;
      }
    }
    return PACK_OK;
  }

  // A small file is opened, read and compressed by a worker: as much as it
  // was said to hold, and one byte more to see its end.
  void add_worker_read(FileJob *job, std::vector<kp::deflate::Piece *> &batch)
  {
    auto piece = std::make_unique<kp::deflate::Piece>();
    piece->path = job->file.path;
    piece->capacity = static_cast<size_t>(job->file.size) + 1;
    piece->first = true;
    piece->method = &job->method;
    pieces_++;
    bytes_ += piece->capacity;
    batch.push_back(piece.get());
    job->pieces.push_back(std::move(piece));
  }

  bool read_piece(FileJob *job, std::vector<kp::deflate::Piece *> &batch)
  {
    // As much as the file was said to hold, and one byte more to see its end
    // without another piece.
    guint64 expected = job->file.size;
    size_t request = expected >= job->read
                         ? static_cast<size_t>(std::min<guint64>(kp::deflate::kPieceSize,
                                                                 expected - job->read + 1))
                         : kp::deflate::kPieceSize;
    auto piece = std::make_unique<kp::deflate::Piece>();
    piece->dictionary = job->tail.size();
    piece->capacity = piece->dictionary + request;
    piece->input = std::make_unique_for_overwrite<guint8[]>(piece->capacity);
    std::copy(job->tail.begin(), job->tail.end(), piece->input.get());
    size_t n = 0;
    if (!kp::deflate::read_fully(job->input.get(), piece->input.get() + piece->dictionary, request,
                                 &n))
      return false;
    piece->size = n;
    piece->first = job->read == 0;
    piece->last = n < request;
    piece->method = &job->method;
    job->read += n;
    if (piece->last) {
      job->read_all = true;
      job->input.reset();
    } else {
      keep_tail(job, piece.get());
    }
    pieces_++;
    bytes_ += piece->capacity;
    batch.push_back(piece.get());
    job->pieces.push_back(std::move(piece));
    return true;
  }

  // The last bytes of a piece prime the deflate of the next one.
  static void keep_tail(FileJob *job, const kp::deflate::Piece *piece)
  {
    size_t total = piece->dictionary + piece->size;
    size_t keep = std::min(total, kp::deflate::kDictionarySize);
    job->tail.assign(piece->input.get() + total - keep, piece->input.get() + total);
  }

  // Waits for a piece, looking at the cancel flag meanwhile.
  bool wait_for(kp::deflate::Piece *piece)
  {
    while (!pool_.wait(piece, G_USEC_PER_SEC / 50))
      if (is_cancelled(self_))
        return false;
    return true;
  }

  // Writes the next piece of the first file, or the whole entry.
  int write_head()
  {
    KpArchiver *archiver = KP_ARCHIVER(self_);
    FileJob *job = jobs_.front().get();
    if (job->bare)
      return write_bare(job);
    if (job->pieces.empty() && !job->read_all) {
      // The rest of a small file that grew after it was listed: nothing of
      // it is in flight until it is read here.
      std::vector<kp::deflate::Piece *> batch;
      if (!read_piece(job, batch)) {
        set_failed(error_, "Error reading vfs file");
        return PACK_FAILED;
      }
      pool_.submit(batch);
    }
    if (!job->child) {
      EntryPlace place = place_of(job->file.path);
      GsfOutfile *dir = folder_of(place);
      if (dir == nullptr)
        return PACK_FAILED;
      if (!job->unreadable.empty())
        return leave_out(job->unreadable);
      // The first piece decides how the entry is written. The file being
      // written first is the one being read when nothing else is in flight,
      // so the window always holds a piece of it.
      g_assert(!job->pieces.empty());
      kp::deflate::Piece *first = job->pieces.front();
      if (!wait_for(first))
        return PACK_CANCELLED;
      if (!first->unreadable.empty())
        return leave_out(first->unreadable);
      if (first->read_failed) {
        set_failed(error_, "Error reading vfs file");
        return PACK_FAILED;
      }
      if (first->last)
        return write_whole(dir, place.name);
      if (first->path != nullptr) {
        // The worker read as much as the file was said to hold, and more.
        job->input = std::move(first->fd);
        job->read = first->size;
        job->read_all = false;
        keep_tail(job, first);
      }
      job->child.reset(gsf_outfile_new_child(dir, place.name, FALSE));
      if (!job->child) {
        set_failed(error_, "Could not create file in archive");
        return PACK_FAILED;
      }
      GsfOutfile *child = GSF_OUTFILE(job->child.get());
      gsf_outfile_zip_set_mode(child, job->file.mode & 0777);
      gsf_outfile_zip_set_time(child, static_cast<time_t>(job->file.mtime));
      vesk_gsf_outfile_zip_set_raw(child, job->method == kp::deflate::Method::STORE ? 0 : 8);
    }

    g_assert(!job->pieces.empty());
    kp::deflate::Piece *piece = job->pieces.front();
    if (!wait_for(piece))
      return PACK_CANCELLED;
    bool stored = job->method == kp::deflate::Method::STORE;
    const guint8 *bytes = stored ? piece->data() : piece->output.get();
    size_t n = stored ? piece->size : piece->output_size;
    if (!gsf_output_write(job->child.get(), n, bytes)) {
      set_write_error(self_, error_, "Backup, could not write to archive");
      return PACK_FAILED;
    }
    job->crc = piece->first ? piece->crc : vesk_gsf_crc32_combine(job->crc, piece->crc, piece->size);
    job->written += piece->size;
    kp_archiver_add_processed_size(archiver, piece->size);
    kp_archiver_push_progress_event(archiver);
    bool last = piece->last;
    pieces_--;
    bytes_ -= piece->capacity;
    job->pieces.pop_front();
    if (!last)
      return PACK_OK;

    vesk_gsf_outfile_zip_set_raw_sums(GSF_OUTFILE(job->child.get()), job->crc, job->written);
    OutputRef child(job->child.release());
    if (!gsf_output_close(child.get())) {
      set_write_error(self_, error_, "Backup, could not close archive file");
      return PACK_FAILED;
    }
    jobs_.pop_front();
    kp_archiver_add_processed_files(archiver, 1);
    kp_archiver_push_progress_event(archiver);
    return PACK_OK;
  }

  // The head file is one piece, done: its entry is written at once.
  int write_whole(GsfOutfile *dir, const char *name)
  {
    KpArchiver *archiver = KP_ARCHIVER(self_);
    FileJob *job = jobs_.front().get();
    const kp::deflate::Piece *piece = job->pieces.front();
    bool stored = job->method == kp::deflate::Method::STORE;
    VeskGsfRawEntry entry = {job->file.mode & 0777, static_cast<time_t>(job->file.mtime),
                             static_cast<guint16>(stored ? 0 : 8), piece->crc, piece->size};
    if (!vesk_gsf_outfile_zip_add_raw(dir, name, &entry, stored ? piece->data() : piece->output.get(),
                                      stored ? piece->size : piece->output_size)) {
      set_write_error(self_, error_, "Backup, could not write to archive");
      return PACK_FAILED;
    }
    kp_archiver_add_processed_size(archiver, piece->size);
    kp_archiver_push_progress_event(archiver);
    pieces_--;
    bytes_ -= piece->capacity;
    jobs_.pop_front();
    kp_archiver_add_processed_files(archiver, 1);
    kp_archiver_push_progress_event(archiver);
    return PACK_OK;
  }

  // The directory child an entry goes below; null, the error set, when it
  // cannot be made.
  GsfOutfile *folder_of(const EntryPlace &place)
  {
    GsfOutfile *dir = dirs_.get(place.dir);
    if (dir == nullptr) {
      kp_log_warning("Backup, could not create folder");
      set_failed(error_, "Could not create folder");
    }
    return dir;
  }

  // A link, its target stored as its data, or an empty folder, as zip tools
  // write them.
  int write_bare(FileJob *job)
  {
    KpArchiver *archiver = KP_ARCHIVER(self_);
    EntryPlace place = place_of(job->file.path);
    GsfOutfile *dir = folder_of(place);
    if (dir == nullptr)
      return PACK_FAILED;
    bool link = S_ISLNK(job->file.mode);
    const char *target = link ? kp::FileList::target(job->file) : "";
    gsize length = std::strlen(target);
    std::string name(place.name);
    if (!link)
      name += '/';
    VeskGsfRawEntry entry = {link ? (S_IFLNK | 0777) : (S_IFDIR | (job->file.mode & 0777)),
                             static_cast<time_t>(job->file.mtime), 0,
                             vesk_gsf_crc32(0, target, length), length};
    if (!vesk_gsf_outfile_zip_add_raw(dir, name.c_str(), &entry,
                                      reinterpret_cast<const guint8 *>(target), length)) {
      set_write_error(self_, error_, "Backup, could not write to archive");
      return PACK_FAILED;
    }
    kp_archiver_add_processed_size(archiver, length);
    jobs_.pop_front();
    kp_archiver_add_processed_files(archiver, 1);
    kp_archiver_push_progress_event(archiver);
    return PACK_OK;
  }

  // The head file could not be taken: it is told and the category goes on.
  int leave_out(const std::string &why)
  {
    FileJob *job = jobs_.front().get();
    kp_log_warning("Couldn't read file:'%s' to save, %s", job->file.path, why.c_str());
    kp_archiver_add_left_out(KP_ARCHIVER(self_), job->file.path);
    job->pieces.for_each([this](const kp::deflate::Piece &piece) {
      pieces_--;
      bytes_ -= piece.capacity;
    });
    jobs_.pop_front();
    return PACK_OK;
  }

  KpArchiverZip *self_;
  DirectoryChildren &dirs_;
  kp::deflate::Pool &pool_;
  const kp::FileList &files_;
  kp::deflate::FileOpener opener_;
  size_t next_ = 0;  // the first file not yet opened
  GError **error_;
  std::deque<std::unique_ptr<FileJob>> jobs_;
  size_t window_pieces_;
  size_t pieces_ = 0;
  size_t bytes_ = 0;
};

// Puts what was written on the card, or on every file system when the card
// could not be opened.
bool flush_card(const kp::Fd &card)
{
  if (card)
    return ::syncfs(card.get()) == 0;
  sync();
  return true;
}

GList *string_list_free(GList *list)
{
  g_list_free_full(list, g_free);
  return nullptr;
}

// The files of one category: its locations minus its exclusions, its
// documents, and for the settings the whole configuration database.
void category_files(KpArchiverZip *self, KpCategory category, kp::FileList &files)
{
  KpArchiverZipPrivate *priv = self->priv;
  GList *locations = kp_backup_locations_get_uris(priv->locations, category, FALSE);
  GList *exclusions = kp_backup_locations_get_uris(priv->locations, category, TRUE);
  kp_vfs_utils_list_files_filtered(
      locations, exclusions, files, [self](const char *path, const char *reason) {
        kp_log_warning("Couldn't take '%s' to save, %s", path, reason);
        kp_archiver_add_left_out(KP_ARCHIVER(self), path);
      });
  string_list_free(locations);
  string_list_free(exclusions);

  if (priv->user_files != nullptr)
    kp_user_files_list_files(priv->user_files, category, files);
  if (category == KP_CATEGORY_SETTINGS && priv->gconf_dir != nullptr) {
    GList *gconf = g_list_append(nullptr, g_file_get_path(priv->gconf_dir));
    kp_vfs_utils_list_files_filtered(gconf, nullptr, files);
    string_list_free(gconf);
  }
}

int pack_category(KpArchiverZip *self, kp::deflate::Pool &pool, KpCategory category,
                  GError **error)
{
  KpArchiverZipPrivate *priv = self->priv;
  KpArchiver *archiver = KP_ARCHIVER(self);
  if (is_cancelled(self))
    return PACK_CANCELLED;
  if (category == 0)
    return PACK_OK;

  kp_archiver_set_current_category(archiver, category);
  kp_backup_info_reset_categories(priv->backup_info, category);

  kp::FileList files;
  category_files(self, category, files);
  if (files.empty())
    return PACK_OK;
  if (is_cancelled(self))
    return PACK_CANCELLED;

  kp::CharPtr path(kp_backup_info_get_category_archive_path(priv->backup_info, category));
  g_unlink(path.get());
  if (is_cancelled(self))
    return PACK_CANCELLED;

  kp::Error open_error;
  OutputRef file(gsf_output_stdio_new(path.get(), open_error.out()));
  if (!file) {
    if (is_refused_errno(open_error.get()))
      set_refused(error, open_error->code == EROFS);
    else if (is_no_space_errno(open_error.get()))
      set_no_space(self, error, "No space");
    else
      set_failed(error, "Could not create backup file");
    return PACK_FAILED;
  }
  OutputRef crypt(gsf_output_crypt_new(file.get(), priv->password));
  if (!crypt) {
    set_write_error(self, error, "Could not create crypt file");
    close_layers(nullptr, nullptr, file.get());
    g_unlink(path.get());
    return PACK_FAILED;
  }
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(crypt.get(), nullptr));
  if (!zip) {
    set_failed(error, "Could not create zip file");
    close_layers(nullptr, crypt.get(), file.get());
    g_unlink(path.get());
    return PACK_FAILED;
  }
  OutputRef root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
  if (!root) {
    set_failed(error, "Backup, could not create subdir in archive");
    close_layers(GSF_OUTPUT(zip.get()), crypt.get(), file.get());
    g_unlink(path.get());
    return PACK_FAILED;
  }

  int files_before = kp_archiver_get_processed_files(archiver);
  guint64 size_before = kp_archiver_get_processed_size(archiver);

  int result;
  DirectoryChildren dirs(GSF_OUTFILE(root.get()));
  {
    CategoryWriter writer(self, dirs, pool, files, error);
    result = writer.run();
  }
  if (!dirs.close() && result == PACK_OK) {
    kp_log_warning("Backup, could not close zip dir");
    set_failed(error, "Could not close zip dir");
    result = PACK_FAILED;
  }

  if (!gsf_output_close(root.get()) && result == PACK_OK) {
    kp_log_warning("Backup, could not close archive");
    set_write_error(self, error, "Could not close archive");
    result = PACK_FAILED;
  }
  root.reset();
  // The zip writer sends its central directory, the encrypting stream its
  // last chunks, and the file its buffered data: each can meet a full card.
  // The card is judged before the file closes: a failed file leaves it then.
  gboolean closed = close_layers(GSF_OUTPUT(zip.get()), crypt.get(), nullptr);
  zip.reset();
  if (!closed && result == PACK_OK) {
    set_write_error(self, error, "Could not close archive");
    result = PACK_FAILED;
  }
  if (!gsf_output_close(file.get()) && result == PACK_OK) {
    set_write_error(self, error, "Could not close archive");
    result = PACK_FAILED;
  }

  if (result != PACK_OK) {
    g_unlink(path.get());
    kp_archiver_set_processed_files(archiver, files_before);
    kp_archiver_set_processed_size(archiver, size_before);
    return result;
  }
  kp_backup_info_set_data_amount(priv->backup_info, category,
                                 kp_archiver_get_processed_size(archiver) - size_before,
                                 kp_archiver_get_processed_files(archiver) - files_before);
  priv->completed_categories |= category;
  return PACK_OK;
}

}  // namespace

gpointer archiver_zip_pack_thread_func(gpointer data)
{
  KpArchiverZip *self = KP_ARCHIVER_ZIP(data);
  KpArchiver *archiver = KP_ARCHIVER(data);
  KpArchiverZipPrivate *priv = self->priv;
  g_return_val_if_fail(!priv->is_restore, nullptr);
  if (priv->user_files != nullptr)
    for (GSList *l = priv->user_files->left_out; l != nullptr; l = l->next)
      kp_archiver_add_left_out(archiver, static_cast<const char *>(l->data));

  // A short grace period in which a cancel writes nothing at all.
  for (guint waited = 0; waited < priv->start_wait_ms && !is_cancelled(self);) {
    guint step = MIN(priv->start_wait_ms - waited, 500u);
    g_usleep(step * (G_USEC_PER_SEC / 1000));
    waited += step;
  }

  // The backup is written in its staging directory and takes its name once
  // complete. A backup of this name (a damaged one too) stays listed and
  // whole until then, unless the card has room only for one of them: then
  // it goes first, its metadata before the rest.
  kp::Unique<KpBackupInfo, kp_backup_info_unref> named(kp_backup_info_ref(priv->backup_info));
  kp::CharPtr named_path(g_file_get_path(kp_backup_info_get_uri(named.get())));
  gboolean replacing =
      named_path && g_file_test(named_path.get(), G_FILE_TEST_IS_DIR) &&
      !g_file_test(named_path.get(), G_FILE_TEST_IS_SYMLINK);
  kp::Error dir_error;
  gboolean dir_ready = TRUE;
  // A cancel in the grace period leaves the old backup alone.
  if (replacing && priv->replace_in_place && !is_cancelled(self)) {
    dir_ready = kp_backup_info_clear_dir(named.get(), dir_error.out());
    // Said only once it is so: a card that refuses to remove the metadata
    // leaves the old backup listed and whole.
    priv->old_backup_removed = !kp_backup_info_has_metadata(named.get());
    if (dir_ready && g_rmdir(named_path.get()) != 0) {
      int saved_errno = errno;
      g_set_error(dir_error.out(), G_IO_ERROR, g_io_error_from_errno(saved_errno),
                  "Could not remove %s: %s", named_path.get(), g_strerror(saved_errno));
      dir_ready = FALSE;
    }
  }
  KpBackupInfo *staged = nullptr;
  if (dir_ready)
    dir_ready = kp_backup_info_begin_staging(named.get(), &staged, dir_error.out());
  if (!dir_ready) {
    kp_log_warning("Couldn't prepare the backup directory: %s", dir_error.message());
    GError *error = nullptr;
    if (dir_error.matches(G_IO_ERROR, G_IO_ERROR_READ_ONLY) ||
        dir_error.matches(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
      set_refused(&error, dir_error.matches(G_IO_ERROR, G_IO_ERROR_READ_ONLY));
    else if (is_no_space_error(dir_error.get()))
      set_no_space(self, &error, "No space");
    else
      set_failed(&error, "Could not create backup directory");
    kp::Error owned(error);
    kp_archiver_push_error_event(archiver, owned.get());
    return nullptr;
  }
  kp_backup_info_unref(priv->backup_info);
  priv->backup_info = staged;
  priv->writing = TRUE;
  // A cancelled replace that had room for both keeps the old backup as it
  // was, and nothing of the new one.
  gboolean keeps_old = replacing && !priv->replace_in_place;

  // The progress flushes the card alone, and the card is flushed once more
  // before the metadata tells that the backup is whole.
  kp::CharPtr dir_path(g_file_get_path(backup_dir(self)));
  kp::Fd card(dir_path ? ::open(dir_path.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  kp_archiver_set_sync_fd(archiver, card.get());

  int result = PACK_OK;
  kp::Error error;
  {
    kp::deflate::Pool pool(g_get_num_processors());
    for (guint i = 0; i < KP_CATEGORY_COUNT && result == PACK_OK; i++)
      result = pack_category(self, pool, priv->categories & kp_category_from_index(i), error.out());
  }

  if (result == PACK_CANCELLED && keeps_old) {
    kp_backup_info_remove_dir(priv->backup_info, nullptr);
    priv->completed_categories = 0;
    kp_archiver_set_processed_files(archiver, 0);
    kp_archiver_set_processed_size(archiver, 0);
  } else if (result == PACK_FAILED) {
    kp_backup_info_remove_dir(priv->backup_info, nullptr);
  } else {
    kp_backup_info_set_categories(priv->backup_info, priv->completed_categories);
    if (priv->completed_categories == 0) {
      kp_backup_info_remove_dir(priv->backup_info, nullptr);
    } else {
      // A backup without its metadata would not be complete: that is a
      // failure, not a success.
      kp::Error metadata_error;
      if (!flush_card(card)) {
        kp_log_warning("Couldn't flush the backup to the card: %s", g_strerror(errno));
        set_write_error(self, error.out(), "Could not write the backup to the card");
        kp_backup_info_remove_dir(priv->backup_info, nullptr);
        result = PACK_FAILED;
      } else if (!kp_backup_info_write_metadata(priv->backup_info, metadata_error.out())) {
        kp_log_warning("Couldn't write the backup metadata: %s", metadata_error.message());
        if (is_no_space_error(metadata_error.get()))
          set_no_space(self, error.out(), "Backup, no space on memorycard");
        else
          set_write_error(self, error.out(), "Could not write backup metadata");
        kp_backup_info_remove_dir(priv->backup_info, nullptr);
        result = PACK_FAILED;
      } else {
        kp::Error place_error;
        if (!kp_backup_info_end_staging(named.get(), priv->backup_info, place_error.out())) {
          kp_log_warning("Couldn't put the new backup in place: %s", place_error.message());
          set_failed(error.out(), "Could not put the backup in place");
          kp_backup_info_remove_dir(priv->backup_info, nullptr);
          result = PACK_FAILED;
        }
      }
    }
  }

  kp_archiver_set_total_size(
      archiver, kp_backup_info_get_size_for_categories(priv->backup_info, priv->completed_categories));
  kp_archiver_set_total_files(archiver, kp_backup_info_get_num_files_for_categories(
                                            priv->backup_info, priv->completed_categories));

  // Nothing of the card stays open once the end is told: the card may be
  // unmounted then. After the final report the archiver belongs to the UI
  // thread again.
  kp_archiver_set_sync_fd(archiver, -1);
  card.reset();
  switch (result) {
    case PACK_OK:
      kp_archiver_push_finished_event(archiver);
      break;
    case PACK_FAILED:
      kp_archiver_push_error_event(archiver, error.get());
      break;
    default:
      kp_backend_confirm_cancel(kp_archiver_get_backend(archiver));
      break;
  }
  return nullptr;
}

static void kp_archiver_zip_finalize(GObject *object)
{
  KpArchiverZipPrivate *priv = KP_ARCHIVER_ZIP(object)->priv;
  g_clear_pointer(&priv->backup_info, kp_backup_info_unref);
  g_clear_pointer(&priv->restore_transform, kp_restore_transform_unref);
  g_clear_pointer(&priv->selection, kp_restore_selection_unref);
  g_ptr_array_unref(priv->not_found);
  g_clear_object(&priv->gconf_dir);
  g_free(priv->buffer);
  g_free(priv->password);
  G_OBJECT_CLASS(kp_archiver_zip_parent_class)->finalize(object);
}

static void kp_archiver_zip_class_init(KpArchiverZipClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kp_archiver_zip_finalize;
  KP_ARCHIVER_CLASS(klass)->pack_thread_func = archiver_zip_pack_thread_func;
  KP_ARCHIVER_CLASS(klass)->unpack_thread_func = archiver_zip_unpack_thread_func;
}

static void kp_archiver_zip_init(KpArchiverZip *self)
{
  self->priv = static_cast<KpArchiverZipPrivate *>(kp_archiver_zip_get_instance_private(self));
  self->priv->buffer = static_cast<guint8 *>(g_malloc0(KP_ARCHIVER_ZIP_BUFFER_SIZE));
  self->priv->not_found = g_ptr_array_new_with_free_func(g_free);
}

static KpArchiverZip *archiver_zip_new(KpBackupInfo *backup_info, KpCategory categories,
                                       const char *password, gboolean is_restore)
{
  auto *self = static_cast<KpArchiverZip *>(g_object_new(KP_TYPE_ARCHIVER_ZIP, nullptr));
  KpArchiverZipPrivate *priv = self->priv;
  priv->backup_info = kp_backup_info_ref(backup_info);
  priv->locations = kp_backup_locations_get();
  KpConfig *config = kp_config_get();
  GFile *gconf_dir = config != nullptr ? kp_config_get_gconf_dir(config) : nullptr;
  priv->gconf_dir = gconf_dir != nullptr ? G_FILE(g_object_ref(gconf_dir)) : nullptr;
  priv->categories = categories;
  priv->password = g_strdup(password);
  priv->is_restore = is_restore;
  priv->start_wait_ms = KP_BACKEND_DEFAULT_BACKUP_WAIT_MS;
  return self;
}

KpArchiver *kp_archiver_zip_new_backup(KpBackupInfo *backup_info, KpUserFiles *user_files,
                                       int total_files, guint64 total_size, const char *password)
{
  g_return_val_if_fail(backup_info != NULL, nullptr);
  g_return_val_if_fail(user_files != NULL, nullptr);
  KpArchiverZip *self = archiver_zip_new(backup_info, kp_backup_info_get_categories(backup_info),
                                         password, FALSE);
  self->priv->user_files = user_files;
  kp_archiver_set_total_files(KP_ARCHIVER(self), total_files);
  kp_archiver_set_total_size(KP_ARCHIVER(self), total_size);
  return KP_ARCHIVER(self);
}

void kp_archiver_zip_set_start_wait(KpArchiverZip *archiver, guint milliseconds)
{
  g_return_if_fail(KP_IS_ARCHIVER_ZIP(archiver));
  archiver->priv->start_wait_ms = milliseconds;
}

void kp_archiver_zip_set_replace_in_place(KpArchiverZip *archiver, gboolean in_place)
{
  g_return_if_fail(KP_IS_ARCHIVER_ZIP(archiver));
  archiver->priv->replace_in_place = in_place;
}

gboolean kp_archiver_zip_get_old_backup_removed(KpArchiverZip *archiver)
{
  g_return_val_if_fail(KP_IS_ARCHIVER_ZIP(archiver), FALSE);
  return archiver->priv->old_backup_removed;
}

void kp_archiver_zip_set_space_needed(KpArchiverZip *archiver, guint64 needed)
{
  g_return_if_fail(KP_IS_ARCHIVER_ZIP(archiver));
  archiver->priv->space_needed = needed;
}

gboolean kp_archiver_zip_get_ran_out(KpArchiverZip *archiver, guint64 *free_space,
                                     guint64 *needed)
{
  g_return_val_if_fail(KP_IS_ARCHIVER_ZIP(archiver), FALSE);
  KpArchiverZipPrivate *priv = archiver->priv;
  if (free_space != nullptr)
    *free_space = priv->ran_out_free;
  if (needed != nullptr)
    *needed = priv->ran_out_needed;
  return priv->ran_out;
}

KpArchiver *kp_archiver_zip_new_restore(KpBackupInfo *backup_info, KpCategory categories,
                                        const char *password)
{
  g_return_val_if_fail(backup_info != NULL, nullptr);
  KpArchiverZip *self = archiver_zip_new(backup_info, categories, password, TRUE);
  self->priv->restore_transform = kp_restore_transform_new(backup_info);
  return KP_ARCHIVER(self);
}

void kp_archiver_zip_set_restore_selection(KpArchiverZip *archiver,
                                           KpRestoreSelection *selection)
{
  g_return_if_fail(KP_IS_ARCHIVER_ZIP(archiver));
  KpArchiverZipPrivate *priv = archiver->priv;
  g_clear_pointer(&priv->selection, kp_restore_selection_unref);
  priv->selection = selection != nullptr ? kp_restore_selection_ref(selection) : nullptr;
}

GPtrArray *kp_archiver_zip_get_not_found(KpArchiverZip *archiver)
{
  g_return_val_if_fail(KP_IS_ARCHIVER_ZIP(archiver), nullptr);
  return archiver->priv->not_found;
}
