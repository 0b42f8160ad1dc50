/*
 * Shows the backups on the memory cards in a list and starts the flows that work on them: back up,
 * restore, check and delete. One record serves two forms of it, the application's window with menu
 * and buttons, or a smaller selection dialog at startup, and the startup flag decides which
 * widgets exist. The target manager's signals lead to the refresh functions, which rebuild the
 * list from what the manager holds; selecting a row then sets buttons, menu and contents label.
 * Commands take the backup from the selected row and run their flow nested inside the signal
 * handler. The record is reached through one global pointer and freed when its toplevel is
 * destroyed, after its handlers on longer-lived objects are disconnected.
 */
#include "kp-main-window.h"

#include <gdk/gdkkeysyms.h>

#include <memory>
#include <string>

#include "bla-label.h"
#include "kp-auto-dialog.h"
#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-backup-name.h"
#include "kp-backup-ui.h"
#include "kp-category.h"
#include "kp-check-ui.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-restore-ui.h"
#include "kp-target-manager.h"
#include "kp-target.h"
#include "kp-ui.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

// Which fields are set depends on startup. The dialog form has dialog and ok_button; window,
// program, the menu items, the command buttons, blank_label, the last-backup and reminder labels
// and the monitor stay null there, and reminder_source stays 0. The normal form has those and
// leaves dialog and ok_button null. Code shared by both must test startup or go through
// set_sensitive and set_visible, which accept null.
struct _KpMainWindow {
  GtkWidget *window = nullptr;
  GtkWidget *dialog = nullptr;
  KpBackend *backend = nullptr;
  KeltorProgram *program = nullptr;
  GtkWidget *backup_icon = nullptr;
  GtkWidget *card_icon = nullptr;
  GtkWidget *last_backup_label = nullptr;
  GtkWidget *last_backup_date_label = nullptr;
  GtkWidget *reminder_label = nullptr;
  guint reminder_source = 0;
  GtkWidget *card_label = nullptr;
  GtkWidget *backups_view = nullptr;
  GtkWidget *list_scroller = nullptr;
  GtkWidget *no_backups_label = nullptr;
  GtkWidget *blank_label = nullptr;
  GtkWidget *contents_label = nullptr;
  GtkWidget *backup_button = nullptr;
  GtkWidget *restore_button = nullptr;
  GtkWidget *delete_button = nullptr;
  GtkWidget *ok_button = nullptr;
  GtkWidget *create_item = nullptr;
  GtkWidget *restore_item = nullptr;
  GtkWidget *restore_files_item = nullptr;
  GtkWidget *check_item = nullptr;
  GtkWidget *delete_item = nullptr;
  // Follows the file where the backend records the last backup, which
  // another program (the command line) may write.
  GFileMonitor *last_backup_monitor = nullptr;
  // Fixed before any widget is built; toplevel_of and the refreshes rely on it not changing
  // afterwards.
  gboolean startup = FALSE;
  gboolean fullscreen = FALSE;
  // TRUE while a flow started by one of the run functions that call set_busy is running nested; it
  // holds back closing and hibernation.
  gboolean busy = FALSE;
  // Kept so that refresh_list and run_delete can block the handler while they change the model
  // under the selection.
  gulong selection_changed_id = 0;
};

namespace {

// The order must match the list of types in new_store: a column added here needs its type at the
// same position there. COLUMN_DATE is the text shown, while COLUMN_TIME holds the number the rows
// are sorted by. COLUMN_AUTOMATIC is a text too, null for a backup that was not made
// automatically.
enum {
  COLUMN_LOCK,
  COLUMN_NAME,
  COLUMN_DATE,
  COLUMN_TIME,
  COLUMN_SIZE,
  COLUMN_BACKUP,
  COLUMN_AUTOMATIC,
  N_COLUMNS,
};

// A finger's size on the touch screen: the buttons and the rows of the list.
constexpr int kFingerHeight = 48;

// The one record, set by kp_main_window_get before anything is built and cleared by on_destroy, so
// a later call can build a new one.
KpMainWindow *g_main_window = nullptr;

// The categories as the contents label names them: the list of applications last.
constexpr KpCategory kContentsOrder[] = {
    KP_CATEGORY_EMAILS, KP_CATEGORY_CONTACTS, KP_CATEGORY_DOCUMENTS, KP_CATEGORY_MEDIA,
    KP_CATEGORY_BOOKMARKS, KP_CATEGORY_SETTINGS, KP_CATEGORY_OTHER, KP_CATEGORY_APPLICATIONS,
};

using Backup = kp::Unique<KpBackupInfo, kp_backup_info_unref>;
using List = kp::Unique<GList, g_list_free>;
using Path = kp::Unique<GtkTreePath, gtk_tree_path_free>;

KpTargetManager *manager() { return kp_target_manager_get(); }

// The list of targets is counted in place and not freed here, unlike the list of backups, whose
// cells the callers free through List.
guint target_count() { return g_list_length(kp_target_manager_get_targets(manager())); }

// Only one of the two widgets exists, so what needs a parent window asks here instead of reading a
// field.
GtkWindow *toplevel_of(KpMainWindow *mw)
{
  return GTK_WINDOW(mw->startup ? mw->dialog : mw->window);
}

gint menu_icon_size() { return keltor_get_icon_pixel_size(GTK_ICON_SIZE_MENU); }

// The result is a new reference for the caller to adopt, or null when the theme cannot give the
// icon; the error is not asked for, and a null pixbuf leaves its cell empty.
GdkPixbuf *load_icon(const char *name, GtkIconLookupFlags flags)
{
  return gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), name, menu_icon_size(), flags,
                                  nullptr);
}

GtkTreeSelection *selection_of(KpMainWindow *mw)
{
  return gtk_tree_view_get_selection(GTK_TREE_VIEW(mw->backups_view));
}

// The backup of the selected row (a reference of the caller's), or NULL.
Backup selected_backup(KpMainWindow *mw)
{
  GtkTreeModel *model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(selection_of(mw), &model, &iter))
    return nullptr;
  KpBackupInfo *info = nullptr;
  // gtk_tree_model_get hands out a reference of its own, so the backup outlives its row. Callers
  // depend on this when a flow lets the list be rebuilt.
  gtk_tree_model_get(model, &iter, COLUMN_BACKUP, &info, -1);
  return Backup(info);
}

