// The target and name dialog under a real X server, driven as a person would,
// over the real target manager and memory cards mounted and unmounted while
// it runs.
#include "kp-target-dialog.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../targets/kp-targets-test-support.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-target-manager.h"
#include "kp-test-glib-log.h"
#include "kp-test-gui.h"

namespace gui = kp::test::gui;

namespace {

// Looked up at each call, and used both to check the window and to tell the scripts which dialog
// to wait for.
std::string title() { return _("back_ti_dia002_title"); }
std::string ok_text() { return _("back_bd_dia002_ok"); }

GtkWidget *entry_of(GtkWidget *dialog) { return gui::find_widget(dialog, GTK_TYPE_ENTRY); }
GtkWidget *ok_of(GtkWidget *dialog) { return gui::find_button(dialog, ok_text()); }
// Null when the dialog shows a single card as a label. The location row is rebuilt as cards come
// and go, so a combo box found in one step must be looked up again in the next.
GtkWidget *combo_of(GtkWidget *dialog) { return gui::find_widget(dialog, GTK_TYPE_COMBO_BOX); }

// Counts exact matches instead of looking for one, so that a test can tell a banner shown again
// from one that was already there.
int banners_saying(const std::string &text)
{
  auto banners = gui::banner_texts();
  return static_cast<int>(std::count(banners.begin(), banners.end(), text));
}

// What kp_target_dialog_run gave back.
struct Outcome {
  gboolean chosen = FALSE;
  kp::Ref<KpTarget> target;
  kp::CharPtr name;

  // An empty string stands for no target, so a comparison fails cleanly instead of asking a null
  // target for its address.
  std::string target_uri() const { return target ? kp_target_get_uri(target.get()) : ""; }
};

// Blocks until the dialog ends, so the script has to be complete before this is called. The raw
// pointers start as null, which makes a run that sets neither come out as an empty Outcome.
Outcome run_dialog()
{
  Outcome outcome;
  KpTarget *target = nullptr;
  char *name = nullptr;
  outcome.chosen = kp_target_dialog_run(nullptr, &target, &name);
  outcome.target.reset(target);
  outcome.name.reset(name);
  return outcome;
}

// The two card mount points of the device, empty until a test mounts a card.
class TargetDialogTest : public testing::Test {
 protected:
  // Names the two mount points but mounts nothing and does not ask for the manager. Each test
  // first mounts the cards it wants and then gets the manager.
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    // The help texts give the dialogs their Help buttons, which count in their width.
    g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE);
    internal_ = kp::test::scratch_dir("internal");
    external_ = kp::test::scratch_dir("external");
    g_setenv("INTERNAL_MMC_MOUNTPOINT", internal_.c_str(), TRUE);
    g_setenv("MMC_MOUNTPOINT", external_.c_str(), TRUE);
  }
  // Each test has mount points of its own, so the manager must not live on into the next one.
  void TearDown() override { kp_target_manager_shutdown(); }

  static std::string internal_name() { return _("back_fi_dia002_memorycard_internal"); }
  static std::string external_name() { return _("back_fi_dia002_memorycard_external"); }
  static std::string base_name() { return _("back_ia_dia002_name"); }

  std::string internal_;
  std::string external_;
};

