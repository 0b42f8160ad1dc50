// Abstract base of the objects that archive in a worker thread: counters,
// progress throttling, the restore flags and results, and the reporting
// functions through which the worker talks to the backend.
#pragma once

#include <glib-object.h>

#include "kp-category.h"
#include "kp-event.h"
#include "kp-restore-failure.h"

G_BEGIN_DECLS

#define KP_TYPE_ARCHIVER (kp_archiver_get_type())
#define KP_ARCHIVER(o) (G_TYPE_CHECK_INSTANCE_CAST((o), KP_TYPE_ARCHIVER, KpArchiver))
#define KP_IS_ARCHIVER(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), KP_TYPE_ARCHIVER))
#define KP_ARCHIVER_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), KP_TYPE_ARCHIVER, KpArchiverClass))
#define KP_ARCHIVER_GET_CLASS(o) (G_TYPE_INSTANCE_GET_CLASS((o), KP_TYPE_ARCHIVER, KpArchiverClass))

typedef struct _KpArchiver KpArchiver;
typedef struct _KpArchiverClass KpArchiverClass;
typedef struct _KpArchiverPrivate KpArchiverPrivate;
typedef struct _KpBackend KpBackend;

struct _KpArchiver {
  GObject parent;
  KpArchiverPrivate *priv;
  // Set (never cleared) by the UI thread, polled by the worker: read and
  // write it with kp_archiver_get_cancelled / kp_archiver_set_cancelled.
  gint cancelled;
};

struct _KpArchiverClass {
  GObjectClass parent_class;
  gpointer (*pack_thread_func)(gpointer archiver);
  gpointer (*unpack_thread_func)(gpointer archiver);
};

GType kp_archiver_get_type(void);

static inline gboolean kp_archiver_get_cancelled(KpArchiver *archiver)
{
  return g_atomic_int_get(&archiver->cancelled) != 0;
}

static inline void kp_archiver_set_cancelled(KpArchiver *archiver)
{
  g_atomic_int_set(&archiver->cancelled, 1);
}

void kp_archiver_set_backend(KpArchiver *archiver, KpBackend *backend);
KpBackend *kp_archiver_get_backend(KpArchiver *archiver);

// Byte counters are 64-bit: backups above 4 GiB count and report right.
void kp_archiver_set_total_files(KpArchiver *archiver, int total_files);
int kp_archiver_get_total_files(KpArchiver *archiver);
void kp_archiver_set_processed_files(KpArchiver *archiver, int processed_files);
int kp_archiver_get_processed_files(KpArchiver *archiver);
void kp_archiver_add_processed_files(KpArchiver *archiver, int files);
void kp_archiver_set_total_size(KpArchiver *archiver, guint64 total_size);
guint64 kp_archiver_get_total_size(KpArchiver *archiver);
void kp_archiver_set_processed_size(KpArchiver *archiver, guint64 processed_size);
guint64 kp_archiver_get_processed_size(KpArchiver *archiver);
void kp_archiver_add_processed_size(KpArchiver *archiver, guint64 size);
void kp_archiver_set_replace_all(KpArchiver *archiver, gboolean replace_all);
gboolean kp_archiver_get_replace_all(KpArchiver *archiver);
void kp_archiver_set_current_category(KpArchiver *archiver, KpCategory category);
KpCategory kp_archiver_get_current_category(KpArchiver *archiver);
void kp_archiver_set_restore_failure(KpArchiver *archiver, KpRestoreFailure *failure);
KpRestoreFailure *kp_archiver_get_restore_failure(KpArchiver *archiver);
void kp_archiver_set_written_categories(KpArchiver *archiver, KpCategory categories);
KpCategory kp_archiver_get_written_categories(KpArchiver *archiver);
// What the run left out, in the order met: the files a backup could not take,
// the archive entries a restore skipped. Added to by the worker thread, read
// once it has reported its end. The array (of char *) is never NULL.
void kp_archiver_add_left_out(KpArchiver *archiver, const char *path);
GPtrArray *kp_archiver_get_left_out(KpArchiver *archiver);
// The files of a restore whose entries were damaged in the backup, where
// they would have gone; as the list above.
void kp_archiver_add_damaged(KpArchiver *archiver, const char *path);
GPtrArray *kp_archiver_get_damaged(KpArchiver *archiver);
// What a restore did with the files it met, apart from the progress
// counters, which count every file handled: the worker adds to it, the UI
// thread reads it once the worker has reported its end.
KpRestoreTally *kp_archiver_get_restore_tally(KpArchiver *archiver);

// The file system that the progress flushes, as a descriptor on it that the
// caller keeps open while the worker runs (a backup's card); -1, the
// default, flushes every file system, as a restore writes to several. With
// one set, nothing is flushed when the last file is done: the worker
// flushes its file system before it reports success.
void kp_archiver_set_sync_fd(KpArchiver *archiver, int fd);

// Called from the worker thread.
void kp_archiver_push_progress_event(KpArchiver *archiver);
void kp_archiver_push_progress_finalizing_event(KpArchiver *archiver);
void kp_archiver_push_error_event(KpArchiver *archiver, const GError *error);
void kp_archiver_push_conflict_event(KpArchiver *archiver, KpEventConflictType type, GFile *uri,
                                     glong existing_time, glong backup_time);
void kp_archiver_push_finished_event(KpArchiver *archiver);
void kp_archiver_push_cancelled_event(KpArchiver *archiver);

// Called by the backend in the UI thread.
gboolean kp_archiver_pack_start_thread(KpArchiver *archiver);
gboolean kp_archiver_unpack_start_thread(KpArchiver *archiver);

G_END_DECLS