// Matches by location and not by pointer, because a rebuilt list may hold another object for the
// same backup. The iterator is usable only when the result is true; after a failed search it
// points at no row.
bool find_row(GtkTreeModel *model, KpBackupInfo *backup, GtkTreeIter *iter)
{
  GFile *uri = kp_backup_info_get_uri(backup);
  for (bool ok = gtk_tree_model_get_iter_first(model, iter); ok;
       ok = gtk_tree_model_iter_next(model, iter)) {
    KpBackupInfo *row = nullptr;
    gtk_tree_model_get(model, iter, COLUMN_BACKUP, &row, -1);
    // Each row visited yields a reference; the holder drops it before the next step, on a match as
    // well as on a miss.
    Backup held(row);
    if (row != nullptr && g_file_equal(kp_backup_info_get_uri(row), uri))
      return true;
  }
  return false;
}

void set_sensitive(GtkWidget *widget, gboolean sensitive)
{
  if (widget != nullptr)
    gtk_widget_set_sensitive(widget, sensitive);
}

void set_visible(GtkWidget *widget, gboolean visible)
{
  if (widget == nullptr)
    return;
  if (visible)
    gtk_widget_show(widget);
  else
    gtk_widget_hide(widget);
}

// The platform may stop the application in the background only while no flow
// runs and no window of it is in front.
void update_hibernation(KpMainWindow *mw)
{
  keltor_program_set_can_hibernate(mw->program,
                                   !mw->busy && !keltor_program_get_is_topmost(mw->program));
}

void set_busy(KpMainWindow *mw, gboolean busy)
{
  mw->busy = busy;
  // The startup form has no program object, so there is no hibernation state to update.
  if (!mw->startup)
    update_hibernation(mw);
}

/* ---- refreshes ---------------------------------------------------------- */

void refresh_menu(KpMainWindow *mw)
{
  // The startup form has no menu, and its item pointers are null.
  if (mw->startup)
    return;
  gboolean targets = target_count() > 0;
  // With both outputs null this only tests whether a row is selected. Before the first
  // refresh_list the view has no model and the answer is FALSE, so the items start insensitive
  // until a row is selected.
  gboolean selected = gtk_tree_selection_get_selected(selection_of(mw), nullptr, nullptr);
  gtk_widget_set_sensitive(mw->create_item, targets);
  gtk_widget_set_sensitive(mw->restore_item, targets && selected);
  gtk_widget_set_sensitive(mw->restore_files_item, targets && selected);
  gtk_widget_set_sensitive(mw->check_item, targets && selected);
  gtk_widget_set_sensitive(mw->delete_item, targets && selected);
}

// Sets the card text and switches off what cannot work without a card. It does not switch
// restoring back on when a card appears: that depends on a selected row and is left to
// refresh_selection, which refresh_list leads to.
void refresh_card(KpMainWindow *mw)
{
  guint targets = target_count();
  if (!mw->startup)
    gtk_widget_set_sensitive(mw->backup_button, targets > 0);
  if (targets > 0) {
    gtk_label_set_text(GTK_LABEL(mw->card_label),
                       kp_i18n_dngettext(nullptr, "back_fi_dia001_this_backup_was_taken_on",
                                         "back_fi_dia001_this_backup_was_taken_on_plural",
                                         targets));
    return;
  }
  gtk_label_set_text(GTK_LABEL(mw->card_label),
                     kp_utils_get_is_usb_inserted()
                         ? _("back_fi_dia001_memory_card_unavailable_usb_connected")
                         : _("back_fi_dia001_no_memory_card_present"));
  set_sensitive(mw->startup ? mw->ok_button : mw->restore_button, FALSE);
}

// The backup the "Last backup" row names: the one recorded as the last one
// while a card holds it (by name and time: the recorded card name is a
// display name, of the language of that day), otherwise the newest backup the
// cards hold, so that the row never names a backup that is gone and agrees
// with the reminder, which counts the days since the newest one.
KpBackupInfo *last_backup_shown(const char *name, glong timestamp, bool recorded)
{
  // Only the list's cells are freed on return, not the backups in it. The result is therefore
  // borrowed, and is to be used before the manager's backups can change.
  List backups(kp_target_manager_get_backups(manager()));
  KpBackupInfo *newest = nullptr;
  for (GList *l = backups.get(); l != nullptr; l = l->next) {
    auto *info = static_cast<KpBackupInfo *>(l->data);
    // A backup without a known time can be neither the recorded one nor the newest. If no backup
    // has a known time, the result is null and the row says that there are none.
    if (!kp_backup_info_get_timestamp_is_known(info))
      continue;
    // Both name and time must agree. With A made at 100 recorded, and A at 100 and B at 200 on the
    // cards, A is returned although B is newer. If A is gone, or a backup named A has time 150,
    // the newest one is returned instead. The name is compared only when a record was found.
    if (recorded && g_strcmp0(kp_backup_info_get_name(info), name) == 0 &&
        kp_backup_info_get_timestamp(info) == timestamp)
      return info;
    // The comparison is strict, so of two backups with the same time the one earlier in the list
    // stays.
    if (newest == nullptr || kp_backup_info_get_timestamp(info) > kp_backup_info_get_timestamp(newest))
      newest = info;
  }
  return newest;
}

void refresh_last_backup(KpMainWindow *mw)
{
  if (mw->startup)
    return;
  char *name = nullptr;
  char *target = nullptr;
  glong timestamp = 0;
  bool found = kp_utils_get_last_backup(&name, &target, &timestamp);
  // Both strings are owned from here on, whether or not a record was found; the target is taken
  // only to be freed, as the choice does not depend on it.
  kp::CharPtr owned_name(name), owned_target(target);
  if (KpBackupInfo *info = last_backup_shown(name, timestamp, found)) {
    kp::CharPtr shown_name(kp_backup_name_to_display(kp_backup_info_get_name(info)));
    kp::CharPtr text(g_strdup_printf(_("back_fi_dia001_last_backup_made"), shown_name.get()));
    kp::CharPtr date(kp_utils_get_date_string(kp_backup_info_get_timestamp(info)));
    gtk_label_set_text(GTK_LABEL(mw->last_backup_label), text.get());
    gtk_label_set_text(GTK_LABEL(mw->last_backup_date_label), date.get());
    gtk_widget_show(mw->last_backup_date_label);
  } else {
    gtk_label_set_text(GTK_LABEL(mw->last_backup_label), _("back_fi_dia001_no_backups_made"));
    gtk_widget_hide(mw->last_backup_date_label);
  }
}

