// The built application driven from outside over the accessibility bus, as a
// screen reader drives it, with the command-line program working on the same
// card meanwhile.
// test-modules: kp-i18n kp-utils kp-category

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kp-category.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-e2e.h"
#include "kp-test-texts.h"
#include "kp-utils.h"

namespace {

using namespace kp::test;
using kp::test::e2e::A11y;

// An empty row gives an empty name and is not skipped, so that a position in the result is also
// the row's number in the table, as select_row needs it.
std::vector<std::string> names(const A11y::Lines &rows)
{
  std::vector<std::string> result;
  for (const auto &row : rows)
    result.push_back(row.empty() ? "" : row.front());
  return result;
}

// Compares whole names, wherever in the list they stand; "first" does not match a longer name that
// begins with it.
bool listed(const A11y::Lines &rows, const std::string &name)
{
  for (const std::string &n : names(rows))
    if (n == name)
      return true;
  return false;
}

// Reads the list until it satisfies pred (a guard against a hang).
bool wait_list(A11y &ui, const std::function<bool(const A11y::Lines &)> &pred)
{
  // Each round reads the table afresh, with 100 ms between rounds, so giving up takes at least 30
  // seconds. A predicate may ignore the rows it is given and read another table, as the one for
  // the files of a backup does.
  for (int i = 0; i < 300; i++) {
    if (pred(ui.table()))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Restore of the first backup listed, all its categories, confirmed.
bool start_restore(A11y &ui)
{
  // The steps stop at the first that fails, so ui.failure() speaks of that one. The list must
  // already hold a row, which is why the callers wait for their backup first. A password or a
  // question about replacing files comes after these steps and is left to the caller.
  return ui.select_row(0) && ui.press(_("back_bd_restore")) &&
         ui.press(_("back_bd_dia003_ok"), _("back_ti_restore_filter")) &&
         ui.press(_("back_bd_007_restore_button"),
                  format_prefix(_("back_fi_are_you_sure_applications_will_close")));
}

TEST(EndToEnd, WithoutADisplayTheProgramSaysSoAndEndsWithOne)
{
  // The empty optional stands for a variable taken out of the program's environment, as opposed to
  // one set to an empty text.
  e2e::Finished finished = e2e::run({built_program("vesk-backup")}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(finished.status, 1);
  EXPECT_NE(finished.err.find("display"), std::string::npos) << finished.err;
  // The first line break has to be the last character, which means one line of output and no more.
  // On empty output both sides would be npos and agree, but the search for "display" before it has
  // then failed already.
  EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << finished.err;

  // Asking for the version must work without a display, so it has to be answered before the
  // program tries to open one.
  finished = e2e::run({built_program("vesk-backup"), "--version"}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "vesk-backup 1.6.9\n");
}

TEST(EndToEnd, DeletesTheChosenBackupAndListsOneTheCommandLineWrites)
{
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  // Two backups are made so that the delete has a neighbour which must survive it.
  for (const char *name : {"first", "second"})
    ASSERT_EQ(world.cli({"backup", name, "--categories", "other"}).status, 0) << name;
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  // The window may show up before its list is filled, so the rows are read after both have
  // arrived.
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return rows.size() == 2; }))
      << ui.failure();
  A11y::Lines rows = ui.table();
  for (const auto &row : rows)
    EXPECT_EQ(row.size(), 3u) << "name, date and size";
  std::vector<std::string> shown = names(rows);
  // The order of the list is not taken for granted: with two rows, "first" is at 0 or else must be
  // at 1, which the next line confirms.
  int index = shown[0] == "first" ? 0 : 1;
  ASSERT_EQ(shown[index], "first");

  ASSERT_TRUE(ui.select_row(index)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  // The question is built with the backup's name and used to find the dialog, so the press also
  // proves that the window asks about the right backup.
  kp::CharPtr question(g_strdup_printf(_("back_fi_delete_backup"), "first"));
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"), question.get())) << ui.failure();
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return !listed(rows, "first"); }))
      << ui.failure();
  // The list could drop a row while the files stay, so the card itself is looked at too.
  EXPECT_FALSE(g_file_test((world.card + "/backups/first").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((world.card + "/backups/second").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(names(ui.table()), std::vector<std::string>{"second"});

  // Written by another process after the window has read the card; the new row has to appear
  // without anything being pressed.
  ASSERT_EQ(world.cli({"backup", "third", "--categories", "other"}).status, 0);
  EXPECT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "third"); }))
      << ui.failure();
  std::vector<std::string> found;
  // A button can be found while it is greyed out, so its state is read as well: Restore has to be
  // usable again after the delete and the new backup.
  ASSERT_TRUE(ui.find("push button", _("back_bd_restore"), "", &found)) << ui.failure();
  EXPECT_EQ(found[3], "sensitive");
}

