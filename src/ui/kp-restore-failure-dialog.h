// The dialog that reports a restore that did not complete: how much was
// restored, and each category that was not, with the reason.
#pragma once

#include <gtk/gtk.h>

#include "kp-restore-failure.h"

G_BEGIN_DECLS

// Runs the dialog modally until it is closed, then destroys it. The caller
// keeps its reference to the record.
void kp_restore_failure_dialog_show(GtkWindow *parent, guint64 restored_size,
                                    KpRestoreFailure *failure);
// The same with what the restore did: what it wrote, the files it left alone
// or kept, and left_out entries of the backup that were not restored.
void kp_restore_failure_dialog_show_tally(GtkWindow *parent, const KpRestoreTally *tally,
                                          guint left_out, KpRestoreFailure *failure);

G_END_DECLS