// The reminder follows the backups on the cards, the settings and the clock.
void refresh_reminder(KpMainWindow *mw)
{
  if (mw->reminder_label == nullptr)
    return;
  kp::CharPtr text(kp_auto_dialog_get_reminder_text());
  // No text means no reminder is due: the label is emptied and hidden, so that it takes no room in
  // the window.
  gtk_label_set_text(GTK_LABEL(mw->reminder_label), text ? text.get() : "");
  set_visible(mw->reminder_label, text != nullptr);
}

// The reminder can become due merely because time passes, with no signal from the manager, so a
// timer asks again. It continues until on_destroy removes the source; it must not outlive the
// record it is given.
gboolean on_reminder_time(gpointer data)
{
  refresh_reminder(static_cast<KpMainWindow *>(data));
  return G_SOURCE_CONTINUE;
}

// Brings everything that depends on the selected row into line with it. It is reached through the
// selection's "changed" signal, and called directly where no such signal can be expected, as with
// an empty list.
void refresh_selection(KpMainWindow *mw)
{
  refresh_menu(mw);
  Backup backup = selected_backup(mw);
  gboolean selected = backup != nullptr;
  if (mw->startup) {
    gtk_widget_set_sensitive(mw->ok_button, selected);
  } else {
    gtk_widget_set_sensitive(mw->restore_button, selected);
    gtk_widget_set_sensitive(mw->delete_button, selected);
  }
  // The heading stands alone when nothing is selected. With two categories in the backup, the
  // first follows it directly and the second comes after ", "; their order is that of
  // kContentsOrder, whatever the values of the flags.
  std::string text = std::string(_("back_fi_dia001_content")) + " ";
  if (backup != nullptr) {
    KpCategory categories = kp_backup_info_get_categories(backup.get());
    bool first = true;
    for (KpCategory category : kContentsOrder) {
      if ((categories & category) == 0)
        continue;
      if (!first)
        text += ", ";
      text += kp_category_to_string(category);
      first = false;
    }
  }
  bla_label_set_text(BLA_LABEL(mw->contents_label), text.c_str());
}

// Works together with the descending order set in new_store, which reverses each result. Times 100
// and 200 give -1, reversed to put 200, the newer, on top. For equal times the names are passed to
// the collation swapped, so the reversal brings them back to ascending order: "A" stands above
// "B".
gint compare_rows(GtkTreeModel *model, GtkTreeIter *a, GtkTreeIter *b, gpointer)
{
  gint time_a = 0, time_b = 0;
  char *name_a = nullptr, *name_b = nullptr;
  gtk_tree_model_get(model, a, COLUMN_TIME, &time_a, COLUMN_NAME, &name_a, -1);
  gtk_tree_model_get(model, b, COLUMN_TIME, &time_b, COLUMN_NAME, &name_b, -1);
  kp::CharPtr held_a(name_a), held_b(name_b);
  if (time_a != time_b)
    return time_a < time_b ? -1 : 1;
  return g_utf8_collate(name_b != nullptr ? name_b : "", name_a != nullptr ? name_a : "");
}

kp::Ref<GtkListStore> new_store()
{
  // One type for each column, in the order of the enum.
  auto store = kp::adopt(gtk_list_store_new(N_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING,
                                            G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING,
                                            KP_TYPE_BACKUP_INFO, G_TYPE_STRING));
  gtk_tree_sortable_set_default_sort_func(GTK_TREE_SORTABLE(store.get()), compare_rows, nullptr,
                                          nullptr);
  // A default sort function takes effect only when the default sort column is the one chosen. From
  // here on the store places rows by itself, whatever position they are inserted at.
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()),
                                       GTK_TREE_SORTABLE_DEFAULT_SORT_COLUMN_ID,
                                       GTK_SORT_DESCENDING);
  return store;
}

