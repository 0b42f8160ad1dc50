// The engine object of the application: starts backups and restores in a
// worker thread, turns the worker's events into signals in the UI thread,
// hands conflicts over, cancels, and keeps the results of the last operation.
#pragma once

#include <glib-object.h>

#include "kp-archiver-check.h"
#include "kp-backup-info.h"
#include "kp-category.h"
#include "kp-event.h"
#include "kp-restore-failure.h"
#include "kp-restore-selection.h"
#include "kp-target.h"
#include "kp-user-files.h"
#include "kp-utils.h"

G_BEGIN_DECLS

#define KP_TYPE_BACKEND (kp_backend_get_type())
#define KP_BACKEND(o) (G_TYPE_CHECK_INSTANCE_CAST((o), KP_TYPE_BACKEND, KpBackend))
#define KP_IS_BACKEND(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), KP_TYPE_BACKEND))

typedef struct _KpBackend KpBackend;
typedef struct _KpBackendClass KpBackendClass;
typedef struct _KpBackendPrivate KpBackendPrivate;

struct _KpBackend {
  GObject parent;
  KpBackendPrivate *priv;
};

struct _KpBackendClass {
  GObjectClass parent_class;
};

typedef enum {
  KP_BACKEND_STATE_IDLE = 0,
  KP_BACKEND_STATE_BACKUP = 1,
  KP_BACKEND_STATE_RESTORE = 2,
  KP_BACKEND_STATE_CONFLICT = 3,
  // A backup is being checked (kp_backend_start_check).
  KP_BACKEND_STATE_CHECK = 4,
} KpBackendState;

typedef enum {
  KP_CONFLICT_RESPONSE_NONE = 0,
  KP_CONFLICT_RESPONSE_YES = 1,
  KP_CONFLICT_RESPONSE_YES_ALL = 2,
  KP_CONFLICT_RESPONSE_NO = 3,
  KP_CONFLICT_RESPONSE_CANCEL = 4,
} KpConflictResponse;

GType kp_backend_get_type(void);

KpBackend *kp_backend_new(void);

// How long a backup waits before it writes anything, so that a Cancel in the
// window stops it with nothing on the card. A front end where nobody can
// cancel in that time (the command line) sets 0. Applies to backups started
// afterwards.
#define KP_BACKEND_DEFAULT_BACKUP_WAIT_MS 3000
void kp_backend_set_backup_wait(KpBackend *backend, guint milliseconds);

// How a backup replaces an existing backup of the same name (see
// kp_archiver_zip_set_replace_in_place): FALSE, the default, when the card
// has room for both, TRUE when it has room only with the old one's space.
// Applies to backups started afterwards.
void kp_backend_set_replace_in_place(KpBackend *backend, gboolean in_place);

// Whether the backups started afterwards are marked as made by the automatic
// backup (kp_backup_info_set_is_automatic); FALSE by default.
void kp_backend_set_automatic(KpBackend *backend, gboolean automatic);

gboolean kp_backend_start_backup(KpBackend *backend, KpTarget *target, KpUserFiles *user_files,
                                 const char *name, const char *password, glong timestamp,
                                 KpCategory categories, int total_files, guint64 total_size,
                                 GError **error);
gboolean kp_backend_start_restore(KpBackend *backend, KpBackupInfo *info, const char *password,
                                  KpCategory categories, GError **error);
// A restore of only the files and folders of the selection (NULL: all of
// the categories), which is not to change while it runs: the same walk,
// checks, questions, lock and outcome, and progress that counts only what
// the selection holds.
gboolean kp_backend_start_restore_selection(KpBackend *backend, KpBackupInfo *info,
                                            const char *password, KpCategory categories,
                                            KpRestoreSelection *selection, GError **error);
// Reads every archive of the backup in full, as a restore would, and writes
// nothing (see kp-archiver-check.h); holds the backup's lock meanwhile.
// Progress, "finished", "error" (the card went) and "cancelled" as for a
// restore; the outcome is kp_backend_get_check_result. Refused at once with
// KP_ERROR_IN_USE while another operation holds the backup, and with
// KP_ERROR_RESTORE_WRONG_PASSWORD when the password does not open a
// protected backup.
gboolean kp_backend_start_check(KpBackend *backend, KpBackupInfo *info, const char *password,
                                GError **error);