TEST_F(TargetDialogTest, OneCardIsAPlainLabelAndTheChosenTarget)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(external_, "8M");
  // This backup already bears the default name, so the dialog has to propose the next free one,
  // the same name with 01 at the end. On a card without backups it proposes the bare name, as
  // later tests show.
  kp::test::write_backup(external_ + "/backups", base_name(), 1000);
  KpTargetManager *manager = kp_target_manager_get();

  gui::Script script;
  // The checks inside a step are EXPECTs, not ASSERTs: a fatal one would return before the click
  // at the end, and the run would be left without its answer.
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    // The type is asked for by its registered name, which works here because the dialog already
    // exists.
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(dialog, g_type_from_name("KpTargetDialog")));
    EXPECT_EQ(combo_of(dialog), nullptr);
    EXPECT_STREQ(static_cast<const char *>(
                     g_object_get_data(G_OBJECT(dialog), "keltor-help-topic")),
                 "features_backup_backupname");
    GtkWidget *label = gui::find_widget(dialog, GTK_TYPE_LABEL, external_name());
    EXPECT_TRUE(gui::usable(label));
    GtkWidget *entry = entry_of(dialog);
    EXPECT_EQ(gui::text_of(entry), base_name() + "01");
    // The name can be typed at once, with no tap on the entry first.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), entry);
    EXPECT_EQ(gui::accessible_name(entry), _("back_fi_dia002_bkp_name"));
    for (const char *id : {"back_bd_dia002_ok", "back_bd_dia002_cancel"})
      EXPECT_EQ(gui::accessible_name(gui::find_button(dialog, _(id))), _(id));
    GtkRequisition size;
    gtk_widget_size_request(dialog, &size);
    EXPECT_LE(size.width, gui::kScreenWidth);
    EXPECT_LE(size.height, gui::kScreenHeight);
    gui::click(ok_of(dialog));
  });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_TRUE(outcome.chosen);
  EXPECT_STREQ(outcome.name.get(), (base_name() + "01").c_str());
  // Compares pointers, not addresses of cards: the outcome must be the very object in the
  // manager's list.
  EXPECT_EQ(outcome.target.get(), kp_target_manager_get_targets(manager)->data);
}

// One case for two cards. Row 0 of the chooser is the internal card and row 1 the external one.
struct Newest {
  const char *what;
  long internal_timestamp;  // 0: no backup on the card
  long external_timestamp;
  int active_row;
};

// Found by googletest through the parameter's namespace. Without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Newest &newest, std::ostream *os) { *os << newest.what; }

class NewestBackupTest : public TargetDialogTest, public testing::WithParamInterface<Newest> {};

TEST_P(NewestBackupTest, TwoCardsPreselectTheCardOfTheNewestBackup)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(internal_, "8M");
  kp::test::mount_tmpfs(external_, "8M");
  // A zero leaves the card mounted but without a backup, which is not the same as a very old one.
  if (GetParam().internal_timestamp != 0)
    kp::test::write_backup(internal_ + "/backups", "old", GetParam().internal_timestamp);
  if (GetParam().external_timestamp != 0)
    kp::test::write_backup(external_ + "/backups", "new", GetParam().external_timestamp);
  // Asked for only after the cards are mounted and the backups written, so that both are there
  // from the start.
  kp_target_manager_get();

  gui::Script script;
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    GtkWidget *combo = combo_of(dialog);
    // A failure alone would not end the dialog. The step cancels it so that run_dialog() returns,
    // and leaves before the combo box is used.
    if (!gui::usable(combo)) {
      ADD_FAILURE() << "no card chooser";
      gui::respond(dialog, GTK_RESPONSE_CANCEL);
      return;
    }
    // The rows keep this order in every case. Only the active one depends on the backups.
    EXPECT_EQ(gui::combo_rows(GTK_COMBO_BOX(combo)),
              (std::vector<std::string>{internal_name(), external_name()}));
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)), GetParam().active_row);
    EXPECT_EQ(gui::accessible_name(combo), _("back_fi_dia002_location"));
    GtkRequisition size;
    gtk_widget_size_request(dialog, &size);
    EXPECT_LE(size.width, gui::kScreenWidth);
    EXPECT_LE(size.height, gui::kScreenHeight);
    EXPECT_EQ(gui::too_small_for_a_finger(dialog), std::vector<std::string>{});
    gui::click(ok_of(dialog));
  });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_TRUE(outcome.chosen);
  // Nothing is chosen by hand, so the target must be the card that was preselected.
  EXPECT_EQ(outcome.target_uri(),
            kp::test::uri_of(GetParam().active_row == 0 ? internal_ : external_));
}

// With no backups, row 0 is active. With 1000 against 2000 the external card is newer, giving row
// 1, and with 3000 against 2000 the internal one is, giving row 0. The case's text becomes part of
// the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Backups, NewestBackupTest,
    testing::Values(Newest{"NoBackupsTheInternalCard", 0, 0, 0},
                    Newest{"NewerOnTheExternalCard", 1000, 2000, 1},
                    Newest{"NewerOnTheInternalCard", 3000, 2000, 0}),
    [](const testing::TestParamInfo<Newest> &info) { return std::string(info.param.what); });

