// Scenes of the restore flow over backups that the real engine wrote on a
// tmpfs card: the confirmation, the conflict questions, the outcome notes,
// the report after the reboot with the reinstall question, and the first-boot
// offer. They need root for the card.
#include <cstring>
#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-restore-failure.h"
#include "kp-restore-ui.h"
#include "kp-screenshot.h"
#include "kp-test-texts.h"
#include "kp-target-manager.h"
#include "kp-utils-state.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

using kp::test::format_prefix;

// The two times lie 50000000 seconds apart, about 578 days, so a file stamped with kNewerTime is
// clearly later than its copy in the backup.
constexpr time_t kBackedUpTime = 1200000000;
constexpr time_t kNewerTime = 1250000000;

// A backup of the world's files on the card, and the main window over it.
class Flow {
 public:
  // TRUE overwrites a value already in the environment, and the setting outlasts the Flow because
  // nothing restores it.
  Flow() { g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE); }
  // The reference is taken in restore(), so a scene that never calls it gets here with a null
  // pointer. This body runs before the world member is destroyed.
  ~Flow()
  {
    if (backup_ != nullptr)
      kp_backup_info_unref(backup_);
  }
  // A copy would hold the same backup_ pointer and drop its single reference twice.
  Flow(const Flow &) = delete;
  Flow &operator=(const Flow &) = delete;

  // A failed ASSERT returns from this method only, not from the test. Callers therefore wrap the
  // call in ASSERT_NO_FATAL_FAILURE, or the scene would go on without a backup.
  void back_up(KpCategory categories, const std::string &name = "Before the trip")
  {
    world.start();
    // Zeroed before the start so that the check for exactly 1 below counts this backup alone.
    world.finished = 0;
    ASSERT_TRUE(world.start_backup(categories, nullptr, name) && world.wait_end() &&
                world.finished == 1);
    // The end of the backup does not by itself mean that the target manager lists it, so this
    // waits for a non-empty list. After g_list_free the pointer is only compared with null, never
    // followed.
    ASSERT_TRUE(gui::wait_until([] {
      GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
      g_list_free(backups);
      return backups != nullptr;
    }));
  }

  // Opens the main window (with a backend of its own) and runs the restore
  // of the newest backup while the script answers.
  void restore(gui::Script &script)
  {
    // The pointer is cleared along with the reference, so after this call a scene must not use
    // world.backend.
    g_object_unref(world.backend);
    world.backend = nullptr;
    window_ = kp_main_window_get(FALSE);
    ASSERT_NE(window_, nullptr);
    kp_main_window_show(window_);
    gtk_window_move(kp_main_window_get_window(window_), 0, 0);
    // The first entry is taken without a null check. That relies on back_up() having waited until
    // the list had one.
    GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
    backup_ = kp_backup_info_ref(static_cast<KpBackupInfo *>(backups->data));
    g_list_free(backups);
    // The script must hold all its steps before this call, because done() is checked as soon as it
    // returns.
    kp_restore_ui_start(window_, kp_main_window_get_backend(window_), backup_, FALSE);
    EXPECT_TRUE(script.done()) << script.failure();
  }

  kp::test::BackupWorld world;

 private:
  KpMainWindow *window_ = nullptr;
  KpBackupInfo *backup_ = nullptr;
};

void choose_categories(gui::Script &script)
{
  script.press(_("back_ti_restore_filter"), _("back_bd_dia003_ok"));
}

// With no shot the note is answered without a picture. The lambda keeps the bare pointer, so the
// name must outlive the script; the callers pass string literals.
void confirm(gui::Script &script, const char *format, const char *shot = nullptr)
{
  script.then("the confirmation", gui::running_dialog_with_text(format_prefix(format)),
              [shot](GtkWidget *note) {
                if (shot != nullptr)
                  shots::take(shot, note);
                gui::click(gui::find_button(note, _("back_bd_007_restore_button")));
              });
}

// The shot name doubles as the name of the script step. The picture comes before the click, since
// the click answers the dialog. The button label is captured as a copy, but the shot only as a
// pointer.
void shoot_and_press(gui::Script &script, gui::Script::Find find, const char *shot,
                     const std::string &button)
{
  script.then(shot, find, [shot, button](GtkWidget *dialog) {
    shots::take(shot, dialog);
    gui::click(gui::find_button(dialog, button));
  });
}

}  // namespace

TEST(Screenshots, RestoreConfirmationAndFileConflict)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  std::string draft =
      flow.world.docs + "/Letters to the housing association/draft of the second reply.txt";
  kp::test::write_file(draft, "backed up");
  // Set after the write, which would otherwise stamp the file with the current time.
  kp::test::set_mtime(draft, kBackedUpTime);
  // With settings in the backup this scene expects a different confirmation text from the scenes
  // that restore only other files or mail.
  kp::test::write_file(flow.world.dir(KP_CATEGORY_SETTINGS) + "/prefs.xml", "<prefs/>");
  ASSERT_NO_FATAL_FAILURE(flow.back_up(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_SETTINGS));
  kp::test::write_file(draft, "newer");
  kp::test::set_mtime(draft, kNewerTime);

  gui::Script script;
  choose_categories(script);
  confirm(script, _("back_fi_are_you_sure_you_would_like"), "restore-confirmation-settings");
  shoot_and_press(script, gui::running_dialog(_("back_ti_restore_query")),
                  "restore-conflict-file", _("back_bd_skip"));
  ASSERT_NO_FATAL_FAILURE(flow.restore(script));
}

