// The restore flow as a person meets it: started as the main window's Restore
// command does, from backups that the real engine wrote on a tmpfs card, with
// the real backend, dialogs and notes under Xvfb, and the reboot request seen
// on a private system bus.
// test-modules: kp-main-window kp-backup-ui

#include "kp-restore-ui.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-error-utils.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-restore-failure.h"
#include "kp-target-manager.h"
#include "kp-test-dbus.h"
#include "kp-test-gui.h"
#include "kp-test-texts.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

namespace {

using namespace kp::test;
using namespace kp::test::gui;

// Shared by back_up() and the password steps, so that "wrong" is the one answer that differs from
// it.
constexpr const char *kPassword = "open sesame";
// Modification times for the two versions of a file: the device's is 50000000 seconds later than
// the backed-up one, which makes the restore ask before it overwrites. Being fixed, they can also
// be compared as the texts a question shows.
constexpr time_t kBackedUpTime = 1200000000;
constexpr time_t kNewerTime = 1250000000;

// A restore that includes settings keeps 256 bytes here while it runs and has removed them by the
// time the flow returns. The tests look at it before, during and after a run.
std::string placeholder_path() { return home() + "/.vesk-backup/last-restore.placeholder"; }
std::string last_restore_path() { return home() + "/.vesk-backup/last-restore.xml"; }

// A file that does not exist and an empty one both give "", so tests that must tell them apart
// call exists() as well.
std::string read_or_empty(const std::string &path)
{
  return exists(path) ? read_file(path) : std::string();
}

// Compares whole texts; text_containing() below is for texts of which only a part is known.
bool has_text(const std::vector<std::string> &texts, const std::string &text)
{
  for (const std::string &t : texts)
    if (t == text)
      return true;
  return false;
}

// Gives the first label that holds the part, or "" if there is none. An empty part is found in any
// text, so it yields the first label; run_flow() uses that to describe a dialog nobody expected.
std::string text_containing(GtkWidget *window, const std::string &part)
{
  for (const std::string &t : label_texts(window))
    if (t.find(part) != std::string::npos)
      return t;
  return "";
}

// Steps a person takes through the flow.
void choose_categories(Script &script)
{
  // Accepts the filter dialog with the selection it opens with. Like the other step helpers this
  // only queues the step; it is carried out when run_flow() has the main loop running.
  script.press(_("back_ti_restore_filter"), _("back_bd_dia003_ok"));
}

// Answers a confirmation with Restore. If shown is given it receives the full label, and it must
// live until run_flow() returns because the step writes to it then.
void confirm(Script &script, const std::string &text, std::string *shown = nullptr)
{
  script.then("the confirmation \"" + text + "\"", running_dialog_with_text(text),
              [text, shown](GtkWidget *note) {
                // The text is copied before the click, since the click ends the note.
                if (shown != nullptr)
                  *shown = text_containing(note, text);
                click(find_button(note, _("back_bd_007_restore_button")));
              });
}

// The question for a restore without settings. It is found by the beginning of its format, and
// tests that care about the backup's name compare the whole text afterwards.
void confirm_plain(Script &script, std::string *shown = nullptr)
{
  confirm(script, format_prefix(_("back_fi_are_you_sure_applications_will_close")), shown);
}

// The question for a restore that includes settings, which has a wording of its own.
void confirm_settings(Script &script, std::string *shown = nullptr)
{
  confirm(script, format_prefix(_("back_fi_are_you_sure_you_would_like")), shown);
}

// Types the password and presses OK whether it is right or not; after a wrong one the flow asks
// again, so a further step is needed for the second dialog.
void give_password(Script &script, const std::string &password)
{
  script.on_dialog(_C("ckdg_ti_get_password"), [password](GtkWidget *dialog) {
    set_text(find_widget(dialog, GTK_TYPE_ENTRY), password);
    click(find_button(dialog, _C("ckdg_bd_password_ok")));
  });
}

// Reads the information note that holds the text and closes it.
void read_note(Script &script, const std::string &text, std::string *shown)
{
  script.then("the note \"" + text + "\"", running_dialog_with_text(text),
              [text, shown](GtkWidget *note) {
                *shown = text_containing(note, text);
                click(find_button(note, _C("ckdg_bd_information_note_ok")));
              });
}

void read_success_note(Script &script, std::string *shown)
{
  // Only the beginning of the text can be searched for, as the size in it is known when the
  // restore is over. Tests compare the label kept in shown with size_text() after the run.
  read_note(script, format_prefix(_("back_fi_not013_restore_successfully_completed")), shown);
}

// What a conflict question showed.
struct Question {
  std::vector<std::string> labels;
  // In their order on screen, so a comparison checks the layout as well as the choice of buttons.
  std::vector<std::string> buttons;
};

// The buttons' labels from left to right, as a person reads them.
std::vector<std::string> button_labels(GtkWidget *dialog)
{
  std::vector<GtkWidget *> buttons;
  // Only the action area is searched and hidden buttons are left out: what is listed is what can
  // be pressed.
  for (GtkWidget *button : find_all(GTK_DIALOG(dialog)->action_area, GTK_TYPE_BUTTON))
    if (gtk_widget_get_visible(button))
      buttons.push_back(button);
  // A container's order of children need not be the order on screen, so the buttons are sorted by
  // where they were laid out.
  std::sort(buttons.begin(), buttons.end(),
            [](GtkWidget *a, GtkWidget *b) { return a->allocation.x < b->allocation.x; });
  std::vector<std::string> labels;
  for (GtkWidget *button : buttons)
    labels.push_back(text_of(button));
  return labels;
}

// Waits for a conflict question and presses the button with the given label. Each call answers one
// question, so a test with two conflicts queues two calls in the order the questions come.
void answer_question(Script &script, const std::string &button, Question *seen = nullptr)
{
  script.then("the question, answered with \"" + button + "\"",
              running_dialog(_("back_ti_restore_query")), [button, seen](GtkWidget *question) {
                // Labels and buttons are read while the question is still up, before the click
                // closes it.
                if (seen != nullptr)
                  *seen = {label_texts(question), button_labels(question)};
                click(find_button(question, button));
              });
}

// Reads the report of an incomplete restore ("category: reason" for each
// row) and closes it.
void read_report(Script &script, std::vector<std::string> *rows)
{
  script.on_dialog(_("back_ti_dia010_restore_incomplete"), [rows](GtkWidget *dialog) {
    GtkWidget *view = find_widget(dialog, GTK_TYPE_TREE_VIEW);
    GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
    GtkTreeIter row;
    // Walks the rows in model order, so the collected list also shows the order of the categories.
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
      char *category = nullptr, *reason = nullptr;
      gtk_tree_model_get(model, &row, 0, &category, 1, &reason, -1);
      rows->push_back(std::string(category) + ": " + reason);
      g_free(category);
      g_free(reason);
    }
    click(find_button(dialog, _("back_bd_dia010_ok")));
  });
}