TEST_F(TargetDialogTest, TheChosenRowIsTheTarget)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(internal_, "8M");
  kp::test::mount_tmpfs(external_, "8M");
  kp_target_manager_get();
  gui::Script script;
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    // With no backups, row 0 is preselected. Moving to row 1 shows that OK takes the row active at
    // that moment.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo_of(dialog)), 1);
    gui::click(ok_of(dialog));
  });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(outcome.target_uri(), kp::test::uri_of(external_));
}

// Blank names keep OK from being pressed, surrounding spaces are dropped,
// the entry stops at 50 characters and says so, and each name that the names
// rule refuses (a character that a path or a memory card cannot hold, a
// control character, a final full stop, a name kept for the card's own use)
// is refused with its banner while the dialog stays.
TEST_F(TargetDialogTest, NamesAreCheckedAsTheyAreTypedAndOnOk)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(external_, "8M");
  kp_target_manager_get();
  // The banner is made from this string, so the order of the characters counts as well as which
  // ones they are.
  const std::string forbidden = "?\"/\\*<>:|";
  kp::CharPtr illegal(g_strdup_printf(_C("ckdg_ib_illegal_characters_entered"), forbidden.c_str()));
  const std::string maximum = _C("ckdg_ib_maximum_characters_reached");

  gui::Script script;
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    struct Typed {
      std::string text;
      bool ok;
    };
    // What is left after trimming decides: three spaces leave nothing and OK is off, while " x"
    // leaves one letter and OK is on. This step presses no button, so the same dialog serves the
    // steps after it.
    for (const Typed &typed : {Typed{"", false}, Typed{"   ", false}, Typed{"\t \t", false},
                               Typed{" x", true}, Typed{"  Trip  ", true}}) {
      gui::set_text(entry_of(dialog), typed.text);
      EXPECT_EQ(gui::usable(ok_of(dialog)), typed.ok) << "\"" << typed.text << "\"";
    }
    EXPECT_EQ(banners_saying(maximum), 0);
    // One short of the limit, so no banner. The 60 letters that follow are cut to 50 and raise
    // exactly one.
    gui::set_text(entry_of(dialog), std::string(49, 'x'));
    EXPECT_EQ(banners_saying(maximum), 0);
    gui::set_text(entry_of(dialog), std::string(60, 'y'));
    EXPECT_EQ(gui::text_of(entry_of(dialog)), std::string(50, 'y'));
    EXPECT_EQ(banners_saying(maximum), 1);
    // Fifty characters of two bytes each reach the same limit, not fewer.
    gui::set_text(entry_of(dialog), "");
    std::string greek;
    // These 49 letters take 98 bytes. The count staying at 1, from the earlier cut, shows that the
    // limit is in characters: one of 50 bytes would have stopped at 25 letters and raised a second
    // banner.
    for (int i = 0; i < 49; i++)
      greek += "\u03b1";
    gui::set_text(entry_of(dialog), greek);
    EXPECT_EQ(banners_saying(maximum), 1);
  });
  // Each refused name with its banner, which the dialog shows once per try.
  std::vector<std::pair<std::string, std::string>> refused;
  // Gives nine names, one for each character, such as a?b, all refused with the same banner.
  for (char c : forbidden)
    refused.emplace_back(std::string("a").append(1, c).append("b"), illegal.get());
  refused.emplace_back("tab\tinside", _("back_ib_name_control_characters"));
  refused.emplace_back("trailing.", _("back_ib_name_ends_with_dot"));
  refused.emplace_back(".kp-new-trip", _("back_ib_name_reserved"));
  // Counts how often each banner is due so far, since the shown ones add up over the run. The nine
  // names with a forbidden character expect 1 to 9 in turn, and the other three names expect 1
  // each.
  std::map<std::string, int> shown;
  for (const auto &[name, banner] : refused) {
    int count = ++shown[banner];
    // The steps are only stored here and run later inside run_dialog(). They capture by value
    // because count is gone once its turn of the loop is over.
    script
        .on_dialog(title(),
                   [name](GtkWidget *dialog) {
                     gui::set_text(entry_of(dialog), name);
                     gui::click(ok_of(dialog));
                   })
        .then("the banner for \"" + name + "\" over the dialog, still open",
              [banner, count]() -> GtkWidget * {
                // An exact match on the count means that one press of OK gave one more banner. The
                // dialog must also still be running.
                GtkWidget *dialog = gui::running_dialog(title())();
                return banners_saying(banner) == count ? dialog : nullptr;
              },
              [name](GtkWidget *dialog) {
                // The refused name is left as typed and the entry has the focus, so it can be
                // corrected at once.
                EXPECT_EQ(gui::text_of(entry_of(dialog)), name);
                EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), entry_of(dialog));
              });
  }
  script.on_dialog(title(), [](GtkWidget *dialog) {
    // An accepted name ends the run. The spaces around it are dropped, but those between its words
    // stay.
    gui::set_text(entry_of(dialog), "  Trip to the lake  ");
    gui::click(ok_of(dialog));
  });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_TRUE(outcome.chosen);
  EXPECT_STREQ(outcome.name.get(), "Trip to the lake");
}

