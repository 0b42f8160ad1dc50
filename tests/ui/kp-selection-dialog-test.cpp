// The category selection dialog under a real X server, driven as a person
// would, over the target of a real memory card.
#include "kp-selection-dialog.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-target-manager.h"
#include "kp-test-glib-log.h"
#include "kp-test-gui.h"

// test-modules: kp-target-manager

namespace gui = kp::test::gui;

namespace {

// A category given a box in the dialog must be listed here too: the test that clears every box
// walks this array, and a box left out would stay ticked, so OK would end the run instead of
// raising the banner.
const KpCategory kEveryCategory[] = {
    KP_CATEGORY_EMAILS,   KP_CATEGORY_CONTACTS, KP_CATEGORY_DOCUMENTS,    KP_CATEGORY_MEDIA,
    KP_CATEGORY_BOOKMARKS, KP_CATEGORY_SETTINGS, KP_CATEGORY_APPLICATIONS, KP_CATEGORY_OTHER,
};

// The scripts also find the running dialog by this text, so the title check and the scripted steps
// rest on the same lookup.
std::string title(bool restore)
{
  return restore ? _("back_ti_restore_filter") : _("back_ti_backup_filter");
}

// Looks the box up by its category's text, starting from the dialog's window. The result is null
// when no such box is found, which callers must rule out before they use it as a widget.
GtkWidget *box_of(KpSelectionDialog *dialog, KpCategory category)
{
  return gui::find_widget(GTK_WIDGET(kp_selection_dialog_get_dialog(dialog)),
                          GTK_TYPE_CHECK_BUTTON, kp_category_to_string(category));
}

// The path must be absolute: g_filename_to_uri gives null for a relative one, and a std::string
// cannot be built from null.
std::string uri_of(const std::string &path)
{
  kp::CharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

bool ticked(GtkWidget *box) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)); }

// Destroys the shown banners so that a later look at banner_texts() finds only those raised by the
// step that follows. Banners are told from other windows by their widget name.
void close_banners()
{
  for (GtkWidget *window : gui::shown_windows())
    if (g_strcmp0(gtk_widget_get_name(window), "keltor-banner") == 0)
      gtk_widget_destroy(window);
}

// The dialog over the target of a memory card mounted at the external card's
// mount point, as the flows make it.
class SelectionDialogTest : public testing::Test {
 protected:
  // The order matters: the mount point is named and the card mounted before the manager is asked
  // for, because its list is read straight afterwards with no waiting.
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    // The help texts give the dialogs their Help buttons, which count in their width.
    g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE);
    card_ = kp::test::scratch_dir("card");
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    kp::test::mount_tmpfs(card_, "8M");
    KpTargetManager *manager = kp_target_manager_get();
    // A fatal failure here keeps googletest from running the test body, but TearDown still runs,
    // with dialog_ null.
    ASSERT_NE(kp_target_manager_get_targets(manager), nullptr);
    // Borrowed from the manager's list: the fixture takes no reference, so the pointer is not to
    // be used after the manager is shut down.
    target_ = KP_TARGET(kp_target_manager_get_targets(manager)->data);
  }
  // The dialog goes first, while the manager and the target it was made over are still there. A
  // test that destroys its dialog itself must set dialog_ to null, or it would be destroyed twice
  // here.
  void TearDown() override
  {
    if (dialog_ != nullptr)
      kp_selection_dialog_destroy(dialog_);
    kp_target_manager_shutdown();
  }

  // Keeps the dialog in dialog_ for TearDown, so a test that opens a second one must destroy the
  // first. The wait returns once the e-mails box can be used, which lets tests work the boxes
  // before any run.
  KpSelectionDialog *open(bool restore)
  {
    dialog_ = kp_selection_dialog_new(nullptr, restore, target_);
    gui::wait_until([&] { return gui::usable(box_of(dialog_, KP_CATEGORY_EMAILS)); });
    return dialog_;
  }

  std::string card_;
  KpTarget *target_ = nullptr;
  KpSelectionDialog *dialog_ = nullptr;
};