// Rebuilds the list from the manager's backups and keeps the selection on the same backup if it is
// still there. A new store is filled before the view sees it, then swapped in. The function ends
// with refresh_selection having run, through the "changed" signal or directly, so callers need not
// set the buttons afterwards.
void refresh_list(KpMainWindow *mw)
{
  refresh_reminder(mw);
  guint targets = target_count();
  List backups(kp_target_manager_get_backups(manager()));

  // One of three things fills the middle of the window: the list, the note that the cards hold no
  // backups, or, without a card, a blank label that keeps the space. The startup dialog has no
  // blank label, which set_visible tolerates.
  if (targets > 0) {
    set_visible(mw->blank_label, FALSE);
    set_visible(mw->no_backups_label, backups == nullptr);
    set_visible(mw->list_scroller, backups != nullptr);
  } else {
    set_visible(mw->blank_label, TRUE);
    set_visible(mw->no_backups_label, FALSE);
    set_visible(mw->list_scroller, FALSE);
  }

  kp::Ref<GtkListStore> store = new_store();
  kp::Ref<GdkPixbuf> lock;
  for (GList *l = backups.get(); l != nullptr; l = l->next) {
    auto *info = static_cast<KpBackupInfo *>(l->data);
    gboolean is_protected = kp_backup_info_get_is_protected(info);
    // The lock icon is loaded at the first protected backup and shared by the rows after it; a
    // list without protected backups does not load it.
    if (is_protected && !lock)
      lock = kp::adopt(load_icon("qgn_list_password_protected", GTK_ICON_LOOKUP_NO_SVG));
    time_t timestamp = kp_backup_info_get_timestamp(info);
    // A damaged backup shows so where its date would be: it has none.
    kp::CharPtr date(kp_backup_info_get_is_damaged(info) ? g_strdup(_("back_li_damaged"))
                     : kp_backup_info_get_timestamp_is_known(info)
                         ? kp_utils_get_date_string(timestamp)
                         : g_strdup(_("back_li_unknown")));
    kp::CharPtr size(kp_backup_info_get_size_is_known(info, KP_CATEGORY_ALL)
                         ? kp_utils_get_size(kp_backup_info_get_size(info))
                         : g_strdup(_("back_li_unknown")));
    // A name made on the card by other means need not be text.
    kp::CharPtr name(kp_backup_name_to_display(kp_backup_info_get_name(info)));
    GtkTreeIter iter;
    // Position 0 is only where the row enters; the store's sorting moves it to its place. The
    // store takes its own references and copies, so the strings above may be freed at the end of
    // each turn.
    gtk_list_store_insert_with_values(store.get(), &iter, 0, COLUMN_LOCK,
                                      is_protected ? lock.get() : nullptr, COLUMN_NAME,
                                      name.get(), COLUMN_DATE, date.get(),
                                      COLUMN_TIME, static_cast<gint>(timestamp), COLUMN_SIZE,
                                      size.get(), COLUMN_BACKUP, info, COLUMN_AUTOMATIC,
                                      kp_backup_info_get_is_automatic(info)
                                          ? _("back_li_automatic")
                                          : nullptr,
                                      -1);
  }

  // Must be read before the new store is set, since it asks the view, which until then still has
  // the old rows and their selection.
  Backup previous = selected_backup(mw);
  GtkTreeSelection *selection = selection_of(mw);
  // Setting the model clears the selection. Unblocked, the handler would briefly switch off the
  // buttons and empty the contents label before the row is selected again.
  g_signal_handler_block(selection, mw->selection_changed_id);
  gtk_tree_view_set_model(GTK_TREE_VIEW(mw->backups_view), GTK_TREE_MODEL(store.get()));
  g_signal_handler_unblock(selection, mw->selection_changed_id);

  GtkTreeModel *model = GTK_TREE_MODEL(store.get());
  GtkTreeIter iter;
  // If the earlier backup is gone, or nothing was selected, the first row is taken, which by the
  // sorting is the newest. In an empty store that path names no row, and selecting it does
  // nothing.
  Path path;
  if (previous != nullptr && find_row(model, previous.get(), &iter))
    path.reset(gtk_tree_model_get_path(model, &iter));
  else
    path.reset(gtk_tree_path_new_first());
  gtk_tree_selection_select_path(selection, path.get());

  if (gtk_widget_get_visible(mw->list_scroller))
    gtk_widget_grab_focus(mw->backups_view);
  // Scrolling needs a path that exists. In the empty case no row gets selected and no "changed"
  // arrives after the unblocking, so the buttons and the contents label are refreshed by hand.
  if (backups != nullptr)
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(mw->backups_view), path.get(), nullptr, TRUE, 0.5,
                                 0.0);
  else
    refresh_selection(mw);
}

/* ---- commands ----------------------------------------------------------- */

void run_backup(KpMainWindow *mw)
{
  set_busy(mw, TRUE);
  kp_backup_ui_start(mw, mw->backend);
  // Asked for directly, so the row is right even if the record's file could not be monitored.
  refresh_last_backup(mw);
  set_busy(mw, FALSE);
}

void run_restore(KpMainWindow *mw)
{
  // The reference is held for the whole flow. While it runs nested, a card may come or go and
  // refresh_list may replace the store that held the other reference. The other flows hold theirs
  // in the same way.
  Backup backup = selected_backup(mw);
  if (backup == nullptr)
    return;
  set_busy(mw, TRUE);
  // The startup flag goes along because this command serves both forms, while restoring single
  // files, checking and deleting are offered only by the window.
  kp_restore_ui_start(mw, mw->backend, backup.get(), mw->startup);
  backup.reset();
  set_busy(mw, FALSE);
}

void run_restore_files(KpMainWindow *mw)
{
  Backup backup = selected_backup(mw);
  if (backup == nullptr)
    return;
  set_busy(mw, TRUE);
  kp_restore_ui_start_files(mw, mw->backend, backup.get());
  backup.reset();
  set_busy(mw, FALSE);
}

void run_check(KpMainWindow *mw)
{
  Backup backup = selected_backup(mw);
  if (backup == nullptr)
    return;
  set_busy(mw, TRUE);
  kp_check_ui_start(mw, mw->backend, backup.get());
  set_busy(mw, FALSE);
}

// Asks, deletes on the card, and only then takes the row out of the list. Signals of the manager
// can be handled while the question is open, so nothing found in the view beforehand is used
// afterwards: the row is searched for again by the backup's location.
void run_delete(KpMainWindow *mw)
{
  Backup backup = selected_backup(mw);
  if (backup == nullptr)
    return;
  KpTarget *found = kp_target_manager_get_target_from_backup(manager(), backup.get());
  if (found == nullptr)
    return;
  // The card may go while the question is open, and with it the manager's
  // reference to its target.
  kp::Ref<KpTarget> target = kp::ref(found);

  kp::CharPtr name(kp_backup_name_to_display(kp_backup_info_get_name(backup.get())));
  kp::CharPtr text(g_strdup_printf(_("back_fi_delete_backup"), name.get()));
  GtkWidget *note = keltor_note_new_confirmation(toplevel_of(mw), text.get());
  keltor_note_set_button_text(KELTOR_NOTE(note), _("back_bd_delete_backup_ok"));
  gint response = kp_ui_dialog_run_watching_target(GTK_DIALOG(note), target.get());
  gtk_widget_destroy(note);
  // Every answer but OK leaves the backup alone, including the one that ends the question because
  // of the card.
  if (response != GTK_RESPONSE_OK)
    return;

  // The list may have been rebuilt while the question was open.
  GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(mw->backups_view));
  GtkTreeIter iter;
  bool listed = model != nullptr && find_row(model, backup.get(), &iter);
  kp::Error error;
  if (!kp_target_remove_backup_full(target.get(), backup.get(), error.out())) {
    kp_log_warning("%s", error.message());
    GtkWidget *failed = keltor_note_new_information(
        toplevel_of(mw), kp_error_utils_get_delete_message(error.get()));
    gtk_dialog_run(GTK_DIALOG(failed));
    gtk_widget_destroy(failed);
    return;
  }
  // The rebuilt list did not have the backup any more, so there is no row to remove and no new
  // selection to choose.
  if (!listed)
    return;

  GtkTreeSelection *selection = selection_of(mw);
  // Taken before the removal, which moves the iterator to the following row or makes it invalid.
  // With three rows, deleting row 0 leaves the iterator on the new row 0. Deleting row 2 leaves no
  // next row, and the path steps back from 2 to 1. Deleting an only row leaves path 0, which has
  // no predecessor, so nothing is selected.
  Path removed(gtk_tree_model_get_path(model, &iter));
  // Blocked so that the contents and buttons are not refreshed for the moment in which the deleted
  // row is gone and its successor is not yet selected.
  g_signal_handler_block(selection, mw->selection_changed_id);
  gboolean next = gtk_list_store_remove(GTK_LIST_STORE(model), &iter);
  g_signal_handler_unblock(selection, mw->selection_changed_id);
  // The row that takes the deleted one's place, else the one before it; with
  // none left the buttons and the contents must not speak of the deleted one.
  if (!next && gtk_tree_path_prev(removed.get()))
    next = gtk_tree_model_get_iter(model, &iter, removed.get());
  if (next) {
    Path path(gtk_tree_model_get_path(model, &iter));
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(mw->backups_view), path.get(), nullptr, TRUE, 0.5,
                                 0.0);
    gtk_tree_selection_select_iter(selection, &iter);
  } else {
    refresh_selection(mw);
  }
}

