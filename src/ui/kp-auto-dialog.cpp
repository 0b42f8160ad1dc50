/*
 * Lets the user edit the automatic backup settings in a modal dialog, and words the reminder shown
 * when the newest backup has become too old. A run loads the settings, builds the widgets from
 * them, reads the widgets back on OK, destroys the dialog, saves, and only then asks for the user
 * timer to be switched on or off. The dialog's state lives on the stack of that run and the button
 * handler points to it, so it must outlast the widgets. The combo boxes know only positions, so
 * each list of texts must keep the order of the values it stands for.
 */
#include "kp-auto-dialog.h"

#include <algorithm>
#include <string>
#include <vector>

#include "keltor.h"
#include "kp-auto-settings.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-selection-dialog.h"
#include "kp-target-manager.h"
#include "kp-ui.h"
#include "kp-user-timer.h"
#include "kp-utils.h"

namespace {

// Tall enough for a finger on the touch screen.
constexpr gint kRowHeight = 48;
constexpr gint kWidth = 640;
// Days, in ascending order; 0 means that no reminder is given.
constexpr int kRemindChoices[] = {0, 1, 2, 3, 5, 7, 10, 14, 30};
// A position here is the position in the combo box: build turns the value into an index and
// read_back turns it back. A new schedule needs its text at the same place in build.
constexpr KpAutoSchedule kSchedules[] = {KP_AUTO_SCHEDULE_OFF, KP_AUTO_SCHEDULE_DAILY,
                                         KP_AUTO_SCHEDULE_WEEKLY};
// Tied by position to the card texts in build, in the same way as the schedules.
constexpr KpAutoCard kCards[] = {KP_AUTO_CARD_ANY, KP_AUTO_CARD_EXTERNAL, KP_AUTO_CARD_INTERNAL};

// The widgets belong to the dialog and are gone once it is destroyed, so they have to be read
// before that.
struct AutoDialog {
  GtkWidget *dialog = nullptr;
  GtkWidget *schedule = nullptr;
  GtkWidget *card = nullptr;
  GtkWidget *categories_button = nullptr;
  GtkWidget *keep = nullptr;
  GtkWidget *remind = nullptr;
  // The current choice itself; the button shows only its text, from which it could not be read
  // back.
  KpCategory categories = KP_CATEGORY_ALL;
  // The days behind each entry of the remind combo box, which may be one more than kRemindChoices
  // has.
  std::vector<int> remind_values;
};

GtkWidget *new_combo(const std::vector<std::string> &texts, int active)
{
  GtkWidget *combo = gtk_combo_box_new_text();
  for (const std::string &text : texts)
    gtk_combo_box_append_text(GTK_COMBO_BOX(combo), text.c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
  return combo;
}

// A caption and its control on one finger-sized row; the caption names the
// control for a screen reader.
void add_row(GtkWidget *table, guint row, const char *caption, GtkWidget *control)
{
  GtkWidget *label = kp_ui_label_new(caption);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
  atk_object_set_name(gtk_widget_get_accessible(control), caption);
  gtk_widget_set_size_request(control, -1, kRowHeight);
  gtk_table_attach(GTK_TABLE(table), label, 0, 1, row, row + 1, GTK_FILL, GTK_FILL, 0, 0);
  gtk_table_attach(GTK_TABLE(table), control, 1, 2, row, row + 1,
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
}

// The full set gets one text of its own; any other is listed by name in index order, such as "A,
// B" for two categories. An empty set gives an empty string.
std::string categories_text(KpCategory categories)
{
  if (categories == KP_CATEGORY_ALL)
    return _("back_va_auto_categories_all");
  std::string text;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) == 0)
      continue;
    if (!text.empty())
      text += ", ";
    text += kp_category_to_string(category);
  }
  return text;
}

// Called once while building and again after each new choice. Setting a GTK 2 button's label
// replaces its child, so the ellipsis mode and the left alignment have to be applied again each
// time.
void show_categories(AutoDialog *d)
{
  std::string text = categories_text(d->categories);
  gtk_button_set_label(GTK_BUTTON(d->categories_button), text.c_str());
  GtkWidget *label = gtk_bin_get_child(GTK_BIN(d->categories_button));
  if (GTK_IS_LABEL(label)) {
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
  }
  // The caption names the button; what it holds is its description.
  AtkObject *accessible = gtk_widget_get_accessible(d->categories_button);
  atk_object_set_name(accessible, _("back_fi_auto_categories"));
  atk_object_set_description(accessible, text.c_str());
}

// The choice goes into the dialog's state only. It reaches the settings through read_back, so
// cancelling the outer dialog drops it too.
void on_choose_categories(GtkButton *, AutoDialog *d)
{
  KpSelectionDialog *chooser =
      kp_selection_dialog_new_for_choice(GTK_WINDOW(d->dialog), d->categories);
  if (kp_selection_dialog_run(chooser) == GTK_RESPONSE_OK) {
    d->categories = kp_selection_dialog_get_categories(chooser);
    show_categories(d);
  }
  kp_selection_dialog_destroy(chooser);
}