// Builds a row in the form read_report() collects, from the program's own strings, so the
// comparison holds in any language.
std::string report_row(KpCategory category, KpRestoreFailureReason reason)
{
  return std::string(kp_category_to_string(category)) + ": " +
         kp_restore_failure_reason_to_string(reason);
}

// The progress note on screen, running or not.
GtkWidget *progress_note()
{
  // Finds a note by its progress bar and does not ask whether it is being run; a caller who needs
  // that adds in_run().
  return find_window([](GtkWidget *w) {
    return KELTOR_IS_NOTE(w) && find_widget(w, GTK_TYPE_PROGRESS_BAR) != nullptr;
  });
}

// Counts how often a signal is emitted. The hook belongs to the signal and not to one object, so
// emissions of other backends count too, and it stays until it is removed with the returned id.
// The counter must outlive it.
guint count_emissions(KpBackend *backend, const char *signal, int *count)
{
  guint id = g_signal_lookup(signal, G_OBJECT_TYPE(backend));
  return g_signal_add_emission_hook(
      id, 0,
      +[](GSignalInvocationHint *, guint, const GValue *, gpointer data) -> gboolean {
        (*static_cast<int *>(data))++;
        // TRUE keeps the hook installed. FALSE would remove it after the first emission, and a
        // second question would go uncounted.
        return TRUE;
      },
      count, nullptr);
}