TEST_F(SelectionDialogTest, EightNamedBoxesInTheirPlacesAllTickedAndTheDialogFitsTheScreen)
{
  KP_START_GUI(display);
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    KpSelectionDialog *dialog = open(restore);
    GtkWidget *window = GTK_WIDGET(kp_selection_dialog_get_dialog(dialog));
    EXPECT_EQ(gui::text_of(window), title(restore));
    EXPECT_STREQ(static_cast<const char *>(
                     g_object_get_data(G_OBJECT(window), "keltor-help-topic")),
                 restore ? "features_backup_selectbackup" : "features_backup_filter");

    struct Place {
      KpCategory category;
      guint column, row;
    };
    // Two columns by four rows, read left to right: e-mails at column 0, row 0 has settings beside
    // it at column 1, row 0.
    const Place places[] = {
        {KP_CATEGORY_EMAILS, 0, 0},    {KP_CATEGORY_SETTINGS, 1, 0},
        {KP_CATEGORY_DOCUMENTS, 0, 1}, {KP_CATEGORY_BOOKMARKS, 1, 1},
        {KP_CATEGORY_MEDIA, 0, 2},     {KP_CATEGORY_CONTACTS, 1, 2},
        {KP_CATEGORY_OTHER, 0, 3},     {KP_CATEGORY_APPLICATIONS, 1, 3},
    };
    for (const Place &place : places) {
      SCOPED_TRACE(kp_category_to_string(place.category));
      GtkWidget *box = box_of(dialog, place.category);
      // Fatal, because the next steps ask for the box's parent and properties. TearDown still
      // destroys the dialog after the early return.
      ASSERT_NE(box, nullptr);
      guint column = 0, row = 0;
      // The place is a pair of child properties, held by the container for each child, so the box
      // must sit directly in the table. GTK writes through the pointers, hence the guint
      // variables, and the null ends the argument list.
      gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(box)), box, "left-attach",
                              &column, "top-attach", &row, nullptr);
      EXPECT_EQ(column, place.column);
      EXPECT_EQ(row, place.row);
      EXPECT_TRUE(ticked(box));
      // The category travels with the box as an integer packed into a data pointer, so it is
      // unpacked before it is compared.
      EXPECT_EQ(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(box), "kp-category")),
                place.category);
      EXPECT_EQ(gui::accessible_name(box), kp_category_to_string(place.category));
    }
    EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_ALL);

    GtkWidget *protect = gui::find_widget(window, GTK_TYPE_CHECK_BUTTON,
                                          _("back_fi_password_protect"));
    // One comparison covers both modes: the password box must be found for a backup and must be
    // missing for a restore.
    EXPECT_EQ(protect != nullptr, !restore);
    if (protect != nullptr) {
      EXPECT_FALSE(ticked(protect));
      EXPECT_EQ(gui::accessible_name(protect), _("back_fi_password_protect"));
    }
    for (const char *id : {"back_bd_dia003_ok", "back_bd_dia003_cancel"}) {
      GtkWidget *button = gui::find_button(window, _(id));
      ASSERT_NE(button, nullptr) << id;
      EXPECT_EQ(gui::accessible_name(button), _(id));
    }

    GtkRequisition size;
    // Asks for the size the contents need, so the check fails when texts and buttons want more
    // room than the screen has, whatever size the window was given.
    gtk_widget_size_request(window, &size);
    EXPECT_LE(size.width, gui::kScreenWidth);
    EXPECT_LE(size.height, gui::kScreenHeight);
    EXPECT_EQ(gui::too_small_for_a_finger(window), std::vector<std::string>{});

    // Done before the next round, since open() overwrites dialog_ and the first dialog would
    // otherwise be lost.
    kp_selection_dialog_destroy(dialog);
    dialog_ = nullptr;
  }
}

TEST_F(SelectionDialogTest, EmailsAndSettingsGoTogetherAndNoOtherBoxDoes)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(false);
  GtkWidget *emails = box_of(dialog, KP_CATEGORY_EMAILS);
  GtkWidget *settings = box_of(dialog, KP_CATEGORY_SETTINGS);

  struct Step {
    KpCategory toggled;
    bool active;
    KpCategory expected;
    bool told;  // the banner says why the partner changed too
  };
  // The steps run in order on one dialog, each starting from the selection the last one left.
  // Clearing e-mails takes settings with it, and ticking settings brings both back. The last two
  // steps add up: contacts is already cleared when applications goes, so both are missing from the
  // final value.
  const Step steps[] = {
      {KP_CATEGORY_EMAILS, false, KP_CATEGORY_ALL & ~(KP_CATEGORY_EMAILS | KP_CATEGORY_SETTINGS),
       true},
      {KP_CATEGORY_SETTINGS, true, KP_CATEGORY_ALL, true},
      {KP_CATEGORY_SETTINGS, false, KP_CATEGORY_ALL & ~(KP_CATEGORY_EMAILS | KP_CATEGORY_SETTINGS),
       true},
      {KP_CATEGORY_EMAILS, true, KP_CATEGORY_ALL, true},
      {KP_CATEGORY_CONTACTS, false, KP_CATEGORY_ALL & ~KP_CATEGORY_CONTACTS, false},
      {KP_CATEGORY_APPLICATIONS, false,
       KP_CATEGORY_ALL & ~(KP_CATEGORY_CONTACTS | KP_CATEGORY_APPLICATIONS), false},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(kp_category_to_string(step.toggled)) + (step.active ? " on" : " off"));
    close_banners();
    gui::set_active(box_of(dialog, step.toggled), step.active);
    // Read before the flush: the partner box has to follow within the toggle itself. Only the
    // banner is given time to appear.
    EXPECT_EQ(kp_selection_dialog_get_categories(dialog), step.expected);
    EXPECT_EQ(ticked(emails), ticked(settings));
    gui::flush();
    EXPECT_EQ(gui::banner_texts(), step.told ? std::vector<std::string>{_("back_ib_emails_settings_together")}
                                             : std::vector<std::string>{});
  }
}