void build(AutoDialog *d, GtkWindow *parent, const KpAutoSettings &settings)
{
  GtkWidget *save = nullptr;
  d->dialog = kp_ui_dialog_new(_("back_ti_automatic_backup"), parent, _("back_bd_auto_save"),
                               GTK_RESPONSE_OK, &save, _("back_bd_auto_cancel"),
                               GTK_RESPONSE_CANCEL, nullptr, nullptr);
  gtk_widget_set_size_request(save, -1, kRowHeight);
  gtk_window_set_default_size(GTK_WINDOW(d->dialog), kWidth, -1);

  GtkWidget *table = gtk_table_new(5, 2, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 12);
  gtk_table_set_row_spacings(GTK_TABLE(table), 4);

  // The index is the distance from the start of the table: the weekly schedule is found at 2 and
  // selects the third text.
  d->schedule = new_combo({_("back_va_auto_schedule_off"), _("back_va_auto_schedule_daily"),
                           _("back_va_auto_schedule_weekly")},
                          static_cast<int>(std::find(std::begin(kSchedules), std::end(kSchedules),
                                                     settings.schedule) -
                                           std::begin(kSchedules)));
  d->card = new_combo({_("back_va_auto_card_any"), _("back_fi_dia002_memorycard_external"),
                       _("back_fi_dia002_memorycard_internal")},
                      static_cast<int>(std::find(std::begin(kCards), std::end(kCards),
                                                 settings.card) -
                                       std::begin(kCards)));
  d->categories = settings.categories;
  d->categories_button = gtk_button_new_with_label("");
  g_signal_connect(d->categories_button, "clicked", G_CALLBACK(on_choose_categories), d);

  std::vector<std::string> keep_texts;
  // Entry 0 stands for KP_AUTO_KEEP_MIN and both bounds are included, so a setting two above the
  // minimum selects entry 2. read_back adds the minimum again.
  for (int n = KP_AUTO_KEEP_MIN; n <= KP_AUTO_KEEP_MAX; n++) {
    kp::CharPtr text(g_strdup_printf(
        kp_i18n_dngettext(nullptr, "back_va_auto_keep", "back_va_auto_keep_plural", n), n));
    keep_texts.emplace_back(text.get());
  }
  d->keep = new_combo(keep_texts, settings.keep - KP_AUTO_KEEP_MIN);

  // The usual choices, and the one the command line may have set.
  d->remind_values.assign(std::begin(kRemindChoices), std::end(kRemindChoices));
  // A stored value of 4 is not among the usual choices, so it is added and sorted in between 3 and
  // 5, at index 4. Without this the search below would find no entry for it, and the dialog could
  // not show the value in force.
  if (std::find(d->remind_values.begin(), d->remind_values.end(), settings.remind_days) ==
      d->remind_values.end()) {
    d->remind_values.push_back(settings.remind_days);
    std::sort(d->remind_values.begin(), d->remind_values.end());
  }
  std::vector<std::string> remind_texts;
  for (int days : d->remind_values) {
    // Zero days has a text of its own; the others take the singular or plural form for their
    // number.
    kp::CharPtr text(days == 0 ? g_strdup(_("back_va_auto_remind_never"))
                               : g_strdup_printf(kp_i18n_dngettext(nullptr,
                                                                   "back_va_auto_remind_days",
                                                                   "back_va_auto_remind_days_plural",
                                                                   days),
                                                 days));
    remind_texts.emplace_back(text.get());
  }
  d->remind = new_combo(remind_texts,
                        static_cast<int>(std::find(d->remind_values.begin(),
                                                   d->remind_values.end(), settings.remind_days) -
                                         d->remind_values.begin()));

  add_row(table, 0, _("back_fi_auto_schedule"), d->schedule);
  add_row(table, 1, _("back_fi_auto_card"), d->card);
  add_row(table, 2, _("back_fi_auto_categories"), d->categories_button);
  add_row(table, 3, _("back_fi_auto_keep"), d->keep);
  add_row(table, 4, _("back_fi_auto_remind"), d->remind);
  show_categories(d);

  GtkWidget *note = kp_ui_label_new(_("back_fi_auto_unprotected"));
  gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);

  GtkWidget *box = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(d->dialog)->vbox), box);
  kp_utils_setup_dialog_help(GTK_DIALOG(d->dialog), "features_backup_automatic");
  // gtk_dialog_run shows the dialog window but not the widgets packed into it, so they are shown
  // here.
  gtk_widget_show_all(d->dialog);
}