// The surroundings of a whole restore: private buses, a display and a world of files on a card. A
// test writes files, calls back_up(), changes the device, queues the steps of a Script and calls
// run_flow(), then compares the files and the members this fixture has recorded.
class RestoreFlowTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("dbus-daemon");
    buses_ = std::make_unique<PrivateBuses>();
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    dvs_ = std::make_unique<BusListener>(buses_->system_address());
    // The request for a reboot is addressed to this name, so the listener has to own it before a
    // flow runs in order to receive the request.
    ASSERT_TRUE(dvs_->own_name("com.fenra.dvs")) << dvs_->failure();
    KP_REQUIRE_TOOL("Xvfb");
    display_ = std::make_unique<gui::Display>();
    ASSERT_TRUE(display_->active()) << display_->failure();
    world_ = std::make_unique<BackupWorld>();
  }

  // googletest runs this also when SetUp() skipped or failed, and some tests stop inside
  // back_up(). Both members can therefore still be unset.
  void TearDown() override
  {
    // GLib handler ids are greater than zero, so 0 means not connected. The handler holds a
    // pointer to this fixture and has to go before the fixture does.
    if (placeholder_hook_ != 0)
      g_signal_handler_disconnect(backend_, placeholder_hook_);
    if (backup_ != nullptr)
      kp_backup_info_unref(backup_);
  }

  // Backs up what the world holds with the real engine, then opens the main
  // window over the card, as after a restart.
  void back_up(KpCategory categories, const char *password = nullptr)
  {
    // Must be called through ASSERT_NO_FATAL_FAILURE: an ASSERT in here only leaves this function,
    // and the test would go on without a window or a backup.
    world_->start();
    ASSERT_TRUE(world_->backup(categories, password)) << world_->error_message;
    KpTargetManager *manager = kp_target_manager_get();
    // The manager finds the new backup some time after it was written. An empty GList is a null
    // pointer, so the pointer alone tells whether there is one; freeing the list frees its nodes
    // and not the backups.
    ASSERT_TRUE(wait_until([manager] {
      GList *backups = kp_target_manager_get_backups(manager);
      g_list_free(backups);
      return backups != nullptr;
    }));
    // The world's reference to the backend that wrote the backup is dropped before the window is
    // made; the flow then uses the backend the window hands out. The pointer is cleared because
    // the reference behind it is gone.
    g_object_unref(world_->backend);
    world_->backend = nullptr;

    window_ = kp_main_window_get(FALSE);
    ASSERT_NE(window_, nullptr);
    kp_main_window_show(window_);
    backend_ = kp_main_window_get_backend(window_);
    GList *backups = kp_target_manager_get_backups(manager);
    // The list is freed on the next line, so the fixture takes a reference of its own, which
    // TearDown() gives back.
    backup_ = kp_backup_info_ref(static_cast<KpBackupInfo *>(backups->data));
    g_list_free(backups);
    // The placeholder as the restore finds it while it runs.
    placeholder_hook_ = g_signal_connect(
        backend_, "progress",
        G_CALLBACK(+[](KpBackend *, int, int, int, int, RestoreFlowTest *self) {
          // Only the first progress signal reads the file, so later ones cannot overwrite what was
          // there when the work began. The flag staying false is also how tests know that no
          // restore got going.
          if (!self->placeholder_seen_) {
            self->placeholder_seen_ = true;
            self->placeholder_during_run_ = read_or_empty(placeholder_path());
          }
        }),
        this);
  }

  // Runs the flow inside the main loop, as the Restore command does, while
  // the script answers its dialogs. A dialog still running when the script
  // has failed or ended is cancelled so that the flow comes back.
  gboolean run_flow(Script &script)
  {
    // Shared by the callbacks below, which get a pointer to it. It lives on this function's stack,
    // so every source that uses it has to be gone before the function returns.
    struct Run {
      RestoreFlowTest *test = nullptr;
      Script *script = nullptr;
      gboolean result = FALSE;
      bool returned = false;
      bool quit_by_test = false;
      // Polls in a row that found a dialog open although the script had finished.
      int stray_polls = 0;
      std::string stray;
    } run;
    run.test = this;
    run.script = &script;

    // The start is put off to an idle callback so that it happens inside gtk_main(), where the
    // flow's own dialogs and waits are nested, and where the flow has a main loop to end.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto *r = static_cast<Run *>(data);
          r->result = kp_restore_ui_start(r->test->window_, r->test->backend_, r->test->backup_,
                                          FALSE);
          r->returned = true;
          // Runs only when the flow has not ended the main loop itself.
          g_idle_add(
              +[](gpointer data) -> gboolean {
                // If the flow quit the main loop, gtk_main() returns before this callback gets its
                // turn and the flag stays false. If it did not, the callback runs, sets the flag
                // and ends the loop in its place.
                static_cast<Run *>(data)->quit_by_test = true;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
              },
              r);
          return G_SOURCE_REMOVE;
        },
        &run);
    guint rescue = g_timeout_add(
        100,
        +[](gpointer data) -> gboolean {
          auto *r = static_cast<Run *>(data);
          // The progress note runs for as long as the restore takes.
          GtkWidget *running = find_window([](GtkWidget *w) {
            return in_run(w) && find_widget(w, GTK_TYPE_PROGRESS_BAR) == nullptr;
          });
          // An open dialog is normal while the script still has steps to do; it counts as stray
          // when none is left to answer it.
          bool stray = running != nullptr && r->script->done();
          // Any poll without a stray dialog starts the count again. A dialog that has just been
          // answered may take a moment to close, so it is given more than 20 polls of 100 ms,
          // about two seconds.
          r->stray_polls = stray ? r->stray_polls + 1 : 0;
          // After a failed step the open dialog is cancelled at once, since the script will not
          // answer it any more; a stray one has to last through the polls first.
          if (running != nullptr && (!r->script->failure().empty() || r->stray_polls > 20)) {
            // Keeps the title-side text and first label of the first such dialog. Cancelling it
            // may bring up others, which would hide the cause.
            if (r->stray.empty())
              r->stray = text_of(running) + " " + text_containing(running, "");
            respond(running, GTK_RESPONSE_CANCEL);
          }
          return G_SOURCE_CONTINUE;
        },
        &run);
    guint guard = g_timeout_add_seconds(
        280, +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_source_remove(guard);
    // The quit of a flow that ended the main loop is still pending.
    if (!run.quit_by_test)
      g_idle_remove_by_data(&run);
    // The timer repeats until it is removed and points at run, so it cannot be left to a later
    // main loop.
    g_source_remove(rescue);
    EXPECT_TRUE(run.returned) << "the flow did not come back";
    EXPECT_TRUE(script.done()) << script.failure();
    EXPECT_EQ(run.stray, "") << "a dialog the script did not expect";
    // True when the flow came back and had ended the main loop itself, which the settings test
    // expects along with the request to reboot.
    main_loop_ended_ = run.returned && !run.quit_by_test;
    return run.result;
  }

  // The amount the success note should name. It is read from the backend, so it holds the final
  // figure only after run_flow() has returned.
  std::string size_text() const
  {
    kp::CharPtr size(kp_utils_get_size(kp_backend_get_processed_size(backend_)));
    return size.get();
  }

  // Members are destroyed in reverse order: the world and the display go first, then the listener,
  // and the buses last, while whatever is connected to them is already gone.
  std::unique_ptr<PrivateBuses> buses_;
  std::unique_ptr<BusListener> dvs_;
  std::unique_ptr<gui::Display> display_;
  std::unique_ptr<BackupWorld> world_;
  KpMainWindow *window_ = nullptr;
  KpBackend *backend_ = nullptr;
  // A reference held by the fixture, taken in back_up().
  KpBackupInfo *backup_ = nullptr;
  gulong placeholder_hook_ = 0;
  // Tells "no progress was reported" from "progress was reported and the placeholder was empty or
  // absent", which both leave the text below empty.
  bool placeholder_seen_ = false;
  std::string placeholder_during_run_;
  bool main_loop_ended_ = false;
};

