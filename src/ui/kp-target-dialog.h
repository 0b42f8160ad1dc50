// The target and name dialog, the first step of a backup: the backup's name
// (a proposed unique one to start with) and, with several cards, the card.
#pragma once

#include <gtk/gtk.h>

#include "kp-target.h"

G_BEGIN_DECLS

#define KP_TYPE_TARGET_DIALOG (kp_target_dialog_get_type())
#define KP_TARGET_DIALOG(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KP_TYPE_TARGET_DIALOG, KpTargetDialog))
#define KP_IS_TARGET_DIALOG(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KP_TYPE_TARGET_DIALOG))

typedef struct _KpTargetDialog KpTargetDialog;
typedef struct _KpTargetDialogClass KpTargetDialogClass;

struct _KpTargetDialog {
  GtkDialog parent;
};

struct _KpTargetDialogClass {
  GtkDialogClass parent_class;
};

GType kp_target_dialog_get_type(void);
// Runs the dialog modally over parent. TRUE when the user chose: *target is
// a new reference (NULL when no card was active) and *backup_name a new
// string. FALSE leaves both NULL.
gboolean kp_target_dialog_run(GtkWindow *parent, KpTarget **target, char **backup_name);

G_END_DECLS
