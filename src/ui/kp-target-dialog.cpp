/*
 * Asks for a backup's name and, when several targets are present, which one receives it.
 * kp_target_dialog_run creates the dialog, listens to the manager and repeats gtk_dialog_run until
 * a name passes kp_backup_name_check or another response ends it. update_targets rebuilds the
 * location row when the dialog is made and when targets come or go, and proposes a name each time.
 * The entry's changed signal decides whether OK is sensitive, so a proposed name also enables the
 * button. chosen_target reads the result from the combo box or from the single target, whichever
 * is set.
 */
#include "kp-target-dialog.h"

#include <cstring>

#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-backup-name.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-target-manager.h"
#include "kp-ui.h"
#include "kp-utils.h"

namespace {

// Rows of finger size, as in the toolkit's password dialogs; the entry holds
// a good part of a long name.
constexpr gint kRowHeight = 48;
constexpr gint kEntryWidth = 300;
// Positive, so it cannot collide with GTK's own response ids, which are negative; the run loop
// treats it like a cancel.
constexpr int kResponseTargetsGone = 6;

enum { COLUMN_TARGET, COLUMN_NAME, N_COLUMNS };

// combo_box and label live inside location_row and die with it, so the three are cleared together.
// At most one of combo_box and single_target is set; both are NULL while there is no target.
struct KpTargetDialogPrivate {
  KpTargetManager *manager;
  GtkWidget *ok_button;
  GtkWidget *name_entry;
  GtkSizeGroup *size_group;
  GtkWidget *location_row;
  GtkWidget *combo_box;
  GtkWidget *label;
  KpTarget *single_target;
};

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KpTargetDialog, kp_target_dialog, GTK_TYPE_DIALOG)

namespace {

KpTargetDialogPrivate *priv_of(KpTargetDialog *dialog)
{
  return static_cast<KpTargetDialogPrivate *>(kp_target_dialog_get_instance_private(dialog));
}

// Clears the pointer along with the reference, so a second call does nothing: the run calls it
// before destroying the dialog, and finalize calls it again.
void drop_single_target(KpTargetDialogPrivate *priv)
{
  if (priv->single_target != nullptr) {
    g_object_unref(priv->single_target);
    priv->single_target = nullptr;
  }
}

// A name no card uses yet replaces the entry's text, selected for overtyping.
void propose_name(KpTargetDialogPrivate *priv)
{
  kp::CharPtr name(kp_target_manager_request_unique_name(priv->manager));
  if (name == nullptr)
    return;
  // Setting new text emits changed, so on_name_changed runs at once and makes OK sensitive if the
  // name is not blank.
  gtk_entry_set_text(GTK_ENTRY(priv->name_entry), name.get());
  gtk_editable_select_region(GTK_EDITABLE(priv->name_entry), 0, -1);
  gtk_widget_grab_focus(priv->name_entry);
}

// Compared rather than subtracted, since a time_t difference may not fit a gint. With a at 100 and
// b at 200 the result is 1, which puts b first.
gint newest_first(gconstpointer a, gconstpointer b)
{
  time_t ta = kp_backup_info_get_timestamp(static_cast<KpBackupInfo *>(const_cast<gpointer>(a)));
  time_t tb = kp_backup_info_get_timestamp(static_cast<KpBackupInfo *>(const_cast<gpointer>(b)));
  return ta < tb ? 1 : (ta > tb ? -1 : 0);
}

// The card that holds the newest backup of all, or NULL without backups.
KpTarget *target_of_newest_backup(KpTargetManager *manager)
{
  // The sort relinks the cells in place and returns the new head, which is the one to free;
  // g_list_free releases the cells but not the backups in them.
  GList *backups = g_list_sort(kp_target_manager_get_backups(manager), newest_first);
  KpTarget *target = backups != nullptr
                         ? kp_target_manager_get_target_from_backup(
                               manager, static_cast<KpBackupInfo *>(backups->data))
                         : nullptr;
  g_list_free(backups);
  return target;
}

GtkWidget *new_target_combo(KpTargetManager *manager, GList *targets)
{
  GtkListStore *store = gtk_list_store_new(N_COLUMNS, KP_TYPE_TARGET, G_TYPE_STRING);
  KpTarget *newest = target_of_newest_backup(manager);
  // Row 0 stays the choice when there are no backups or the newest one's target is not listed.
  // With three targets and the newest backup on the third, active becomes 2.
  int active = 0, index = 0;
  for (GList *l = targets; l != nullptr; l = l->next, index++) {
    KpTarget *target = KP_TARGET(l->data);
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, COLUMN_TARGET, target, COLUMN_NAME,
                       kp_target_get_display_name(target), -1);
    if (target == newest)
      active = index;
  }
  GtkWidget *combo = gtk_combo_box_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  GtkCellRenderer *cell = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), cell, TRUE);
  gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(combo), cell, "text", COLUMN_NAME);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
  return combo;
}