TEST_F(RestoreFlowTest, ProtectedEmailsAskToCloseTheApplicationsThenThePasswordUntilRight)
{
  std::string mail = world_->dir(KP_CATEGORY_EMAILS) + "/inbox.mbox";
  write_file(mail, "From someone\n");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_EMAILS, kPassword));
  // With the original deleted, the content found at the end can only have come from the backup.
  g_unlink(mail.c_str());

  Script script;
  choose_categories(script);
  std::string confirmation;
  confirm_plain(script, &confirmation);
  give_password(script, "wrong");
  bool banner_before_second_try = false;
  script.then("the password question again, after the banner",
              running_dialog(_C("ckdg_ti_get_password")), [&](GtkWidget *dialog) {
                // Looked up while the second dialog is open, which shows that the banner came
                // before the question was put again and not after it.
                banner_before_second_try =
                    has_text(banner_texts(), _("back_ib_password_incorrect"));
                // Two password dialogs with the same title come one after the other; the script
                // takes its steps in order, so this one meets the second.
                set_text(find_widget(dialog, GTK_TYPE_ENTRY), kPassword);
                click(find_button(dialog, _C("ckdg_bd_password_ok")));
              });
  std::string success;
  read_success_note(script, &success);
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(confirmation, printf_text(_("back_fi_are_you_sure_applications_will_close"),
                                      kp_backup_info_get_name(backup_)));
  EXPECT_TRUE(banner_before_second_try);
  EXPECT_EQ(success, printf_text(_("back_fi_not013_restore_successfully_completed"),
                                 size_text().c_str()));
  EXPECT_EQ(read_or_empty(mail), "From someone\n");
  // Progress was reported, so the empty text on the next line was really read during the run:
  // without settings there is no placeholder.
  EXPECT_TRUE(placeholder_seen_);
  EXPECT_EQ(placeholder_during_run_, "");
  // A restore that succeeded and needs no reboot leaves no saved state behind.
  EXPECT_FALSE(exists(last_restore_path()));
  EXPECT_FALSE(main_loop_ended_);
}

// Single files among the categories to restore: a protected backup's
// password is asked once, before its files can be read; only the file
// ticked comes back, and the progress counts only it.
TEST_F(RestoreFlowTest, FilesChosenAmongTheCategoriesAreAllThatComesBack)
{
  // Two documents share a folder, and a third file belongs to another category. One of them is
  // chosen, so both a neighbour and a whole category have to stay away.
  std::string letters = world_->docs + "/letters";
  std::vector<std::string> files = {letters + "/to the bank.txt", letters + "/to the school.txt",
                                    world_->docs + "/.images/beach.jpg"};
  for (const std::string &file : files)
    write_file(file, "backed up: " + file);
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_MEDIA, kPassword));
  for (const std::string &file : files)
    g_unlink(file.c_str());
  // Starts at -1, a value no count of files has, so it shows if no progress signal came. Each
  // signal overwrites it, and the last one stays.
  int totals = -1;
  g_signal_connect(backend_, "progress", G_CALLBACK(+[](KpBackend *, int, int total, int, int,
                                                         int *seen) { *seen = total; }),
                   &totals);

  Script script;
  script.press(_("back_ti_restore_filter"), _("back_bd_choose_files"));
  // The password step stands before the file dialog and the confirmation, unlike in a restore of
  // whole categories, where it follows the confirmation. A second password dialog would have no
  // step and would be reported as stray.
  give_password(script, kPassword);
  script.on_dialog(_("back_ti_restore_files"), [](GtkWidget *dialog) {
    auto *view = GTK_TREE_VIEW(find_widget(dialog, GTK_TYPE_TREE_VIEW));
    // The way down the tree is category, folder, file, and each level is expanded before a row
    // below it is looked up.
    std::string documents = tree_row(view, "", 1, kp_category_to_string(KP_CATEGORY_DOCUMENTS));
    expand_tree_row(view, documents);
    std::string folder = tree_row(view, documents, 1, "/");
    expand_tree_row(view, folder);
    toggle_tree_row(view, tree_row(view, folder, 1, "to the bank.txt"));
    click(find_button(dialog, _("back_bd_007_restore_button")));
  });
  confirm_plain(script);
  std::string success;
  read_success_note(script, &success);
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(read_or_empty(files[0]), "backed up: " + files[0]);
  EXPECT_FALSE(exists(files[1]));
  EXPECT_FALSE(exists(files[2]));
  // Three files are in the backup and one is ticked, so a total of 3 would mean that the choice
  // was ignored when the work was counted.
  EXPECT_EQ(totals, 1);
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 1);
  EXPECT_EQ(success, printf_text(_("back_fi_not013_restore_successfully_completed"),
                                 size_text().c_str()));
  EXPECT_EQ(placeholder_during_run_, "");
}

// The card going while the files are chosen ends the flow; nothing is restored.
TEST_F(RestoreFlowTest, TheCardGoingWhileFilesAreChosenRestoresNothing)
{
  std::string letter = world_->docs + "/letter.txt";
  write_file(letter, "a letter");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_DOCUMENTS));
  g_unlink(letter.c_str());
  std::string card = world_->card;
  Script script;
  script.press(_("back_ti_restore_filter"), _("back_bd_choose_files"));
  script.on_dialog(_("back_ti_restore_files"), [card](GtkWidget *dialog) {
    auto *view = GTK_TREE_VIEW(find_widget(dialog, GTK_TYPE_TREE_VIEW));
    // Ticks the first top-level row, so that the flow has something to restore if it failed to
    // notice the card.
    toggle_tree_row(view, "0");
    // No button is pressed: the dialog has to close by itself when the card goes. If it stayed
    // open, the rescue timer in run_flow() would cancel it after about two seconds and report it
    // as stray.
    unmount(card);
  });
  EXPECT_FALSE(run_flow(script));
  EXPECT_FALSE(exists(letter));
  // No progress signal came, so the backend did not even begin.
  EXPECT_FALSE(placeholder_seen_);
}

