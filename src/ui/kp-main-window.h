// The application's main window, a process-wide singleton that owns the
// backend: the last backup, the card, the backups list, the contents of the
// selected backup, and the Backup, Restore and Delete commands. In start-up
// mode it is a modal dialog that offers the backups on the card for restore.
#pragma once

#include <gtk/gtk.h>

#include "kp-backend.h"

G_BEGIN_DECLS

typedef struct _KpMainWindow KpMainWindow;

// Creates the window on the first call, the same one afterwards. NULL when
// the backend cannot be created or the first-boot offer was declined.
KpMainWindow *kp_main_window_get(gboolean startup);
void kp_main_window_show(KpMainWindow *window);
// The start-up dialog in start-up mode, the toolkit window otherwise.
GtkWindow *kp_main_window_get_window(KpMainWindow *window);
KpBackend *kp_main_window_get_backend(KpMainWindow *window);
gboolean kp_main_window_is_fullscreen(KpMainWindow *window);

G_END_DECLS