TEST_F(SelectionDialogTest, RestoreModeOffersOnlyTheAvailableCategories)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(true);
  EXPECT_FALSE(kp_selection_dialog_get_protect(dialog));

  kp_selection_dialog_set_available_categories(dialog, KP_CATEGORY_EMAILS);
  gui::flush();
  // A box out of reach must be cleared as well as unusable, or its category would still count in
  // the selection.
  for (KpCategory category : kEveryCategory) {
    SCOPED_TRACE(kp_category_to_string(category));
    GtkWidget *box = box_of(dialog, category);
    bool available = category == KP_CATEGORY_EMAILS;
    EXPECT_EQ(gui::usable(box), available);
    EXPECT_EQ(ticked(box), available);
  }
  // With settings out of reach, e-mails go alone, and nothing says otherwise.
  GtkWidget *emails = box_of(dialog, KP_CATEGORY_EMAILS);
  close_banners();
  gui::set_active(emails, false);
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), 0u);
  gui::flush();
  EXPECT_EQ(gui::banner_texts(), std::vector<std::string>{});
  gui::set_active(emails, true);
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_EMAILS);

  // A later set gives back what it names, ticked, settings with e-mails.
  kp_selection_dialog_set_available_categories(dialog, KP_CATEGORY_SETTINGS | KP_CATEGORY_MEDIA);
  // The new set replaces the old one and is not narrowed by it: media, cleared by the first call,
  // is ticked again, while e-mails, ticked a moment ago, drops out because the set does not name
  // it.
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_SETTINGS | KP_CATEGORY_MEDIA);
  EXPECT_FALSE(gui::usable(emails));
  EXPECT_FALSE(kp_selection_dialog_get_protect(dialog));
}

TEST_F(SelectionDialogTest, BackupModeIgnoresAvailableCategoriesAndReportsTheProtectBox)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(false);
  // Only media is named, yet the selection stays whole, because the call has no effect on a backup
  // dialog.
  kp_selection_dialog_set_available_categories(dialog, KP_CATEGORY_MEDIA);
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_ALL);
  EXPECT_FALSE(kp_selection_dialog_get_protect(dialog));
  GtkWidget *protect = gui::find_widget(GTK_WIDGET(kp_selection_dialog_get_dialog(dialog)),
                                        GTK_TYPE_CHECK_BUTTON, _("back_fi_password_protect"));
  gui::set_active(protect, true);
  EXPECT_TRUE(kp_selection_dialog_get_protect(dialog));
}

TEST_F(SelectionDialogTest, OkWithEveryBoxClearedShowsTheBannerAndTheDialogStays)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(false);
  const std::string banner = _("back_fi_select_oneoption");
  // The steps are laid down before the run, which does not return until something ends it. They
  // hold locals by reference, which is sound because they are carried out during the run, in this
  // same scope.
  gui::Script script;
  script
      .on_dialog(title(false),
                 [&](GtkWidget *window) {
                   // Clearing e-mails also clears settings, so setting that box to false later in
                   // the loop changes nothing.
                   for (KpCategory category : kEveryCategory)
                     gui::set_active(box_of(dialog, category), false);
                   gui::click(gui::find_button(window, _("back_bd_dia003_ok")));
                 })
      .then("the banner over the running dialog",
            [&]() -> GtkWidget * {
              // Null means not yet. The step goes on only when the banner is up and the same
              // dialog is still running, which shows that OK did not end the run.
              GtkWidget *window = gui::running_dialog(title(false))();
              auto banners = gui::banner_texts();
              bool shown = std::find(banners.begin(), banners.end(), banner) != banners.end();
              return shown ? window : nullptr;
            },
            [&](GtkWidget *window) {
              // One ticked box is enough for the second OK to be accepted.
              gui::set_active(box_of(dialog, KP_CATEGORY_MEDIA), true);
              gui::click(gui::find_button(window, _("back_bd_dia003_ok")));
            });
  EXPECT_EQ(kp_selection_dialog_run(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_MEDIA);
}