// A person's round through the window: a protected backup, a newer document
// on the device, a restore with a wrong password first that asks whether to
// replace the document; the results on the card and in the documents.
TEST(EndToEnd, BacksUpAndRestoresThroughTheWindowAnsweringTheirQuestions)
{
  KP_START_E2E(world);
  const std::string document = world.docs + "/Notes/list.txt";
  write_file(document, "bread, milk\n");
  write_file(world.source("other") + "/volume.ini", "level=3\n");
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  // Each step names the dialog it belongs to, so that a button with the same label in another
  // window is not pressed by mistake.
  const std::string name_dialog = _("back_ti_dia002_title");
  ASSERT_TRUE(ui.press(_("back_bd_backup"))) << ui.failure();
  ASSERT_TRUE(ui.set_text(_("back_fi_dia002_bkp_name"), "trip", name_dialog)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_dia002_ok"), name_dialog)) << ui.failure();
  const std::string categories = _("back_ti_backup_filter");
  // Ticking this box is what brings up the password dialog once the categories are confirmed.
  ASSERT_TRUE(ui.press(_("back_fi_password_protect"), categories, "check box")) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_dia003_ok"), categories)) << ui.failure();
  const std::string set_password = _C("ckdg_ti_set_password");
  // The role is given because an entry that hides its text has a role of its own in the
  // accessibility tree, unlike the plain entry for the name.
  ASSERT_TRUE(ui.set_text(_C("ckdg_fi_new_password"), "secret", set_password, "password text")) << ui.failure();
  ASSERT_TRUE(
      ui.set_text(_C("ckdg_fi_confirm_password"), "secret", set_password, "password text"))
      << ui.failure();
  ASSERT_TRUE(ui.press(_C("ckdg_bd_password_ok"), set_password)) << ui.failure();
  const std::string backed_up = format_prefix(_("back_fi_not011_backup_successfully_completed"));
  // Pressing OK on this note also serves as the wait for the end of the backup, so the archives
  // are looked for afterwards.
  ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), backed_up)) << ui.failure();

  // The document went into documents.zip and volume.ini into other.zip; the metadata is written
  // beside them.
  for (const char *archive : {"backup.metadata", "documents.zip", "other.zip"})
    EXPECT_TRUE(g_file_test((world.card + "/backups/trip/" + archive).c_str(),
                            G_FILE_TEST_EXISTS))
        << archive;
  const std::string password_file = scratch_dir("secret") + "/password";
  write_file(password_file, "secret\n", 0600);
  // The command line opens the backup with the same password from a file, which shows that the one
  // typed into the window is the one that protects it.
  EXPECT_EQ(world.cli({"verify", "trip", "--password-file", password_file}).status, 0);

  write_file(document, "nothing\n");
  // An hour ahead of now, so that the document counts as newer than its copy in the backup even if
  // both were written within the same second. The question about replacing it depends on this.
  struct utimbuf later = {time(nullptr) + 3600, time(nullptr) + 3600};
  utime(document.c_str(), &later);
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "trip"); }))
      << ui.failure();
  ASSERT_TRUE(start_restore(ui)) << ui.failure();
  const std::string get_password = _C("ckdg_ti_get_password");
  // The dialog has to come back after the wrong password; if that were accepted, the second round
  // would find no entry to fill and fail.
  for (const char *password : {"wrong", "secret"}) {
    ASSERT_TRUE(ui.set_text(_C("ckdg_fi_password"), password, get_password, "password text")) << ui.failure();
    ASSERT_TRUE(ui.press(_C("ckdg_bd_password_ok"), get_password)) << ui.failure();
  }
  const std::string question = _("back_ti_restore_query");
  ASSERT_TRUE(ui.press(_("back_bd_overwrite"), question)) << ui.failure();
  const std::string restored = format_prefix(_("back_fi_not013_restore_successfully_completed"));
  ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), restored)) << ui.failure();

  // The document held "nothing" just before, so the old words can only come from the backup, by
  // way of the answer to overwrite.
  EXPECT_EQ(read_file(document), "bread, milk\n");
}

