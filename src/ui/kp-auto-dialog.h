// The settings of the automatic backup in a dialog: how often, to which
// card, which categories, how many to keep, when to remind. Save writes them
// and turns the user's timer on or off without waiting for it.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

// Runs the dialog over parent (may be NULL); TRUE when the settings were saved.
gboolean kp_auto_dialog_run(GtkWindow *parent);
// The main window's reminder, "Last backup 12 days ago", while the newest
// backup on the mounted cards is older than the settings' days; else NULL.
char *kp_auto_dialog_get_reminder_text(void);

G_END_DECLS
