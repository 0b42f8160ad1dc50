// The saved run state: the last backup, the outcome of a restore that ended
// in a reboot, and the first-boot flags. The state directory is ".vesk-backup"
// in the home directory.
#pragma once

#include <glib.h>

#include "kp-category.h"
#include "kp-restore-failure.h"

G_BEGIN_DECLS

char *kp_utils_get_state_dir(void);
/* Where kp_utils_set_last_backup records the last backup, for a watcher. */
char *kp_utils_get_last_backup_path(void);
gboolean kp_utils_get_last_backup(char **name, char **target_name, glong *timestamp);
gboolean kp_utils_set_last_backup(const char *name, const char *target_name, glong timestamp);
gboolean kp_utils_get_last_restore(KpRestoreFailure **failure, KpCategory *written_categories,
                                   guint64 *size);
gboolean kp_utils_set_last_restore(KpRestoreFailure *failure, KpCategory written_categories,
                                   guint64 size);
void kp_utils_unset_last_restore(void);
/* The placeholder that reserves room for "last-restore.xml" while a restore
 * that includes the settings runs: FALSE when it cannot be written.
 * kp_utils_set_last_restore and kp_utils_unset_last_restore remove it too. */
gboolean kp_utils_set_restore_placeholder(void);
void kp_utils_unset_restore_placeholder(void);
/* The restored flag and the first-boot flags, written and removed when a
 * restore has finished (named after the backend, which calls them). */
void kp_backend_add_restored_flag(void);
void kp_backend_remove_startup_flag(void);

G_END_DECLS