/* ---- signal handlers ---------------------------------------------------- */

void on_backup(GtkWidget *, gpointer data) { run_backup(static_cast<KpMainWindow *>(data)); }
void on_restore(GtkWidget *, gpointer data) { run_restore(static_cast<KpMainWindow *>(data)); }

void on_restore_files(GtkWidget *, gpointer data)
{
  run_restore_files(static_cast<KpMainWindow *>(data));
}
void on_check(GtkWidget *, gpointer data) { run_check(static_cast<KpMainWindow *>(data)); }
void on_delete(GtkWidget *, gpointer data) { run_delete(static_cast<KpMainWindow *>(data)); }
void on_help(GtkWidget *, gpointer) { kp_utils_show_help("features_backup_mainview", FALSE); }
void on_automatic(GtkWidget *, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  kp_auto_dialog_run(toplevel_of(mw));
  // The settings may have been changed in the dialog, and the reminder depends on them.
  refresh_reminder(mw);
}
void on_close(GtkWidget *, gpointer) { gtk_main_quit(); }

void show_banner(KpMainWindow *mw, const char *text)
{
  keltor_banner_show_information(GTK_WIDGET(toplevel_of(mw)), nullptr, text);
}

// Explains why the insensitive command cannot be used. With a USB cable in, no banner is shown;
// the card row already names that cause.
void on_backup_insensitive(GtkWidget *, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  if (!kp_utils_get_is_usb_inserted() && target_count() == 0)
    show_banner(mw, _("back_fi_nomemory_card"));
}

// Shared by the commands that need a selected backup. With a card present the reason given is that
// there are no backups, otherwise that there is no card.
void on_restore_insensitive(GtkWidget *, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  if (kp_utils_get_is_usb_inserted())
    return;
  show_banner(mw, target_count() > 0 ? _("back_fi_no_backups") : _("back_fi_nomemory_card"));
}

void on_selection_changed(GtkTreeSelection *, gpointer data)
{
  refresh_selection(static_cast<KpMainWindow *>(data));
}

// The order matters: refresh_card may switch off restoring, and refresh_list comes after it so
// that the buttons end up following the new selection. The first refresh_menu still sees the old
// selection; the menu is refreshed again once the list has been rebuilt.
void on_targets_changed(KpTargetManager *, KpTarget *, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  refresh_menu(mw);
  refresh_card(mw);
  refresh_list(mw);
  refresh_last_backup(mw);
}

// The number of cards is unchanged here, so the card row needs no refresh.
void on_backups_changed(KpTargetManager *, KpTarget *, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  refresh_menu(mw);
  refresh_list(mw);
  refresh_last_backup(mw);
}

void on_last_backup_recorded(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event,
                             gpointer data)
{
  // The plain change events that arrive while the file is being written are passed over, and the
  // hint that the changes are done is awaited. Deletion counts too: without a record the row falls
  // back to the newest backup.
  if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_DELETED ||
      event == G_FILE_MONITOR_EVENT_CREATED)
    refresh_last_backup(static_cast<KpMainWindow *>(data));
}

void on_topmost(GObject *, GParamSpec *, gpointer data)
{
  update_hibernation(static_cast<KpMainWindow *>(data));
}

gboolean on_key_press(GtkWidget *, GdkEventKey *event, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  // At startup Escape ends the main loop. Returning TRUE keeps the key from the dialog's own
  // handling, which would turn it into a response.
  if (mw->startup) {
    if (event->keyval == GDK_Escape) {
      gtk_main_quit();
      return TRUE;
    }
    return FALSE;
  }
  if (event->keyval == GDK_F6) {
    if (mw->fullscreen)
      gtk_window_unfullscreen(GTK_WINDOW(mw->window));
    else
      gtk_window_fullscreen(GTK_WINDOW(mw->window));
    // Records what was last asked of the window, not what the window manager reports;
    // kp_main_window_is_fullscreen returns this value.
    mw->fullscreen = !mw->fullscreen;
    return TRUE;
  }
  return FALSE;
}

// A flow runs nested in one of the window's handlers and comes back to the
// record: the window is not closed under it.
gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer data)
{
  // TRUE stops the closing; FALSE lets GTK destroy the window, which leads to on_destroy.
  return static_cast<KpMainWindow *>(data)->busy;
}