// Every file below a directory with what it holds.
std::map<std::string, std::string> files_below(const std::string &dir)
{
  // Keyed by full path, so that comparing two of these maps finds an added, a lost and a changed
  // file alike. Directories are not entered, so an empty one makes no difference.
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[entry.path().string()] = read_file(entry.path().string());
  return files;
}

// One photo among thousands, found by its name in the files of a backup,
// ticked and restored as a screen reader does it: it comes back, and nothing
// else on the device changes.
TEST(EndToEnd, RestoresOnePhotoFoundByItsNameAmongThousands)
{
  KP_REQUIRE_TOOL("xdotool");
  KP_START_E2E(world);
  const std::string photos = world.docs + "/.images/2026 By the sea";
  // The names run from photo 1000 to photo 3999 and the contents differ from file to file. Photo
  // 2345 is made at i = 1345: the 10 characters "photo 1345" and 1345 % 700 = 645 times x, 655
  // bytes in all.
  for (int i = 0; i < 3000; i++)
    write_file(photos + "/photo " + std::to_string(1000 + i) + ".jpg",
               "photo " + std::to_string(i) + std::string(static_cast<size_t>(i % 700), 'x'));
  write_file(world.docs + "/shopping.txt", "bread\n");
  ASSERT_EQ(world.cli({"backup", "trip", "--categories", "documents,media"}).status, 0);
  const std::string wanted = photos + "/photo 2345.jpg";
  // Read before the photo is deleted; both the size in the dialog's label and the final comparison
  // need it.
  const std::string saved = read_file(wanted);
  // Three photos are lost but one is asked for, so that a restore which brings back more than was
  // ticked is noticed. Two of them have names next to each other.
  for (const char *lost : {"/photo 2345.jpg", "/photo 2346.jpg", "/photo 1999.jpg"})
    ASSERT_EQ(unlink((photos + lost).c_str()), 0);
  // Taken after the three are gone, so the state expected at the end is this one and the wanted
  // photo.
  std::map<std::string, std::string> before = files_below(world.docs);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "trip"); }))
      << ui.failure();
  // The menu item works on the selected backup, so the row is selected before the menu is opened.
  ASSERT_TRUE(ui.select_row(0)) << ui.failure();
  ASSERT_TRUE(ui.open_menu(_("back_ap_feature_title"),
                           {_("back_me_backup"), _("back_me_backup_restore_files")}))
      << ui.failure();
  const std::string dialog = _("back_ti_restore_files");
  ASSERT_TRUE(ui.set_text(_("back_fi_restore_files_search"), "photo 2345", dialog))
      << ui.failure();
  int row = -1;
  // The rows passed in are those of the main window and are ignored; the dialog's own table is
  // read in each round until the search has cut it down to two rows. The photo's row number leaves
  // the lambda through the captured variable.
  ASSERT_TRUE(wait_list(ui, [&](const A11y::Lines &) {
    A11y::Lines rows = ui.table(dialog);
    for (size_t i = 0; i < rows.size(); i++)
      if (!rows[i].empty() && rows[i][0].rfind("photo 2345.jpg", 0) == 0)
        row = static_cast<int>(i);
    return row >= 0 && rows.size() == 2;
  })) << ui.failure();
  ASSERT_TRUE(ui.toggle(row, 0, dialog)) << ui.failure();
  // The count goes in once to pick the form and once to be printed. The text of the size is held
  // by a temporary, which lives until the whole expression has ended and so until g_strdup_printf
  // has copied it.
  kp::CharPtr chosen(g_strdup_printf(
      kp_i18n_dngettext(nullptr, "back_fi_restore_files_chosen",
                        "back_fi_restore_files_chosen_plural", 1),
      1, kp::CharPtr(kp_utils_get_size(saved.size())).get()));
  ASSERT_TRUE(ui.find("label", chosen.get(), dialog)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_007_restore_button"), dialog)) << ui.failure();
  // The confirmation has a button with the same label as the dialog before it, so the question's
  // text is what tells the two apart.
  ASSERT_TRUE(ui.press(_("back_bd_007_restore_button"),
                       format_prefix(_("back_fi_are_you_sure_applications_will_close"))))
      << ui.failure();
  const std::string restored = format_prefix(_("back_fi_not013_restore_successfully_completed"));
  ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), restored)) << ui.failure();

  std::map<std::string, std::string> after = files_below(world.docs);
  // Checked before the map is indexed, since indexing a missing path would add an empty entry for
  // it.
  ASSERT_EQ(after.count(wanted), 1u);
  EXPECT_EQ(after[wanted], saved);
  // Without the wanted photo the two states must be equal, which also shows that the other two
  // lost photos were not brought back.
  after.erase(wanted);
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which on a difference would try to print
  // the maps with their thousands of files.
  EXPECT_TRUE(after == before) << "other files changed";
}

