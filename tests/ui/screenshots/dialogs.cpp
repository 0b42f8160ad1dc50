// Scenes of the dialogs of the two flows: categories, card and name, the
// report of an incomplete restore, and the toolkit's password dialogs and
// progress note as the flows use them.
#include <gio/gio.h>

#include <string>

#include "../../targets/kp-targets-test-support.h"
#include "keltor-help.h"
#include "keltor.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-restore-failure-dialog.h"
#include "kp-screenshot.h"
#include "kp-selection-dialog.h"
#include "kp-target-dialog.h"
#include "kp-target-manager.h"
#include "kp-ui.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

// The device's two card slots, each with a card in it.
class Cards {
 public:
  // Needs a private mount namespace and root, so a scene calls KP_REQUIRE_PRIVATE_NS before it
  // makes one. With internal_too false the internal slot is still a directory of its own, but
  // nothing is mounted on it.
  explicit Cards(bool internal_too)
  {
    internal_ = kp::test::scratch_dir("internal");
    external_ = kp::test::scratch_dir("external");
    // Both slots are pointed at scratch directories, replacing values from the caller's
    // environment, so a scene does not depend on cards of the machine it runs on. The destructor
    // leaves the variables set.
    g_setenv("INTERNAL_MMC_MOUNTPOINT", internal_.c_str(), TRUE);
    g_setenv("MMC_MOUNTPOINT", external_.c_str(), TRUE);
    if (internal_too)
      kp::test::mount_tmpfs(internal_, "8M");
    kp::test::mount_tmpfs(external_, "8M");
  }
  // Locals go in reverse order, so a scene that declares its Cards before its Backdrop has closed
  // that window by the time the target manager shuts down. The mounts are not undone here.
  ~Cards() { kp_target_manager_shutdown(); }
  // A copy would shut the target manager down a second time.
  Cards(const Cards &) = delete;
  Cards &operator=(const Cards &) = delete;

  const std::string &internal() const { return internal_; }
  const std::string &external() const { return external_; }
  // Takes the end of the manager's list for the external card, so it depends on the order in which
  // targets are listed. The list must hold at least one target, as g_list_last gives null for an
  // empty one.
  KpTarget *external_target() const
  {
    GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
    return KP_TARGET(g_list_last(targets)->data);
  }

 private:
  std::string internal_;
  std::string external_;
};

// The running dialog of this type (password dialogs and notes).
gui::Script::Find running_of_type(GType type)
{
  // The type is captured by value because the script calls the finder after this function has
  // returned. The type check accepts derived types too, and a null result means that no such
  // dialog is running yet.
  return [type]() -> GtkWidget * {
    return gui::find_window(
        [type](GtkWidget *w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gui::in_run(w); });
  };
}

// The script is filled before the dialog runs, because kp_selection_dialog_run returns only once
// the dialog is answered, and the script is what answers it.
void selection_scene(const char *name, bool restore)
{
  Cards cards(false);
  shots::Backdrop backdrop;
  KpSelectionDialog *dialog =
      kp_selection_dialog_new(backdrop.window(), restore, cards.external_target());
  // The two variants differ in more than the title: a restore is given a limited set of
  // categories, while a backup starts from the dialog's own state and has its media box unticked,
  // found by the category's label.
  if (restore) {
    // The mask clears two bits of the full set, so applications and bookmarks are not offered, as
    // with a backup that lacks them.
    kp_selection_dialog_set_available_categories(
        dialog, KP_CATEGORY_ALL & ~(KP_CATEGORY_APPLICATIONS | KP_CATEGORY_BOOKMARKS));
    // As the restore flow shows it, with the way to single files.
    kp_selection_dialog_offer_files(dialog);
  } else
    gtk_toggle_button_set_active(
        GTK_TOGGLE_BUTTON(gui::find_widget(GTK_WIDGET(kp_selection_dialog_get_dialog(dialog)),
                                           GTK_TYPE_CHECK_BUTTON,
                                           kp_category_to_string(KP_CATEGORY_MEDIA))),
        FALSE);
  // The script recognises the dialog by its translated title, so this choice has to follow the
  // restore flag given to the constructor.
  std::string title = restore ? _("back_ti_restore_filter") : _("back_ti_backup_filter");
  gui::Script script;
  script.on_dialog(title, [name](GtkWidget *window) {
    shots::take(name, window);
    gui::respond(window, GTK_RESPONSE_CANCEL);
  });
  kp_selection_dialog_run(dialog);
  // EXPECT rather than ASSERT, so that the dialog is still destroyed when a step of the script did
  // not happen.
  EXPECT_TRUE(script.done()) << script.failure();
  kp_selection_dialog_destroy(dialog);
}

}  // namespace