gboolean kp_backend_cancel(KpBackend *backend);
void kp_backend_respond_to_conflict(KpBackend *backend, int response);

int kp_backend_get_state(KpBackend *backend);
int kp_backend_get_elapsed_time(KpBackend *backend);
guint64 kp_backend_get_processed_size(KpBackend *backend);
int kp_backend_get_processed_files(KpBackend *backend);
KpRestoreFailure *kp_backend_get_restore_failure(KpBackend *backend);
KpCategory kp_backend_get_written_categories(KpBackend *backend);
// The paths (char *) that the last backup or restore that ended (finished
// or cancelled) left out: files it could not take, archive entries it
// skipped. Each was logged. Borrowed; empty when nothing was left out.
GPtrArray *kp_backend_get_left_out(KpBackend *backend);
// The files of the last restore that ended whose entries were damaged in the
// backup, where they would have gone (char *). Borrowed.
GPtrArray *kp_backend_get_damaged(KpBackend *backend);
// The paths of the selection of the last restore that ended that none of
// its categories held (char *). Borrowed; empty after a whole restore.
GPtrArray *kp_backend_get_not_found(KpBackend *backend);
// What the last restore that ended did: the files and bytes it wrote, the
// files it left alone as up to date and those kept at a question. Borrowed.
const KpRestoreTally *kp_backend_get_restore_tally(KpBackend *backend);
const GError *kp_backend_get_error(KpBackend *backend);
// The outcome of the last check that finished, borrowed; NULL after any
// other operation started since, or after a check that did not finish.
KpCheckResult *kp_backend_get_check_result(KpBackend *backend);
// Whether the last backup removed the backup of the same name before the new
// one was complete, whatever its outcome.
gboolean kp_backend_get_old_backup_removed(KpBackend *backend);
// Saves the results of the last restore (what it wrote) for the completion after the reboot
// that a restore of the settings ends in; logs and returns FALSE when the
// state cannot be written.
gboolean kp_backend_save_last_restore(KpBackend *backend);
void kp_backend_count_data(KpBackend *backend, KpCategory categories, int *num_files,
                           guint64 *size);

// What a backup of a set of categories holds: its files, their bytes, the
// lengths of their paths summed, and the categories that hold any (one
// archive each).
typedef struct {
  int files;
  guint64 size;
  guint64 path_bytes;
  KpCategory categories;
} KpBackupAmount;
// Counts the locations of the set and adds the documents (may be NULL).
void kp_backend_count_backup(KpBackend *backend, KpCategory categories,
                             const KpUserFiles *user_files, KpBackupAmount *amount);
// The check both front ends make before a backup of that amount: refuses one whose name
// another operation holds (KP_ERROR_IN_USE), and one that does not surely
// fit (KP_ERROR_BACKUP_NO_SPACE): it fits when the card has more free than
// the bound of what it takes (kp_archiver_zip_get_space_bound), and, when it
// replaces a backup of the same name, when the card has that only with the
// old one's room: then the old one goes first (see
// kp_backend_set_replace_in_place, which this sets). *free_space and
// *needed_space (either may be NULL) get the card's free space and the
// bound. Set the replace for the backup started next.
gboolean kp_backend_check_backup_space(KpBackend *backend, KpTarget *target, const char *name,
                                       gboolean is_protected, const KpBackupAmount *amount,
                                       guint64 *free_space, guint64 *needed_space,
                                       GError **error);
// Whether the last backup failed because its card ran out of room, with the
// card's free space measured then and what the backup still needed (the
// outs, either may be NULL, are left alone otherwise).
gboolean kp_backend_get_space_shortfall(KpBackend *backend, guint64 *free_space,
                                        guint64 *needed_space);

// Called by the worker thread (any thread).
void kp_backend_push_event(KpBackend *backend, KpEvent *event);
int kp_backend_wait_for_conflict_response(KpBackend *backend);
void kp_backend_confirm_cancel(KpBackend *backend);

G_END_DECLS
