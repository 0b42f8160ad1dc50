/*
 * Shows a modal dialog with one check box per category, for a backup or a restore, and turns the
 * ticked boxes into a category mask. A caller creates it, may narrow the boxes or add the way to
 * single files, runs it, reads the choice and destroys it; the choice lives only in the widgets,
 * so it must be read before that last step. Each box carries its category as object data, which
 * the other functions use to find and combine boxes. The handler that watches the target and the
 * run share two flags, so that a change of the target ends the current run or the next one.
 */
#include "kp-selection-dialog.h"

#include "keltor.h"
#include "kp-i18n.h"
#include "kp-ui.h"
#include "kp-utils.h"

namespace {

// The object data under this key holds the category itself, packed into the pointer, so there is
// nothing to free with the box.
constexpr const char *kCategoryKey = "kp-category";
// Positive, as GTK keeps the negative ids for its own responses. It reaches the caller of
// kp_selection_dialog_run like a button's response would.
constexpr int kResponseTargetChanged = 6;

// The table is filled column by column: e-mails and settings share the first row.
constexpr KpCategory kTableOrder[KP_CATEGORY_COUNT] = {
    KP_CATEGORY_EMAILS, KP_CATEGORY_DOCUMENTS, KP_CATEGORY_MEDIA,    KP_CATEGORY_OTHER,
    KP_CATEGORY_SETTINGS, KP_CATEGORY_BOOKMARKS, KP_CATEGORY_CONTACTS, KP_CATEGORY_APPLICATIONS,
};
// Has to fit the order above: with 4 rows, index 0 and index 4 share the first row, which puts
// e-mails beside settings.
constexpr guint kTableRows = 4;
// Boxes tall enough for a finger on the touch screen.
constexpr gint kRowHeight = 48;

}  // namespace

// Allocated zeroed, so a null protect_box or target means that the dialog was made without it. The
// struct owns the top-level widget and a reference to the target; the other widgets belong to the
// dialog and go with it.
struct _KpSelectionDialog {
  GtkWidget *dialog;
  GtkWidget *box;
  GtkWidget *table;
  GtkWidget *protect_box;
  gboolean restore;
  KpTarget *target;
  GtkWidget *category_boxes[KP_CATEGORY_COUNT];
  GtkWidget *ok_button;
  // Meaningful only when target is set; the destruction checks the target before it uses this id.
  gulong availability_handler;
  // gtk_dialog_run is running the dialog now.
  gboolean running;
  // The target's availability changed while no run was going on.
  gboolean target_changed;
};

namespace {

KpCategory box_category(GtkWidget *box)
{
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(box), kCategoryKey));
}

GtkWidget *box_of(KpSelectionDialog *dialog, KpCategory category)
{
  for (GtkWidget *box : dialog->category_boxes)
    if (box_category(box) == category)
      return box;
  return nullptr;
}

// E-mails and settings go together while both can be changed: gtk_widget_is_sensitive
// looks at the box's own flag and its parents'. The partner's "toggled" fires only
// when its state really changes, so the pair does not loop. A banner says why
// the other box changed too.
void on_box_toggled(GtkToggleButton *toggled, KpSelectionDialog *dialog)
{
  KpCategory category = box_category(GTK_WIDGET(toggled));
  KpCategory partner_category;
  if (category == KP_CATEGORY_EMAILS)
    partner_category = KP_CATEGORY_SETTINGS;
  else if (category == KP_CATEGORY_SETTINGS)
    partner_category = KP_CATEGORY_EMAILS;
  else
    return;
  GtkWidget *partner = box_of(dialog, partner_category);
  if (!gtk_widget_is_sensitive(GTK_WIDGET(toggled)) || !gtk_widget_is_sensitive(partner))
    return;
  gboolean active = gtk_toggle_button_get_active(toggled);
  // This also keeps the banner to one: ticking e-mails ticks settings, whose handler runs inside
  // that call, finds both boxes equal and returns here. Only the outer call goes on to show the
  // banner.
  if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(partner)) == active)
    return;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(partner), active);
  keltor_banner_show_information(dialog->dialog, nullptr, _("back_ib_emails_settings_together"));
}

void on_target_availability(KpTarget *, GParamSpec *, KpSelectionDialog *dialog)
{
  // A response has an effect only while gtk_dialog_run is waiting for it. Between two runs it
  // would be lost, so the change is remembered for the next run instead.
  if (dialog->running)
    gtk_dialog_response(GTK_DIALOG(dialog->dialog), kResponseTargetChanged);
  else
    dialog->target_changed = TRUE;
}

}  // namespace