// A protected backup whose metadata is lost, as a screen reader meets it:
// listed damaged, its size unknown, and restored from its archives once its
// password, asked for because they are encrypted, is given.
TEST(EndToEnd, ABackupThatLostItsMetadataIsListedDamagedAndRestores)
{
  KP_START_E2E(world);
  const std::string volume = world.source("other") + "/volume.ini";
  write_file(volume, "level=3\n");
  const std::string password_file = scratch_dir("secret") + "/password";
  write_file(password_file, "secret\n", 0600);
  ASSERT_EQ(world.cli({"backup", "lost", "--categories", "other", "--password-file",
                       password_file})
                .status,
            0);
  // The metadata alone is removed; the encrypted archive stays and is all that the restore has to
  // work from.
  ASSERT_EQ(unlink((world.card + "/backups/lost/backup.metadata").c_str()), 0);
  // With the file gone from the device, its return at the end proves the restore, and there is
  // nothing to ask about replacing.
  ASSERT_EQ(unlink(volume.c_str()), 0);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "lost"); }))
      << ui.failure();
  // The damaged mark stands where the date would be and the text for unknown in place of the size.
  EXPECT_EQ(ui.table().front(),
            (std::vector<std::string>{"lost", _("back_li_damaged"), _("back_li_unknown")}));
  ASSERT_TRUE(start_restore(ui)) << ui.failure();
  const std::string get_password = _C("ckdg_ti_get_password");
  // The password is asked for after the confirmation, once start_restore has done its steps.
  ASSERT_TRUE(ui.set_text(_C("ckdg_fi_password"), "secret", get_password, "password text"))
      << ui.failure();
  ASSERT_TRUE(ui.press(_C("ckdg_bd_password_ok"), get_password)) << ui.failure();
  const std::string restored = format_prefix(_("back_fi_not013_restore_successfully_completed"));
  ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), restored)) << ui.failure();

  EXPECT_EQ(read_file(volume), "level=3\n");
}