TEST_F(SelectionDialogTest, OtherResponsesComeBackUnchangedAndChoicesLastBetweenRuns)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(false);
  gui::Script script;
  script
      .on_dialog(title(false),
                 [&](GtkWidget *window) {
                   gui::set_active(box_of(dialog, KP_CATEGORY_OTHER), false);
                   gui::click(gui::find_button(window, _("back_bd_dia003_cancel")));
                 })
      .answer(title(false), GTK_RESPONSE_DELETE_EVENT);
  // Cancel does not undo the cleared box, as the last check shows: other is still missing after
  // both runs.
  EXPECT_EQ(kp_selection_dialog_run(dialog), GTK_RESPONSE_CANCEL);
  // A finished run leaves the dialog in place, ready to be run again, until it is destroyed.
  EXPECT_TRUE(gui::usable(GTK_WIDGET(kp_selection_dialog_get_dialog(dialog))));
  EXPECT_EQ(kp_selection_dialog_run(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(kp_selection_dialog_get_categories(dialog), KP_CATEGORY_ALL & ~KP_CATEGORY_OTHER);
}

TEST_F(SelectionDialogTest, RemovingTheCardEndsTheRunWith6)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(true);
  gui::Script script;
  // The step presses no button, so the end of the run has to come from the card's removal.
  script.on_dialog(title(true), [&](GtkWidget *) { kp::test::unmount(card_); });
  EXPECT_EQ(kp_selection_dialog_run(dialog), 6);
  EXPECT_TRUE(script.done()) << script.failure();
}

// The backup flow asks for a password between two runs: a card that goes
// meanwhile ends the next run at once, and only that one.
TEST_F(SelectionDialogTest, ACardRemovedBetweenRunsEndsTheNextRunWith6)
{
  KP_START_GUI(display);
  KpSelectionDialog *dialog = open(false);
  kp::test::unmount(card_);
  // Waits until the target itself reports the loss, so that the change falls between runs and not
  // during the next one.
  ASSERT_TRUE(gui::wait_until([&] { return !kp_target_get_is_available(target_); }));
  // No script is in place yet: this run has to return by itself.
  EXPECT_EQ(kp_selection_dialog_run(dialog), 6);
  gui::Script script;
  script.answer(title(false), GTK_RESPONSE_CANCEL);
  // The card is still away, but its removal has already been reported once, so this run waits for
  // an answer as usual.
  EXPECT_EQ(kp_selection_dialog_run(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(script.done()) << script.failure();
}

// A target that stays in the list when its card goes (as a persistent one
// does) comes back available when the card is inserted again.
TEST_F(SelectionDialogTest, ATargetComingBackEndsTheRunWith6)
{
  KP_START_GUI(display);
  kp::Ref<KpTarget> persistent(kp_target_new(uri_of(kp::test::scratch_dir("p")).c_str()));
  // Set before the dialog is made, so that the change during the run is from unavailable to
  // available.
  kp_target_set_is_available(persistent.get(), FALSE);
  // Not made through open(), which uses the memory card's target. It is still kept in dialog_ so
  // that TearDown cleans up if the test stops early.
  dialog_ = kp_selection_dialog_new(nullptr, false, persistent.get());
  gui::Script script;
  script.on_dialog(title(false),
                   [&](GtkWidget *) { kp_target_set_is_available(persistent.get(), TRUE); });
  EXPECT_EQ(kp_selection_dialog_run(dialog_), 6);
  EXPECT_TRUE(script.done()) << script.failure();
  // Destroyed here and not in TearDown, because the target is a local that is let go when the test
  // body ends. It also lets the last line change the target with the dialog gone, where a handler
  // left connected would run on a destroyed dialog.
  kp_selection_dialog_destroy(dialog_);
  dialog_ = nullptr;
  // The handler went with the dialog.
  kp_target_set_is_available(persistent.get(), FALSE);
}

// Needs neither the fixture nor a display, since the argument checks turn the calls away before
// any widget is touched.
TEST(SelectionDialogArguments, ANullDialogOrTargetWarnsAndGivesANeutralResult)
{
  kp::test::GLibLogCapture log;
  EXPECT_EQ(kp_selection_dialog_new(nullptr, FALSE, nullptr), nullptr);
  EXPECT_TRUE(log.has_critical("target != NULL"));
  // Drops the warning about the target, so that the count below covers the null dialog calls
  // alone.
  log.clear();
  EXPECT_EQ(kp_selection_dialog_run(nullptr), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(kp_selection_dialog_get_categories(nullptr), 0u);
  EXPECT_FALSE(kp_selection_dialog_get_protect(nullptr));
  EXPECT_EQ(kp_selection_dialog_get_dialog(nullptr), nullptr);
  kp_selection_dialog_set_available_categories(nullptr, KP_CATEGORY_ALL);
  kp_selection_dialog_destroy(nullptr);
  // One critical for each of the six calls above: run, get_categories, get_protect, get_dialog,
  // set_available_categories and destroy.
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "dialog != NULL"), 6);
}

}  // namespace
