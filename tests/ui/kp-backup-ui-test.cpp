// The backup flow as a person meets it: started as the main window's Backup
// command does, over a real tmpfs card, with the real backend, dialogs and
// notes under Xvfb, and the D-Bus signals seen on a private bus.
// test-modules: kp-main-window kp-restore-ui

#include "kp-backup-ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-backup-info.h"
#include "kp-config.h"
#include "kp-error-utils.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-target-manager.h"
#include "kp-test-dbus.h"
#include "kp-test-gui.h"
#include "kp-test-open-gate.h"
#include "kp-test-texts.h"
#include "kp-utils.h"

// After the test headers: Xlib's macros would clash with theirs.
#include <gdk/gdkx.h>

namespace {

using namespace kp::test;
using namespace kp::test::gui;

constexpr const char *kName = "Weekly";
constexpr guint64 kMiB = 1024 * 1024;
constexpr const char *kBackupInterface = "com.fenra.backup";

std::string metadata(guint64 size, long timestamp)
{
  std::string bytes = std::to_string(size);
  return "<backup-metadata>\n  <size>" + bytes +
         "</size>\n  <number-of-files>1</number-of-files>\n  <timestamp>" +
         std::to_string(timestamp) +
         "</timestamp>\n  <protected>false</protected>\n"
         "  <device-version>R3XR_1</device-version>\n  <categories>\n    <other>\n"
         "      <size>" + bytes + "</size>\n      <number-of-files>1</number-of-files>\n"
         "    </other>\n  </categories>\n</backup-metadata>\n";
}

// A file of that size that takes no room on its file system.
void write_sparse_file(const std::string &path, guint64 size)
{
  write_file(path, "");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// The note that gtk_dialog_run shows with a label holding this text.
Script::Find running_note(const std::string &text)
{
  return running_dialog_with_text(text);
}

GtkWidget *running_progress_note()
{
  return find_window([](GtkWidget *w) {
    return KELTOR_IS_NOTE(w) && in_run(w) && find_widget(w, GTK_TYPE_PROGRESS_BAR) != nullptr;
  });
}

std::string note_text(GtkWidget *note, const std::string &part)
{
  for (const std::string &t : label_texts(note))
    if (t.find(part) != std::string::npos)
      return t;
  return "";
}

// Reads the information note that holds the text (into *shown) and closes it
// with its button.
void read_note(Script &script, const std::string &text, std::string *shown)
{
  script.then("the note \"" + text + "\"", running_note(text), [text, shown](GtkWidget *note) {
    *shown = note_text(note, text);
    click(find_button(note, _C("ckdg_bd_information_note_ok")));
  });
}

void name_backup(Script &script, const std::string &name = kName)
{
  script.on_dialog(_("back_ti_dia002_title"), [name](GtkWidget *dialog) {
    set_text(find_widget(dialog, GTK_TYPE_ENTRY), name);
    click(find_button(dialog, _("back_bd_dia002_ok")));
  });
}

void choose_categories(Script &script)
{
  script.press(_("back_ti_backup_filter"), _("back_bd_dia003_ok"));
}

GtkWidget *category_box(GtkWidget *dialog, KpCategory category)
{
  return find_widget(dialog, GTK_TYPE_CHECK_BUTTON, kp_category_to_string(category));
}

bool ticked(GtkWidget *box)
{
  return box != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
}

// What the card the flow meets lets it do.
enum class Card { Writable, ReadOnly, NoRoomForBackups };

class BackupFlowTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("dbus-daemon");
    buses_ = std::make_unique<PrivateBuses>();
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    listener_ = std::make_unique<BusListener>(buses_->system_address());
    ASSERT_TRUE(listener_->add_match("type='signal',interface='com.fenra.backup'"))
        << listener_->failure();
    KP_REQUIRE_TOOL("Xvfb");
    display_ = std::make_unique<gui::Display>();
    ASSERT_TRUE(display_->active()) << display_->failure();

    std::string src = scratch_dir("src");
    other_ = src + "/other";
    docs_ = src + "/MyDocs";
    g_mkdir_with_parents(other_.c_str(), 0755);
    g_mkdir_with_parents(docs_.c_str(), 0755);
    config_ = scratch_dir("etc");
    write_file(config_ + "/applications/test.conf",
               "<?xml version=\"1.0\"?>\n<backup-configuration>\n  <locations>\n"
               "    <location type=\"dir\" category=\"other\">" + other_ +
                   "</location>\n  </locations>\n</backup-configuration>\n");
    write_file(config_ + "/vesk-backup.conf", "<backup-configuration>\n</backup-configuration>\n");
    g_setenv("MYDOCSDIR", docs_.c_str(), TRUE);
    g_setenv("INSTALLHOME", scratch_dir("install").c_str(), TRUE);
    g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);
    g_mkdir_with_parents((home() + "/.vesk-backup").c_str(), 0755);
  }

  // Mounts the card and opens the main window, which finds it.
  void open_window(const std::string &card_size = "64M", Card card = Card::Writable)
  {
    // A tmpfs with one inode holds its root directory and nothing else.
    card_ = mount_card("card", card == Card::NoRoomForBackups ? card_size + ",nr_inodes=1"
                                                              : card_size);
    if (card == Card::Writable)
      g_mkdir_with_parents((card_ + "/backups").c_str(), 0755);
    else if (card == Card::ReadOnly)
      remount_read_only(card_);
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    kp_config_init(config_.c_str());
    kp_backup_locations_init(config_.c_str());
    window_ = kp_main_window_get(FALSE);
    ASSERT_NE(window_, nullptr);
    kp_main_window_show(window_);
    backend_ = kp_main_window_get_backend(window_);
    GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
    ASSERT_NE(targets, nullptr);
    target_ = KP_TARGET(targets->data);
  }

  // What the flow will count for every category.
  void count_all(int *files, guint64 *size)
  {
    kp_backend_count_data(backend_, KP_CATEGORY_ALL, files, size);
    KpUserFiles *user_files = kp_user_files_new(KP_CATEGORY_ALL);
    *files += kp_user_files_get_num_files(user_files, KP_CATEGORY_ALL);
    *size += kp_user_files_get_size(user_files, KP_CATEGORY_ALL);
    kp_user_files_free(user_files);
  }

  // Runs the flow from an idle callback, as the Backup command does, while
  // the script answers its dialogs. When the script fails, or a dialog is
  // still running after the script has ended, the dialogs are cancelled so
  // that the flow comes back.
  gboolean run_flow(Script &script)
  {
    struct Run {
      KpMainWindow *window = nullptr;
      KpBackend *backend = nullptr;
      Script *script = nullptr;
      gboolean result = FALSE;
      bool returned = false;
      int stray_polls = 0;
      std::string stray;
    } run;
    run.window = window_;
    run.backend = backend_;
    run.script = &script;

    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto *r = static_cast<Run *>(data);
          r->result = kp_backup_ui_start(r->window, r->backend);
          r->returned = true;
          return G_SOURCE_REMOVE;
        },
        &run);
    guint rescue = g_timeout_add(
        100,
        +[](gpointer data) -> gboolean {
          auto *r = static_cast<Run *>(data);
          GtkWidget *running = find_window([](GtkWidget *w) { return in_run(w); });
          bool stray = running != nullptr && r->script->done();
          r->stray_polls = stray ? r->stray_polls + 1 : 0;
          if (running != nullptr && (!r->script->failure().empty() || r->stray_polls > 20)) {
            if (r->stray.empty())
              r->stray = text_of(running) + " " + note_text(running, "");
            respond(running, GTK_RESPONSE_CANCEL);
          }
          return G_SOURCE_CONTINUE;
        },
        &run);
    wait_until([&run] { return run.returned; }, 280);
    g_source_remove(rescue);
    EXPECT_TRUE(run.returned) << "the flow did not come back";
    EXPECT_TRUE(script.done()) << script.failure();
    EXPECT_EQ(run.stray, "") << "a dialog the script did not expect";
    return run.result;
  }

  // The backup signals that reached the bus, in order: a marker sent after
  // them on the same connection shows that all have arrived.
  std::vector<std::string> backup_signals()
  {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr)
      return {};
    g_dbus_connection_emit_signal(bus, nullptr, "/com/fenra/backup", kBackupInterface, "marker",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    EXPECT_TRUE(listener_->wait_for_member(kBackupInterface, "marker"));
    std::vector<std::string> members;
    for (const BusMessage &m : listener_->messages())
      if (m.interface == kBackupInterface && m.member != "marker")
        members.push_back(m.member);
    return members;
  }

  const std::vector<std::string> kPair = {"backup_start", "backup_finish"};

  std::unique_ptr<PrivateBuses> buses_;
  std::unique_ptr<BusListener> listener_;
  std::unique_ptr<gui::Display> display_;
  std::string other_, docs_, config_, card_;
  KpMainWindow *window_ = nullptr;
  KpBackend *backend_ = nullptr;
  KpTarget *target_ = nullptr;
};