// The location row follows the cards: a chooser for several, a plain label
// for one, and nothing while there is none (the run then ends by itself).
void update_targets(KpTargetDialog *dialog)
{
  KpTargetDialogPrivate *priv = priv_of(dialog);
  if (priv->location_row != nullptr)
    gtk_widget_destroy(priv->location_row);
  priv->location_row = nullptr;
  priv->combo_box = nullptr;
  priv->label = nullptr;
  drop_single_target(priv);

  // In the call from init this is also what first enables OK, through the entry's changed signal.
  propose_name(priv);

  GList *targets = kp_target_manager_get_targets(priv->manager);
  GtkWidget *control = nullptr;
  if (targets != nullptr && targets->next != nullptr) {
    priv->combo_box = new_target_combo(priv->manager, targets);
    control = priv->combo_box;
  } else if (targets != nullptr) {
    // A reference of its own, because the manager may drop the target while the label still shows
    // it.
    priv->single_target = KP_TARGET(g_object_ref(targets->data));
    priv->label = kp_ui_label_new(kp_target_get_display_name(priv->single_target));
    control = priv->label;
  }
  GtkWidget *content = GTK_DIALOG(dialog)->vbox;
  if (control != nullptr) {
    gtk_widget_set_size_request(control, -1, kRowHeight);
    priv->location_row = keltor_caption_new(priv->size_group, _("back_fi_dia002_location"),
                                            control, nullptr, KELTOR_CAPTION_OPTIONAL);
    gtk_box_pack_start(GTK_BOX(content), priv->location_row, FALSE, FALSE, 0);
  }
  // Shows the content but not the window, so the call from init does not make the dialog appear;
  // gtk_dialog_run does that.
  gtk_widget_show_all(content);
}

void on_name_changed(GtkEditable *editable, KpTargetDialog *dialog)
{
  // g_strstrip works in place, hence the copy. Three spaces count as blank and disable OK, while
  // the entry itself keeps them.
  kp::CharPtr stripped(g_strstrip(g_strdup(gtk_entry_get_text(GTK_ENTRY(editable)))));
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK, stripped.get()[0] != '\0');
  // The entry stops taking characters at its limit; counting characters
  // (not bytes) says so exactly when that happens, in any script.
  if (gtk_entry_get_text_length(GTK_ENTRY(editable)) >= KP_BACKUP_NAME_MAX_CHARS)
    keltor_banner_show_information(GTK_WIDGET(dialog), nullptr,
                                   _C("ckdg_ib_maximum_characters_reached"));
}

// Proposing a name brings OK back by way of on_name_changed. The run also calls this when an OK
// response arrives with a blank name.
void on_ok_insensitive_press(GtkWidget *, KpTargetDialog *dialog)
{
  keltor_banner_show_information(GTK_WIDGET(dialog), nullptr, _C("ckdg_ib_enter_name"));
  propose_name(priv_of(dialog));
}

void on_target_added(KpTargetManager *, KpTarget *, KpTargetDialog *dialog)
{
  update_targets(dialog);
}

void on_target_removed(KpTargetManager *manager, KpTarget *, KpTargetDialog *dialog)
{
  // Relies on the manager having taken the target off its list before the signal is emitted.
  if (kp_target_manager_get_targets(manager) == nullptr)
    gtk_dialog_response(GTK_DIALOG(dialog), kResponseTargetsGone);
  else
    update_targets(dialog);
}

void kp_target_dialog_finalize(GObject *object)
{
  KpTargetDialogPrivate *priv = priv_of(KP_TARGET_DIALOG(object));
  drop_single_target(priv);
  g_object_unref(priv->size_group);
  G_OBJECT_CLASS(kp_target_dialog_parent_class)->finalize(object);
}

// The chosen card, as a new reference.
KpTarget *chosen_target(KpTargetDialogPrivate *priv)
{
  if (priv->combo_box != nullptr) {
    GtkTreeIter iter;
    KpTarget *target = nullptr;
    // Without an active row the target stays NULL. gtk_tree_model_get hands out a new reference,
    // which matches the g_object_ref of the single target below.
    if (gtk_combo_box_get_active_iter(GTK_COMBO_BOX(priv->combo_box), &iter))
      gtk_tree_model_get(gtk_combo_box_get_model(GTK_COMBO_BOX(priv->combo_box)), &iter,
                         COLUMN_TARGET, &target, -1);
    return target;
  }
  return priv->single_target != nullptr ? KP_TARGET(g_object_ref(priv->single_target)) : nullptr;
}

}  // namespace