// A backup that the command line is restoring (its restore waits at a
// question on a terminal) is refused by each operation the window starts on
// it, with the note that says it is in use; the backup stays whole, and once
// the restore has ended the window deletes it.
TEST(EndToEnd, EachOperationOnABackupInUseSaysSo)
{
  KP_START_E2E(world);
  const std::string notes = world.source("other") + "/notes.txt";
  write_file(notes, "a few words\n");
  ASSERT_EQ(world.cli({"backup", "held", "--categories", "other"}).status, 0);
  const std::string archive = world.card + "/backups/held/other.zip";
  // The bytes of the archive are kept so that each refused operation can be shown to have left it
  // as it was.
  const std::string archived = read_file(archive);
  // Newer on the device, so that the restore asks whether to replace it.
  write_file(notes, "changed since\n");
  struct utimbuf later = {time(nullptr) + 3600, time(nullptr) + 3600};
  utime(notes.c_str(), &later);
  e2e::Terminal restore({built_program("vesk-backup-cli"), "restore", "held"});
  // The prompt is waited for because it shows that the restore is under way and at rest; an
  // attempt made earlier could find the backup not yet in use.
  ASSERT_TRUE(restore.wait_for("[s]kip or [c]ancel? ")) << restore.finish().out;

  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "held"); }))
      << ui.failure();
  const std::string in_use = _("back_fi_backup_in_use");
  kp::CharPtr delete_question(g_strdup_printf(_("back_fi_delete_backup"), "held"));
  // The name is for the trace, which tells the three attempts apart when one of the checks they
  // share fails.
  struct Attempt {
    const char *what;
    std::function<bool()> start;
  };
  // The steps refer to ui and the question by reference, so both have to be declared before the
  // table and outlive it.
  const Attempt attempts[] = {
      {"delete",
       [&] {
         return ui.select_row(0) && ui.press(_("back_bd_delete")) &&
                ui.press(_("back_bd_delete_backup_ok"), delete_question.get());
       }},
      {"restore",
       [&] {
         return ui.select_row(0) && ui.press(_("back_bd_restore")) &&
                ui.press(_("back_bd_dia003_ok"), _("back_ti_restore_filter")) &&
                ui.press(_("back_bd_007_restore_button"),
                         format_prefix(_("back_fi_are_you_sure_applications_will_close")));
       }},
      {"replace",
       [&] {
         // Giving the name of a backup that exists brings up one more question, whether to go on.
         // The refusal is expected after the categories are confirmed, as the last step that
         // starts the work.
         const std::string name_dialog = _("back_ti_dia002_title");
         return ui.press(_("back_bd_backup")) &&
                ui.set_text(_("back_fi_dia002_bkp_name"), "held", name_dialog) &&
                ui.press(_("back_bd_dia002_ok"), name_dialog) &&
                ui.press(_("back_bd_dia026_continue_button"),
                         format_prefix(_("back_fi_not026_msg"))) &&
                ui.press(_("back_bd_dia003_ok"), _("back_ti_backup_filter"));
       }},
  };
  for (const Attempt &attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    ASSERT_TRUE(attempt.start()) << ui.failure();
    ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), in_use)) << ui.failure();
    // The note has to be gone before the next attempt, which would otherwise find this one and
    // take it for its own.
    ASSERT_TRUE(ui.gone("label", in_use)) << ui.failure();
    EXPECT_EQ(read_file(archive), archived);
    EXPECT_TRUE(listed(ui.table(), "held"));
  }

  // Skipping ends the restore and leaves the newer file alone, so "changed since" is still there
  // below.
  ASSERT_TRUE(restore.type("s\n"));
  e2e::Finished restored = restore.finish();
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(read_file(notes), "changed since\n");
  // The same steps that were refused above now go through, which shows that the backup is free
  // again once the other process has ended.
  ASSERT_TRUE(ui.select_row(0)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"), delete_question.get())) << ui.failure();
  EXPECT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return !listed(rows, "held"); }))
      << ui.failure();
  EXPECT_FALSE(g_file_test((world.card + "/backups/held").c_str(), G_FILE_TEST_EXISTS));
}

