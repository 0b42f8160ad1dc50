// Stand-in for the device's online help: short help texts, one file per topic
// id in the help directory, shown in a dialog. The first line of a text is its
// heading. The help directory is $KELTOR_HELP_DIR when that is set, otherwise
// "vesk-backup/help" in the first of the XDG data directories that holds the
// topic; a text in the language of the program's texts lies in the
// directory's subdirectory of that language ("de/<topic>"), the English one
// in the directory itself.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

typedef struct _VeskContext vesk_context_t;

typedef enum {
  // Show the topic in a dialog of its own.
  KELTOR_HELP_SHOW_DIALOG = 1 << 0,
  // Only tell whether the topic can be shown; nothing is shown.
  KELTOR_HELP_SHOW_JUSTASK = 1 << 1,
} KeltorHelpShowFlags;

// 0 when the topic was shown (or, with KELTOR_HELP_SHOW_JUSTASK, can be);
// -1 when there is no text for it; -2 for bad arguments. The context may be
// NULL. The help window is modal, so it answers even while a dialog runs.
gint keltor_help_show(vesk_context_t *context, const gchar *topic_id, guint flags);
// Adds a Help button to the dialog's action area that shows the topic. It
// does not answer the dialog, so a running gtk_dialog_run goes on. A second
// call only changes the topic. FALSE for bad arguments.
gboolean keltor_help_dialog_help_enable(GtkDialog *dialog, const gchar *topic_id,
                                        vesk_context_t *context);

G_END_DECLS
