/*
 * Keeps the counters, flags and result lists of one run and turns them into events for the
 * backend. A subclass supplies the thread functions; the backend attaches itself first and then
 * starts one of them in a detached thread. That worker adds to the counters and lists as it goes
 * and calls the push functions, which wrap the current state in an event and queue it at the
 * backend. The plain fields have no lock, so the two threads rely on order: options are set before
 * the start, and results are read once the worker has reported its end.
 */
#include "kp-archiver.h"

#include "kp-backend.h"

#include <unistd.h>

// GObject zero-fills this struct, so kp_archiver_init sets only the fields whose start value is
// not zero or NULL.
struct _KpArchiverPrivate {
  KpBackend *backend;
  gboolean replace_all;
  int total_files;
  int processed_files;
  guint64 total_size;
  guint64 processed_size;
  // The percentage at the last flush, from which the next one is measured.
  int last_sync_percent;
  int sync_fd;  // on the one file system to flush, or -1 for all
  gint64 last_progress_time;  // wall-clock microseconds
  KpCategory current_category;
  KpRestoreFailure *restore_failure;
  KpCategory written_categories;
  GPtrArray *left_out;
  GPtrArray *damaged;
  KpRestoreTally tally;
};

G_DEFINE_TYPE_WITH_PRIVATE(KpArchiver, kp_archiver, G_TYPE_OBJECT)

static void kp_archiver_finalize(GObject *object)
{
  KpArchiverPrivate *priv = KP_ARCHIVER(object)->priv;
  g_clear_object(&priv->backend);
  g_clear_pointer(&priv->restore_failure, kp_restore_failure_unref);
  g_ptr_array_unref(priv->left_out);
  g_ptr_array_unref(priv->damaged);
  G_OBJECT_CLASS(kp_archiver_parent_class)->finalize(object);
}

static void kp_archiver_class_init(KpArchiverClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kp_archiver_finalize;
}

static void kp_archiver_init(KpArchiver *archiver)
{
  archiver->priv = static_cast<KpArchiverPrivate *>(kp_archiver_get_instance_private(archiver));
  // 0 is a valid descriptor, so the zero-filled field would name a file system to flush.
  archiver->priv->sync_fd = -1;
  archiver->priv->left_out = g_ptr_array_new_with_free_func(g_free);
  archiver->priv->damaged = g_ptr_array_new_with_free_func(g_free);
}

void kp_archiver_set_backend(KpArchiver *archiver, KpBackend *backend)
{
  // The new backend is referenced before the old one is released, so setting the same backend
  // again cannot drop its last reference. The backend holds the archiver in turn; that cycle lasts
  // until the backend releases the archiver at the end of the run.
  if (backend != nullptr)
    g_object_ref(backend);
  g_clear_object(&archiver->priv->backend);
  archiver->priv->backend = backend;
}

KpBackend *kp_archiver_get_backend(KpArchiver *archiver) { return archiver->priv->backend; }

void kp_archiver_set_total_files(KpArchiver *archiver, int total_files)
{
  archiver->priv->total_files = total_files;
}

int kp_archiver_get_total_files(KpArchiver *archiver) { return archiver->priv->total_files; }

void kp_archiver_set_processed_files(KpArchiver *archiver, int processed_files)
{
  archiver->priv->processed_files = processed_files;
}

int kp_archiver_get_processed_files(KpArchiver *archiver)
{
  return archiver->priv->processed_files;
}

void kp_archiver_add_processed_files(KpArchiver *archiver, int files)
{
  archiver->priv->processed_files += files;
}

void kp_archiver_set_total_size(KpArchiver *archiver, guint64 total_size)
{
  archiver->priv->total_size = total_size;
}

guint64 kp_archiver_get_total_size(KpArchiver *archiver) { return archiver->priv->total_size; }

void kp_archiver_set_processed_size(KpArchiver *archiver, guint64 processed_size)
{
  archiver->priv->processed_size = processed_size;
}

guint64 kp_archiver_get_processed_size(KpArchiver *archiver)
{
  return archiver->priv->processed_size;
}

void kp_archiver_add_processed_size(KpArchiver *archiver, guint64 size)
{
  archiver->priv->processed_size += size;
}