TEST_F(RestoreFlowTest, SettingsSaveTheStateAndAskForTheRebootInsteadOfTheNote)
{
  std::string prefs = world_->dir(KP_CATEGORY_SETTINGS) + "/prefs.xml";
  write_file(prefs, "<prefs/>\n");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_SETTINGS));
  g_unlink(prefs.c_str());
  // With this variable unset the request for the reboot goes out on the bus, where dvs_ can see
  // it.
  g_unsetenv("VESK_BACKUP_DONT_SEND_REBOOT");

  Script script;
  choose_categories(script);
  std::string confirmation;
  confirm_settings(script, &confirmation);
  // No step reads a success note here. If one appeared it would be reported as stray, which checks
  // the "instead" in the test's name.
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(confirmation, printf_text(_("back_fi_are_you_sure_you_would_like"),
                                      kp_backup_info_get_name(backup_)));
  // The placeholder is 256 bytes of 'a' while the restore runs, and it is removed before the flow
  // returns.
  EXPECT_EQ(placeholder_during_run_, std::string(256, 'a'));
  EXPECT_FALSE(exists(placeholder_path()));
  EXPECT_EQ(read_or_empty(prefs), "<prefs/>\n");
  // Saved although nothing failed, for the report after the reboot.
  KpRestoreFailure *failure = nullptr;
  KpCategory written = 0;
  guint64 size = 0;
  // The state must be readable even though there is no failure in it: a null record with TRUE
  // returned means that all went well.
  ASSERT_TRUE(kp_utils_get_last_restore(&failure, &written, &size));
  EXPECT_EQ(failure, nullptr);
  // Only the settings bit is looked at, so the test does not depend on which other bits the saved
  // categories hold.
  EXPECT_EQ(written & KP_CATEGORY_SETTINGS, KP_CATEGORY_SETTINGS);
  EXPECT_EQ(size, kp_backend_get_processed_size(backend_));
  EXPECT_TRUE(dvs_->wait_for_member("com.fenra.dvs.request", "req_reboot"));
  // The flow itself ended the main loop; the callback run_flow() had queued for that purpose did
  // not get to run.
  EXPECT_TRUE(main_loop_ended_);
}

// Newer files on the device: the question names them from the documents
// folder's display name when they are inside it, from the root otherwise.
TEST_F(RestoreFlowTest, ConflictQuestionsNameTheFileAndBothVersions)
{
  std::string draft = world_->docs + "/letters/draft.txt";
  std::string list = world_->dir(KP_CATEGORY_OTHER) + "/list.txt";
  for (const std::string &path : {draft, list}) {
    write_file(path, "backed up");
    // The time is set before the backup is made, so that the backup records it and the question
    // can show it as the backed-up version's.
    set_mtime(path, kBackedUpTime);
  }
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_OTHER));
  for (const std::string &path : {draft, list}) {
    // Different content and a later time: the time brings up the question, and the content tells
    // afterwards which version won.
    write_file(path, "newer");
    set_mtime(path, kNewerTime);
  }

  Script script;
  choose_categories(script);
  confirm_plain(script);
  Question in_documents, outside;
  // Documents come before Other, so the first question is about the draft and the second about the
  // list. Different answers show that each applies to its own file.
  answer_question(script, _("back_bd_overwrite"), &in_documents);
  answer_question(script, _("back_bd_skip"), &outside);
  std::string success;
  read_success_note(script, &success);
  EXPECT_TRUE(run_flow(script));

  // Formatted by the program's own function, so the comparison does not depend on the language or
  // time zone of the test.
  kp::CharPtr newer(kp_utils_get_timestamp_string(kNewerTime));
  kp::CharPtr backed_up(kp_utils_get_timestamp_string(kBackedUpTime));
  for (const Question *question : {&in_documents, &outside}) {
    EXPECT_TRUE(has_text(question->labels, _("back_fi_dia009a_text")));
    EXPECT_TRUE(has_text(question->labels, _("back_fi_dia009b_text")));
    EXPECT_TRUE(has_text(question->labels,
                         printf_text(_("back_fi_newer_version_prompt"), newer.get())));
    EXPECT_TRUE(has_text(question->labels,
                         printf_text(_("back_fi_backed_up_version_prompt"), backed_up.get())));
    // Two versions of a file can replace each other, so this question offers overwriting and no
    // renaming, unlike the clash of a file and a folder below.
    EXPECT_EQ(question->buttons,
              (std::vector<std::string>{_("back_bd_overwrite"), _("back_bd_overwrite_all"),
                                        _("back_bd_skip"), _("back_bd_restore_dialog_cancel")}));
  }
  EXPECT_TRUE(has_text(in_documents.labels, std::string(_C("ckdg_va_documents")) +
                                                "/letters/draft.txt"));
  // This file lies outside the documents folder, so its full path is shown.
  EXPECT_TRUE(has_text(outside.labels, list));
  EXPECT_EQ(read_file(draft), "backed up");
  EXPECT_EQ(read_file(list), "newer");
}

TEST_F(RestoreFlowTest, OverwriteAllIsAskedOnce)
{
  std::vector<std::string> files;
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
    files.push_back(world_->dir(KP_CATEGORY_OTHER) + "/" + name);
    write_file(files.back(), "backed up");
    set_mtime(files.back(), kBackedUpTime);
  }
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_OTHER));
  for (const std::string &path : files) {
    write_file(path, "newer");
    set_mtime(path, kNewerTime);
  }
  int questions = 0;
  // Counts the questions at the signal. The script alone would notice a second one only as a stray
  // dialog.
  guint hook = count_emissions(backend_, "conflict", &questions);

  Script script;
  choose_categories(script);
  confirm_plain(script);
  answer_question(script, _("back_bd_overwrite_all"));
  std::string success;
  read_success_note(script, &success);
  EXPECT_TRUE(run_flow(script));
  // The hook writes to a local variable and is not tied to one backend, so it has to be removed
  // before the test returns.
  g_signal_remove_emission_hook(g_signal_lookup("conflict", KP_TYPE_BACKEND), hook);

  // Three files are in conflict, and the first answer settles the other two.
  EXPECT_EQ(questions, 1);
  for (const std::string &path : files)
    EXPECT_EQ(read_file(path), "backed up") << path;
}