TEST_F(BackupFlowTest, WritesTheBackupAndReportsItsSize)
{
  ASSERT_NO_FATAL_FAILURE(open_window());
  write_random_file(other_ + "/a.bin", 40000);
  write_random_file(other_ + "/b.bin", 3000);
  write_file(docs_ + "/notes.txt", "shopping list\n");

  Script script;
  name_backup(script);
  choose_categories(script);
  std::string shown;
  read_note(script, format_prefix(_("back_fi_not011_backup_successfully_completed")), &shown);
  EXPECT_TRUE(run_flow(script));

  kp::CharPtr size(kp_utils_get_size(kp_backend_get_processed_size(backend_)));
  EXPECT_EQ(shown, printf_text(_("back_fi_not011_backup_successfully_completed"), size.get()));
  EXPECT_EQ(kp::test::dir_entries(card_ + "/backups/" + kName),
            (std::vector<std::string>{"backup.metadata", "documents.zip", "other.zip"}));
  EXPECT_EQ(backup_signals(), kPair);
}

// A backup that left files out says so in one more line of its note.
TEST_F(BackupFlowTest, CompletedNoteCountsTheFilesLeftOut)
{
  ASSERT_NO_FATAL_FAILURE(open_window());
  write_file(docs_ + "/notes.txt", "shopping list\n");
  ASSERT_EQ(mkfifo((docs_ + "/pipe.txt").c_str(), 0644), 0);

  Script script;
  name_backup(script);
  choose_categories(script);
  std::string shown;
  read_note(script, format_prefix(_("back_fi_not011_backup_successfully_completed")), &shown);
  EXPECT_TRUE(run_flow(script));

  kp::CharPtr size(kp_utils_get_size(kp_backend_get_processed_size(backend_)));
  std::string expected = printf_text(_("back_fi_not011_backup_successfully_completed"), size.get());
  expected += "\n";
  expected += printf_text(kp_i18n_dngettext(nullptr, "back_fi_not011_files_left_out",
                                            "back_fi_not011_files_left_out_plural", 1),
                          1);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(expected.find("back_fi"), std::string::npos) << expected;
}

