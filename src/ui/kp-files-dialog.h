// The files of a backup to choose from for a restore: a tree by category and
// folder, filled as folders are opened, a search by name, check boxes on
// files, folders and categories, and what is chosen counted with its size.
// Its run ends with KP_UI_RESPONSE_CARD_CHANGED when the card it watches
// comes or goes. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include "kp-backup-listing.h"
#include "kp-category.h"
#include "kp-restore-selection.h"
#include "kp-target.h"

G_BEGIN_DECLS

typedef struct _KpFilesDialog KpFilesDialog;

// Shown at once, nothing chosen. The listing is borrowed and must outlive the
// dialog; the categories with files in it are shown.
KpFilesDialog *kp_files_dialog_new(GtkWindow *parent, KpTarget *target,
                                   const KpBackupListing *listing);
// GTK_RESPONSE_OK only with at least one file chosen (else a banner and the
// dialog runs again); GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT or
// KP_UI_RESPONSE_CARD_CHANGED unchanged.
gint kp_files_dialog_run(KpFilesDialog *dialog);
// What is chosen: a new selection holding as few paths as name it (a folder
// whose files are all chosen, in every category chosen, stands for them),
// the categories that hold it, and its files and bytes.
KpRestoreSelection *kp_files_dialog_get_selection(KpFilesDialog *dialog);
KpCategory kp_files_dialog_get_categories(KpFilesDialog *dialog);
guint kp_files_dialog_get_n_chosen(KpFilesDialog *dialog);
guint64 kp_files_dialog_get_chosen_size(KpFilesDialog *dialog);
GtkDialog *kp_files_dialog_get_dialog(KpFilesDialog *dialog);
void kp_files_dialog_destroy(KpFilesDialog *dialog);

G_END_DECLS