TEST_F(TargetDialogTest, TappingTheInsensitiveOkExplainsAndProposesAName)
{
  KP_START_GUI(display);
  KP_REQUIRE_TOOL("xdotool");
  kp::test::mount_tmpfs(external_, "8M");
  kp_target_manager_get();
  const std::string enter_name = _C("ckdg_ib_enter_name");
  // The tap explains and proposes; the release that follows it confirms nothing.
  int responses = 0;
  gui::Script script;
  script
      .on_dialog(title(),
                 [&](GtkWidget *dialog) {
                   // The plus sign turns the lambda into a plain function pointer, which
                   // G_CALLBACK needs. The counter goes along as user data and outlives the
                   // dialog's run.
                   g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *, gint, int *n) {
                                      ++*n;
                                    }),
                                    &responses);
                   gui::set_text(entry_of(dialog), "  ");
                   EXPECT_FALSE(gui::usable(ok_of(dialog)));
                   // Needs a real tap on the screen, because an insensitive button does not emit
                   // clicked.
                   EXPECT_TRUE(gui::tap(ok_of(dialog)));
                 })
      .then("the banner and a proposed name",
            [&]() -> GtkWidget * {
              GtkWidget *dialog = gui::running_dialog(title())();
              return banners_saying(enter_name) == 1 ? dialog : nullptr;
            },
            [&](GtkWidget *dialog) {
              // The proposed name makes OK sensitive while the tap is still under way, so its
              // release could count as a press of OK. Zero responses show that it did not.
              EXPECT_EQ(responses, 0);
              EXPECT_EQ(gui::text_of(entry_of(dialog)), base_name());
              EXPECT_TRUE(gui::usable(ok_of(dialog)));
            })
      .press(title(), _("back_bd_dia002_cancel"));
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_FALSE(outcome.chosen);
  // Cancel hands out neither a target nor the proposed name.
  EXPECT_EQ(outcome.target, nullptr);
  EXPECT_EQ(outcome.name, nullptr);
}

TEST_F(TargetDialogTest, RemovingTheOnlyCardEndsTheDialogWithNothingChosen)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(external_, "8M");
  kp_target_manager_get();
  gui::Script script;
  // Nothing is pressed: with the last card gone, the run has to end by itself.
  script.on_dialog(title(), [&](GtkWidget *) { kp::test::unmount(external_); });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_FALSE(outcome.chosen);
  EXPECT_EQ(outcome.target, nullptr);
  EXPECT_EQ(outcome.name, nullptr);
  // The window must be gone as well, not just the run over.
  EXPECT_EQ(gui::window_titled(title()), nullptr);
}

