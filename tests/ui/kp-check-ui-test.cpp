// The Check backup flow as a person meets it: started as the main window's
// command does, over backups the real engine wrote on a tmpfs card, with the
// real backend, notes and password question under Xvfb.
// test-modules: kp-main-window kp-backup-ui kp-restore-ui

#include "kp-check-ui.h"

#include <sys/mount.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-target-manager.h"
#include "kp-test-gui.h"
#include "kp-test-open-gate.h"
#include "kp-test-texts.h"

namespace {

using namespace kp::test;
using namespace kp::test::gui;

constexpr const char *kPassword = "open sesame";

// Gives the whole text of the first label that holds the part, so a test can find a note by its
// heading and then compare everything the label says. No match gives an empty string.
std::string text_containing(GtkWidget *window, const std::string &part)
{
  for (const std::string &t : label_texts(window))
    if (t.find(part) != std::string::npos)
      return t;
  return "";
}

// The progress bar is what tells this note from the ones that report an outcome. The watcher in
// the cancel test relies on the opposite condition.
GtkWidget *progress_note()
{
  return find_window([](GtkWidget *w) {
    return KELTOR_IS_NOTE(w) && in_run(w) && find_widget(w, GTK_TYPE_PROGRESS_BAR) != nullptr;
  });
}

// Tests call back_up() first, since window_ and backup_ are null until then and archive() names
// files that only exist afterwards. They may then damage the card, fill a Script with the expected
// dialogs, and call run_flow(), which plays it.
class CheckFlowTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("Xvfb");
    display_ = std::make_unique<gui::Display>();
    ASSERT_TRUE(display_->active()) << display_->failure();
    world_ = std::make_unique<BackupWorld>();
    inbox_ = world_->dir(KP_CATEGORY_EMAILS) + "/inbox";
    // Random bytes hardly compress, so this file makes up nearly all of the e-mail archive, and
    // the byte that flip_inbox_byte() changes in the middle falls within it.
    write_random_file(inbox_, 40000);
    write_file(world_->dir(KP_CATEGORY_CONTACTS) + "/people.vcf", "BEGIN:VCARD\n");
  }

  void TearDown() override
  {
    // Still null when SetUp() or back_up() ended early on a failed assertion.
    if (backup_ != nullptr)
      kp_backup_info_unref(backup_);
  }

  // Backs up with the real engine, then opens the main window over the card.
  void back_up(const char *password = nullptr)
  {
    world_->start();
    kp_backend_set_backup_wait(world_->backend, 0);
    ASSERT_TRUE(world_->backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS, password))
        << world_->error_message;
    // The backend that wrote the backup is let go before the window exists; from here on the flow
    // uses the one that kp_main_window_get_backend() returns.
    g_object_unref(world_->backend);
    world_->backend = nullptr;
    window_ = kp_main_window_get(FALSE);
    ASSERT_NE(window_, nullptr);
    kp_main_window_show(window_);
    ASSERT_TRUE(wait_until([] {
      GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
      g_list_free(backups);
      return backups != nullptr;
    }));
    GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
    // g_list_free() frees only the links, so the fixture takes a reference of its own to keep the
    // entry, which TearDown() drops. The first entry will do, as only one backup was made.
    backup_ = kp_backup_info_ref(static_cast<KpBackupInfo *>(backups->data));
    g_list_free(backups);
  }

  // The file name is built from the untranslated category name, so it does not vary with the
  // language the dialogs are shown in.
  std::string archive(KpCategory category)
  {
    return world_->backup_dir() + "/" + kp_category_to_non_translated_string(category) + ".zip";
  }

  // Runs the flow in the main loop while the script answers its dialogs.
  void run_flow(Script &script)
  {
    struct Run {
      CheckFlowTest *test;
      bool returned = false;
    } run{this};
    // Started from an idle source, so that gtk_main() is already running when the flow returns and
    // gtk_main_quit() has a loop to end.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto *r = static_cast<Run *>(data);
          KpBackend *backend = kp_main_window_get_backend(r->test->window_);
          kp_check_ui_start(r->test->window_, backend, r->test->backup_);
          // Set only after kp_check_ui_start() has come back, so a loop ended by the timeout below
          // is not taken for a finished flow.
          r->returned = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &run);
    guint guard = g_timeout_add_seconds(
        200, +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_source_remove(guard);
    EXPECT_TRUE(run.returned) << "the flow did not come back";
    EXPECT_TRUE(script.done()) << script.failure();
    // Holds for every outcome: a finished, cancelled or refused check must leave the backend idle.
    EXPECT_EQ(kp_backend_get_state(kp_main_window_get_backend(window_)), KP_BACKEND_STATE_IDLE);
  }

  // Reads the note that holds the text and closes it.
  void read_note(Script &script, const std::string &text, std::string *shown)
  {
    // This only adds a step; it is played during run_flow(). The text is captured by copy, but
    // shown is a plain pointer and must outlive that call.
    script.then("the note \"" + text + "\"", running_dialog_with_text(text),
                [text, shown](GtkWidget *note) {
                  *shown = text_containing(note, text);
                  EXPECT_EQ(too_small_for_a_finger(note), std::vector<std::string>{});
                  click(find_button(note, _C("ckdg_bd_information_note_ok")));
                });
  }

  std::unique_ptr<gui::Display> display_;
  std::unique_ptr<BackupWorld> world_;
  std::string inbox_;
  KpMainWindow *window_ = nullptr;
  KpBackupInfo *backup_ = nullptr;
};