// A file and a folder in each other's place: renaming restores the backed-up
// item next to the device's one.
struct ClashCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char *name;
  const char *message_id;
  const char *backed_up;  // relative to the category's directory
  const char *in_the_way;  // what the device has there instead (a file, or a folder)
  // Chooses what is put in the way, and with it where the device's own content is looked for
  // afterwards.
  bool device_has_folder;
  const char *renamed;  // where the backed-up file ends up
};

// googletest prints a failing case through this; without it the struct would be shown as raw
// bytes.
void PrintTo(const ClashCase &c, std::ostream *os) { *os << c.name; }

class FileFolderClash : public RestoreFlowTest, public testing::WithParamInterface<ClashCase> {};

TEST_P(FileFolderClash, RenameRestoresBesideTheDevicesItem)
{
  const ClashCase &c = GetParam();
  std::string dir = world_->dir(KP_CATEGORY_OTHER);
  write_file(dir + "/" + c.backed_up, "backed up");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_OTHER));
  // The item to replace: the file itself in the first case, the folder around the backed-up file
  // in the second, where "box" stands in the way of "box/inside.txt".
  std::string top = dir + "/" + c.in_the_way;
  // Works for a file as well as for a folder with its contents, and the path has to be free before
  // something of the other kind is written there.
  ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
  if (c.device_has_folder)
    write_file(top + "/kept.txt", "device");
  else
    write_file(top, "device");

  Script script;
  choose_categories(script);
  confirm_plain(script);
  Question seen;
  answer_question(script, _("back_bd_rename"), &seen);
  std::string success;
  read_success_note(script, &success);
  EXPECT_TRUE(run_flow(script));

  EXPECT_TRUE(has_text(seen.labels, _(c.message_id)));
  // A file cannot take the place of a folder by overwriting, so renaming is offered instead. There
  // is no button for doing the same to all.
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{_("back_bd_rename"), _("back_bd_skip"),
                                                     _("back_bd_restore_dialog_cancel")}));
  // In the first case notes.txt comes back as notes(1).txt. In the second the folder gets the
  // number, not the file in it: box(1)/inside.txt.
  EXPECT_EQ(read_or_empty(dir + "/" + c.renamed), "backed up");
  // The device's item must be as it was: the file inside its folder, or the file itself.
  EXPECT_EQ(read_or_empty(c.device_has_folder ? top + "/kept.txt" : top), "device");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileFolderClash,
    testing::Values(ClashCase{"FileWhereTheDeviceHasAFolder", "back_fi_dia009_text_2",
                              "notes.txt", "notes.txt", true, "notes(1).txt"},
                    ClashCase{"FolderWhereTheDeviceHasAFile", "back_fi_dia009_text_3",
                              "box/inside.txt", "box", false, "box(1)/inside.txt"}),
    [](const testing::TestParamInfo<ClashCase> &info) { return info.param.name; });

TEST_F(RestoreFlowTest, CancelInAQuestionStopsTheRestoreAndReportsIt)
{
  std::vector<std::string> files;
  for (const char *name : {"a.txt", "b.txt"}) {
    files.push_back(world_->dir(KP_CATEGORY_OTHER) + "/" + name);
    write_file(files.back(), "backed up");
    set_mtime(files.back(), kBackedUpTime);
  }
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_OTHER));
  for (const std::string &path : files) {
    write_file(path, "newer");
    set_mtime(path, kNewerTime);
  }

  Script script;
  choose_categories(script);
  confirm_plain(script);
  // One answer for two files in conflict: after Cancel there must be no second question, or it
  // would be reported as stray.
  answer_question(script, _("back_bd_restore_dialog_cancel"));
  std::vector<std::string> report;
  read_report(script, &report);
  // The result is TRUE although the restore was cut short. The tests get FALSE where no restore
  // was started at all.
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(report, std::vector<std::string>{
                        report_row(KP_CATEGORY_OTHER, KP_RESTORE_FAILURE_CANCELLED)});
  for (const std::string &path : files)
    EXPECT_EQ(read_file(path), "newer") << path;
}

// The note's Cancel while the worker is busy stopping the address book: the
// backend is cancelled before the worker goes on, and the report names the
// categories that were not restored.
TEST_F(RestoreFlowTest, CancelFromTheNoteStopsTheRestoreAndReportsIt)
{
  std::string card = world_->dir(KP_CATEGORY_CONTACTS) + "/people.vcf";
  write_file(card, "BEGIN:VCARD\nEND:VCARD\n");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_CONTACTS));
  g_unlink(card.c_str());
  // The worker waits in the address book's stop script until it may go on.
  std::string go = scratch_dir("abook") + "/go";
  // Lets the test put a script of its own under /etc in place of the system's.
  overlay_system_dir("/etc");
  // Checks for the file every 0.05 seconds and ends when it appears. This holds the worker at a
  // known point for as long as the test needs, so the Cancel cannot come too late.
  write_file("/etc/vesk/vesk-addressbook-stop.sh",
             "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n", 0755);

  Script script;
  choose_categories(script);
  confirm_plain(script);
  script.then("the progress note",
              [] { return in_run(progress_note()) ? progress_note() : nullptr; },
              [](GtkWidget *note) { click(find_button(note, _C("ckdg_bd_cancel_note_cancel"))); });
  // The Cancel goes insensitive just before the backend is cancelled, and
  // the next main loop to run is the one that waits for the worker.
  script.then("the restore stopping",
              []() -> GtkWidget * {
                GtkWidget *note = progress_note();
                GtkWidget *cancel =
                    note != nullptr ? find_button(note, _C("ckdg_bd_cancel_note_cancel")) : nullptr;
                return cancel != nullptr && !gtk_widget_get_sensitive(cancel) ? cancel : nullptr;
              },
              [go](GtkWidget *) { write_file(go, ""); });
  std::vector<std::string> report;
  read_report(script, &report);
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(report, std::vector<std::string>{
                        report_row(KP_CATEGORY_CONTACTS, KP_RESTORE_FAILURE_CANCELLED)});
  // The card was deleted before the run, so its absence shows that the worker restored nothing
  // after it was let go.
  EXPECT_FALSE(exists(card));
}

