/*
 * Shows a dialog after a restore in which some categories failed: what was restored on top, then a
 * scrolling table of failed categories with the reason for each. Both entry points end in the
 * tally version, which builds the text, has the table filled from the failure object, and runs the
 * dialog. The call blocks until the user closes it, and nothing is returned to the caller.
 */
#include "kp-restore-failure-dialog.h"

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-ui.h"
#include "kp-utils.h"

namespace {

constexpr int kDialogHeight = 300;
// Rows as tall as a finger, as in the main window's list; the text stays centred.
constexpr int kRowHeight = 48;
// A reason names a folder, whose path may be long: it wraps (between
// characters where no space comes) within what the screen leaves beside the
// category's name, and its row grows.
constexpr int kReasonWidth = 480;

// These values serve both as model column numbers and, through N_COLUMNS, as the store's column
// count, so a new column goes before N_COLUMNS and needs its type in gtk_list_store_new.
enum { COLUMN_CATEGORY, COLUMN_REASON, N_COLUMNS };

GtkTreeViewColumn *new_text_column(int model_column, bool expand)
{
  GtkCellRenderer *cell = gtk_cell_renderer_text_new();
  g_object_set(cell, "xalign", 0.0, nullptr);
  // Only the category cell has a fixed height. A row is as tall as its tallest cell, so a one-line
  // reason still gets 48 pixels, while a longer wrapped one stretches the row.
  if (model_column == COLUMN_REASON)
    g_object_set(cell, "wrap-width", kReasonWidth, "wrap-mode", PANGO_WRAP_WORD_CHAR, nullptr);
  else
    gtk_cell_renderer_set_fixed_size(cell, -1, kRowHeight);
  GtkTreeViewColumn *column =
      gtk_tree_view_column_new_with_attributes(nullptr, cell, "text", model_column, nullptr);
  gtk_tree_view_column_set_alignment(column, 0.0);
  gtk_tree_view_column_set_expand(column, expand ? TRUE : FALSE);
  return column;
}

GtkWidget *new_failure_list(KpRestoreFailure *failure)
{
  GtkListStore *store = gtk_list_store_new(N_COLUMNS, G_TYPE_STRING, G_TYPE_STRING);
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    // Rows follow category index order, and categories without a failure get no row.
    KpCategory category = kp_category_from_index(i);
    if (!kp_restore_failure_has_category(failure, category))
      continue;
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    // The store copies the string, so the reason can be freed at the end of each pass.
    kp::CharPtr reason(kp_restore_failure_get_category_text(failure, category));
    gtk_list_store_set(store, &iter, COLUMN_CATEGORY, kp_category_to_string(category),
                       COLUMN_REASON, reason.get(), -1);
  }
  GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The view holds its own reference to the store, so dropping this one leaves the store to be
  // freed with the view.
  g_object_unref(store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), new_text_column(COLUMN_CATEGORY, true));
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), new_text_column(COLUMN_REASON, false));
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                              GTK_SELECTION_NONE);
  return view;
}

}  // namespace

// Wraps a bare size in a tally whose other fields are zero. The file count is only a flag here: a
// size of 5000 gives 1 file, a size of 0 gives none.
void kp_restore_failure_dialog_show(GtkWindow *parent, guint64 restored_size,
                                    KpRestoreFailure *failure)
{
  KpRestoreTally tally = {};
  tally.restored_size = restored_size;
  tally.restored_files = restored_size > 0 ? 1 : 0;
  kp_restore_failure_dialog_show_tally(parent, &tally, 0, failure);
}

void kp_restore_failure_dialog_show_tally(GtkWindow *parent, const KpRestoreTally *tally,
                                          guint left_out, KpRestoreFailure *failure)
{
  g_return_if_fail(tally != NULL);
  g_return_if_fail(failure != NULL);

  GtkWidget *ok = nullptr;
  GtkWidget *dialog = kp_ui_dialog_new(_("back_ti_dia010_restore_incomplete"), parent,
                                       _("back_bd_dia010_ok"), GTK_RESPONSE_OK, &ok, nullptr);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), -1, kDialogHeight);
  GtkWidget *content = GTK_DIALOG(dialog)->vbox;

  kp::CharPtr restored(kp_restore_tally_get_restored_text(tally));
  kp::CharPtr notes(kp_restore_tally_get_notes(tally, left_out));
  // Empty notes add no trailing blank line. The joined string is built before reset releases the
  // old one it reads from.
  if (notes.get()[0] != '\0')
    restored.reset(g_strconcat(restored.get(), "\n", notes.get(), nullptr));
  gtk_box_pack_start(GTK_BOX(content), kp_ui_label_new(restored.get()), FALSE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), gtk_hseparator_new(), FALSE, TRUE, 6);
  const char *intro = _("back_fi_dia010_text");
  gtk_box_pack_start(GTK_BOX(content), kp_ui_label_new(intro), FALSE, TRUE, 0);

  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // With no horizontal scrolling, the list's full width counts towards the dialog's, which is why
  // the reasons have to wrap.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget *list = new_failure_list(failure);
  // A screen reader announces the table by the sentence above it.
  atk_object_set_name(gtk_widget_get_accessible(list), intro);
  gtk_container_add(GTK_CONTAINER(scrolled), list);
  gtk_box_pack_start(GTK_BOX(content), scrolled, TRUE, TRUE, 6);

  gtk_widget_show_all(content);
  // The list is only read: the focus starts on the button that closes.
  gtk_widget_grab_focus(ok);
  // The response is ignored, since closing the dialog in whatever way means the same.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}
