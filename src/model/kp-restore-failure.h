// The categories that a restore could not complete, each with its reason.
// The record is shared between the archiver thread and the UI thread; its
// reference count is atomic.
#pragma once

#include <glib.h>

#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpRestoreFailure KpRestoreFailure;

// -1 stands for "no reason" in results; a stored reason is never 0. From 5
// on, the system's reasons where the failure would otherwise be an unknown
// error; each may name where it met the failure (the category's detail).
typedef enum : gint {
  KP_RESTORE_FAILURE_INSUFFICIENT_SPACE = 1,
  KP_RESTORE_FAILURE_CORRUPT_BACKUP = 2,
  KP_RESTORE_FAILURE_UNKNOWN_ERROR = 3,
  KP_RESTORE_FAILURE_CANCELLED = 4,
  KP_RESTORE_FAILURE_PERMISSION_DENIED = 5,
  KP_RESTORE_FAILURE_READ_ONLY = 6,
  // A folder the restore needs that does not exist (the temporary folder).
  KP_RESTORE_FAILURE_FOLDER_MISSING = 7,
  // The category's archive is not in the backup's directory.
  KP_RESTORE_FAILURE_ARCHIVE_MISSING = 8,
  KP_RESTORE_FAILURE_IN_USE = 9,
} KpRestoreFailureReason;

KpRestoreFailure *kp_restore_failure_new(void);
KpRestoreFailure *kp_restore_failure_ref(KpRestoreFailure *failure);
void kp_restore_failure_unref(KpRestoreFailure *failure);

void kp_restore_failure_set_category_reason(KpRestoreFailure *failure, KpCategory category,
                                            KpRestoreFailureReason reason);
// Sets the reason of every category of the set, in index order.
void kp_restore_failure_add_categories(KpRestoreFailure *failure, KpCategory categories,
                                       KpRestoreFailureReason reason);
void kp_restore_failure_remove_category(KpRestoreFailure *failure, KpCategory category);
gboolean kp_restore_failure_has_category(KpRestoreFailure *failure, KpCategory category);
// The stored reason, or -1 when the category has no entry.
KpRestoreFailureReason kp_restore_failure_get_category_reason(KpRestoreFailure *failure,
                                                              KpCategory category);
gboolean kp_restore_failure_has_failures(KpRestoreFailure *failure);
// How many files of a category came back when not all did (a damaged
// archive): restored of held, held -1 when the backup does not tell.
// Removing the category drops them too.
void kp_restore_failure_set_category_files(KpRestoreFailure *failure, KpCategory category,
                                           int restored, int held);
// FALSE when none were recorded for the category.
gboolean kp_restore_failure_get_category_files(KpRestoreFailure *failure, KpCategory category,
                                               int *restored, int *held);
// Where the category's failure was met: the folder that refused or filled
// up, the folder missing, the archive missing (a path; NULL clears it).
void kp_restore_failure_set_category_detail(KpRestoreFailure *failure, KpCategory category,
                                            const char *detail);
// The detail, or NULL; owned by the record.
const char *kp_restore_failure_get_category_detail(KpRestoreFailure *failure,
                                                   KpCategory category);
// For a category that ran out of space: the free space measured then, and
// what the category still needed.
void kp_restore_failure_set_category_space(KpRestoreFailure *failure, KpCategory category,
                                           guint64 free_space, guint64 needed);
// FALSE when none were recorded for the category.
gboolean kp_restore_failure_get_category_space(KpRestoreFailure *failure, KpCategory category,
                                               guint64 *free_space, guint64 *needed);
// The category's reason as the user reads it, with where it was met and the
// figures of space when they were recorded ("Not enough space in
// /home/user/MyDocs. Free: 2 kB, needed: 3.1 MB."), and the files that came
// back when they were recorded ("The backup is damaged. Files restored: 19
// of 20"). New string.
char *kp_restore_failure_get_category_text(KpRestoreFailure *failure, KpCategory category);
// The reason of a failure of the system's, as errno tells it (ENOSPC: not
// enough space, EACCES: permission denied, ...); KP_RESTORE_FAILURE_UNKNOWN_ERROR
// for an error number it has no reason for.
KpRestoreFailureReason kp_restore_failure_reason_from_errno(int error_number);

// Translated text of the reason (owned by the catalogue); "" for other values.
const char *kp_restore_failure_reason_to_string(KpRestoreFailureReason reason);
// The reason's keyword ("insufficient space", ...); "" for other values.
const char *kp_restore_failure_reason_to_non_translated_string(KpRestoreFailureReason reason);
// The reason whose keyword equals the text exactly, or -1.
KpRestoreFailureReason kp_restore_failure_reason_from_string(const char *keyword);

// What a restore did with the files it met (its progress counts every file
// handled): written into place, with their bytes; left alone as the device
// already holds them; kept as the device had them at a question.
typedef struct {
  int restored_files;
  guint64 restored_size;
  int up_to_date_files;
  int skipped_files;
} KpRestoreTally;

// The outcome of a restore that completed: "Restore completed. 2.3 MB
// restored." or that nothing needed restoring. New string.
char *kp_restore_tally_get_completed_text(const KpRestoreTally *tally);
// The amount of an incomplete restore: "Data restored: 2.3 MB", or that
// none was. New string.
char *kp_restore_tally_get_restored_text(const KpRestoreTally *tally);
// The lines said after either: the files already up to date, those kept at
// a question, and left_out entries of the backup that were not restored;
// one a line, an empty string when there is none of them. New string.
char *kp_restore_tally_get_notes(const KpRestoreTally *tally, guint left_out);

G_END_DECLS