namespace {

// protect: whether backup mode offers the password box.
KpSelectionDialog *selection_dialog_new(GtkWindow *parent, gboolean restore, KpTarget *target,
                                        gboolean protect)
{
  auto *dialog = g_new0(KpSelectionDialog, 1);
  dialog->restore = restore ? TRUE : FALSE;
  const char *title = restore ? _("back_ti_restore_filter") : _("back_ti_backup_filter");
  dialog->dialog = kp_ui_dialog_new(title, parent, nullptr, nullptr);

  if (target != nullptr) {
    // The reference keeps the target valid for the handler and for the disconnection, even when
    // its card is gone.
    dialog->target = KP_TARGET(g_object_ref(target));
    dialog->availability_handler = g_signal_connect(target, "notify::is-available",
                                                    G_CALLBACK(on_target_availability), dialog);
  }

  dialog->ok_button =
      gtk_dialog_add_button(GTK_DIALOG(dialog->dialog), _("back_bd_dia003_ok"), GTK_RESPONSE_OK);
  gtk_dialog_add_button(GTK_DIALOG(dialog->dialog), _("back_bd_dia003_cancel"),
                        GTK_RESPONSE_CANCEL);

  GtkWidget *outer = gtk_vbox_new(FALSE, 6);
  dialog->box = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(outer), dialog->box, TRUE, TRUE, 0);
  dialog->table = gtk_table_new(kTableRows, 2, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(dialog->table), 6);
  gtk_box_pack_start(GTK_BOX(dialog->box), dialog->table, FALSE, FALSE, 0);

  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kTableOrder[i];
    GtkWidget *box = gtk_check_button_new_with_label(kp_category_to_string(category));
    // Ticked before the handler is connected. At that moment category_boxes is not filled yet, and
    // a "toggled" would make box_of look at null entries.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), TRUE);
    gtk_widget_set_size_request(box, -1, kRowHeight);
    g_object_set_data(G_OBJECT(box), kCategoryKey, GUINT_TO_POINTER(category));
    g_signal_connect(box, "toggled", G_CALLBACK(on_box_toggled), dialog);
    // Index 5, the bookmarks, gives column 5 / 4 = 1 and row 5 % 4 = 1, the second box of the
    // right column.
    guint column = i / kTableRows, row = i % kTableRows;
    gtk_table_attach(GTK_TABLE(dialog->table), box, column, column + 1, row, row + 1,
                     GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
    dialog->category_boxes[i] = box;
  }

  if (!restore && protect) {
    gtk_box_pack_start(GTK_BOX(outer), gtk_hseparator_new(), FALSE, FALSE, 0);
    // Horizontal scale 0 keeps the box at its natural width in the middle, vertical scale 1 lets
    // it use the full height.
    GtkWidget *alignment = gtk_alignment_new(0.5, 0.5, 0.0, 1.0);
    dialog->protect_box = gtk_check_button_new_with_label(_("back_fi_password_protect"));
    gtk_widget_set_size_request(dialog->protect_box, -1, kRowHeight);
    gtk_container_add(GTK_CONTAINER(alignment), dialog->protect_box);
    gtk_box_pack_start(GTK_BOX(outer), alignment, FALSE, FALSE, 0);
  }

  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog->dialog)->vbox), outer);
  kp_utils_setup_dialog_help(GTK_DIALOG(dialog->dialog),
                             restore ? "features_backup_selectbackup" : "features_backup_filter");
  gtk_widget_show_all(dialog->dialog);
  return dialog;
}

}  // namespace

KpSelectionDialog *kp_selection_dialog_new(GtkWindow *parent, gboolean restore, KpTarget *target)
{
  g_return_val_if_fail(target != NULL, NULL);
  return selection_dialog_new(parent, restore, target, TRUE);
}

KpSelectionDialog *kp_selection_dialog_new_for_choice(GtkWindow *parent, KpCategory categories)
{
  // Without a target nothing can end the run from outside, and without the password box
  // kp_selection_dialog_get_protect returns FALSE.
  KpSelectionDialog *dialog = selection_dialog_new(parent, FALSE, nullptr, FALSE);
  // As they were chosen, e-mails without settings too (the command line can).
  for (GtkWidget *box : dialog->category_boxes) {
    // Blocking needs the same function and data as the connection. With the handler active,
    // setting one box of the pair would drag the other along and show the banner before the dialog
    // is even run.
    g_signal_handlers_block_by_func(box, reinterpret_cast<gpointer>(on_box_toggled), dialog);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), (box_category(box) & categories) != 0);
    g_signal_handlers_unblock_by_func(box, reinterpret_cast<gpointer>(on_box_toggled), dialog);
  }
  return dialog;
}