void on_startup_response(GtkDialog *dialog, gint response, gpointer data)
{
  auto *mw = static_cast<KpMainWindow *>(data);
  // OK starts the restore and does not itself close the dialog. Other responses destroy it, unless
  // a restore is still running nested and will come back to the record.
  if (response == GTK_RESPONSE_OK)
    run_restore(mw);
  else if (!mw->busy)
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// There is no window of the application to belong to at startup, so the root window is named as
// the parent. The GDK window exists only once the dialog is realized, which is why this is
// connected to run after "realize".
void on_startup_realize(GtkWidget *dialog, gpointer)
{
  gdk_window_set_transient_for(dialog->window, gdk_get_default_root_window());
  gdk_window_set_modal_hint(dialog->window, TRUE);
}

void on_destroy(GtkWidget *, gpointer data)
{
  // Takes over the record that kp_main_window_get released as a raw pointer; it is freed when this
  // handler returns, also on the startup path.
  std::unique_ptr<KpMainWindow> mw(static_cast<KpMainWindow *>(data));
  g_main_window = nullptr;
  // The children go after this handler; nothing of theirs may reach the record.
  g_signal_handlers_disconnect_by_data(selection_of(mw.get()), mw.get());
  // The manager and the program go on living after the window, so handlers left on them would be
  // called with a freed record. The timer and the file monitor are stopped for the same reason.
  g_signal_handlers_disconnect_by_data(manager(), mw.get());
  if (mw->reminder_source != 0)
    g_source_remove(mw->reminder_source);
  if (mw->program != nullptr)
    g_signal_handlers_disconnect_by_data(mw->program, mw.get());
  if (mw->last_backup_monitor != nullptr) {
    g_signal_handlers_disconnect_by_data(mw->last_backup_monitor, mw.get());
    g_file_monitor_cancel(mw->last_backup_monitor);
    g_clear_object(&mw->last_backup_monitor);
  }
  // The reference given to the record by kp_main_window_get. Callers of kp_main_window_get_backend
  // have only borrowed it.
  g_clear_object(&mw->backend);
  // gtk_main_quit may only be called with a main loop running, and the window can be destroyed
  // before one has started.
  if (gtk_main_level() > 0)
    gtk_main_quit();
}

/* ---- building ----------------------------------------------------------- */

GtkWidget *menu_item(GtkWidget *menu, const char *text, GCallback action, KpMainWindow *mw)
{
  GtkWidget *item = gtk_menu_item_new_with_label(text);
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  // The entry that merely opens the submenu comes without an action.
  if (action != nullptr)
    g_signal_connect(item, "activate", action, mw);
  return item;
}

void add_accelerator(GtkWidget *item, GtkAccelGroup *group, const char *accelerator)
{
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  gtk_accelerator_parse(accelerator, &key, &modifiers);
  // The shortcut comes from a translation and may be unusable: a key of 0 means it could not be
  // parsed. A bare key is refused too: "<Ctrl>Q" passes with a key and a modifier, while "Q" has a
  // key but no modifier and is only logged.
  if (key == 0 || modifiers == 0) {
    kp_log_warning("Shortcut `%s' not recognized", accelerator);
    return;
  }
  gtk_widget_add_accelerator(item, "activate", group, key, modifiers, GTK_ACCEL_VISIBLE);
}

void build_menu(KpMainWindow *mw)
{
  GtkWidget *menu = gtk_menu_new();
  GtkAccelGroup *group = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), group);
  gtk_window_add_accel_group(GTK_WINDOW(mw->window), group);

  GtkWidget *backup = menu_item(menu, _("back_me_backup"), nullptr, mw);
  GtkWidget *submenu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(backup), submenu);
  mw->create_item =
      menu_item(submenu, _("back_me_backup_create_new_backup"), G_CALLBACK(on_backup), mw);
  mw->restore_item = menu_item(submenu, _("back_me_backup_restore"), G_CALLBACK(on_restore), mw);
  mw->restore_files_item =
      menu_item(submenu, _("back_me_backup_restore_files"), G_CALLBACK(on_restore_files), mw);
  mw->check_item = menu_item(submenu, _("back_me_backup_check"), G_CALLBACK(on_check), mw);
  mw->delete_item = menu_item(submenu, _("back_me_backup_delete"), G_CALLBACK(on_delete), mw);
  // Insensitive items answer a press with a banner giving the reason, by the same handlers as the
  // buttons.
  g_signal_connect(mw->create_item, "insensitive_press", G_CALLBACK(on_backup_insensitive), mw);
  g_signal_connect(mw->restore_item, "insensitive_press", G_CALLBACK(on_restore_insensitive),
                   mw);
  g_signal_connect(mw->restore_files_item, "insensitive_press",
                   G_CALLBACK(on_restore_insensitive), mw);
  g_signal_connect(mw->check_item, "insensitive_press", G_CALLBACK(on_restore_insensitive), mw);
  g_signal_connect(mw->delete_item, "insensitive_press", G_CALLBACK(on_restore_insensitive), mw);

  menu_item(menu, _("back_me_automatic_backup"), G_CALLBACK(on_automatic), mw);
  menu_item(menu, _("back_me_help"), G_CALLBACK(on_help), mw);
  GtkWidget *close = menu_item(menu, _("back_me_close"), G_CALLBACK(on_close), mw);
  // The part before "|" is context for translators. When the text comes back untranslated,
  // g_strip_context cuts through the bar and leaves "<Ctrl>Q"; a translation is used as it is.
  add_accelerator(close, group, g_strip_context("Quit|<Ctrl>Q", _("Quit|<Ctrl>Q")));
  // The window and the menu hold their own references to the group by now.
  g_object_unref(group);

  keltor_window_set_menu(KELTOR_WINDOW(mw->window), GTK_MENU(menu));
}

GtkWidget *build_card_row(KpMainWindow *mw)
{
  GtkWidget *row = gtk_hbox_new(FALSE, 6);
  mw->card_icon = gtk_image_new_from_icon_name("qgn_list_gene_mmc", GTK_ICON_SIZE_MENU);
  mw->card_label = kp_ui_label_new(nullptr);
  gtk_box_pack_start(GTK_BOX(row), mw->card_icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), mw->card_label, TRUE, TRUE, 0);
  return row;
}

GtkWidget *build_contents_row(KpMainWindow *mw)
{
  GtkWidget *row = gtk_hbox_new(FALSE, 6);
  mw->contents_label = bla_label_new(_("back_fi_dia001_content"));
  gtk_box_pack_start(GTK_BOX(row), mw->contents_label, TRUE, TRUE, 0);
  return row;
}

GtkCellRenderer *text_cell(gfloat xalign, gboolean ellipsize)
{
  GtkCellRenderer *cell = gtk_cell_renderer_text_new();
  g_object_set(cell, "xpad", 6, "xalign", xalign, "ellipsize",
               ellipsize ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE, nullptr);
  return cell;
}

