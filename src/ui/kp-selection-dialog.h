// The category selection dialog: eight boxes, one per category, and in
// backup mode a box to protect the backup with a password. Its run ends with
// 6 when the availability of the target it watches changes.
#pragma once

#include <gtk/gtk.h>

#include "kp-category.h"
#include "kp-target.h"

G_BEGIN_DECLS

typedef struct _KpSelectionDialog KpSelectionDialog;

// Shown at once; every box ticked. NULL (with a critical warning) without a target.
KpSelectionDialog *kp_selection_dialog_new(GtkWindow *parent, gboolean restore, KpTarget *target);
// Backup mode for a choice kept for later (the automatic backup's): no box
// to protect a backup, no card to watch, the boxes of the categories ticked.
KpSelectionDialog *kp_selection_dialog_new_for_choice(GtkWindow *parent, KpCategory categories);
// GTK_RESPONSE_OK only with at least one box ticked (else the banner and the
// dialog runs again); GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT or 6
// unchanged.
gint kp_selection_dialog_run(KpSelectionDialog *dialog);
KpCategory kp_selection_dialog_get_categories(KpSelectionDialog *dialog);
// Restore mode only: the boxes of the categories are sensitive and ticked,
// the others insensitive and cleared.
void kp_selection_dialog_set_available_categories(KpSelectionDialog *dialog,
                                                  KpCategory categories);
// Restore mode: a button that ends the run with
// KP_SELECTION_DIALOG_RESPONSE_FILES, whatever is ticked, to choose single
// files and folders of the categories ticked.
#define KP_SELECTION_DIALOG_RESPONSE_FILES 7
void kp_selection_dialog_offer_files(KpSelectionDialog *dialog);
// FALSE in restore mode.
gboolean kp_selection_dialog_get_protect(KpSelectionDialog *dialog);
GtkDialog *kp_selection_dialog_get_dialog(KpSelectionDialog *dialog);
void kp_selection_dialog_destroy(KpSelectionDialog *dialog);

G_END_DECLS