// What the card or the device refused, as a screen reader meets it: a
// restore into a folder on a read-only file system lists its category with
// that folder, and a delete on a read-only card says the card is read-only
// and leaves the backup.
TEST(EndToEnd, AFailedRestoreAndARefusedDeleteSayWhy)
{
  KP_START_E2E(world);
  const std::string source = world.source("other");
  write_file(source + "/volume.ini", "level=3\n");
  ASSERT_EQ(world.cli({"backup", "held", "--categories", "other"}).status, 0);
  ASSERT_EQ(unlink((source + "/volume.ini").c_str()), 0);
  // The backup is made and the file deleted before the mount, because the new file system covers
  // the folder and starts empty. It is mounted writable and then made read-only, so the restore
  // finds the folder but cannot write into it.
  mount_tmpfs(source, "1M");
  remount_read_only(source);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "held"); }))
      << ui.failure();

  ASSERT_TRUE(start_restore(ui)) << ui.failure();
  const std::string incomplete = _("back_ti_dia010_restore_incomplete");
  ASSERT_TRUE(ui.find("table", _("back_fi_dia010_text"), incomplete)) << ui.failure();
  kp::CharPtr reason(g_strdup_printf(_("back_fi_read_only_in"), source.c_str()));
  // The table is compared as a whole: one row, with the category's name and a reason that names
  // the folder.
  EXPECT_EQ(ui.table(incomplete),
            (A11y::Lines{{kp_category_to_string(KP_CATEGORY_OTHER), reason.get()}}));
  ASSERT_TRUE(ui.press(_("back_bd_dia010_ok"), incomplete)) << ui.failure();
  // The dialog must have closed before the delete below is started from the main window.
  ASSERT_TRUE(ui.gone("table", _("back_fi_dia010_text"))) << ui.failure();

  // The card becomes read-only after the restore part, so that the failure above can come from the
  // source folder alone.
  remount_read_only(world.card);
  kp::CharPtr delete_question(g_strdup_printf(_("back_fi_delete_backup"), "held"));
  ASSERT_TRUE(ui.select_row(0)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"), delete_question.get())) << ui.failure();
  ASSERT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), _("back_fi_delete_read_only")))
      << ui.failure();
  // Both the list and the archive on the card are checked, since a refused delete may change
  // neither.
  EXPECT_TRUE(listed(ui.table(), "held"));
  EXPECT_TRUE(g_file_test((world.card + "/backups/held/other.zip").c_str(), G_FILE_TEST_EXISTS));
}

// Names made on the card by other means, which the window could not have
// given: one that is no UTF-8 text and one with control characters are
// listed escaped, never as blank rows, and can be deleted; GTK and Pango
// have nothing to complain of (the world checks the program's output).
TEST(EndToEnd, NamesMadeOtherwiseAreShownEscaped)
{
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_EQ(world.cli({"backup", "plain", "--categories", "other"}).status, 0);
  const std::string backups = world.card + "/backups/";
  // The byte e9 begins a sequence of three in UTF-8, and the space after it does not continue one,
  // so the first name is no valid text. The second is valid but holds a line break and an escape
  // character.
  for (const char *name : {"caf\xe9 latin", "two\nlines\x1b"}) {
    // Each backup is made under an ordinary name and then renamed on the card, which goes round
    // the command line's own handling of names. The rename also frees "made" for the next round.
    ASSERT_EQ(world.cli({"backup", "made", "--categories", "other"}).status, 0) << name;
    ASSERT_EQ(g_rename((backups + "made").c_str(), (backups + name).c_str()), 0) << name;
  }
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return rows.size() == 3; }))
      << ui.failure();
  std::vector<std::string> shown = names(ui.table());
  // Sorted because the order of the list is not what is tested here. The doubled backslashes in
  // the expected names stand for one each: the window shows the four characters \xe9 where the
  // name has a single byte.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"caf\\xe9 latin", "plain", "two\\nlines\\x1b"}));
  for (const auto &row : ui.table())
    EXPECT_EQ(row.size(), 3u) << "name, date and size";

  // Read again unsorted, since the position found is used as the row's number and one from the
  // sorted copy could point at another backup.
  std::vector<std::string> rows = names(ui.table());
  auto latin = std::find(rows.begin(), rows.end(), "caf\\xe9 latin");
  ASSERT_NE(latin, rows.end());
  ASSERT_TRUE(ui.select_row(static_cast<int>(latin - rows.begin()))) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  kp::CharPtr question(g_strdup_printf(_("back_fi_delete_backup"), "caf\\xe9 latin"));
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"), question.get())) << ui.failure();
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return rows.size() == 2; }))
      << ui.failure();
  // The question and the list show the escaped name, but the card is checked for the raw bytes:
  // the delete has to reach the directory behind the shown text and leave the other odd name
  // alone.
  EXPECT_FALSE(g_file_test((backups + "caf\xe9 latin").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((backups + "two\nlines\x1b").c_str(), G_FILE_TEST_EXISTS));
}

