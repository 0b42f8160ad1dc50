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

// Translated text of the reason (owned by the catalogue); "" for other values.
const char *kp_restore_failure_reason_to_string(KpRestoreFailureReason reason);
// The reason's keyword ("insufficient space", ...); "" for other values.
const char *kp_restore_failure_reason_to_non_translated_string(KpRestoreFailureReason reason);
// The reason whose keyword equals the text exactly, or -1.
KpRestoreFailureReason kp_restore_failure_reason_from_string(const char *keyword);

G_END_DECLS
