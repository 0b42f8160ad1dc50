/*
 * Checks the archives of a backup one category after another on a worker thread and records for
 * each the first thing found wrong with it. An archive is opened in layers, the file, then
 * decryption, then the zip directory; the tree below Root is walked recursively and each file
 * reached is read in chunks for its checksum. Findings gather in a per-category run and move from
 * there into the result, which is handed to the archiver just before the finished event. A damaged
 * category does not end the check, but a cancel or a vanished backup directory does, and the
 * result is then discarded.
 */
#include "kp-archiver-check.h"

#include <gsf/gsf.h>

#include <atomic>
#include <string>

#include "gsf-input-crypt.h"
#include "kp-backend.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils.h"
#include "vesk-gsf.h"

/* ---- the outcome ---------------------------------------------------------- */

struct _KpCheckResult {
  // The creator holds the first reference.
  std::atomic<int> refs{1};
  // An untouched entry also reads as intact, so this mask is what tells an intact category from
  // one that was not checked.
  KpCategory checked = 0;
  struct Entry {
    KpCheckProblem problem = KP_CHECK_INTACT;
    std::string detail;
    std::string file;
  } entries[KP_CATEGORY_COUNT];
};

namespace {

// Entries lie in the order of kp_category_from_index, in which the worker fills them. The match is
// by equality, not by bit, so a value that is no single indexed category gives null, which the
// getters report as intact.
_KpCheckResult::Entry *entry_of(KpCheckResult *result, KpCategory category)
{
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if (kp_category_from_index(i) == category)
      return &result->entries[i];
  return nullptr;
}

}  // namespace

KpCheckResult *kp_check_result_ref(KpCheckResult *result)
{
  g_return_val_if_fail(result != NULL, NULL);
  result->refs.fetch_add(1);
  return result;
}

void kp_check_result_unref(KpCheckResult *result)
{
  // fetch_sub returns the count before the decrement: 1 means this was the last reference, while 2
  // leaves the object to its other holder.
  if (result != nullptr && result->refs.fetch_sub(1) == 1)
    delete result;
}

KpCategory kp_check_result_get_checked(KpCheckResult *result)
{
  g_return_val_if_fail(result != NULL, 0);
  return result->checked;
}

KpCategory kp_check_result_get_damaged(KpCheckResult *result)
{
  g_return_val_if_fail(result != NULL, 0);
  KpCategory damaged = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if (result->entries[i].problem != KP_CHECK_INTACT)
      damaged |= kp_category_from_index(i);
  return damaged;
}

KpCheckProblem kp_check_result_get_problem(KpCheckResult *result, KpCategory category)
{
  g_return_val_if_fail(result != NULL, KP_CHECK_INTACT);
  auto *entry = entry_of(result, category);
  return entry != nullptr ? entry->problem : KP_CHECK_INTACT;
}

const char *kp_check_result_get_detail(KpCheckResult *result, KpCategory category)
{
  g_return_val_if_fail(result != NULL, "");
  auto *entry = entry_of(result, category);
  // The text belongs to the result, so the caller must hold a reference for as long as it uses the
  // pointer.
  return entry != nullptr ? entry->detail.c_str() : "";
}

const char *kp_check_result_get_file(KpCheckResult *result, KpCategory category)
{
  g_return_val_if_fail(result != NULL, NULL);
  auto *entry = entry_of(result, category);
  return entry != nullptr && entry->problem == KP_CHECK_DAMAGED_FILE ? entry->file.c_str()
                                                                    : nullptr;
}

/* ---- the archiver ---------------------------------------------------------- */

struct _KpArchiverCheckPrivate {
  KpBackupInfo *info;
  char *password;
  KpCheckResult *result;
  gint64 last_progress;
};

G_DEFINE_TYPE_WITH_PRIVATE(KpArchiverCheck, kp_archiver_check, KP_TYPE_ARCHIVER)