TEST(Screenshots, SelectionBackup)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  selection_scene("selection-backup", false);
}

TEST(Screenshots, SelectionRestore)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  selection_scene("selection-restore", true);
}

// The backup's category dialog with the banner that what the person did
// there brings.
void selection_banner_scene(const char *name, gui::Script::Act act)
{
  Cards cards(false);
  shots::Backdrop backdrop;
  KpSelectionDialog *dialog =
      kp_selection_dialog_new(backdrop.window(), FALSE, cards.external_target());
  std::string title = _("back_ti_backup_filter");
  gui::Script script;
  // The first step must leave the dialog open: act only provokes the banner, and the second step
  // takes the picture and ends the run.
  script.on_dialog(title, act)
      .then("the banner", [title]() -> GtkWidget * {
              // Gives null until a banner has text, which keeps the script waiting. What it then
              // returns is the dialog and not the banner, because the next step centres and
              // answers that window.
              return gui::banner_texts().empty() ? nullptr : gui::running_dialog(title)();
            },
            [name](GtkWidget *window) {
              shots::take(name, window);
              gui::respond(window, GTK_RESPONSE_CANCEL);
            });
  kp_selection_dialog_run(dialog);
  EXPECT_TRUE(script.done()) << script.failure();
  kp_selection_dialog_destroy(dialog);
}

TEST(Screenshots, SelectionNoneTicked)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  // The boxes are cleared before OK is clicked, since it is the confirming of an empty choice that
  // brings the banner.
  selection_banner_scene("selection-none-ticked", [](GtkWidget *window) {
    // Clearing one box may clear another, as e-mails do with settings. That does no harm here,
    // because setting a toggle button to the state it already has emits nothing.
    for (GtkWidget *box : gui::find_all(window, GTK_TYPE_CHECK_BUTTON))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), FALSE);
    gui::click(gui::find_button(window, _("back_bd_dia003_ok")));
  });
}

// Clearing e-mails clears settings too, and the banner says why.
TEST(Screenshots, SelectionEmailsAndSettingsTogether)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  selection_banner_scene("selection-emails-and-settings", [](GtkWidget *window) {
    // No button is pressed: the change of this one box is enough to bring the banner.
    gui::set_active(gui::find_widget(window, GTK_TYPE_CHECK_BUTTON,
                                     kp_category_to_string(KP_CATEGORY_EMAILS)),
                    false);
  });
}

