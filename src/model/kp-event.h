// What an archiver worker thread hands to the backend in the UI thread: a
// progress step, an error, a conflict that needs an answer, the end of the work
// or its cancellation. Events are immutable once made.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include "kp-category.h"
#include "kp-restore-failure.h"

G_BEGIN_DECLS

typedef enum {
  KP_EVENT_PROGRESS = 0,
  KP_EVENT_CONFLICT = 1,
  KP_EVENT_ERROR = 2,
  KP_EVENT_FINISHED = 3,
  KP_EVENT_CANCELLED = 4,
} KpEventType;

typedef enum {
  KP_EVENT_CONFLICT_FILE_FILE = 0,  // a backed-up file would replace a newer file
  KP_EVENT_CONFLICT_FILE_DIR = 1,   // the backup holds a folder where the device has a file
  KP_EVENT_CONFLICT_DIR_FILE = 2,   // the backup holds a file where the device has a folder
} KpEventConflictType;

// The GLib enumeration type "KpEventConflictType".
GType kp_event_conflict_type_get_type(void);
#define KP_TYPE_EVENT_CONFLICT_TYPE (kp_event_conflict_type_get_type())

typedef struct _KpEvent KpEvent;

// Every constructor returns a new event that the receiver frees with kp_event_free.
KpEvent *kp_event_new_progress(gboolean finalizing, int processed_files, int total_files,
                               int percent, KpCategory category);
// Stores a copy of the error; the caller keeps its own.
KpEvent *kp_event_new_error(const GError *error);
// Takes a new reference on the URI.
KpEvent *kp_event_new_conflict(KpEventConflictType conflict_type, GFile *uri,
                               glong existing_time, glong backup_time);
// Takes a new reference on the record when it is not NULL.
KpEvent *kp_event_new_finished(guint64 processed_size, int processed_files,
                               KpRestoreFailure *failure, KpCategory written_categories);
KpEvent *kp_event_new_cancelled(void);

KpEventType kp_event_get_type(const KpEvent *event);
gboolean kp_event_get_progress(const KpEvent *event, gboolean *finalizing, int *processed_files,
                               int *total_files, int *percent, KpCategory *category);
// Gives a new copy of the error, which the caller frees.
gboolean kp_event_get_error(const KpEvent *event, GError **error);
// The URI comes with a new reference that the caller drops.
gboolean kp_event_get_conflict(const KpEvent *event, KpEventConflictType *conflict_type,
                               GFile **uri, glong *existing_time, glong *backup_time);
// failure and written_categories may be NULL. A record is stored (with a new
// reference) only when the event holds one; otherwise *failure is left as it
// was, so callers set it to NULL first.
gboolean kp_event_get_finished(const KpEvent *event, guint64 *processed_size,
                               int *processed_files, KpRestoreFailure **failure,
                               KpCategory *written_categories);
void kp_event_free(KpEvent *event);

G_END_DECLS
