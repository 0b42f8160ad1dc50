// The categories that a restore could not complete, each with its reason.
// The record is shared between the archiver thread and the UI thread; its
// reference count is atomic.
#pragma once

#include <glib.h>

#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpRestoreFailure KpRestoreFailure;

// -1 stands for "no reason" in results; a stored reason is never 0.
typedef enum : gint {
  KP_RESTORE_FAILURE_INSUFFICIENT_SPACE = 1,
  KP_RESTORE_FAILURE_CORRUPT_BACKUP = 2,
  KP_RESTORE_FAILURE_UNKNOWN_ERROR = 3,
  KP_RESTORE_FAILURE_CANCELLED = 4,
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
// The category's reason as the user reads it, with the files that came back
// when they were recorded ("The backup is damaged. Files restored: 19 of
// 20"). New string.
char *kp_restore_failure_get_category_text(KpRestoreFailure *failure, KpCategory category);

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