// Overwrites only what the dialog edits, leaving the rest of the loaded settings as it was. A
// combo box with nothing selected reports -1, and its setting then keeps the loaded value instead
// of indexing before the table.
void read_back(const AutoDialog *d, KpAutoSettings *settings)
{
  int schedule = gtk_combo_box_get_active(GTK_COMBO_BOX(d->schedule));
  int card = gtk_combo_box_get_active(GTK_COMBO_BOX(d->card));
  int keep = gtk_combo_box_get_active(GTK_COMBO_BOX(d->keep));
  int remind = gtk_combo_box_get_active(GTK_COMBO_BOX(d->remind));
  if (schedule >= 0)
    settings->schedule = kSchedules[schedule];
  if (card >= 0)
    settings->card = kCards[card];
  settings->categories = d->categories;
  if (keep >= 0)
    settings->keep = KP_AUTO_KEEP_MIN + keep;
  // Looked up in the dialog's own list, not in kRemindChoices: index 4 is 5 days in the usual
  // choices, but 4 days once a stored 4 has been added.
  if (remind >= 0)
    settings->remind_days = d->remind_values[static_cast<size_t>(remind)];
}

// The timer's answer: where it cannot start, the window says so.
void on_timer_set(GObject *, GAsyncResult *result, gpointer data)
{
  // This is the reference kp_auto_dialog_run took on its parent window, or null if there was none.
  // It keeps the object valid until the answer arrives and is dropped on every return. The window
  // may have been closed meanwhile, hence the check that it is visible before a banner goes on it.
  kp::Ref<GtkWidget> parent(static_cast<GtkWidget *>(data));
  kp::Error error;
  if (kp_user_timer_set_enabled_finish(result, error.out()))
    return;
  kp_log_warning("Could not enable " KP_AUTO_TIMER_UNIT ": %s", error.message());
  if (parent && gtk_widget_get_visible(parent.get()))
    keltor_banner_show_information(parent.get(), nullptr, _("back_ib_auto_no_timer"));
}

// A failure to switch off is only logged, as no window is passed along. Having no connection or
// finding no such unit is not even logged.
void on_timer_cleared(GObject *, GAsyncResult *result, gpointer)
{
  kp::Error error;
  if (!kp_user_timer_set_enabled_finish(result, error.out()) &&
      !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED) &&
      !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    kp_log_warning("Could not disable " KP_AUTO_TIMER_UNIT ": %s", error.message());
}

}  // namespace

// Returns TRUE once the settings are saved, without waiting for the timer's answer. Any response
// but OK, closing the window included, changes nothing and returns FALSE, as does a failed save.
gboolean kp_auto_dialog_run(GtkWindow *parent)
{
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  AutoDialog d;
  build(&d, parent, settings);
  gint response = gtk_dialog_run(GTK_DIALOG(d.dialog));
  if (response == GTK_RESPONSE_OK)
    read_back(&d, &settings);
  // Destroyed for every response, after the widgets were read and before saving, so a banner about
  // a failed save appears on the parent with no dialog left open.
  gtk_widget_destroy(d.dialog);
  if (response != GTK_RESPONSE_OK)
    return FALSE;

  kp::Error error;
  // Saved before the timer is touched: if this fails, the timer stays as it was and still matches
  // the stored settings.
  if (!kp_auto_settings_save(&settings, error.out())) {
    kp_log_error("Could not save the automatic backup settings: %s", error.message());
    if (parent != nullptr)
      keltor_banner_show_information(GTK_WIDGET(parent), nullptr, _("back_ib_auto_not_saved"));
    return FALSE;
  }
  // Daily and weekly switch on the same unit; the difference between them is held only in the
  // saved settings.
  if (settings.schedule != KP_AUTO_SCHEDULE_OFF)
    kp_user_timer_set_enabled_async(KP_AUTO_TIMER_UNIT, TRUE, on_timer_set,
                                    parent != nullptr ? g_object_ref(parent) : nullptr);
  else
    kp_user_timer_set_enabled_async(KP_AUTO_TIMER_UNIT, FALSE, on_timer_cleared, nullptr);
  return TRUE;
}

// The caller frees the text with g_free. The result is NULL when reminders are off, when no backup
// has a known time, or when the newest one is not yet old enough.
char *kp_auto_dialog_get_reminder_text(void)
{
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  if (settings.remind_days == 0)
    return nullptr;
  bool found = false;
  time_t newest = 0;
  // Only the list's cells are freed at the end; the records in it are not unreferenced here.
  kp::Unique<GList, g_list_free> backups(kp_target_manager_get_backups(kp_target_manager_get()));
  for (GList *l = backups.get(); l != nullptr; l = l->next) {
    auto *info = static_cast<KpBackupInfo *>(l->data);
    // An undated backup cannot tell how long ago it was made, so it neither counts as the newest
    // nor makes a reminder possible by itself.
    if (!kp_backup_info_get_timestamp_is_known(info))
      continue;
    time_t when = kp_backup_info_get_timestamp(info);
    // The first dated backup is taken whatever its time is, so the starting value of 0 is never
    // mistaken for a real one.
    if (!found || when > newest)
      newest = when;
    found = true;
  }
  int days = 0;
  // The age in days comes back through the last argument and goes into the text. With no dated
  // backup the check is skipped, because the newest time would mean nothing.
  if (!found || !kp_auto_reminder_is_due(settings.remind_days, newest, time(nullptr), &days))
    return nullptr;
  return g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_last_backup_days_ago",
                                           "back_fi_last_backup_days_ago_plural", days),
                         days);
}