void kp_archiver_set_replace_all(KpArchiver *archiver, gboolean replace_all)
{
  archiver->priv->replace_all = replace_all;
}

gboolean kp_archiver_get_replace_all(KpArchiver *archiver) { return archiver->priv->replace_all; }

void kp_archiver_set_current_category(KpArchiver *archiver, KpCategory category)
{
  archiver->priv->current_category = category;
}

KpCategory kp_archiver_get_current_category(KpArchiver *archiver)
{
  return archiver->priv->current_category;
}

void kp_archiver_set_restore_failure(KpArchiver *archiver, KpRestoreFailure *failure)
{
  // Referenced before the old one is released, for the case that both are the same object.
  if (failure != nullptr)
    kp_restore_failure_ref(failure);
  g_clear_pointer(&archiver->priv->restore_failure, kp_restore_failure_unref);
  archiver->priv->restore_failure = failure;
}

KpRestoreFailure *kp_archiver_get_restore_failure(KpArchiver *archiver)
{
  KpRestoreFailure *failure = archiver->priv->restore_failure;
  // The caller gets a reference of its own and must release it, so the failure may outlive the
  // archiver.
  return failure != nullptr ? kp_restore_failure_ref(failure) : nullptr;
}

void kp_archiver_set_written_categories(KpArchiver *archiver, KpCategory categories)
{
  archiver->priv->written_categories = categories;
}

KpCategory kp_archiver_get_written_categories(KpArchiver *archiver)
{
  return archiver->priv->written_categories;
}

void kp_archiver_add_left_out(KpArchiver *archiver, const char *path)
{
  g_return_if_fail(path != NULL);
  // The list owns a copy, which its free function releases, so the caller keeps its own string.
  g_ptr_array_add(archiver->priv->left_out, g_strdup(path));
}

// The array is borrowed: whoever needs it after the archiver is gone must take a reference, as
// take_left_out in the backend does.
GPtrArray *kp_archiver_get_left_out(KpArchiver *archiver) { return archiver->priv->left_out; }

void kp_archiver_add_damaged(KpArchiver *archiver, const char *path)
{
  g_return_if_fail(path != NULL);
  g_ptr_array_add(archiver->priv->damaged, g_strdup(path));
}

GPtrArray *kp_archiver_get_damaged(KpArchiver *archiver) { return archiver->priv->damaged; }

KpRestoreTally *kp_archiver_get_restore_tally(KpArchiver *archiver)
{
  // Points into the private data and so dies with the archiver; the backend copies the struct
  // before it lets go.
  return &archiver->priv->tally;
}

static void push(KpArchiver *archiver, KpEvent *event)
{
  // Hands the event over to the backend's queue, so a backend must be set before the worker
  // starts.
  kp_backend_push_event(archiver->priv->backend, event);
}

void kp_archiver_set_sync_fd(KpArchiver *archiver, int fd)
{
  archiver->priv->sync_fd = fd;
}

// A failed flush shows where it matters: at the worker's own flush before
// it reports success.
static void flush_file_systems(KpArchiverPrivate *priv)
{
  if (priv->sync_fd >= 0)
    syncfs(priv->sync_fd);
  else
    sync();
}

