// The files a restore has written, per category, and the restore.d scripts
// that adapt them to the device's software generation once the restore ends.
#pragma once

#include <gio/gio.h>

#include "kp-backup-info.h"
#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpRestoreTransform KpRestoreTransform;

/* Takes a reference on info. */
KpRestoreTransform *kp_restore_transform_new(KpBackupInfo *info);
KpRestoreTransform *kp_restore_transform_ref(KpRestoreTransform *transform);
void kp_restore_transform_unref(KpRestoreTransform *transform);

/* Records a restored file (a local absolute path) under one category. */
void kp_restore_transform_add_file(KpRestoreTransform *transform, KpCategory category,
                                   const char *path);
void kp_restore_transform_add_uri(KpRestoreTransform *transform, KpCategory category, GFile *uri);

/* The categories under which at least one file was recorded. */
KpCategory kp_restore_transform_get_categories(KpRestoreTransform *transform);

/* Writes the files list and runs the scripts of every software generation
 * after the backup's up to the device's, then those that always run. */
void kp_restore_transform_execute(KpRestoreTransform *transform);

G_END_DECLS