gint kp_selection_dialog_run(KpSelectionDialog *dialog)
{
  g_return_val_if_fail(dialog != NULL, GTK_RESPONSE_CANCEL);
  // A change between two runs (the backup flow asks for a password in
  // between) is not lost: the next run ends at once.
  if (dialog->target_changed) {
    // Cleared so that the change is reported once and a further run can show the dialog again.
    dialog->target_changed = FALSE;
    return kResponseTargetChanged;
  }
  for (;;) {
    dialog->running = TRUE;
    gint response = gtk_dialog_run(GTK_DIALOG(dialog->dialog));
    dialog->running = FALSE;
    // Only OK demands a choice. Cancel, a changed target and the way to the files return even with
    // no box ticked, so callers must be ready for a mask of 0 there.
    if (response != GTK_RESPONSE_OK || kp_selection_dialog_get_categories(dialog) != 0)
      return response;
    keltor_banner_show_information(dialog->dialog, nullptr, _("back_fi_select_oneoption"));
  }
}

KpCategory kp_selection_dialog_get_categories(KpSelectionDialog *dialog)
{
  g_return_val_if_fail(dialog != NULL, 0);
  KpCategory categories = 0;
  // Sensitivity is not looked at: a disabled box would count if it were ticked, which is why
  // kp_selection_dialog_set_available_categories also clears the boxes it disables.
  for (GtkWidget *box : dialog->category_boxes)
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)))
      categories |= box_category(box);
  return categories;
}

void kp_selection_dialog_set_available_categories(KpSelectionDialog *dialog,
                                                  KpCategory categories)
{
  g_return_if_fail(dialog != NULL);
  if (!dialog->restore)
    return;
  // Sensitivity first: a box made insensitive must not drag its partner
  // along when it is cleared.
  for (GtkWidget *box : dialog->category_boxes)
    gtk_widget_set_sensitive(box, (box_category(box) & categories) != 0);
  // With e-mails in the backup but no settings, the settings box is insensitive by now; clearing
  // it calls on_box_toggled, which returns early, and e-mails stay ticked.
  for (GtkWidget *box : dialog->category_boxes)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), (box_category(box) & categories) != 0);
}

// To be called before the run and once per dialog, as each call adds another button. In backup
// mode it does nothing.
void kp_selection_dialog_offer_files(KpSelectionDialog *dialog)
{
  g_return_if_fail(dialog != NULL);
  if (!dialog->restore)
    return;
  GtkWidget *button = gtk_dialog_add_button(GTK_DIALOG(dialog->dialog), _("back_bd_choose_files"),
                                            KP_SELECTION_DIALOG_RESPONSE_FILES);
  // Before OK and Cancel: the way on to the files is no answer to the question.
  gtk_box_reorder_child(GTK_BOX(GTK_DIALOG(dialog->dialog)->action_area), button, 0);
  gtk_widget_show(button);
}

gboolean kp_selection_dialog_get_protect(KpSelectionDialog *dialog)
{
  g_return_val_if_fail(dialog != NULL, FALSE);
  if (dialog->protect_box == nullptr)
    return FALSE;
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dialog->protect_box));
}

// The dialog remains owned by the struct; the pointer is good until kp_selection_dialog_destroy.
GtkDialog *kp_selection_dialog_get_dialog(KpSelectionDialog *dialog)
{
  g_return_val_if_fail(dialog != NULL, NULL);
  return GTK_DIALOG(dialog->dialog);
}

// The target may outlive the dialog, so its handler is disconnected before the reference is
// dropped; otherwise a later change would call it with freed memory. The struct is freed last,
// since the handlers of the boxes hold a pointer to it for as long as the widgets exist.
void kp_selection_dialog_destroy(KpSelectionDialog *dialog)
{
  g_return_if_fail(dialog != NULL);
  if (dialog->target != nullptr) {
    g_signal_handler_disconnect(dialog->target, dialog->availability_handler);
    g_object_unref(dialog->target);
  }
  gtk_widget_destroy(dialog->dialog);
  g_free(dialog);
}