TEST(Screenshots, TargetOneCard)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Cards cards(false);
  // Written after Cards has mounted the card; a backup put in the directory earlier would be
  // hidden under the tmpfs.
  kp::test::write_backup(cards.external() + "/backups", _("back_ia_dia002_name"), 1000);
  shots::Backdrop backdrop;
  gui::Script script;
  script.on_dialog(_("back_ti_dia002_title"), [](GtkWidget *dialog) {
    shots::take("target-one-card", dialog);
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  // The call needs places for its results, but the scene ends in Cancel and does not read them.
  KpTarget *target = nullptr;
  char *name = nullptr;
  kp_target_dialog_run(backdrop.window(), &target, &name);
  EXPECT_TRUE(script.done()) << script.failure();
}

TEST(Screenshots, TargetTwoCards)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  // Both slots are mounted here, while the backup goes to the external card alone.
  Cards cards(true);
  kp::test::write_backup(cards.external() + "/backups", "Holiday", 2000);
  shots::Backdrop backdrop;
  gui::Script script;
  script.on_dialog(_("back_ti_dia002_title"), [](GtkWidget *dialog) {
    shots::take("target-two-cards", dialog);
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  KpTarget *target = nullptr;
  char *name = nullptr;
  kp_target_dialog_run(backdrop.window(), &target, &name);
  EXPECT_TRUE(script.done()) << script.failure();
}

// A tap on the greyed-out OK of a blank name: the banner and a proposed name.
TEST(Screenshots, TargetBlankNameTapped)
{
  KP_REQUIRE_PRIVATE_NS();
  // The tap below goes through the X server as a real pointer press, which is what a greyed-out
  // button has to be tried with; the scenes that use gui::click do not ask for this tool.
  KP_REQUIRE_TOOL("xdotool");
  KP_START_GUI(display);
  Cards cards(false);
  shots::Backdrop backdrop;
  std::string title = _("back_ti_dia002_title");
  gui::Script script;
  script
      .on_dialog(title,
                 [](GtkWidget *dialog) {
                   // The entry is emptied first, because the blank name is what greys out OK.
                   gui::set_text(gui::find_widget(dialog, GTK_TYPE_ENTRY), "");
                   gui::tap(gui::find_button(dialog, _("back_bd_dia002_ok")));
                 })
      .then("the banner", [title]() -> GtkWidget * {
              // Waits for the banner but hands over the dialog, found again by its title, as the
              // picture is of the whole dialog.
              return gui::banner_texts().empty() ? nullptr : gui::running_dialog(title)();
            },
            [](GtkWidget *dialog) {
              shots::take("target-blank-name-tapped", dialog);
              gui::respond(dialog, GTK_RESPONSE_CANCEL);
            });
  KpTarget *target = nullptr;
  char *name = nullptr;
  kp_target_dialog_run(backdrop.window(), &target, &name);
  EXPECT_TRUE(script.done()) << script.failure();
}

TEST(Screenshots, TargetForbiddenCharacter)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Cards cards(true);
  shots::Backdrop backdrop;
  std::string title = _("back_ti_dia002_title");
  gui::Script script;
  script
      .on_dialog(title,
                 [](GtkWidget *dialog) {
                   // A slash separates folders in a path, so no file name can contain it. The name
                   // is not blank, so an ordinary click on OK is enough to have it refused.
                   gui::set_text(gui::find_widget(dialog, GTK_TYPE_ENTRY), "Photos/2024");
                   gui::click(gui::find_button(dialog, _("back_bd_dia002_ok")));
                 })
      .then("the banner", [title]() -> GtkWidget * {
              return gui::banner_texts().empty() ? nullptr : gui::running_dialog(title)();
            },
            [](GtkWidget *dialog) {
              shots::take("target-forbidden-character", dialog);
              gui::respond(dialog, GTK_RESPONSE_CANCEL);
            });
  KpTarget *target = nullptr;
  char *name = nullptr;
  kp_target_dialog_run(backdrop.window(), &target, &name);
  EXPECT_TRUE(script.done()) << script.failure();
}

// Needs no private namespace: the failure is built by hand, and no card is mounted or restored
// from.
TEST(Screenshots, RestoreFailure)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  // This reference belongs to the scene and is released at its end, after the dialog has closed.
  KpRestoreFailure *failure = kp_restore_failure_new();
  // Four categories get four different reasons, so one picture shows how each is worded. Settings
  // also carries a pair of file counts.
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_SETTINGS,
                                         KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  kp_restore_failure_set_category_files(failure, KP_CATEGORY_SETTINGS, 19, 20);
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_APPLICATIONS,
                                         KP_RESTORE_FAILURE_UNKNOWN_ERROR);
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_OTHER,
                                         KP_RESTORE_FAILURE_CANCELLED);
  gui::Script script;
  script.on_dialog(_("back_ti_dia010_restore_incomplete"), [](GtkWidget *dialog) {
    shots::take("restore-failure", dialog);
    gui::respond(dialog, GTK_RESPONSE_OK);
  });
  // What was written, and what was met but not written.
  KpRestoreTally tally = {1234, 123456789, 12, 0};
  // The dialog runs inside this call, so the script, the tally and the failure must be complete
  // before it.
  kp_restore_failure_dialog_show_tally(backdrop.window(), &tally, 2, failure);
  EXPECT_TRUE(script.done()) << script.failure();
  kp_restore_failure_unref(failure);
}

// The reasons the system gives, with where they were met.
TEST(Screenshots, RestoreFailureReasons)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  KpRestoreFailure *failure = kp_restore_failure_new();
  // One line of the report: a category, why it failed, and the archive or folder where that was
  // met.
  struct Row {
    KpCategory category;
    KpRestoreFailureReason reason;
    const char *detail;
  };
  // The paths are mere text for the report; the scene does not create them. The long documents
  // path shows how the dialog copes with a detail wider than the others.
  const Row rows[] = {
      {KP_CATEGORY_EMAILS, KP_RESTORE_FAILURE_ARCHIVE_MISSING, "emails.zip"},
      {KP_CATEGORY_DOCUMENTS, KP_RESTORE_FAILURE_PERMISSION_DENIED,
       "/home/user/MyDocs/.documents/Quarterly reports 2026/drafts-and-revisions"},
      {KP_CATEGORY_MEDIA, KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "/home/user/MyDocs"},
      {KP_CATEGORY_SETTINGS, KP_RESTORE_FAILURE_READ_ONLY, "/home/user/.config"},
      {KP_CATEGORY_OTHER, KP_RESTORE_FAILURE_FOLDER_MISSING, "/var/tmp/restore"},
  };
  for (const Row &row : rows) {
    kp_restore_failure_set_category_reason(failure, row.category, row.reason);
    kp_restore_failure_set_category_detail(failure, row.category, row.detail);
  }
  // Sizes go with the insufficient-space reason, so media alone gets them: 48 << 10 is 49152
  // bytes, or 48 KiB, and 734003200 is 700 MiB.
  kp_restore_failure_set_category_space(failure, KP_CATEGORY_MEDIA, 48 << 10, 734003200);
  gui::Script script;
  script.on_dialog(_("back_ti_dia010_restore_incomplete"), [](GtkWidget *dialog) {
    shots::take("restore-failure-reasons", dialog);
    gui::respond(dialog, GTK_RESPONSE_OK);
  });
  // 52428800 is 50 MiB. The last two fields are zero, so this report has nothing that was met but
  // not written.
  KpRestoreTally tally = {310, 52428800, 0, 0};
  kp_restore_failure_dialog_show_tally(backdrop.window(), &tally, 0, failure);
  EXPECT_TRUE(script.done()) << script.failure();
  kp_restore_failure_unref(failure);
}