namespace {

constexpr gsf_off_t kChunk = 65536;
constexpr gint64 kProgressInterval = G_USEC_PER_SEC / 4;

// DAMAGED and CANCELLED both unwind the recursion at once. DAMAGED has filled in the run's
// problem; CANCELLED leaves it at intact, so it must not be recorded as a finding.
enum class Step { OK, DAMAGED, CANCELLED };

// The state of one category's pass. files and size start at zero because they are compared with
// that category's metadata, whereas the archiver's processed counters run on over the whole check
// for the progress.
struct CheckRun {
  CheckRun(KpArchiverCheck *s, KpCategory c) : self(s), archiver(KP_ARCHIVER(s)), category(c) {}
  KpArchiverCheck *self;
  KpArchiver *archiver;
  KpCategory category;
  int files = 0;
  guint64 size = 0;
  KpCheckProblem problem = KP_CHECK_INTACT;
  std::string detail;
  std::string file;
};

bool cancelled(const CheckRun &run) { return kp_archiver_get_cancelled(run.archiver); }

// Percent of the bytes the metadata tells (of the files where it tells no
// bytes); 100 only at the very end.
void push_progress(CheckRun &run, bool force)
{
  KpArchiverCheckPrivate *priv = run.self->priv;
  gint64 now = g_get_monotonic_time();
  // A skipped event loses nothing, since the next one carries the running totals.
  if (!force && now - priv->last_progress < kProgressInterval)
    return;
  priv->last_progress = now;
  KpArchiver *archiver = run.archiver;
  guint64 total = kp_archiver_get_total_size(archiver);
  guint64 done = kp_archiver_get_processed_size(archiver);
  int total_files = kp_archiver_get_total_files(archiver);
  int done_files = kp_archiver_get_processed_files(archiver);
  guint64 percent = 0;
  // Dividing the total first avoids done * 100, which could overflow. The divisor is rounded down,
  // so the value can run high: a total of 250 gives the divisor 2, and 250 bytes done give 125,
  // which the cap below turns into 99.
  if (total >= 100)
    percent = done / (total / 100);
  else if (total > 0)
    percent = done * 100 / total;
  else if (total_files > 0)
    percent = static_cast<guint64>(done_files) * 100 / static_cast<guint64>(total_files);
  kp_backend_push_event(kp_archiver_get_backend(archiver),
                        kp_event_new_progress(FALSE, done_files, total_files,
                                              static_cast<int>(MIN(percent, 99)), run.category));
}

// Records the finding and returns DAMAGED, so that a caller can leave in one statement. file is
// passed only with KP_CHECK_DAMAGED_FILE, the one problem for which the getter hands it out.
Step damaged(CheckRun &run, KpCheckProblem problem, std::string detail, std::string file = {})
{
  run.problem = problem;
  run.detail = std::move(detail);
  run.file = std::move(file);
  return Step::DAMAGED;
}

// A plain file in a zip reports -1 children and an empty folder 0, so zero has to count as a
// directory.
bool is_directory(GsfInput *child)
{
  return GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
}

// Compares the lengths before reading anything, then sums all the data. Only an entry that passes
// every test counts in run.files and run.size, while the processed size for the progress grows
// with each chunk.
Step check_entry(CheckRun &run, GsfInput *entry, const std::string &path)
{
  guint32 recorded_crc = 0;
  gsf_off_t recorded_size = gsf_infile_zip_get_size(entry);
  if (!gsf_infile_zip_get_crc32(entry, &recorded_crc) || recorded_size < 0)
    return damaged(run, KP_CHECK_DAMAGED_FILE, "no record of " + path, path);
  gsf_off_t remaining = gsf_input_size(entry);
  if (remaining != recorded_size)
    return damaged(run, KP_CHECK_DAMAGED_FILE, "wrong size of " + path, path);
  guint32 crc = 0;
  while (remaining > 0) {
    if (cancelled(run))
      return Step::CANCELLED;
    gsf_off_t n = MIN(remaining, kChunk);
    // With no buffer given, libgsf returns memory of its own that holds only until the next read,
    // so the chunk is summed before the loop goes on. An entry of 150000 bytes is read as 65536,
    // 65536 and 18928.
    const guint8 *data = gsf_input_read(entry, static_cast<size_t>(n), nullptr);
    if (data == nullptr)
      return damaged(run, KP_CHECK_DAMAGED_FILE, "unreadable data in " + path, path);
    crc = vesk_gsf_crc32(crc, data, static_cast<gsize>(n));
    remaining -= n;
    kp_archiver_add_processed_size(run.archiver, static_cast<guint64>(n));
    push_progress(run, false);
  }
  // An empty file skips the loop and keeps crc at 0, the CRC-32 of no data, so its record must be
  // 0 too.
  if (crc != recorded_crc)
    return damaged(run, KP_CHECK_DAMAGED_FILE, "wrong checksum of " + path, path);
  run.files++;
  run.size += static_cast<guint64>(recorded_size);
  kp_archiver_add_processed_files(run.archiver, 1);
  push_progress(run, false);
  return Step::OK;
}

// path: the directory's path as a restore would place it ("" for "Root").
Step check_dir(CheckRun &run, GsfInfile *dir, const std::string &path)
{
  int count = gsf_infile_num_children(dir);
  for (int i = 0; i < count; i++) {
    if (cancelled(run))
      return Step::CANCELLED;
    kp::Ref<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (!child)
      return damaged(run, KP_CHECK_NOT_AN_ARCHIVE, "unreadable entry in " + (path.empty() ? "/" : path));
    const char *name = gsf_input_name(child.get());
    // The empty path of Root gives "/home" for a child "home", and "user" below that gives
    // "/home/user".
    std::string child_path = path + "/" + (name != nullptr ? name : "");
    Step step = is_directory(child.get()) ? check_dir(run, GSF_INFILE(child.get()), child_path)
                                          : check_entry(run, child.get(), child_path);
    if (step != Step::OK)
      return step;
    // A folder with nothing below it is one the archive holds as an entry,
    // an empty folder of the backup, which counts as one of its files.
    if (is_directory(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) == 0) {
      run.files++;
      kp_archiver_add_processed_files(run.archiver, 1);
    }
  }
  return Step::OK;
}

Step check_archive(CheckRun &run)
{
  KpArchiverCheckPrivate *priv = run.self->priv;
  kp::CharPtr path(kp_backup_info_get_category_archive_path(priv->info, run.category));
  // One holder serves all the opens, as each is reached only when those before it succeeded.
  kp::Error error;
  kp::Ref<GsfInput> file(gsf_input_stdio_new(path.get(), error.out()));
  if (!file)
    return damaged(run, KP_CHECK_UNREADABLE, std::string("cannot be opened: ") + error.message());
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(file.get(), priv->password, error.out()));
  if (!plain)
    return damaged(run, KP_CHECK_UNDECRYPTABLE, "cannot be decrypted");
  kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(plain.get(), error.out()));
  if (!zip)
    return damaged(run, KP_CHECK_NOT_AN_ARCHIVE, std::string("no zip archive: ") + error.message());
  kp::Ref<GsfInput> root(gsf_infile_child_by_name(zip.get(), "Root"));
  // A missing Root is no damage in itself: the counts stay 0 and the comparison below decides. If
  // the metadata is known to list 3 files, the outcome is KP_CHECK_OTHER_FILES; if it lists none,
  // the archive passes.
  if (root) {
    if (!is_directory(root.get()))
      return damaged(run, KP_CHECK_NOT_AN_ARCHIVE, "no folder of files");
    Step step = check_dir(run, GSF_INFILE(root.get()), "");
    if (step != Step::OK)
      return step;
  }

  guint64 size = 0;
  int files = 0;
  kp_backup_info_get_data_amount(priv->info, run.category, &size, &files);
  // What the metadata does not tell cannot be compared.
  if ((kp_backup_info_get_num_files_is_known(priv->info, run.category) && run.files != files) ||
      (kp_backup_info_get_size_is_known(priv->info, run.category) && run.size != size))
    return damaged(run, KP_CHECK_OTHER_FILES, "holds other files than the backup lists");
  return Step::OK;
}