struct OutcomeCase {
  const char *what;
  const char *password;
  std::function<void(CheckFlowTest *)> damage;
  // Also 0 when only the record is lost. The function below is called only when this is set, so it
  // may be null otherwise.
  KpCategory damaged;  // 0: intact
  // What the note tells of the damaged category, from the e-mail file's path.
  std::function<std::string(const std::string &inbox)> why;
  // The backup's metadata is gone as well.
  bool record_lost = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes, so it has to stay in the namespace of OutcomeCase.
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.what; }

// Makes archive() public for the damage functions. They are handed a CheckFlowTest, where it is
// protected, and cast down to this class, which holds because the cases only run in tests of this
// fixture.
class CheckOutcomeTest : public CheckFlowTest, public testing::WithParamInterface<OutcomeCase> {
 public:
  using CheckFlowTest::archive;

  // Takes the metadata away and the backup as the window lists it then.
  void lose_record()
  {
    g_unlink((world_->backup_dir() + "/backup.metadata").c_str());
    KpBackupInfo *listed = nullptr;
    // The manager may go on listing the old entry for a while, so this waits for one marked as
    // damaged and references it before the list is freed.
    ASSERT_TRUE(wait_until([&] {
      GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
      if (backups != nullptr && kp_backup_info_get_is_damaged(static_cast<KpBackupInfo *>(backups->data)))
        listed = kp_backup_info_ref(static_cast<KpBackupInfo *>(backups->data));
      g_list_free(backups);
      return listed != nullptr;
    }));
    // The old reference is dropped only once the new one is in hand; if the wait fails, backup_
    // stays valid for TearDown().
    kp_backup_info_unref(backup_);
    backup_ = listed;
  }
};

void flip_inbox_byte(CheckFlowTest *t)
{
  std::string path = static_cast<CheckOutcomeTest *>(t)->archive(KP_CATEGORY_EMAILS);
  std::string bytes = read_file(path);
  // The exclusive or turns over a single bit, so the byte is sure to differ (0x41 becomes 0x61,
  // and 0x61 becomes 0x41) while the archive keeps its length.
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(path, bytes);
}

std::string damaged_inbox(const std::string &inbox)
{
  return printf_text(_("back_fi_check_damaged_file"), inbox.c_str());
}