// The space check: the card must have more free than the bound of what the
// backup takes; one that replaces a backup of its name fits too where the
// bound fits once the old one is gone, which then goes first.
struct SpaceCase {
  const char *name;
  const char *card_size;
  guint64 replaced;  // what the backup of the same name takes; 0: none
  // The data to back up: a fixed size, or (when 0) as much as makes the
  // bound the free space plus adjust bytes.
  guint64 data;
  gint64 adjust;
  bool fits;
  bool old_goes_first = false;
};

void PrintTo(const SpaceCase &c, std::ostream *os) { *os << c.name; }

class BackupFlowSpaceTest : public BackupFlowTest,
                            public testing::WithParamInterface<SpaceCase> {
 protected:
  // The bound the backend's check puts on a backup of the categories as the
  // files stand now.
  guint64 bound(KpCategory categories)
  {
    KpUserFiles *user_files = kp_user_files_new(categories);
    KpBackupAmount amount{};
    kp_backend_count_backup(backend_, categories, user_files, &amount);
    kp_user_files_free(user_files);
    guint64 needed = 0;
    kp_backend_check_backup_space(backend_, target_, kName, FALSE, &amount, nullptr,
                                  &needed, nullptr);
    return needed;
  }

  // Sizes the data file so that the bound is wanted, when some size makes it so.
  bool size_for_bound(const std::string &data_file, guint64 wanted)
  {
    guint64 low = 0, high = wanted;
    while (low < high) {
      guint64 middle = low + (high - low) / 2;
      write_sparse_file(data_file, middle);
      if (bound(KP_CATEGORY_OTHER) < wanted)
        low = middle + 1;
      else
        high = middle;
    }
    write_sparse_file(data_file, low);
    return bound(KP_CATEGORY_OTHER) == wanted;
  }
};