bool directory_present(KpBackupInfo *info)
{
  // A failed query gives G_FILE_TYPE_UNKNOWN and so counts as absent, as does a symbolic link in
  // the directory's place.
  return g_file_query_file_type(kp_backup_info_get_uri(info), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS,
                                nullptr) == G_FILE_TYPE_DIRECTORY;
}

gpointer check_thread_func(gpointer data)
{
  auto *self = KP_ARCHIVER_CHECK(data);
  KpArchiver *archiver = KP_ARCHIVER(data);
  KpArchiverCheckPrivate *priv = self->priv;
  KpCategory categories = kp_backup_info_get_categories(priv->info);
  // The totals must be set before the first progress event, which computes its percentage from
  // them.
  kp_archiver_set_total_files(archiver,
                              kp_backup_info_get_num_files_for_categories(priv->info, categories));
  kp_archiver_set_total_size(archiver,
                             kp_backup_info_get_size_for_categories(priv->info, categories));

  auto *result = new KpCheckResult;
  bool stopped = false;
  kp::Error card_gone;
  for (guint i = 0; i < KP_CATEGORY_COUNT && !stopped; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) == 0)
      continue;
    kp_archiver_set_current_category(archiver, category);
    CheckRun run(self, category);
    // Forced, so that the new category shows at once even if the last event went out less than a
    // quarter of a second ago.
    push_progress(run, true);
    Step step = check_archive(run);
    if (step == Step::CANCELLED) {
      stopped = true;
      break;
    }
    // An archive that stops reading because the card went is not damaged:
    // the backup's directory went with the card.
    if (step == Step::DAMAGED && !directory_present(priv->info)) {
      kp_log_warning("Check of %s stopped, the backup is gone: %s",
                     kp_category_to_non_translated_string(category), run.detail.c_str());
      g_set_error_literal(card_gone.out(), KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED,
                          "Memory card removed");
      stopped = true;
      break;
    }
    if (step == Step::DAMAGED)
      kp_log_warning("Check of %s: damaged (%s)", kp_category_to_non_translated_string(category),
                     run.detail.c_str());
    // The same index entry_of searches by. The moves below take the texts out of the run, so the
    // logging has to come first.
    auto &entry = result->entries[i];
    entry.problem = run.problem;
    entry.detail = std::move(run.detail);
    entry.file = std::move(run.file);
    result->checked |= category;
  }

  // After the final report the archiver belongs to the UI thread again.
  if (kp_archiver_get_cancelled(archiver)) {
    // A cancel that arrives after the last archive was read still wins over a complete result.
    kp_check_result_unref(result);
    kp_backend_confirm_cancel(kp_archiver_get_backend(archiver));
  } else if (card_gone) {
    kp_check_result_unref(result);
    kp_archiver_push_error_event(archiver, card_gone.get());
  } else {
    // Hands over the creator's reference. This has to precede the finished event, since its
    // receiver may ask for the result at once.
    priv->result = result;
    kp_backend_push_event(kp_archiver_get_backend(archiver),
                          kp_event_new_progress(FALSE, kp_archiver_get_processed_files(archiver),
                                                kp_archiver_get_total_files(archiver), 100,
                                                kp_archiver_get_current_category(archiver)));
    kp_archiver_push_finished_event(archiver);
  }
  return nullptr;
}