TEST(Screenshots, RestoreFolderConflictCancelledAndItsReport)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  std::string dir = flow.world.dir(KP_CATEGORY_OTHER);
  kp::test::write_file(dir + "/notes.txt", "backed up");
  kp::test::write_file(dir + "/zzz.txt", "backed up");
  ASSERT_NO_FATAL_FAILURE(flow.back_up(KP_CATEGORY_OTHER));
  // The file has to go first, because the next write needs a folder of the same name. zzz.txt
  // stays as backed up, so notes.txt is the only path that changes from file to folder.
  g_unlink((dir + "/notes.txt").c_str());
  kp::test::write_file(dir + "/notes.txt/kept.txt", "device");

  gui::Script script;
  choose_categories(script);
  confirm(script, _("back_fi_are_you_sure_applications_will_close"),
          "restore-confirmation");
  shoot_and_press(script, gui::running_dialog(_("back_ti_restore_query")),
                  "restore-conflict-folder", _("back_bd_restore_dialog_cancel"));
  shoot_and_press(script, gui::running_dialog(_("back_ti_dia010_restore_incomplete")),
                  "restore-cancelled-report", _("back_bd_dia010_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.restore(script));
}

TEST(Screenshots, RestoreCompleted)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  std::string mail = flow.world.dir(KP_CATEGORY_EMAILS) + "/inbox.mbox";
  kp::test::write_random_file(mail, 300000);
  ASSERT_NO_FATAL_FAILURE(flow.back_up(KP_CATEGORY_EMAILS));
  // With the mail gone from the device nothing stands in the way of the restored copy, so the
  // script goes from the confirmation straight to the completion note.
  g_unlink(mail.c_str());

  gui::Script script;
  choose_categories(script);
  confirm(script, _("back_fi_are_you_sure_applications_will_close"));
  shoot_and_press(script,
                  gui::running_dialog_with_text(
                      format_prefix(_("back_fi_not013_restore_successfully_completed"))),
                  "restore-completed", _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.restore(script));
}

// After the reboot: the report without a parent, then the reinstall question.
TEST(Screenshots, RestoreReportAfterTheReboot)
{
  KP_START_GUI(display);
  KpRestoreFailure *failure = kp_restore_failure_new();
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  kp_restore_failure_set_category_reason(failure, KP_CATEGORY_OTHER,
                                         KP_RESTORE_FAILURE_CANCELLED);
  // The report below gets its content through this saved state, as kp_restore_ui_finish is passed
  // null pointers. The last number is 50 * 1024 * 1024.
  ASSERT_TRUE(kp_utils_set_last_restore(
      failure, KP_CATEGORY_SETTINGS | KP_CATEGORY_APPLICATIONS | KP_CATEGORY_EMAILS, 52428800));
  kp_restore_failure_unref(failure);

  gui::Script script;
  shoot_and_press(script, gui::running_dialog(_("back_ti_dia010_restore_incomplete")),
                  "restore-report-after-reboot", _("back_bd_dia010_ok"));
  shoot_and_press(script, gui::running_dialog_with_text(_("back_fi_application_list_found")),
                  "restore-reinstall-question", _("back_bd_application_list_found_cancel"));
  EXPECT_TRUE(kp_restore_ui_finish(nullptr, nullptr, FALSE, TRUE, FALSE, FALSE));
  EXPECT_TRUE(script.done()) << script.failure();
}

TEST(Screenshots, StartupOffer)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  kp::test::write_file(flow.world.dir(KP_CATEGORY_OTHER) + "/a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(flow.back_up(KP_CATEGORY_OTHER, "First"));
  flow.world.finished = 0;
  // Started directly, because back_up() would call world.start() again.
  ASSERT_TRUE(flow.world.start_backup(KP_CATEGORY_OTHER, nullptr, "Second") &&
              flow.world.wait_end());
  // Waiting for a non-empty list would succeed at once on the first backup, so this waits for
  // exactly two. The length is read before the list is freed.
  ASSERT_TRUE(gui::wait_until([] {
    GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
    guint n = g_list_length(backups);
    g_list_free(backups);
    return n == 2;
  }));

  gui::Script script;
  // The dialog is found by the label of its OK button but answered with cancel, which is why the
  // call below must return false. The world's backend is still there to pass, since this scene
  // never calls restore().
  shoot_and_press(script, gui::running_dialog_with_text(_("startup_bd_backup_found_ok")),
                  "startup-offer", _("startup_bd_backup_found_cancel"));
  EXPECT_FALSE(kp_restore_ui_show_startup_dialog(flow.world.backend));
  EXPECT_TRUE(script.done()) << script.failure();
}