TEST_P(BackupFlowSpaceTest, StartsOnlyWhenTheBackupSurelyFits)
{
  const SpaceCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_window(c.card_size));
  const long old_time = 1300000000;
  std::string old_dir = card_ + "/backups/" + kName;
  if (c.replaced > 0) {
    write_file(old_dir + "/backup.metadata", metadata(c.replaced, old_time));
    write_random_file(old_dir + "/other.zip", c.replaced);
  }
  std::string old_metadata = read_file(old_dir + "/backup.metadata");
  std::vector<std::string> old_entries = kp::test::dir_entries(old_dir);

  std::string data_file = other_ + "/data.bin";
  if (c.data != 0) {
    ASSERT_NO_FATAL_FAILURE(write_sparse_file(data_file, c.data));
  } else {
    // Free space comes in whole pages: one less of it where no size makes
    // the bound the free space.
    bool sized = false;
    for (int page = 0; page < 2 && !sized; page++) {
      if (page > 0)
        write_file(card_ + "/page", std::string(4096, 'x'));
      guint64 free_space = kp_target_calculate_free_space(target_);
      sized = size_for_bound(data_file, free_space + c.adjust);
    }
    ASSERT_TRUE(sized);
  }
  guint64 free_space = kp_target_calculate_free_space(target_);
  guint64 needed = bound(KP_CATEGORY_OTHER);
  ASSERT_GT(free_space, 0u);

  Script script;
  name_backup(script);
  if (c.replaced > 0) {
    kp::CharPtr date(kp_utils_get_date_string(old_time));
    kp::CharPtr time_text(kp_utils_get_time_string(old_time));
    script.then("the replace question",
                running_note(printf_text(_("back_fi_not026_msg"), date.get(), time_text.get())),
                [](GtkWidget *note) { click(find_button(note, _("back_bd_dia026_continue_button"))); });
  }
  choose_categories(script);
  std::string shown;
  if (c.fits) {
    read_note(script, format_prefix(_("back_fi_not011_backup_successfully_completed")), &shown);
  } else {
    kp::Error error(g_error_new_literal(KP_ERROR, KP_ERROR_BACKUP_NO_SPACE, "No space"));
    kp::CharPtr text(kp_error_utils_get_no_space_message(error.get(), free_space, needed));
    read_note(script, text.get(), &shown);
  }
  EXPECT_TRUE(run_flow(script));

  EXPECT_FALSE(shown.empty());
  std::vector<std::string> written = kp::test::dir_entries(old_dir);
  if (c.fits) {
    EXPECT_EQ(written, (std::vector<std::string>{"backup.metadata", "other.zip"}));
    EXPECT_EQ(shown.find(_("back_fi_old_backup_removed")) != std::string::npos, c.old_goes_first)
        << shown;
  } else {
    EXPECT_EQ(written, old_entries);
    EXPECT_EQ(read_file(old_dir + "/backup.metadata"), old_metadata);
  }
  EXPECT_EQ(kp::test::dir_entries(card_ + "/backups").size(), c.fits || c.replaced > 0 ? 1u : 0u);
  EXPECT_EQ(backup_signals(), kPair);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFlowSpaceTest,
    testing::Values(
        SpaceCase{"ReplacingWithRoomForBothKeepsTheOldOneToTheEnd", "8M", kMiB, kMiB, 0, true},
        SpaceCase{"ReplacingWithRoomOnlyInTheOldOnesPlaceRemovesItFirst", "4M", 2560 << 10,
                  2 * kMiB, 0, true, true},
        SpaceCase{"ReplacingWithoutRoomEvenInTheOldOnesPlaceIsRefused", "4M", 2560 << 10,
                  4608 << 10, 0, false},
        SpaceCase{"FreeSpaceEqualToTheBoundIsNotEnough", "4M", 0, 0, 0, false},
        SpaceCase{"OneByteMoreFreeThanTheBoundIsEnough", "4M", 0, 0, -1, true}),
    [](const testing::TestParamInfo<SpaceCase> &info) { return info.param.name; });