TEST_F(RestoreFlowTest, NoRoomForThePlaceholderRestoresNothing)
{
  std::string prefs = world_->dir(KP_CATEGORY_SETTINGS) + "/prefs.xml";
  write_file(prefs, "<prefs/>\n");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_SETTINGS));
  g_unlink(prefs.c_str());
  std::string state = home() + "/.vesk-backup";
  // A file system of 16 KiB over the state folder, so small that a few blocks fill it and nothing
  // else on the machine is affected.
  mount_tmpfs(state, "16k");
  {
    kp::Fd fd(g_open((state + "/filler").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'x');
    // Writes blocks until write() fails for lack of room. With 4096-byte blocks four of them fill
    // it, and then there is no room even for the 256 bytes of the placeholder.
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
  }

  Script script;
  choose_categories(script);
  confirm_settings(script);
  std::string shown;
  read_note(script, _("back_fi_restore_insufficient_space"), &shown);
  EXPECT_FALSE(run_flow(script));

  EXPECT_EQ(shown, _("back_fi_restore_insufficient_space"));
  // An attempt that failed must not leave an empty or partial file behind either.
  EXPECT_FALSE(exists(placeholder_path()));
  EXPECT_FALSE(exists(prefs));
  EXPECT_FALSE(placeholder_seen_);
}

// Leaving before the restore starts restores nothing and leaves no
// placeholder; a card that comes or goes is announced while the USB cable
// holds the card.
struct LeaveCase {
  const char *name;
  bool at_password;  // else at the confirmation
  bool card_goes;    // else the question is declined
};

void PrintTo(const LeaveCase &c, std::ostream *os) { *os << c.name; }

class LeavingEarly : public RestoreFlowTest, public testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingEarly, RestoresNothing)
{
  KP_REQUIRE_TOOL("gconftool-2");
  const LeaveCase &c = GetParam();
  std::string prefs = world_->dir(KP_CATEGORY_SETTINGS) + "/prefs.xml";
  write_file(prefs, "<prefs/>\n");
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_SETTINGS, kPassword));
  g_unlink(prefs.c_str());
  ASSERT_TRUE(set_usb_cable(true));
  std::string card = world_->card;
  // The same way of leaving serves both stages: either the card goes and the dialog has to close
  // by itself, or the dialog is answered with Cancel.
  auto leave = [&c, card](GtkWidget *dialog) {
    if (c.card_goes)
      unmount(card);
    else
      respond(dialog, GTK_RESPONSE_CANCEL);
  };

  Script script;
  choose_categories(script);
  // Differs from both an absent placeholder and a written one, so a password step that did not run
  // cannot pass for either.
  std::string placeholder_at_password = "not asked";
  if (c.at_password) {
    confirm_settings(script);
    script.on_dialog(_C("ckdg_ti_get_password"), [&](GtkWidget *dialog) {
      // By the time the password is asked the placeholder has been written, because it follows the
      // confirmation. Leaving at this point is therefore the case in which it has to be removed
      // again.
      placeholder_at_password = read_or_empty(placeholder_path());
      leave(dialog);
    });
  } else {
    script.then("the confirmation",
                running_dialog_with_text(format_prefix(_("back_fi_are_you_sure_you_would_like"))),
                leave);
  }
  EXPECT_FALSE(run_flow(script));

  if (c.at_password) {
    EXPECT_EQ(placeholder_at_password, std::string(256, 'a'));
  }
  EXPECT_FALSE(exists(placeholder_path()));
  EXPECT_FALSE(exists(last_restore_path()));
  EXPECT_FALSE(exists(prefs));
  EXPECT_FALSE(placeholder_seen_);
  // Compared with card_goes, so one line checks both that the banner appears when the card goes
  // and that it does not when the user declines.
  EXPECT_EQ(has_text(banner_texts(), _("back_fi_dia001_memory_card_unavailable_usb_connected")),
            c.card_goes);
}

// Two stages times two ways of leaving give the four cases.
INSTANTIATE_TEST_SUITE_P(
    Stages, LeavingEarly,
    testing::Values(LeaveCase{"NoAtTheConfirmation", false, false},
                    LeaveCase{"CardGoesAtTheConfirmation", false, true},
                    LeaveCase{"PasswordDialogCancelled", true, false},
                    LeaveCase{"CardGoesAtThePassword", true, true}),
    [](const testing::TestParamInfo<LeaveCase> &info) { return info.param.name; });