// One of two cards goes: the chooser becomes the remaining card's label and a
// fresh name replaces what was typed; a card comes: the chooser is back.
TEST_F(TargetDialogTest, TheLocationRowFollowsCardsComingAndGoing)
{
  KP_START_GUI(display);
  kp::test::mount_tmpfs(internal_, "8M");
  kp::test::mount_tmpfs(external_, "8M");
  kp_target_manager_get();
  gui::Script script;
  script
      .on_dialog(title(),
                 [&](GtkWidget *dialog) {
                   EXPECT_NE(combo_of(dialog), nullptr);
                   gui::set_text(entry_of(dialog), "Mine");
                   kp::test::unmount(internal_);
                 })
      .then("the external card as a label",
            [&]() -> GtkWidget * {
              GtkWidget *dialog = gui::running_dialog(title())();
              // Waits for both halves of the change, the chooser gone and the label in its place,
              // so the checks do not meet a row that is half rebuilt.
              return dialog != nullptr && combo_of(dialog) == nullptr &&
                             gui::usable(gui::find_widget(dialog, GTK_TYPE_LABEL, external_name()))
                         ? dialog
                         : nullptr;
            },
            [&](GtkWidget *dialog) {
              EXPECT_EQ(gui::text_of(entry_of(dialog)), base_name());
              EXPECT_EQ(gui::find_widget(dialog, GTK_TYPE_LABEL, internal_name()), nullptr);
              // Typed again so that the next step can show that a card coming in also brings a
              // fresh name.
              gui::set_text(entry_of(dialog), "Mine");
              kp::test::mount_tmpfs(internal_, "8M");
            })
      .then("both cards in the chooser again",
            [&]() -> GtkWidget * {
              GtkWidget *dialog = gui::running_dialog(title())();
              GtkWidget *combo = dialog != nullptr ? combo_of(dialog) : nullptr;
              return gui::usable(combo) ? dialog : nullptr;
            },
            [&](GtkWidget *dialog) {
              EXPECT_EQ(gui::combo_rows(GTK_COMBO_BOX(combo_of(dialog))),
                        (std::vector<std::string>{internal_name(), external_name()}));
              EXPECT_EQ(gui::find_widget(dialog, GTK_TYPE_LABEL, external_name()), nullptr);
              EXPECT_EQ(gui::text_of(entry_of(dialog)), base_name());
              // The name row stays above the location row.
              GtkWidget *entry = entry_of(dialog);
              GtkWidget *combo = combo_of(dialog);
              gint entry_y = 0, combo_y = 0;
              // Both top left corners are converted to the dialog's own coordinates, so the two
              // heights share one origin and the smaller is the higher on the screen.
              gtk_widget_translate_coordinates(entry, dialog, 0, 0, nullptr, &entry_y);
              gtk_widget_translate_coordinates(combo, dialog, 0, 0, nullptr, &combo_y);
              EXPECT_LT(entry_y, combo_y);
              // Picking the second row shows that the rebuilt chooser, and not the one the dialog
              // opened with, sets the target.
              gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 1);
              gui::click(ok_of(dialog));
            });
  Outcome outcome = run_dialog();
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_TRUE(outcome.chosen);
  EXPECT_EQ(outcome.target_uri(), kp::test::uri_of(external_));
  EXPECT_STREQ(outcome.name.get(), base_name().c_str());
}

TEST(TargetDialogWithoutCards, TheRunEndsAtOnceWithNothingChosen)
{
  KP_START_GUI(display);
  // No script is set up, so the run must return without any answer.
  Outcome outcome = run_dialog();
  EXPECT_FALSE(outcome.chosen);
  EXPECT_EQ(outcome.target, nullptr);
  EXPECT_EQ(outcome.name, nullptr);
  // There is no fixture here to do this, and the run may have brought the manager into being.
  kp_target_manager_shutdown();
}

// Each call leaves out one of the two locations. The warnings name different arguments, so the log
// need not be cleared in between.
TEST(TargetDialogArguments, MissingOutLocationsWarnAndGiveFalse)
{
  kp::test::GLibLogCapture log;
  KpTarget *target = nullptr;
  char *name = nullptr;
  EXPECT_FALSE(kp_target_dialog_run(nullptr, nullptr, &name));
  EXPECT_TRUE(log.has_critical("target != NULL"));
  EXPECT_FALSE(kp_target_dialog_run(nullptr, &target, nullptr));
  EXPECT_TRUE(log.has_critical("backup_name != NULL"));
}

}  // namespace