void build_view(KpMainWindow *mw)
{
  mw->backups_view = gtk_tree_view_new();
  GtkTreeView *view = GTK_TREE_VIEW(mw->backups_view);
  gtk_tree_view_set_headers_visible(view, FALSE);
  // In browse mode the user cannot deselect the chosen row, only move to another, so an empty
  // selection means an empty or not yet filled list.
  gtk_tree_selection_set_mode(selection_of(mw), GTK_SELECTION_BROWSE);
  mw->selection_changed_id = g_signal_connect(selection_of(mw), "changed",
                                              G_CALLBACK(on_selection_changed), mw);

  mw->list_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(mw->list_scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_set_border_width(GTK_CONTAINER(mw->list_scroller), 6);
  gtk_container_add(GTK_CONTAINER(mw->list_scroller), mw->backups_view);

  GtkCellRenderer *lock = gtk_cell_renderer_pixbuf_new();
  g_object_set(lock, "xpad", 6, nullptr);
  GtkTreeViewColumn *column =
      gtk_tree_view_column_new_with_attributes(nullptr, lock, "pixbuf", COLUMN_LOCK, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  // The cell has 6 pixels of padding on either side, hence the 12: an icon of 26 pixels gives a
  // column of 38. With a fixed width the rows keep their layout when no backup is protected and
  // the lock cells are empty.
  gtk_tree_view_column_set_min_width(column, menu_icon_size() + 12);
  gtk_tree_view_column_set_fixed_width(column, menu_icon_size() + 12);
  gtk_tree_view_append_column(view, column);

  GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
  kp::Ref<GdkPixbuf> backup_icon = kp::adopt(load_icon("qgn_list_backup", GtkIconLookupFlags(0)));
  // Set on the renderer and not bound to a column of the store, because the icon is the same in
  // each row. The renderer keeps its own reference.
  g_object_set(icon, "pixbuf", backup_icon.get(), nullptr);
  gtk_tree_view_append_column(view, gtk_tree_view_column_new_with_attributes(nullptr, icon,
                                                                              nullptr));

  GtkCellRenderer *name = text_cell(0.0, TRUE);
  // Rows a finger can pick; the text stays centred in them.
  gtk_cell_renderer_set_fixed_size(name, -1, kFingerHeight);
  column = gtk_tree_view_column_new_with_attributes(nullptr, name, "text", COLUMN_NAME, nullptr);
  // The name takes the width the other columns leave, and is ellipsized at its end when that is
  // too little.
  gtk_tree_view_column_set_expand(column, TRUE);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
  gtk_tree_view_append_column(view, column);

  column = gtk_tree_view_column_new_with_attributes(nullptr, text_cell(1.0, FALSE), "text",
                                                    COLUMN_AUTOMATIC, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
  gtk_tree_view_append_column(view, column);

  column = gtk_tree_view_column_new_with_attributes(nullptr, text_cell(1.0, FALSE), "text",
                                                    COLUMN_DATE, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
  gtk_tree_view_column_set_sort_column_id(column, COLUMN_TIME);
  gtk_tree_view_append_column(view, column);

  column = gtk_tree_view_column_new_with_attributes(nullptr, text_cell(1.0, FALSE), "text",
                                                    COLUMN_SIZE, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
  gtk_tree_view_append_column(view, column);
}

GtkWidget *command_button(const char *text, GCallback action, GCallback insensitive,
                          KpMainWindow *mw)
{
  GtkWidget *button = gtk_button_new_with_label(text);
  gtk_widget_set_size_request(button, -1, kFingerHeight);
  g_signal_connect(button, "clicked", action, mw);
  g_signal_connect(button, "insensitive_press", insensitive, mw);
  return button;
}

// Packs widgets made elsewhere as well as its own: build_contents must have created the list, the
// no-backups label and the blank label before this runs. Those three are packed to expand, but
// refresh_list shows only one at a time, so the one shown gets the whole middle.
GtkWidget *build_normal(KpMainWindow *mw)
{
  GtkWidget *box = gtk_vbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 6);
  gtk_container_add(GTK_CONTAINER(mw->window), box);

  GtkWidget *last = gtk_hbox_new(FALSE, 6);
  mw->backup_icon = gtk_image_new_from_icon_name("qgn_list_backup", GTK_ICON_SIZE_MENU);
  mw->last_backup_label = kp_ui_label_new(nullptr);
  gtk_label_set_ellipsize(GTK_LABEL(mw->last_backup_label), PANGO_ELLIPSIZE_END);
  mw->last_backup_date_label = kp_ui_label_new(nullptr);
  gtk_box_pack_start(GTK_BOX(last), mw->backup_icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(last), mw->last_backup_label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(last), mw->last_backup_date_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), last, FALSE, FALSE, 0);
  mw->reminder_label = kp_ui_label_new(nullptr);
  gtk_box_pack_start(GTK_BOX(box), mw->reminder_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_hseparator_new(), FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(box), build_card_row(mw), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), mw->no_backups_label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), mw->blank_label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), mw->list_scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_hseparator_new(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), build_contents_row(mw), FALSE, FALSE, 0);

  GtkWidget *buttons = gtk_hbox_new(TRUE, 6);
  mw->backup_button = command_button(_("back_bd_backup"), G_CALLBACK(on_backup),
                                     G_CALLBACK(on_backup_insensitive), mw);
  mw->restore_button = command_button(_("back_bd_restore"), G_CALLBACK(on_restore),
                                      G_CALLBACK(on_restore_insensitive), mw);
  mw->delete_button = command_button(_("back_bd_delete"), G_CALLBACK(on_delete),
                                     G_CALLBACK(on_restore_insensitive), mw);
  // Nothing is selected yet; refresh_selection enables these once a row is.
  gtk_widget_set_sensitive(mw->restore_button, FALSE);
  gtk_widget_set_sensitive(mw->delete_button, FALSE);
  gtk_box_pack_start(GTK_BOX(buttons), mw->backup_button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), mw->restore_button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), mw->delete_button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  return box;
}