// A backend that refuses to start has restored nothing: its error is shown,
// and there is nothing to complete and no reason to reboot.
TEST_F(RestoreFlowTest, ARestoreThatCannotStartCompletesNothing)
{
  std::string prefs = world_->dir(KP_CATEGORY_SETTINGS) + "/prefs.xml";
  write_file(prefs, "<prefs/>\n");
  // 8 MiB of random bytes, which do not compress, give the second backup enough work to be still
  // running when the restore tries to start.
  write_random_file(world_->dir(KP_CATEGORY_OTHER) + "/big.bin", 8 * 1024 * 1024);
  ASSERT_NO_FATAL_FAILURE(back_up(KP_CATEGORY_SETTINGS | KP_CATEGORY_OTHER));
  g_unlink(prefs.c_str());
  // Without this a request for a reboot would be held back, and counting none at the end would
  // prove nothing.
  g_unsetenv("VESK_BACKUP_DONT_SEND_REBOOT");

  Script script;
  choose_categories(script);
  // Another backup keeps the backend busy when the restore would start.
  bool busy = false;
  script.then("the confirmation",
              running_dialog_with_text(format_prefix(_("back_fi_are_you_sure_you_would_like"))),
              [&](GtkWidget *note) {
                // The world drives its backups through this pointer, which back_up() had cleared.
                // It now gets the window's backend, with a reference of its own, so the backup and
                // the restore compete for the same one.
                world_->backend = KP_BACKEND(g_object_ref(backend_));
                // The backup is started before the button is pressed, so the backend is already
                // busy when the flow goes on. The result is checked after the run, where an ASSERT
                // can still end the test.
                busy = world_->start_backup(KP_CATEGORY_OTHER, nullptr, "b2");
                click(find_button(note, _("back_bd_007_restore_button")));
              });
  // Made up only to look up the message that belongs to this error code, which is the text the
  // note should show.
  GError busy_error = {KP_ERROR, KP_ERROR_RESTORE_FAILED, const_cast<char *>("")};
  std::string shown;
  read_note(script, kp_error_utils_get_message(&busy_error), &shown);
  EXPECT_FALSE(run_flow(script));
  ASSERT_TRUE(busy);
  // The other backup is still at work; it is waited for, so that the checks and the teardown do
  // not run alongside it. State 0 is what the backend reports when it has nothing to do.
  EXPECT_TRUE(wait_until([this] { return kp_backend_get_state(backend_) == 0; }, 120));

  EXPECT_FALSE(exists(placeholder_path()));
  EXPECT_FALSE(exists(last_restore_path()));
  EXPECT_FALSE(exists(prefs));
  // The settings were among the chosen categories, yet nothing was restored, so no reboot may be
  // asked for.
  EXPECT_EQ(dvs_->count_member("com.fenra.dvs.request", "req_reboot"), 0u);
  EXPECT_FALSE(main_loop_ended_);
}

// The first-boot offer counts the backups on the cards.
struct OfferCase {
  const char *name;
  int backups;
  bool accept;
};

void PrintTo(const OfferCase &c, std::ostream *os) { *os << c.name; }

// Needs neither a main window nor a system bus, so it does without RestoreFlowTest and sets up its
// world in the test itself.
class StartupOffer : public testing::TestWithParam<OfferCase> {};

TEST_P(StartupOffer, CountsTheBackupsAndWritesTheFlagWhenDeclined)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  const OfferCase &c = GetParam();
  BackupWorld world;
  write_file(world.dir(KP_CATEGORY_OTHER) + "/a.txt", "a");
  world.start();
  for (int i = 0; i < c.backups; i++) {
    // Cleared before each round, so that the 1 checked below stands for this backup and not for an
    // earlier one. The next starts only when this one is done.
    world.finished = 0;
    ASSERT_TRUE(world.start_backup(KP_CATEGORY_OTHER, nullptr, "b" + std::to_string(i)));
    ASSERT_TRUE(world.wait_end() && world.finished == 1);
  }
  KpTargetManager *manager = kp_target_manager_get();
  ASSERT_TRUE(wait_until([&] {
    GList *backups = kp_target_manager_get_backups(manager);
    int n = static_cast<int>(g_list_length(backups));
    g_list_free(backups);
    // Waits for the exact number, since the offer counts what the manager knows at that moment.
    // With no backups the condition holds for an empty list.
    return n == c.backups;
  }));

  const char *found = kp_i18n_dngettext(KP_TEXT_DOMAIN, "startup_ia_backup_found",
                                        "startup_ia_backup_found_plural", c.backups);
  // The text for one backup has no number to fill in and is used as it is; for two, the count is
  // formatted into the plural.
  std::string expected = c.backups > 1 ? printf_text(found, c.backups) : std::string(found);
  Script script;
  std::string shown;
  bool without_parent = false;
  if (c.backups > 0)
    script.then("the offer", running_dialog_with_text(expected), [&](GtkWidget *note) {
      shown = text_containing(note, expected);
      // The offer comes up at the first boot, when there is no main window for it to belong to.
      without_parent = gtk_window_get_transient_for(GTK_WINDOW(note)) == nullptr;
      click(find_button(note, c.accept ? _("startup_bd_backup_found_ok")
                                       : _("startup_bd_backup_found_cancel")));
    });
  // Anything else that runs is a question the user should not see.
  struct Watch {
    std::string offer;
    // Without backups no offer is expected, and "\x01" is a text no dialog holds: whatever runs
    // then counts as stray.
    bool stray = false;
  } watch{c.backups > 0 ? expected : std::string("\x01"), false};
  guint rescue = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto *w = static_cast<Watch *>(data);
        GtkWidget *running = find_window([](GtkWidget *win) { return in_run(win); });
        // A running dialog that is not the offer is noted and cancelled, so that the call below
        // returns and the test can fail instead of hanging.
        if (running != nullptr && running_dialog_with_text(w->offer)() == nullptr) {
          w->stray = true;
          respond(running, GTK_RESPONSE_CANCEL);
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);

  EXPECT_EQ(kp_restore_ui_show_startup_dialog(world.backend), c.accept);
  // The timer points at watch, a local variable, and repeats until removed.
  g_source_remove(rescue);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_FALSE(watch.stray);
  if (c.backups > 0) {
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(without_parent);
  }
  // The flag needs both an offer and a refusal: none for no backups, written for the one declined,
  // none for the two accepted.
  EXPECT_EQ(exists(home() + "/.vesk-backup/startup-restored-flag"), c.backups > 0 && !c.accept);
}

INSTANTIATE_TEST_SUITE_P(
    Backups, StartupOffer,
    testing::Values(OfferCase{"NoneShowsNothing", 0, false},
                    OfferCase{"OneDeclined", 1, false},
                    OfferCase{"TwoAccepted", 2, true}),
    [](const testing::TestParamInfo<OfferCase> &info) { return info.param.name; });

}  // namespace
