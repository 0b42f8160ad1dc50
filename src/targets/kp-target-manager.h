// The process-wide owner of the targets: one per memory card mounted at the
// card mount points ("INTERNAL_MMC_MOUNTPOINT", "MMC_MOUNTPOINT"), the internal
// card first, followed through the mount table while the program runs.
#pragma once

#include <glib-object.h>

#include "kp-backup-info.h"
#include "kp-target.h"

G_BEGIN_DECLS

#define KP_TYPE_TARGET_MANAGER (kp_target_manager_get_type())
#define KP_TARGET_MANAGER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KP_TYPE_TARGET_MANAGER, KpTargetManager))
#define KP_IS_TARGET_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KP_TYPE_TARGET_MANAGER))

typedef struct _KpTargetManager KpTargetManager;
typedef struct _KpTargetManagerClass KpTargetManagerClass;

struct _KpTargetManager {
  GObject parent;
};

struct _KpTargetManagerClass {
  GObjectClass parent_class;
};

GType kp_target_manager_get_type(void);

/* The singleton, created (with a scan of the mounted cards) on first use; borrowed. */
KpTargetManager *kp_target_manager_get(void);
void kp_target_manager_shutdown(void);

/* The manager's own list of KpTarget, internal card first; borrowed. */
GList *kp_target_manager_get_targets(KpTargetManager *manager);
/* A new list (free the list only) of every target's backups, target by target. */
GList *kp_target_manager_get_backups(KpTargetManager *manager);
/* The first target holding this very backup, or NULL; borrowed. */
KpTarget *kp_target_manager_get_target_from_backup(KpTargetManager *manager, KpBackupInfo *info);
/* A backup name that no target uses yet (a new string), or NULL when the
 * hundred candidates are all taken. */
char *kp_target_manager_request_unique_name(KpTargetManager *manager);

G_END_DECLS