TEST_F(BackupFlowTest, CancelledPasswordReturnsToTheKeptChoicesAndASetOneProtects)
{
  ASSERT_NO_FATAL_FAILURE(open_window());
  write_random_file(other_ + "/a.bin", 5000);
  write_file(docs_ + "/notes.txt", "shopping list\n");
  write_file(docs_ + "/song.mp3", "not really music");
  const std::string password = "s3cret";

  Script script;
  name_backup(script);
  script.on_dialog(_("back_ti_backup_filter"), [](GtkWidget *dialog) {
    set_active(category_box(dialog, KP_CATEGORY_MEDIA), false);
    set_active(find_widget(dialog, GTK_TYPE_CHECK_BUTTON, _("back_fi_password_protect")), true);
    click(find_button(dialog, _("back_bd_dia003_ok")));
  });
  script.press(_C("ckdg_ti_set_password"), _C("ckdg_bd_password_cancel"));
  bool media_kept_off = false, protect_kept_on = false;
  script.on_dialog(_("back_ti_backup_filter"), [&](GtkWidget *dialog) {
    media_kept_off = !ticked(category_box(dialog, KP_CATEGORY_MEDIA)) &&
                     ticked(category_box(dialog, KP_CATEGORY_DOCUMENTS));
    protect_kept_on =
        ticked(find_widget(dialog, GTK_TYPE_CHECK_BUTTON, _("back_fi_password_protect")));
    click(find_button(dialog, _("back_bd_dia003_ok")));
  });
  script.on_dialog(_C("ckdg_ti_set_password"), [password](GtkWidget *dialog) {
    for (GtkWidget *entry : find_all(dialog, GTK_TYPE_ENTRY))
      set_text(entry, password);
    click(find_button(dialog, _C("ckdg_bd_password_ok")));
  });
  std::string shown;
  read_note(script, format_prefix(_("back_fi_not011_backup_successfully_completed")), &shown);
  EXPECT_TRUE(run_flow(script));

  EXPECT_TRUE(media_kept_off);
  EXPECT_TRUE(protect_kept_on);
  std::string dir = card_ + "/backups/" + kName;
  EXPECT_EQ(kp::test::dir_entries(dir),
            (std::vector<std::string>{"backup.metadata", "documents.zip", "other.zip"}));
  KpBackupInfo *info = kp_target_get_backup_by_name(target_, kName);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(kp_backup_info_get_is_protected(info));
  EXPECT_EQ(kp_backup_info_get_categories(info) & KP_CATEGORY_MEDIA, 0u);
  kp_backup_info_unref(info);
  EXPECT_TRUE(kp_utils_check_password((dir + "/other.zip").c_str(), password.c_str()));
  EXPECT_FALSE(kp_utils_check_password((dir + "/other.zip").c_str(), "wrong"));
  EXPECT_EQ(backup_signals(), kPair);
}