static void kp_target_dialog_class_init(KpTargetDialogClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kp_target_dialog_finalize;
}

static void kp_target_dialog_init(KpTargetDialog *dialog)
{
  KpTargetDialogPrivate *priv = priv_of(dialog);
  priv->manager = kp_target_manager_get();
  priv->size_group = gtk_size_group_new(GTK_SIZE_GROUP_BOTH);

  gtk_window_set_title(GTK_WINDOW(dialog), _("back_ti_dia002_title"));
  gtk_dialog_set_has_separator(GTK_DIALOG(dialog), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);
  gtk_box_set_spacing(GTK_BOX(GTK_DIALOG(dialog)->vbox), 6);

  priv->ok_button = gtk_dialog_add_button(GTK_DIALOG(dialog), _("back_bd_dia002_ok"),
                                          GTK_RESPONSE_OK);
  gtk_dialog_add_button(GTK_DIALOG(dialog), _("back_bd_dia002_cancel"), GTK_RESPONSE_CANCEL);
  kp_utils_setup_dialog_help(GTK_DIALOG(dialog), "features_backup_backupname");

  priv->name_entry = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(priv->name_entry), KP_BACKUP_NAME_MAX_CHARS);
  gtk_widget_set_size_request(priv->name_entry, kEntryWidth, kRowHeight);
  g_signal_connect(priv->name_entry, "changed", G_CALLBACK(on_name_changed), dialog);
  g_signal_connect(priv->ok_button, "insensitive-press", G_CALLBACK(on_ok_insensitive_press),
                   dialog);

  GtkWidget *name_row = keltor_caption_new(priv->size_group, _("back_fi_dia002_bkp_name"),
                                           priv->name_entry, nullptr, KELTOR_CAPTION_OPTIONAL);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), name_row, FALSE, FALSE, 0);
  // A blank entry (before a name is proposed) must not be accepted.
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK, FALSE);

  // Last, because it proposes a name: the entry must exist with its handler connected, and the
  // FALSE set above would otherwise undo the sensitivity the proposal brings.
  update_targets(dialog);
}

gboolean kp_target_dialog_run(GtkWindow *parent, KpTarget **target, char **backup_name)
{
  g_return_val_if_fail(target != NULL, FALSE);
  g_return_val_if_fail(backup_name != NULL, FALSE);
  *target = nullptr;
  *backup_name = nullptr;

  auto *dialog = KP_TARGET_DIALOG(g_object_new(KP_TYPE_TARGET_DIALOG, nullptr));
  KpTargetDialogPrivate *priv = priv_of(dialog);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(priv->manager, "target-removed", G_CALLBACK(on_target_removed), dialog);
  g_signal_connect(priv->manager, "target-added", G_CALLBACK(on_target_added), dialog);

  gboolean chosen = FALSE;
  // Without a card there is nothing to back up to; the same as the last card going.
  while (kp_target_manager_get_targets(priv->manager) != nullptr) {
    // Cancel, closing the window and the last target leaving all end here, with both results still
    // NULL.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_OK)
      break;
    char *checked = nullptr;
    KpBackupNameProblem problem = kp_backup_name_check(
        gtk_entry_get_text(GTK_ENTRY(priv->name_entry)), KP_BACKUP_NAME_NEW, &checked);
    // The holder frees whatever the check returned when a rejected name leads to another round;
    // release hands it over on success.
    kp::CharPtr name(checked);
    // OK can only be pressed with a name, but a response can come from elsewhere.
    if (problem == KP_BACKUP_NAME_BLANK) {
      on_ok_insensitive_press(priv->ok_button, dialog);
      continue;
    }
    if (problem != KP_BACKUP_NAME_OK) {
      kp::CharPtr message(kp_backup_name_get_message(problem));
      keltor_banner_show_information(GTK_WIDGET(dialog), nullptr, message.get());
      gtk_widget_grab_focus(priv->name_entry);
      continue;
    }
    *backup_name = name.release();
    *target = chosen_target(priv);
    chosen = TRUE;
    break;
  }

  // The manager outlives the run, so a handler left connected would be called with a destroyed
  // dialog. Both handlers carry the dialog as their data and go in one call.
  g_signal_handlers_disconnect_by_data(priv->manager, dialog);
  drop_single_target(priv);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  return chosen;
}