void kp_archiver_check_finalize(GObject *object)
{
  KpArchiverCheckPrivate *priv = KP_ARCHIVER_CHECK(object)->priv;
  g_clear_pointer(&priv->info, kp_backup_info_unref);
  kp_utils_password_free(priv->password);
  // Drops only the archiver's own reference; a caller that got one from
  // kp_archiver_check_get_result keeps the result beyond the archiver.
  g_clear_pointer(&priv->result, kp_check_result_unref);
  G_OBJECT_CLASS(kp_archiver_check_parent_class)->finalize(object);
}

}  // namespace

static void kp_archiver_check_class_init(KpArchiverCheckClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kp_archiver_check_finalize;
  KP_ARCHIVER_CLASS(klass)->unpack_thread_func = check_thread_func;
}

static void kp_archiver_check_init(KpArchiverCheck *self)
{
  // GObject zero-fills the private data, so the result is NULL and last_progress 0 from the start.
  self->priv =
      static_cast<KpArchiverCheckPrivate *>(kp_archiver_check_get_instance_private(self));
}

KpArchiver *kp_archiver_check_new(KpBackupInfo *info, const char *password)
{
  g_return_val_if_fail(info != NULL, NULL);
  auto *self = KP_ARCHIVER_CHECK(g_object_new(KP_TYPE_ARCHIVER_CHECK, nullptr));
  // The worker reads the info throughout the check, so the archiver keeps its own reference until
  // it is finalized.
  self->priv->info = kp_backup_info_ref(info);
  self->priv->password = password != nullptr ? kp_utils_password_dup(password) : nullptr;
  return KP_ARCHIVER(self);
}

KpCheckResult *kp_archiver_check_get_result(KpArchiverCheck *archiver)
{
  g_return_val_if_fail(KP_IS_ARCHIVER_CHECK(archiver), NULL);
  // Read without a lock, which relies on the worker having stored the pointer before it pushed the
  // finished event. After a cancel or a removed card it stays NULL.
  KpCheckResult *result = archiver->priv->result;
  return result != nullptr ? kp_check_result_ref(result) : nullptr;
}
