/*
 * Carries one report about an operation: its progress, a conflict, an error or its end. A
 * kp_event_new_* call fills the event, the receiver asks kp_event_get_type and then the getter for
 * that type, and kp_event_free ends it. Nothing here changes an event in between. It owns its own
 * copy or reference of each object it was given, and the getters hand out further ones, so the
 * giver, the event and the receiver each release their own.
 */
#include "kp-event.h"

// A tagged union: type says which member of data is valid, and must be tested before data is
// touched. The members share memory, so reading the wrong one could take counters for pointers.
// KP_EVENT_CANCELLED has no member.
struct _KpEvent {
  KpEventType type;
  union {
    struct {
      gboolean finalizing;
      int processed_files;
      int total_files;
      int percent;
      KpCategory category;
    } progress;
    struct {
      KpEventConflictType conflict_type;
      GFile *uri;
      glong existing_time;
      glong backup_time;
    } conflict;
    struct {
      // The event's own copy, never NULL, since kp_event_new_error refuses NULL.
      GError *error;
    } error;
    struct {
      guint64 processed_size;
      int processed_files;
      // May be NULL; otherwise the event holds a reference.
      KpRestoreFailure *failure;
      KpCategory written_categories;
    } finished;
  } data;
};

GType kp_event_conflict_type_get_type(void)
{
  static gsize type_id = 0;
  // The first thread to get in registers the type while others wait; g_once_init_leave then
  // publishes the id, which must not be 0.
  if (g_once_init_enter(&type_id)) {
    // Static because g_enum_register_static keeps the pointer instead of copying the table; the
    // zero entry ends it.
    static const GEnumValue values[] = {
        {KP_EVENT_CONFLICT_FILE_FILE, "KP_EVENT_CONFLICT_FILE_FILE", "file-file"},
        {KP_EVENT_CONFLICT_FILE_DIR, "KP_EVENT_CONFLICT_FILE_DIR", "file-dir"},
        {KP_EVENT_CONFLICT_DIR_FILE, "KP_EVENT_CONFLICT_DIR_FILE", "dir-file"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type_id, g_enum_register_static("KpEventConflictType", values));
  }
  return type_id;
}

namespace {

KpEvent *event_new(KpEventType type)
{
  // Zeroed, so that the constructors need to set only their own member of data.
  KpEvent *event = g_new0(KpEvent, 1);
  event->type = type;
  return event;
}

}  // namespace

KpEvent *kp_event_new_progress(gboolean finalizing, int processed_files, int total_files,
                               int percent, KpCategory category)
{
  KpEvent *event = event_new(KP_EVENT_PROGRESS);
  event->data.progress.finalizing = finalizing;
  event->data.progress.processed_files = processed_files;
  event->data.progress.total_files = total_files;
  event->data.progress.percent = percent;
  event->data.progress.category = category;
  return event;
}

KpEvent *kp_event_new_error(const GError *error)
{
  g_return_val_if_fail(error != NULL, NULL);
  KpEvent *event = event_new(KP_EVENT_ERROR);
  event->data.error.error = g_error_copy(error);
  return event;
}

KpEvent *kp_event_new_conflict(KpEventConflictType conflict_type, GFile *uri,
                               glong existing_time, glong backup_time)
{
  g_return_val_if_fail(G_IS_FILE(uri), NULL);
  KpEvent *event = event_new(KP_EVENT_CONFLICT);
  event->data.conflict.conflict_type = conflict_type;
  // Adds a reference, so the caller keeps and later drops its own.
  event->data.conflict.uri = G_FILE(g_object_ref(uri));
  event->data.conflict.existing_time = existing_time;
  event->data.conflict.backup_time = backup_time;
  return event;
}

KpEvent *kp_event_new_finished(guint64 processed_size, int processed_files,
                               KpRestoreFailure *failure, KpCategory written_categories)
{
  KpEvent *event = event_new(KP_EVENT_FINISHED);
  event->data.finished.processed_size = processed_size;
  event->data.finished.processed_files = processed_files;
  event->data.finished.failure = failure != nullptr ? kp_restore_failure_ref(failure) : nullptr;
  event->data.finished.written_categories = written_categories;
  return event;
}

KpEvent *kp_event_new_cancelled(void) { return event_new(KP_EVENT_CANCELLED); }

KpEventType kp_event_get_type(const KpEvent *event)
{
  // A NULL event also yields KP_EVENT_PROGRESS, after a logged critical, so that result alone does
  // not prove there is an event.
  g_return_val_if_fail(event != NULL, KP_EVENT_PROGRESS);
  return event->type;
}

// Every output pointer is required. On FALSE none is written, so the caller's variables keep their
// values.
gboolean kp_event_get_progress(const KpEvent *event, gboolean *finalizing, int *processed_files,
                               int *total_files, int *percent, KpCategory *category)
{
  g_return_val_if_fail(event != NULL, FALSE);
  g_return_val_if_fail(finalizing != NULL, FALSE);
  g_return_val_if_fail(processed_files != NULL, FALSE);
  g_return_val_if_fail(total_files != NULL, FALSE);
  g_return_val_if_fail(percent != NULL, FALSE);
  g_return_val_if_fail(category != NULL, FALSE);
  if (event->type != KP_EVENT_PROGRESS)
    return FALSE;
  *finalizing = event->data.progress.finalizing;
  *processed_files = event->data.progress.processed_files;
  *total_files = event->data.progress.total_files;
  *percent = event->data.progress.percent;
  *category = event->data.progress.category;
  return TRUE;
}

// *error receives a new copy, to be freed with g_error_free. Its old value is overwritten unseen,
// so it must not hold an error that still has to be freed.
gboolean kp_event_get_error(const KpEvent *event, GError **error)
{
  g_return_val_if_fail(event != NULL, FALSE);
  g_return_val_if_fail(error != NULL, FALSE);
  if (event->type != KP_EVENT_ERROR)
    return FALSE;
  *error = g_error_copy(event->data.error.error);
  return TRUE;
}

// *uri comes with a reference for the caller to drop with g_object_unref, and so stays valid after
// kp_event_free.
gboolean kp_event_get_conflict(const KpEvent *event, KpEventConflictType *conflict_type,
                               GFile **uri, glong *existing_time, glong *backup_time)
{
  g_return_val_if_fail(event != NULL, FALSE);
  g_return_val_if_fail(conflict_type != NULL, FALSE);
  g_return_val_if_fail(uri != NULL, FALSE);
  g_return_val_if_fail(existing_time != NULL, FALSE);
  g_return_val_if_fail(backup_time != NULL, FALSE);
  if (event->type != KP_EVENT_CONFLICT)
    return FALSE;
  *conflict_type = event->data.conflict.conflict_type;
  *uri = G_FILE(g_object_ref(event->data.conflict.uri));
  *existing_time = event->data.conflict.existing_time;
  *backup_time = event->data.conflict.backup_time;
  return TRUE;
}

gboolean kp_event_get_finished(const KpEvent *event, guint64 *processed_size,
                               int *processed_files, KpRestoreFailure **failure,
                               KpCategory *written_categories)
{
  g_return_val_if_fail(event != NULL, FALSE);
  g_return_val_if_fail(processed_size != NULL, FALSE);
  g_return_val_if_fail(processed_files != NULL, FALSE);
  if (event->type != KP_EVENT_FINISHED)
    return FALSE;
  *processed_size = event->data.finished.processed_size;
  *processed_files = event->data.finished.processed_files;
  // The last two outputs are optional. *failure keeps its old value when the event holds none, so
  // a caller that presets it to NULL can tell the cases apart.
  if (failure != nullptr && event->data.finished.failure != nullptr)
    *failure = kp_restore_failure_ref(event->data.finished.failure);
  if (written_categories != nullptr)
    *written_categories = event->data.finished.written_categories;
  return TRUE;
}

void kp_event_free(KpEvent *event)
{
  g_return_if_fail(event != NULL);
  // Releases just what the matching constructor copied or referenced. A new type that owns an
  // object needs its own case here, or the object leaks.
  switch (event->type) {
    case KP_EVENT_CONFLICT:
      g_object_unref(event->data.conflict.uri);
      break;
    case KP_EVENT_ERROR:
      g_error_free(event->data.error.error);
      break;
    case KP_EVENT_FINISHED:
      if (event->data.finished.failure != nullptr)
        kp_restore_failure_unref(event->data.finished.failure);
      break;
    case KP_EVENT_PROGRESS:
    case KP_EVENT_CANCELLED:
      break;
  }
  g_free(event);
}