TEST(EndToEnd, ASecondStartBringsTheRunningWindowForwardAndEndsWithZero)
{
  KP_START_E2E(world);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  // The first window must be up before the second start, or there would be nothing yet to bring
  // forward.
  ASSERT_TRUE(ui.find("frame", _("back_ap_feature_title"))) << ui.failure();

  // The second program has to end by itself with 0; the log read below is that of the first, which
  // must have received the call.
  e2e::Finished second = e2e::run({built_program("vesk-backup")});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(world.log().wait_for("Got dbus method: top_application")) << world.log().dump();
  EXPECT_TRUE(world.running());
  // The first program still runs and has one window, so the second start opened none of its own.
  EXPECT_EQ(ui.windows().size(), 1u);
}

TEST(EndToEnd, ClosingTheWindowEndsTheProgramWithZero)
{
  KP_START_E2E(world);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  // Finding the button shows that the window is up before it is told to close.
  ASSERT_TRUE(ui.find("push button", _("back_bd_backup"))) << ui.failure();
  ASSERT_TRUE(world.close_window());
  EXPECT_EQ(world.wait_exit(), 0);
  // The exit status alone would not show that the program went through its own ending, so its last
  // message is looked for too.
  EXPECT_TRUE(world.log().contains("Stopped")) << world.log().dump();
}

// Started in a language whose locale is not generated here (LOCPATH hides
// every one), as a new user of the language starts it, the window and its
// dialogs speak that language.
class EndToEndLanguage : public ::testing::TestWithParam<const char *> {};

TEST_P(EndToEndLanguage, TheWindowSpeaksTheLanguageOfTheEnvironment)
{
  KP_START_E2E(world);
  // Fetched before the language is switched, to have something to compare the translated title
  // with.
  const std::string english_title = _("back_ap_feature_title");
  // Changes the test's own environment, so that the texts it looks up from here on are in the
  // language expected of the window; the program has to be started after this.
  g_setenv("LANG", GetParam(), TRUE);
  g_setenv("LOCPATH", scratch_dir("no-locales").c_str(), TRUE);
  const std::string title = _("back_ap_feature_title");
  // Were the translation not found, the rest would compare English with English and pass without
  // testing anything.
  EXPECT_NE(title, english_title);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_EQ(world.cli({"backup", "first", "--categories", "other"}).status, 0);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  ASSERT_TRUE(ui.find("frame", title)) << ui.failure();
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return rows.size() == 1; }))
      << ui.failure();
  // The name is put into the translated sentence, so this checks a text with a filled-in part as
  // well as the fixed ones.
  kp::CharPtr last(g_strdup_printf(_("back_fi_dia001_last_backup_made"), "first"));
  ASSERT_TRUE(ui.find("label", last.get())) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_backup"))) << ui.failure();
  const std::string name_dialog = _("back_ti_dia002_title");
  ASSERT_TRUE(ui.find("label", _("back_fi_dia002_location"), name_dialog)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_dia002_cancel"), name_dialog)) << ui.failure();
  ASSERT_TRUE(ui.gone("dialog", name_dialog)) << ui.failure();
}

// The first two letters name each case, so "de_DE.UTF-8" becomes "de", as the dot and the hyphen
// are not allowed in a test's name. A second locale of the same language would give the same name
// twice and needs another rule here.
INSTANTIATE_TEST_SUITE_P(Languages, EndToEndLanguage,
                         ::testing::Values("de_DE.UTF-8", "fi_FI.UTF-8", "es_ES.UTF-8",
                                           "ru_RU.UTF-8"),
                         [](const auto &info) { return std::string(info.param).substr(0, 2); });

}  // namespace