GtkWidget *build_startup(KpMainWindow *mw)
{
  GtkWidget *box = GTK_DIALOG(mw->dialog)->vbox;
  gtk_box_set_spacing(GTK_BOX(box), 6);
  gtk_box_pack_start(GTK_BOX(box), build_card_row(mw), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), mw->no_backups_label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), mw->list_scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_hseparator_new(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), build_contents_row(mw), FALSE, FALSE, 0);
  kp_utils_setup_dialog_help(GTK_DIALOG(mw->dialog), "features_backup_selectbackup");
  return box;
}

void build_contents(KpMainWindow *mw)
{
  // First, because both forms pack the scroller it creates and the refreshes below ask its
  // selection.
  build_view(mw);
  mw->no_backups_label = gtk_label_new(_("back_fi_no_backups_present"));
  gtk_misc_set_alignment(GTK_MISC(mw->no_backups_label), 0.0, 0.0);
  GtkWidget *contents = nullptr;
  if (mw->startup) {
    contents = build_startup(mw);
  } else {
    mw->blank_label = gtk_label_new(" ");
    contents = build_normal(mw);
  }
  // Must come before the refreshes, which hide what does not apply; done after them it would show
  // the hidden labels again.
  gtk_widget_show_all(contents);
  if (mw->reminder_label != nullptr) {
    // From here on only refresh_reminder decides whether the label is seen; a later show-all
    // passes it over.
    gtk_widget_set_no_show_all(mw->reminder_label, TRUE);
    mw->reminder_source = g_timeout_add_seconds(60 * 60, on_reminder_time, mw);
  }
  refresh_menu(mw);
  refresh_last_backup(mw);
  refresh_card(mw);
  // Last, as it selects a row and so settles the sensitivity of the buttons after refresh_card.
  refresh_list(mw);
}

}  // namespace

// Returns the existing record whatever startup says, so the form is fixed by the first call until
// that window is destroyed. Null means that there is no backend or that the startup dialog did not
// lead on to a selection; no record has been made then, and the backend is released on return.
KpMainWindow *kp_main_window_get(gboolean startup)
{
  if (g_main_window != nullptr)
    return g_main_window;

  kp::Ref<KpBackend> backend = kp::adopt(kp_backend_new());
  if (!backend)
    return nullptr;
  if (startup && !kp_restore_ui_show_startup_dialog(backend.get()))
    return nullptr;

  KpMainWindow *mw = std::make_unique<KpMainWindow>().release();
  // Owned by no smart pointer from here: on_destroy takes it back and frees it.
  g_main_window = mw;
  mw->startup = startup;

  if (startup) {
    mw->dialog = kp_ui_dialog_new(_("back_ti_dia004_restore_selection"), nullptr,
                                  _("back_bd_dia004_ok"), GTK_RESPONSE_OK, &mw->ok_button,
                                  _("back_bd_dia004_cancel"), GTK_RESPONSE_CANCEL, nullptr,
                                  nullptr);
    gtk_window_set_default_size(GTK_WINDOW(mw->dialog), 580, 330);
    g_signal_connect(mw->dialog, "response", G_CALLBACK(on_startup_response), mw);
    g_signal_connect_after(mw->dialog, "realize", G_CALLBACK(on_startup_realize), mw);
  } else {
    mw->window = keltor_window_new();
    gtk_window_set_default_size(GTK_WINDOW(mw->window), 720, 420);
    g_set_application_name("");
    gtk_window_set_title(GTK_WINDOW(mw->window), _("back_ap_feature_title"));
    build_menu(mw);
    kp::CharPtr recorded(kp_utils_get_last_backup_path());
    kp::Ref<GFile> file(g_file_new_for_path(recorded.get()));
    mw->last_backup_monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_NONE, nullptr, nullptr);
    // Without a monitor the window still works; the last-backup row then changes only with the
    // manager's signals and after a backup made here.
    if (mw->last_backup_monitor != nullptr)
      g_signal_connect(mw->last_backup_monitor, "changed", G_CALLBACK(on_last_backup_recorded), mw);
    mw->program = keltor_program_get_instance();
    keltor_program_add_window(mw->program, KELTOR_WINDOW(mw->window));
    g_signal_connect(mw->program, "notify::is-topmost", G_CALLBACK(on_topmost), mw);
    g_signal_connect(mw->window, "delete-event", G_CALLBACK(on_delete_event), mw);
  }

  // The reference passes from the local holder to the record, and must do so before a command can
  // run, as the flows are handed mw->backend.
  mw->backend = backend.release();
  build_contents(mw);

  GtkWidget *toplevel = GTK_WIDGET(toplevel_of(mw));
  // The manager's signals are connected only after build_contents, since their handlers refresh
  // widgets that must exist by then. What the cards held earlier has already been read by the
  // refreshes there.
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), mw);
  g_signal_connect(manager(), "target-added", G_CALLBACK(on_targets_changed), mw);
  g_signal_connect(manager(), "target-removed", G_CALLBACK(on_targets_changed), mw);
  g_signal_connect(manager(), "target-backups-changed", G_CALLBACK(on_backups_changed), mw);
  g_signal_connect(toplevel, "key_press_event", G_CALLBACK(on_key_press), mw);

  return mw;
}

void kp_main_window_show(KpMainWindow *window)
{
  g_return_if_fail(window != NULL);
  gtk_widget_show(GTK_WIDGET(toplevel_of(window)));
  // Puts the key focus on the list when there is one; with no backups or no card the scroller is
  // hidden and the focus stays with the toplevel's own choice.
  if (gtk_widget_get_visible(window->list_scroller))
    gtk_widget_grab_focus(window->backups_view);
}

GtkWindow *kp_main_window_get_window(KpMainWindow *window)
{
  g_return_val_if_fail(window != NULL, NULL);
  return toplevel_of(window);
}

// Borrowed: the record's reference is dropped in on_destroy, so a caller that needs the backend
// beyond the window must take its own.
KpBackend *kp_main_window_get_backend(KpMainWindow *window)
{
  g_return_val_if_fail(window != NULL, NULL);
  return window->backend;
}

gboolean kp_main_window_is_fullscreen(KpMainWindow *window)
{
  g_return_val_if_fail(window != NULL, FALSE);
  return window->fullscreen;
}