TEST_P(CheckOutcomeTest, TheNoteSaysIntactOrWhatIsDamaged)
{
  const OutcomeCase &c = GetParam();
  back_up(c.password);
  if (c.damage)
    c.damage(this);
  if (c.record_lost) {
    // A failed ASSERT in a helper only returns from that helper; the wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(lose_record());
  }
  Script script;
  if (c.password != nullptr) {
    // A wrong password first: the banner, and the question again.
    const std::string title = _C("ckdg_ti_get_password");
    // The inner lambda keeps only the pointer, which is enough for string literals and kPassword,
    // as both last as long as the program.
    auto answer = [](const char *given) {
      return [given](GtkWidget *dialog) {
        set_text(find_widget(dialog, GTK_TYPE_ENTRY), given);
        click(find_button(dialog, _C("ckdg_bd_password_ok")));
      };
    };
    script.on_dialog(title, answer("guess"))
        .then("the question again, under the banner",
              [title]() -> GtkWidget * {
                // A null result means the step is not ready yet. Without the banner condition the
                // first question, still open, could be taken for the second.
                auto banners = banner_texts();
                bool told = std::find(banners.begin(), banners.end(),
                                      _("back_ib_password_incorrect")) != banners.end();
                return told ? running_dialog(title)() : nullptr;
              },
              answer(c.password));
  }
  std::string shown;
  // Read only now, because lose_record() may have replaced backup_.
  const std::string name = kp_backup_info_get_name(backup_);
  // Damage takes precedence over a lost record in the heading. With both, the lost record gets a
  // line of its own after the category's line; alone, it is told by the heading only.
  const char *head = c.damaged != 0 ? _("back_fi_check_damaged")
                     : c.record_lost ? _("back_fi_check_record_lost")
                                     : _("back_fi_check_intact");
  std::string expected = printf_text(head, name.c_str());
  read_note(script, expected, &shown);
  run_flow(script);
  auto line = [](const char *what, const std::string &why) {
    return "\n" + printf_text(_("back_fi_check_category_problem"), what, why.c_str());
  };
  if (c.damaged != 0)
    expected += line(kp_category_to_string(c.damaged), c.why(inbox_));
  if (c.damaged != 0 && c.record_lost)
    expected += line(_("back_fi_check_record"), _("back_fi_check_record_missing"));
  // Compares the whole label, so a line about a category that is intact would fail the test too.
  EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Backups, CheckOutcomeTest,
    testing::Values(
        OutcomeCase{"Intact", nullptr, nullptr, 0, nullptr},
        OutcomeCase{"ProtectedWithAWrongPasswordFirst", kPassword, nullptr, 0, nullptr},
        OutcomeCase{"AFlippedByte", nullptr, flip_inbox_byte, KP_CATEGORY_EMAILS, damaged_inbox},
        OutcomeCase{"ItsRecordLost", nullptr, nullptr, 0, nullptr, true},
        OutcomeCase{"ItsRecordLostAndAFlippedByte", nullptr, flip_inbox_byte, KP_CATEGORY_EMAILS,
                    damaged_inbox, true},
        OutcomeCase{"AMissingArchive", nullptr,
                    [](CheckFlowTest *t) {
                      // With no archive to open, the note cannot name a file within it, so this
                      // case expects the general unreadable text instead of a path.
                      g_unlink(static_cast<CheckOutcomeTest *>(t)->archive(KP_CATEGORY_CONTACTS).c_str());
                    },
                    KP_CATEGORY_CONTACTS,
                    [](const std::string &) { return std::string(_("back_fi_check_unreadable")); }}),
    [](const testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.what); });

// The check is held at the opening of its first archive while the note is
// acted on: however fast the rest would go, the act comes while it runs.
class HeldCheckFlowTest : public CheckFlowTest {
 protected:
  // The signal handler and the idle source keep raw pointers into this, so the test must hold on
  // to it until run_flow() has returned.
  struct Held {
    Held(const std::string &path, std::function<void(GtkWidget *note)> a)
        : gate(path), act(std::move(a)) {}
    OpenGate gate;
    std::function<void(GtkWidget *note)> act;
  };

