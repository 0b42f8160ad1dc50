// Pieces the main window and the flows share: plain dialogs and labels with
// the application's common settings, and the progress note of a backup or a
// restore. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include "kp-backup-info.h"
#include "kp-category.h"
#include "kp-target.h"

G_BEGIN_DECLS

// A modal GtkDialog with the title, transient for parent (may be NULL), no
// separator, border 6. The variable part is a list of triples ended by a NULL
// text: button text, response id (gint), GtkWidget ** to store the button in
// (or NULL); first_button_text starts the first triple and may be NULL.
GtkWidget *kp_ui_dialog_new(const char *title, GtkWindow *parent, const char *first_button_text,
                            ...) G_GNUC_NULL_TERMINATED;
// A modal GtkMessageDialog of the type without stock buttons that shows
// message literally (never as a format); title may be NULL; the buttons as
// for kp_ui_dialog_new.
GtkWidget *kp_ui_message_dialog_new(GtkWindow *parent, GtkMessageType type, const char *title,
                                    const char *message, const char *first_button_text,
                                    ...) G_GNUC_NULL_TERMINATED;
// A GtkLabel aligned left and centred vertically; text may be NULL.
GtkWidget *kp_ui_label_new(const char *text);

// The response a question ends with when the card it concerns comes or goes.
#define KP_UI_RESPONSE_CARD_CHANGED 6
// Runs the dialog with gtk_dialog_run; a change of the target's availability
// meanwhile ends the run with KP_UI_RESPONSE_CARD_CHANGED.
gint kp_ui_dialog_run_watching_target(GtkDialog *dialog, KpTarget *target);
// Tells why a question about the card ended: while the USB cable is in, the
// card is not gone but lent to the computer (a banner on parent); otherwise
// the person saw the card go and nothing is shown.
void kp_ui_show_card_removed_notice(GtkWindow *parent);
// Asks for the password of a protected backup until the one that opens it is
// given (a wrong one: a banner and the question again). The copy (free with
// kp_utils_password_free), or NULL with the response that ended the question
// (KP_UI_RESPONSE_CARD_CHANGED when the target's card came or went).
char *kp_ui_ask_backup_password(GtkWindow *parent, KpBackupInfo *backup, KpTarget *target,
                                gint *response);

// The progress of a backup, a restore or a check in a cancellable progress note.
// Owned by the flow that creates it; freed with kp_ui_progress_dialog_destroy.
typedef struct _KpUiProgressDialog KpUiProgressDialog;
struct _KpUiProgressDialog {
  GtkWidget *note;            // the cancel-with-progress-bar note
  GtkProgressBar *bar;        // the bar inside the note
  GtkWidget *conflict_dialog; // the restore conflict question being shown, or NULL
  int last_processed;         // processed files when the description was last set; -1 first
  int total_files;            // files the run will process, given at creation
  int last_percentage;        // percentage on the bar; -1 first
  gboolean restore;           // TRUE for a restore
  GError *error;              // a copy of the error the flow's "error" handler received
  const char *category_format; // the description with the category being worked on
};

// The note is created, not shown.
KpUiProgressDialog *kp_ui_progress_dialog_new(GtkWindow *parent, gboolean restore,
                                              int total_files);
// The same for the check of a backup.
KpUiProgressDialog *kp_ui_progress_dialog_new_check(GtkWindow *parent, int total_files);
// The backend's "progress": files processed so far, percentage 0..100, the
// single category being processed. Unchanged values leave the note alone.
void kp_ui_progress_dialog_update(KpUiProgressDialog *dialog, int processed_files,
                                  int percentage, KpCategory category);
void kp_ui_progress_dialog_set_string(KpUiProgressDialog *dialog, const char *text);
// The closing stage of a restore: at least 99 % and the finalizing text.
void kp_ui_progress_dialog_set_finalizing(KpUiProgressDialog *dialog);
// Destroys the note, frees a stored error and the record.
void kp_ui_progress_dialog_destroy(KpUiProgressDialog *dialog);

G_END_DECLS