// A damaged backup of the name, which has no date to tell, is replaced only
// after a question that says it is damaged; declining keeps it as it was.
TEST_F(BackupFlowTest, ADamagedBackupOfTheNameIsReplacedOnlyWhenConfirmed)
{
  ASSERT_NO_FATAL_FAILURE(open_window());
  write_file(other_ + "/a.txt", "new data\n");
  std::string old_dir = card_ + "/backups/" + kName;
  write_file(old_dir + "/other.zip", "PK\003\004 what is left of it");
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "kept");
    Script script;
    name_backup(script);
    script.then("the replace question", running_note(_("back_fi_not026_msg_damaged")),
                [replace](GtkWidget *note) {
                  if (replace)
                    click(find_button(note, _("back_bd_dia026_continue_button")));
                  else
                    respond(note, GTK_RESPONSE_CANCEL);
                });
    std::string shown;
    if (replace) {
      choose_categories(script);
      read_note(script, format_prefix(_("back_fi_not011_backup_successfully_completed")), &shown);
    }
    EXPECT_EQ(run_flow(script), replace);
    const std::vector<std::string> expected =
        replace ? std::vector<std::string>{"backup.metadata", "other.zip"}
                : std::vector<std::string>{"other.zip"};
    EXPECT_EQ(kp::test::dir_entries(old_dir), expected);
  }
}

// Removing the card while the replace question is open closes it and ends
// the flow before anything is announced; only with the USB cable attached is
// there a banner to say why.
class BackupFlowCardRemovedTest : public BackupFlowTest,
                                  public testing::WithParamInterface<bool> {};