  // Acts at the first progress the note shows, once the check waits at the
  // gate; the gate opens when the main loop is back.
  std::unique_ptr<Held> hold_first_archive(std::function<void(GtkWidget *note)> act)
  {
    auto held = std::make_unique<Held>(archive(KP_CATEGORY_EMAILS), std::move(act));
    if (!held->gate.active())
      return nullptr;
    // Connected after the ordinary handlers, so those have already dealt with this progress when
    // the act looks for the note.
    g_signal_connect_after(
        kp_main_window_get_backend(window_), "progress",
        G_CALLBACK(+[](KpBackend *backend, int, int, int, int, Held *held) {
          // Disconnected first, so that later progress does not act again.
          g_signal_handlers_disconnect_by_data(backend, held);
          EXPECT_TRUE(held->gate.wait_for(getpid(), 60)) << "the check did not open its archive";
          // Queued before the act, so the gate opens even if an assertion makes the act return
          // early. The idle source cannot run before this handler gives control back to the main
          // loop.
          g_idle_add(+[](gpointer gate) {
            static_cast<OpenGate *>(gate)->allow();
            return G_SOURCE_REMOVE;
          }, &held->gate);
          held->act(progress_note());
        }),
        held.get());
    return held;
  }
};

TEST_F(HeldCheckFlowTest, TheProgressNoteNamesTheCategoryAndCancelEndsTheCheckWithoutANote)
{
  back_up();
  std::string progress_text;
  auto held = hold_first_archive([&](GtkWidget *note) {
    ASSERT_NE(note, nullptr);
    progress_text = text_of(find_widget(note, GTK_TYPE_LABEL));
    EXPECT_EQ(too_small_for_a_finger(note), std::vector<std::string>{});
    click(find_button(note, _C("ckdg_bd_cancel_note_cancel")));
  });
  ASSERT_TRUE(held) << "fanotify permission events are not available";
  int notes = 0;
  // Looks every 20 ms for a running dialog without a progress bar, counts it and answers it, so
  // that an unwanted note shows up as a count and does not leave the flow waiting.
  guint watch = g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        GtkWidget *note = find_window([](GtkWidget *w) {
          return in_run(w) && find_widget(w, GTK_TYPE_PROGRESS_BAR) == nullptr;
        });
        if (note != nullptr) {
          ++*static_cast<int *>(data);
          gtk_dialog_response(GTK_DIALOG(note), GTK_RESPONSE_OK);
        }
        return G_SOURCE_CONTINUE;
      },
      &notes);
  Script script;
  run_flow(script);
  // Removed before the test ends, since the source writes to a local variable.
  g_source_remove(watch);
  EXPECT_EQ(progress_text, printf_text(_("back_va_checking_category"),
                                       kp_category_to_string(KP_CATEGORY_EMAILS)));
  EXPECT_EQ(notes, 0) << "a note after a cancel";
  kp::Fd lock(kp_backup_info_lock(backup_, FALSE, nullptr));
  EXPECT_TRUE(lock) << "the check still holds the backup";
}

// MNT_DETACH takes the card out of the tree at once even though it is busy with the held open; a
// plain unmount would be refused.
TEST_F(HeldCheckFlowTest, ACardTakenOutDuringTheCheckIsToldAsSuch)
{
  back_up();
  // Out while the first archive is opened, so that the next cannot be.
  auto held = hold_first_archive(
      [&](GtkWidget *) { EXPECT_EQ(umount2(world_->card.c_str(), MNT_DETACH), 0); });
  ASSERT_TRUE(held) << "fanotify permission events are not available";
  Script script;
  std::string shown;
  read_note(script, _("back_fi_check_card_removed"), &shown);
  run_flow(script);
  // The whole label must be this text, with no lines about single categories after it.
  EXPECT_EQ(shown, _("back_fi_check_card_removed"));
}

TEST_F(CheckFlowTest, ABackupInUseIsRefusedWithTheInUseNote)
{
  back_up();
  // Held until the test ends, so the flow meets the lock for its whole run.
  kp::Fd held(kp_backup_info_lock(backup_, FALSE, nullptr));
  ASSERT_TRUE(held);
  Script script;
  std::string shown;
  read_note(script, _("back_fi_backup_in_use"), &shown);
  run_flow(script);
  EXPECT_EQ(shown, _("back_fi_backup_in_use"));
}

}  // namespace