void kp_archiver_push_progress_event(KpArchiver *archiver)
{
  // Flushing and reporting are limited separately, the one by percentage and the other by time, so
  // a call may flush and still send no event.
  KpArchiverPrivate *priv = archiver->priv;

  // Divisor first: no product of the processed size and 100 is formed,
  // except below 100 bytes in all (a few small files chosen), where the
  // bytes themselves would not be a share.
  guint64 divisor = priv->total_size / 100;
  // With 250 bytes in all the divisor is 2, so 250 bytes done give 125: that is cut to 99 while
  // files remain, and otherwise goes out as it is for the backend to clamp to 100. With 50 bytes
  // in all, 25 done give 25 * 100 / 50 = 50.
  guint64 percent64 = divisor != 0            ? priv->processed_size / divisor
                      : priv->total_size != 0 ? priv->processed_size * 100 / priv->total_size
                                              : priv->processed_size;
  int percent = percent64 > G_MAXINT ? G_MAXINT : static_cast<int>(percent64);

  if (priv->processed_files < priv->total_files) {
    // Flushing in steps of at least ten points spreads the slow writing over the run instead of
    // leaving it cached until the end. After a flush at 20, a value of 29 does nothing and 30
    // flushes again.
    if (ABS(priv->last_sync_percent - percent) > 9) {
      priv->last_sync_percent = percent;
      flush_file_systems(priv);
    }
    // The bytes may add up before the last file is done, so 100 is held back until then.
    percent = MIN(percent, 99);
  } else {
    priv->last_sync_percent = 0;
    // A worker that names its file system flushes it itself once its last
    // file is closed, before it reports success; that is once, not at each
    // file after a low estimate of the files.
    if (priv->sync_fd < 0) {
      sync();
      sync();
      sync();
    }
  }

  gint64 now = g_get_real_time();
  gint64 now_sec = now / G_USEC_PER_SEC, last_sec = priv->last_progress_time / G_USEC_PER_SEC;
  gint64 now_usec = now % G_USEC_PER_SEC, last_usec = priv->last_progress_time % G_USEC_PER_SEC;
  // An event passes in a later clock second, or more than 250 ms after the last one within the
  // same second: 10.9 s followed by 11.0 s passes, 11.0 s followed by 11.2 s does not. The call
  // for the last file can be held back too, so a listener must take the end from the finished
  // event.
  if (!(now_sec > last_sec || now_usec - last_usec > 250000))
    return;

  priv->last_progress_time = now;
  push(archiver, kp_event_new_progress(FALSE, priv->processed_files, priv->total_files, percent,
                                       priv->current_category));
}

void kp_archiver_push_progress_finalizing_event(KpArchiver *archiver)
{
  // Not subject to the time limit above, so this notice is sent even right after a progress event.
  push(archiver, kp_event_new_progress(TRUE, 0, 0, 0, 0));
}

void kp_archiver_push_error_event(KpArchiver *archiver, const GError *error)
{
  push(archiver, kp_event_new_error(error));
}

void kp_archiver_push_conflict_event(KpArchiver *archiver, KpEventConflictType type, GFile *uri,
                                     glong existing_time, glong backup_time)
{
  push(archiver, kp_event_new_conflict(type, uri, existing_time, backup_time));
}

void kp_archiver_push_finished_event(KpArchiver *archiver)
{
  KpArchiverPrivate *priv = archiver->priv;
  push(archiver, kp_event_new_finished(priv->processed_size, priv->processed_files,
                                       priv->restore_failure, priv->written_categories));
}

void kp_archiver_push_cancelled_event(KpArchiver *archiver)
{
  push(archiver, kp_event_new_cancelled());
}

static gboolean start_thread(KpArchiver *archiver, gpointer (*func)(gpointer), const char *name)
{
  // The thread gets the bare pointer without a reference, so the starter must keep the archiver
  // alive until the worker has ended its run; the backend holds it until its reset.
  GThread *thread = g_thread_try_new(name, func, archiver, nullptr);
  if (thread == nullptr)
    return FALSE;
  // Not joinable: the worker ends on its own after its final event.
  g_thread_unref(thread);
  return TRUE;
}

gboolean kp_archiver_pack_start_thread(KpArchiver *archiver)
{
  g_return_val_if_fail(KP_IS_ARCHIVER(archiver), FALSE);
  KpArchiverClass *klass = KP_ARCHIVER_GET_CLASS(archiver);
  // The base class sets neither thread function, so a subclass that supports only one direction is
  // refused here for the other.
  if (klass->pack_thread_func == nullptr) {
    g_warning("Pack thread func not implemented.");
    return FALSE;
  }
  return start_thread(archiver, klass->pack_thread_func, "kp-pack");
}

gboolean kp_archiver_unpack_start_thread(KpArchiver *archiver)
{
  g_return_val_if_fail(KP_IS_ARCHIVER(archiver), FALSE);
  KpArchiverClass *klass = KP_ARCHIVER_GET_CLASS(archiver);
  if (klass->unpack_thread_func == nullptr) {
    g_warning("Unpack thread func not implemented.");
    return FALSE;
  }
  return start_thread(archiver, klass->unpack_thread_func, "kp-unpack");
}