TEST_P(BackupFlowCardRemovedTest, DuringTheReplaceQuestionEndsTheFlow)
{
  KP_REQUIRE_TOOL("gconftool-2");
  const bool usb = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(set_usb_cable(usb));
  write_file(card_ + "/backups/" + kName + "/backup.metadata", metadata(10, 1300000000));
  write_random_file(other_ + "/a.bin", 5000);

  Script script;
  name_backup(script);
  std::string card = card_;
  script.then("the replace question", running_note(format_prefix(_("back_fi_not026_msg"))),
              [card](GtkWidget *) { unmount(card); });
  EXPECT_FALSE(run_flow(script));

  const std::string usb_text = _("back_fi_dia001_memory_card_unavailable_usb_connected");
  std::vector<std::string> banners = banner_texts();
  EXPECT_EQ(banners, usb ? std::vector<std::string>{usb_text} : std::vector<std::string>{});
  EXPECT_EQ(backup_signals(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(UsbCable, BackupFlowCardRemovedTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Attached" : "Detached");
                         });

// A category counts as saved once its archive is complete, so a cancel in
// the second category keeps the ten files of the first. The second is large
// enough to be still running when the backend next reports progress.
TEST_F(BackupFlowTest, CancelReportsTheFilesSavedOutOfAll)
{
  ASSERT_NO_FATAL_FAILURE(open_window("128M"));
  for (int i = 0; i < 10; i++)
    write_file(docs_ + "/note" + std::to_string(i) + ".txt", "note " + std::to_string(i) + "\n");
  constexpr int kOtherFiles = 20000;
  for (int i = 0; i < kOtherFiles; i++)
    write_file(other_ + "/" + std::to_string(i % 200) + "/file" + std::to_string(i),
               "line " + std::to_string(i) + "\n");
  int total = 0;
  guint64 size = 0;
  count_all(&total, &size);
  ASSERT_EQ(total, 10 + kOtherFiles);

  // Cancel as a person would while the second category is written: the
  // backup is held at the open of one of its files (a worker opens it), so
  // that however fast the rest goes, the cancel comes in the middle of it.
  struct Cancel {
    kp::test::OpenGate gate;
    bool pressed = false;
    bool above = false;
  } cancel{kp::test::OpenGate(other_ + "/7/file1207")};
  ASSERT_TRUE(cancel.gate.active()) << "fanotify permission events are not available";
  guint watch = g_timeout_add(
      20, +[](gpointer data) -> gboolean {
        auto *c = static_cast<Cancel *>(data);
        GtkWidget *note = running_progress_note();
        if (note == nullptr)
          return G_SOURCE_CONTINUE;
        // The backup runs on its own threads: the window may wait for it here.
        if (!c->gate.wait_for(getpid(), 60))
          return G_SOURCE_REMOVE;
        c->pressed = true;
        c->above = kept_above(note);
        g_idle_add(+[](gpointer gate) {
          static_cast<kp::test::OpenGate *>(gate)->allow();
          return G_SOURCE_REMOVE;
        }, &c->gate);
        click(find_button(note, _C("ckdg_bd_cancel_note_cancel")));
        return G_SOURCE_REMOVE;
      },
      &cancel);

  Script script;
  name_backup(script);
  choose_categories(script);
  std::string shown;
  read_note(script, format_prefix(_("back_fi_not028_msg")), &shown);
  EXPECT_TRUE(run_flow(script));
  if (!cancel.pressed)
    g_source_remove(watch);

  EXPECT_TRUE(cancel.pressed);
  EXPECT_TRUE(cancel.above) << "the progress note is not kept above other windows";
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 10);
  EXPECT_EQ(shown, printf_text(_("back_fi_not028_msg"), 10, total));
  EXPECT_EQ(kp::test::dir_entries(card_ + "/backups/" + kName),
            (std::vector<std::string>{"backup.metadata", "documents.zip"}));
  EXPECT_EQ(backup_signals(), kPair);
}

// Outcomes without a backup: still a note for the person and the signals in
// a pair.
struct NoBackupCase {
  const char *name;
  Card card;
  KpError error;  // the reason shown, without note_id
  const char *note_id;
};

void PrintTo(const NoBackupCase &c, std::ostream *os) { *os << c.name; }

class BackupFlowNoBackupTest : public BackupFlowTest,
                               public testing::WithParamInterface<NoBackupCase> {};

TEST_P(BackupFlowNoBackupTest, ShowsTheReasonAndWritesNothing)
{
  const NoBackupCase &c = GetParam();
  if (c.note_id == nullptr)
    write_file(docs_ + "/notes.txt", "shopping list\n");
  ASSERT_NO_FATAL_FAILURE(open_window("8M", c.card));
  std::string expected;
  if (c.note_id != nullptr) {
    expected = _(c.note_id);
  } else {
    kp::Error error(g_error_new_literal(KP_ERROR, c.error, "reason"));
    KpUserFiles *user_files = kp_user_files_new(KP_CATEGORY_ALL);
    KpBackupAmount amount{};
    kp_backend_count_backup(backend_, KP_CATEGORY_ALL, user_files, &amount);
    kp_user_files_free(user_files);
    guint64 needed = 0;
    kp_backend_check_backup_space(backend_, target_, kName, FALSE, &amount,
                                  nullptr, &needed, nullptr);
    kp::CharPtr no_space(c.error == KP_ERROR_BACKUP_NO_SPACE
                             ? kp_error_utils_get_no_space_message(
                                   error.get(), kp_target_calculate_free_space(target_), needed)
                             : nullptr);
    expected = no_space ? no_space.get() : kp_error_utils_get_message(error.get());
  }

  Script script;
  name_backup(script);
  choose_categories(script);
  std::string shown;
  read_note(script, expected, &shown);
  EXPECT_TRUE(run_flow(script));

  EXPECT_EQ(shown, expected);
  EXPECT_FALSE(exists(card_ + "/backups/" + kName));
  EXPECT_EQ(backup_signals(), kPair);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFlowNoBackupTest,
    testing::Values(NoBackupCase{"NothingToBackUp", Card::Writable,
                                 KP_ERROR_BACKUP_FAILED, "back_fi_nodata_tobackup"},
                    NoBackupCase{"ReadOnlyCard", Card::ReadOnly,
                                 KP_ERROR_BACKUP_READ_ONLY, nullptr},
                    // The free and needed space of the card, not two zeros.
                    NoBackupCase{"NoRoomForTheBackupsDirectory",
                                 Card::NoRoomForBackups,
                                 KP_ERROR_BACKUP_NO_SPACE, nullptr}),
    [](const testing::TestParamInfo<NoBackupCase> &info) { return info.param.name; });

}  // namespace
