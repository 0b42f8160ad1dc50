// The backup flow that the main window's Backup command runs: card and name,
// replacing an existing backup, categories and password, the space check,
// progress and the outcome.
#pragma once

#include "kp-backend.h"
#include "kp-main-window.h"

G_BEGIN_DECLS

// FALSE when the user left before "backup_start" was sent; TRUE after it,
// whatever the outcome.
gboolean kp_backup_ui_start(KpMainWindow *window, KpBackend *backend);

G_END_DECLS