TEST(Screenshots, SetPassword)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  GtkWidget *dialog = keltor_set_password_dialog_new(backdrop.window(), FALSE);
  gui::Script script;
  // Looked up by type, so the scene does not depend on the toolkit's wording of the title.
  script.then("the set-password dialog", running_of_type(KELTOR_TYPE_SET_PASSWORD_DIALOG),
              [](GtkWidget *dialog) {
                // All entries get the same text, so the password and its repetition agree in the
                // picture.
                for (GtkWidget *entry : gui::find_all(dialog, GTK_TYPE_ENTRY))
                  gui::set_text(entry, "secret");
                shots::take("set-password", dialog);
                gui::respond(dialog, GTK_RESPONSE_CANCEL);
              });
  gtk_dialog_run(GTK_DIALOG(dialog));
  EXPECT_TRUE(script.done()) << script.failure();
  // gtk_dialog_run leaves the dialog in existence after a response, so it has to be destroyed
  // here.
  gtk_widget_destroy(dialog);
}

TEST(Screenshots, GetPassword)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  GtkWidget *dialog = keltor_get_password_dialog_new(backdrop.window(), FALSE);
  gui::Script script;
  script.then("the get-password dialog", running_of_type(KELTOR_TYPE_GET_PASSWORD_DIALOG),
              [](GtkWidget *dialog) {
                // The entry stays as the dialog opens it, with nothing typed.
                shots::take("get-password", dialog);
                gui::respond(dialog, GTK_RESPONSE_CANCEL);
              });
  gtk_dialog_run(GTK_DIALOG(dialog));
  EXPECT_TRUE(script.done()) << script.failure();
  gtk_widget_destroy(dialog);
}

// The closing stage of a restore; the backup flow's scene shows a backup's note.
TEST(Screenshots, RestoreProgressFinalizing)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  KpUiProgressDialog *progress = kp_ui_progress_dialog_new(backdrop.window(), TRUE, 200);
  // The count and the percentage are passed separately and have to agree: 180 of 200 is 90
  // percent.
  kp_ui_progress_dialog_update(progress, 180, 90, KP_CATEGORY_APPLICATIONS);
  // Comes after the update, so that the closing stage is the last state the note was given before
  // its picture.
  kp_ui_progress_dialog_set_finalizing(progress);
  gui::Script script;
  script.then("the progress note", running_of_type(KELTOR_TYPE_NOTE), [](GtkWidget *note) {
    shots::take("restore-progress-finalizing", note);
    gui::respond(note, GTK_RESPONSE_CANCEL);
  });
  // The note is run directly, as the finder accepts a note only while it is in a run.
  gtk_dialog_run(GTK_DIALOG(progress->note));
  EXPECT_TRUE(script.done()) << script.failure();
  kp_ui_progress_dialog_destroy(progress);
}

// The longest help text, as its dialog shows it.
TEST(Screenshots, HelpText)
{
  KP_START_GUI(display);
  // Must exist before the help is asked for, because its constructor sets the directory the help
  // texts are read from.
  shots::Backdrop backdrop;
  // Returns with the dialog still open, unlike the running dialogs above, so no script is needed
  // and the window can be looked up afterwards.
  ASSERT_EQ(keltor_help_show(nullptr, "features_backup_automatic", KELTOR_HELP_SHOW_DIALOG), 0);
  gui::flush();
  // The call hands back a status and no widget, so the window is found by its widget name.
  GtkWidget *help = gui::find_window(
      [](GtkWidget *w) { return g_strcmp0(gtk_widget_get_name(w), "keltor-help") == 0; });
  ASSERT_NE(help, nullptr);
  shots::take("help", help);
  gtk_widget_destroy(help);
}
