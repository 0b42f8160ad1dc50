// A place where backups are kept (a mounted memory card): its root, its
// backups directory, the backups found there (loaded when first asked for and
// dropped whenever the directory changes), and preparing, freeing and
// removing backups on it.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include "kp-backup-info.h"

G_BEGIN_DECLS

#define KP_TYPE_TARGET (kp_target_get_type())
#define KP_TARGET(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KP_TYPE_TARGET, KpTarget))
#define KP_TARGET_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), KP_TYPE_TARGET, KpTargetClass))
#define KP_IS_TARGET(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KP_TYPE_TARGET))
#define KP_IS_TARGET_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE((klass), KP_TYPE_TARGET))
#define KP_TARGET_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), KP_TYPE_TARGET, KpTargetClass))

typedef struct _KpTarget KpTarget;
typedef struct _KpTargetClass KpTargetClass;

struct _KpTarget {
  GObject parent;
};

struct _KpTargetClass {
  GObjectClass parent_class;
};

GType kp_target_get_type(void);

/* A target for the root URI; its backups directory is "<uri>/backups". */
KpTarget *kp_target_new(const char *uri_str);

const char *kp_target_get_display_name(KpTarget *target);
const char *kp_target_get_uri(KpTarget *target);
const char *kp_target_get_backups_uri(KpTarget *target);
gboolean kp_target_get_is_available(KpTarget *target);
gboolean kp_target_get_is_read_only(KpTarget *target);
gboolean kp_target_get_is_persistent(KpTarget *target);

void kp_target_set_display_name(KpTarget *target, const char *display_name);
void kp_target_set_is_available(KpTarget *target, gboolean is_available);
void kp_target_set_is_read_only(KpTarget *target, gboolean is_read_only);
/* Moves the target to another backups directory below its root; NULL is the
 * default "<uri>/backups". */
void kp_target_set_backups_uri(KpTarget *target, const char *uri);

/* The cached backups, newest first. Owned by the target and dropped at any
 * change of the directory: take references on records kept beyond the call. */
GList *kp_target_get_backups(KpTarget *target);
/* A freshly loaded record of the backup of that name (unref it), or NULL. */
KpBackupInfo *kp_target_get_backup_by_name(KpTarget *target, const char *name);

/* Free bytes on the target's volume; 0 when unknown. */
guint64 kp_target_calculate_free_space(KpTarget *target);
/* Removes leftovers of interrupted writes and makes sure the backups directory
 * exists; a KP_ERROR on failure. */
gboolean kp_target_prepare_for_backup(KpTarget *target, GError **error);
/* Deletes the backup's directory below this target's backups directory. */
gboolean kp_target_remove_backup(KpTarget *target, KpBackupInfo *info);
/* The same, with an error that tells why it failed: KP_ERROR_IN_USE while
 * another operation holds the backup, the system's G_IO_ERROR where it
 * refused (G_IO_ERROR_READ_ONLY, G_IO_ERROR_PERMISSION_DENIED: nothing is
 * deleted then) or failed, KP_ERROR_GENERAL otherwise. */
gboolean kp_target_remove_backup_full(KpTarget *target, KpBackupInfo *info, GError **error);

G_END_DECLS
