/*
 * Checks the small files in a state directory under the home directory that remember the last
 * backup, the last restore with its failures, and a few flags. The tests write state through the
 * setters or put XML there by hand, then read it back through two helpers that pass the returned
 * pointers to owning holders. Before a restore a placeholder file reserves room on the device, and
 * writing the restore state removes it, so the order of these calls matters. Several tests block,
 * fill or write-protect the directory to see that the writers report failure.
 */
#include "kp-utils-state.h"

#include "kp-utils.h"

#include "kp-holders.h"
#include "kp-restore-failure.h"
#include "kp-test-glib-log.h"
#include "kp-test-syslog.h"
#include "kp-test.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>


namespace {

// Releases the reference that a new record or a successful read hands out. A restore without
// failures reads back as null, and unique_ptr skips the deleter then.
struct FailureDeleter {
  void operator()(KpRestoreFailure *failure) const { kp_restore_failure_unref(failure); }
};
using Failure = std::unique_ptr<KpRestoreFailure, FailureDeleter>;

std::string state_dir() { return kp::test::home() + "/.vesk-backup"; }
std::string state_file(const std::string &name) { return state_dir() + "/" + name; }
bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// The timestamp starts at -1, so a getter that forgot to fill it can be told from the 0 expected
// when the element is absent.
struct LastBackup {
  bool ok = false;
  kp::CharPtr name;
  kp::CharPtr target;
  glong timestamp = -1;
};

// The getter hands out raw pointers through its arguments, so they land in locals first and then
// pass to the holders. The locals start as null, so a failed read that leaves them alone gives the
// holders nothing to free.
LastBackup read_last_backup()
{
  LastBackup result;
  char *name = nullptr;
  char *target = nullptr;
  result.ok = kp_utils_get_last_backup(&name, &target, &result.timestamp);
  result.name.reset(name);
  result.target.reset(target);
  return result;
}

// A null failure is a valid result, since it means that nothing went wrong, so only ok tells
// whether the read worked.
struct LastRestore {
  bool ok = false;
  Failure failure;
  KpCategory written = 0;
  guint64 size = 0;
};

LastRestore read_last_restore()
{
  LastRestore result;
  KpRestoreFailure *failure = nullptr;
  result.ok = kp_utils_get_last_restore(&failure, &result.written, &result.size);
  result.failure.reset(failure);
  return result;
}

TEST(StateDir, IsInTheHomeDirectory)
{
  kp::CharPtr dir(kp_utils_get_state_dir());
  EXPECT_EQ(std::string(dir.get()), state_dir());
}

TEST(LastBackup, RoundTripsNamesWithMarkupCharacters)
{
  // Both texts hold characters that mean something in XML, so they survive only if the writer
  // escapes them and the reader turns them back.
  ASSERT_TRUE(kp_utils_set_last_backup("Mine & <yours>", "Card \"A\" & B", 1234567890));
  LastBackup last = read_last_backup();
  ASSERT_TRUE(last.ok);
  EXPECT_STREQ(last.name.get(), "Mine & <yours>");
  EXPECT_STREQ(last.target.get(), "Card \"A\" & B");
  EXPECT_EQ(last.timestamp, 1234567890);

  // The second write must replace the first one entirely, and the comparison fixes the exact text
  // of the file, with its indents and final line break.
  ASSERT_TRUE(kp_utils_set_last_backup("Second", "Card", 5));
  EXPECT_EQ(kp::test::read_file(state_file("last-backup.xml")),
            "<last-backup>\n  <name>Second</name>\n  <target>Card</target>\n"
            "  <timestamp>5</timestamp>\n</last-backup>\n");
  // Each output may be null, so a caller can ask just whether a last backup is recorded.
  EXPECT_TRUE(kp_utils_get_last_backup(nullptr, nullptr, nullptr));
}

// A null warning means that nothing at all may be logged. The expected name, target and timestamp
// count only when ok is true.
struct BackupFileCase {
  const char *name;
  const char *content;
  bool ok;
  const char *backup_name;
  const char *target;
  glong timestamp;
  const char *warning;
};

void PrintTo(const BackupFileCase &c, std::ostream *os) { *os << c.name; }

class LastBackupFile : public testing::TestWithParam<BackupFileCase> {};

TEST_P(LastBackupFile, Reads)
{
  const BackupFileCase &c = GetParam();
  kp::test::write_file(state_file("last-backup.xml"), c.content);
  // Starts after the file is written, so that it collects only what the reader logs.
  kp::test::GLibLogCapture log;
  LastBackup last = read_last_backup();
  ASSERT_EQ(last.ok, c.ok);
  if (c.warning != nullptr)
    EXPECT_TRUE(log.has_warning(c.warning));
  else
    EXPECT_EQ(log.size(), 0u);
  if (!c.ok)
    return;
  // EXPECT_STREQ takes two nulls as equal, which is how a row states that an element was absent.
  EXPECT_STREQ(last.name.get(), c.backup_name);
  EXPECT_STREQ(last.target.get(), c.target);
  EXPECT_EQ(last.timestamp, c.timestamp);
}

// The element memory-card is read as a second spelling of target, and whichever of the two comes
// last in the file wins: one, two, three gives three. A repeated name also keeps the last value.
// The timestamp 12ab yields its leading 12 together with a warning, while a file with another root
// or a bare ampersand fails as a whole without one. The lambda supplies the test names, which
// GoogleTest needs to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    LastBackup, LastBackupFile,
    testing::Values(
        BackupFileCase{"MemoryCardElement",
                       "<last-backup><name>n</name><memory-card>Card</memory-card>"
                       "<timestamp>42</timestamp></last-backup>",
                       true, "n", "Card", 42, nullptr},
        BackupFileCase{"LaterTargetWins",
                       "<last-backup><target>one</target><memory-card>two</memory-card>"
                       "<target>three</target><name>a</name><name>b</name></last-backup>",
                       true, "b", "three", 0, nullptr},
        BackupFileCase{"TimestampWithTrailingText",
                       "<last-backup><name>n</name><target>t</target>"
                       "<timestamp>12ab</timestamp></last-backup>",
                       true, "n", "t", 12, "Invalid timestamp in last backup info."},
        BackupFileCase{"MissingElements", "<last-backup>\n</last-backup>", true, nullptr, nullptr,
                       0, nullptr},
        BackupFileCase{"OtherRoot", "<last-restore><name>n</name></last-restore>", false,
                       nullptr, nullptr, 0, nullptr},
        BackupFileCase{"UnescapedAmpersand",
                       "<last-backup><name>A & B</name><target>t</target></last-backup>", false,
                       nullptr, nullptr, 0, nullptr},
        BackupFileCase{"Empty", "", false, nullptr, nullptr, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LastBackup, MissingFileOrDirectoryReadsAsFalse)
{
  // Counts on a home directory in which no earlier test has left a state file.
  EXPECT_FALSE(read_last_backup().ok);
  // Creates a directory under the very name of the file, so the path exists but cannot be read as
  // a file.
  ASSERT_EQ(g_mkdir_with_parents(state_file("last-backup.xml").c_str(), 0755), 0);
  EXPECT_FALSE(read_last_backup().ok);
}

TEST(LastRestore, RoundTripsFailuresCategoriesAndLargeSizes)
{
  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_EMAILS,
                                         KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_OTHER,
                                         KP_RESTORE_FAILURE_CANCELLED);
  // 5 * 1073741824 + 3 = 5368709123, too large for 32 bits. Cut to 32 bits it would come back as
  // 1073741827.
  const guint64 size = (G_GUINT64_CONSTANT(5) << 30) + 3;
  // Stands for the room reserved before a restore, which a successful write of the state must give
  // back.
  kp::test::write_file(state_file("last-restore.placeholder"), std::string(256, 'a'));
  // Emails is both failed and written, because a category can be restored in part. The two lists
  // in the file do not exclude each other.
  ASSERT_TRUE(kp_utils_set_last_restore(failure.get(), KP_CATEGORY_SETTINGS | KP_CATEGORY_EMAILS,
                                        size));
  EXPECT_FALSE(exists(state_file("last-restore.placeholder")));
  // The categories come in an order of their own and not in that of the calls: emails precedes
  // media although media was set first.
  EXPECT_EQ(kp::test::read_file(state_file("last-restore.xml")),
            "<last-restore>\n  <size>5368709123</size>\n  <incomplete-categories>\n"
            "    <emails>corrupt backup</emails>\n"
            "    <media>insufficient space</media>\n"
            "    <other>cancelled</other>\n"
            "  </incomplete-categories>\n  <written-categories>\n"
            "    <emails/>\n    <settings/>\n"
            "  </written-categories>\n</last-restore>\n");

  LastRestore last = read_last_restore();
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.size, size);
  EXPECT_EQ(last.written, KP_CATEGORY_SETTINGS | KP_CATEGORY_EMAILS);
  ASSERT_NE(last.failure, nullptr);
  // Goes through every category, so one without a failure must also read back as absent.
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    EXPECT_EQ(kp_restore_failure_get_category_reason(last.failure.get(), category),
              kp_restore_failure_get_category_reason(failure.get(), category))
        << category;
  }

  // No record must read back as null and not as a record without entries. The largest 64-bit
  // number shows that the size is parsed as unsigned over its full range.
  ASSERT_TRUE(kp_utils_set_last_restore(nullptr, 0, G_MAXUINT64));
  last = read_last_restore();
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.size, G_MAXUINT64);
  EXPECT_EQ(last.failure, nullptr);
  EXPECT_EQ(last.written, 0u);
}

// A path of 3001 characters, longer than the state file can hold.
std::string long_path(char letter)
{
  // The slash takes the place of the first letter, so the length stays 3001. The letter differs
  // between the two callers, so details that were swapped would be noticed.
  std::string path(3001, letter);
  path[0] = '/';
  return path;
}

// Where each category's failure was met, and the figures of one that ran
// out of space, are told after the reboot too; a full device that has only
// the placeholder's room keeps the reasons at least.
TEST(LastRestore, KeepsWhereAndHowMuchWhileThereIsRoom)
{
  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  // The detail is stored in an attribute, so its angle brackets have to be escaped there, as the
  // text looked for below shows.
  kp_restore_failure_set_category_detail(failure.get(), KP_CATEGORY_MEDIA, "/home/u/My <Docs>");
  kp_restore_failure_set_category_space(failure.get(), KP_CATEGORY_MEDIA, 12,
                                        G_GUINT64_CONSTANT(5) << 30);
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_SETTINGS,
                                         KP_RESTORE_FAILURE_READ_ONLY);
  kp_restore_failure_set_category_detail(failure.get(), KP_CATEGORY_SETTINGS,
                                         long_path('s').c_str());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_OTHER,
                                         KP_RESTORE_FAILURE_PERMISSION_DENIED);
  kp_restore_failure_set_category_detail(failure.get(), KP_CATEGORY_OTHER,
                                         long_path('o').c_str());
  // Compares a record read from the file with the one written. Reasons must match in either case;
  // with details false, every detail and every space figure must be missing from what was read.
  auto same = [&failure](KpRestoreFailure *read, bool details) {
    for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
      KpCategory category = kp_category_from_index(i);
      SCOPED_TRACE(category);
      EXPECT_EQ(kp_restore_failure_get_category_reason(read, category),
                kp_restore_failure_get_category_reason(failure.get(), category));
      const char *detail = kp_restore_failure_get_category_detail(failure.get(), category);
      EXPECT_STREQ(kp_restore_failure_get_category_detail(read, category),
                   details ? detail : nullptr);
      guint64 free_space = 0, needed = 0;
      // Null outputs ask only whether there are figures, here for the record that was written.
      bool space = kp_restore_failure_get_category_space(failure.get(), category, nullptr, nullptr);
      EXPECT_EQ(kp_restore_failure_get_category_space(read, category, &free_space, &needed),
                details && space);
      if (details && space) {
        // Media is the only category given figures, so the numbers set above can be compared
        // directly.
        EXPECT_EQ(free_space, 12u);
        EXPECT_EQ(needed, G_GUINT64_CONSTANT(5) << 30);
      }
    }
  };
  ASSERT_TRUE(kp_utils_set_last_restore(failure.get(), KP_CATEGORY_MEDIA, 7));
  EXPECT_TRUE(kp::test::read_file(state_file("last-restore.xml"))
                  .find("    <media detail=\"/home/u/My &lt;Docs&gt;\" free=\"12\" "
                        "needed=\"5368709120\">insufficient space</media>\n") != std::string::npos);
  LastRestore last = read_last_restore();
  ASSERT_TRUE(last.ok && last.failure);
  same(last.failure.get(), true);

  // What follows mounts a file system. The requirement stands here and not at the top, so that the
  // checks above run even where mounting is not possible.
  KP_REQUIRE_PRIVATE_NS();
  ASSERT_EQ(g_mkdir_with_parents(state_dir().c_str(), 0755), 0);
  // Mounting over the directory hides the file written above, so the next read can see only what
  // is written from here on. The small limit makes it quick to fill.
  kp::test::mount_tmpfs(state_dir(), "64k");
  // Must come before the filler, or there would be no room left to reserve.
  ASSERT_TRUE(kp_utils_set_restore_placeholder());
  {
    kp::Fd fd(g_open(state_file("filler").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'x');
    // Goes on until write no longer succeeds, which happens when the file system is full. The
    // braces close the file before the state is written.
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
  }
  // The only room is what the placeholder gives back. tmpfs hands out whole pages, commonly 4096
  // bytes, so removing the 256-byte placeholder frees one page. Two details of 3001 characters
  // need at least 6002 bytes and do not fit, while the reasons alone do. The write must then
  // succeed without the details instead of failing.
  ASSERT_TRUE(kp_utils_set_last_restore(failure.get(), KP_CATEGORY_MEDIA, 7));
  last = read_last_restore();
  ASSERT_TRUE(last.ok && last.failure);
  same(last.failure.get(), false);
}

// There is no field for success, because each row is expected to read and to give no failure
// record. A null warning means that the log must stay empty.
struct RestoreFileCase {
  const char *name;
  const char *content;
  guint64 size;
  KpCategory written;
  const char *warning;
};

void PrintTo(const RestoreFileCase &c, std::ostream *os) { *os << c.name; }

class LastRestoreFile : public testing::TestWithParam<RestoreFileCase> {};

TEST_P(LastRestoreFile, Reads)
{
  const RestoreFileCase &c = GetParam();
  kp::test::write_file(state_file("last-restore.xml"), c.content);
  kp::test::GLibLogCapture log;
  LastRestore last = read_last_restore();
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.size, c.size);
  EXPECT_EQ(last.written, c.written);
  EXPECT_EQ(last.failure, nullptr);
  if (c.warning != nullptr)
    EXPECT_TRUE(log.has_warning(c.warning));
  else
    EXPECT_EQ(log.size(), 0u);
}

// The element for incomplete categories, when it holds none, still reads as no failure. 96 is the
// mask of settings and applications, 32 + 64. The negative size is turned back by adding
// 4294967296: -1073741824 becomes 3221225472, which is 3 GiB. An unknown category brings a warning
// and is skipped, while media beside it is kept.
INSTANTIATE_TEST_SUITE_P(
    LastRestore, LastRestoreFile,
    testing::Values(
        RestoreFileCase{"EmptyIncompleteCategories",
                        "<last-restore>\n  <size>100</size>\n  <incomplete-categories>\n"
                        "  </incomplete-categories>\n  <written-categories>\n"
                        "    <settings/>\n    <applications/>\n"
                        "  </written-categories>\n</last-restore>\n",
                        100, 96, nullptr},
        RestoreFileCase{"SizeWithTrailingText", "<last-restore><size>12ab</size></last-restore>",
                        12, 0, "Invalid size in last restore info."},
        // Files of earlier versions held the low 32 bits as a signed number.
        RestoreFileCase{"NegativeSizeOfOlderFiles",
                        "<last-restore><size>-1073741824</size></last-restore>",
                        G_GUINT64_CONSTANT(3221225472), 0, nullptr},
        RestoreFileCase{"UnknownWrittenCategory",
                        "<last-restore><written-categories><media/><pictures/>"
                        "</written-categories></last-restore>",
                        0, KP_CATEGORY_MEDIA, "Invalid category"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LastRestore, UnknownReasonIsKeptAsMinusOne)
{
  // The capital letter keeps Cancelled from matching its keyword, and bookmarks has no text at
  // all. Both stay recorded as -1, so the failures are not lost, while pictures is no category and
  // only brings a warning.
  kp::test::write_file(state_file("last-restore.xml"),
                       "<last-restore><incomplete-categories>\n"
                       "<contacts>Cancelled</contacts><bookmarks/><pictures>cancelled</pictures>"
                       "</incomplete-categories></last-restore>");
  kp::test::GLibLogCapture log;
  LastRestore last = read_last_restore();
  ASSERT_TRUE(last.ok);
  ASSERT_NE(last.failure, nullptr);
  EXPECT_EQ(kp_restore_failure_get_category_reason(last.failure.get(), KP_CATEGORY_CONTACTS), -1);
  EXPECT_EQ(kp_restore_failure_get_category_reason(last.failure.get(), KP_CATEGORY_BOOKMARKS), -1);
  EXPECT_TRUE(kp_restore_failure_has_category(last.failure.get(), KP_CATEGORY_CONTACTS));
  EXPECT_TRUE(kp_restore_failure_has_category(last.failure.get(), KP_CATEGORY_BOOKMARKS));
  // The unknown name must not have been stored under an empty mask either.
  EXPECT_FALSE(kp_restore_failure_has_category(last.failure.get(), 0));
  EXPECT_TRUE(log.has_warning("Invalid category"));
}

TEST(LastRestore, ForeignFilesReadAsFalseWithClearedOutputs)
{
  // Three ways to be unusable: well-formed XML with another root, a root that is never closed, and
  // text that is not XML.
  for (const char *content : {"<last-backup/>", "<last-restore>", "not xml"}) {
    kp::test::write_file(state_file("last-restore.xml"), content);
    // The outputs start with junk, so a getter that returned early without clearing them would be
    // caught. The pointer leads to no record and is only compared, so the getter must overwrite it
    // without releasing what it held.
    KpRestoreFailure *failure = reinterpret_cast<KpRestoreFailure *>(&content);
    KpCategory written = 7;
    guint64 size = 7;
    EXPECT_FALSE(kp_utils_get_last_restore(&failure, &written, &size)) << content;
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(size, 0u);
  }
}

TEST(LastRestore, UnsetRemovesTheFileAndThePlaceholder)
{
  // Nothing is there yet, so this shows that removing absent files does no harm.
  kp_utils_unset_last_restore();
  ASSERT_TRUE(kp_utils_set_last_restore(nullptr, KP_CATEGORY_SETTINGS, 1));
  // Written after the state, because the call above removes a placeholder that it finds.
  kp::test::write_file(state_file("last-restore.placeholder"), std::string(256, 'a'));
  kp_utils_unset_last_restore();
  EXPECT_FALSE(exists(state_file("last-restore.xml")));
  EXPECT_FALSE(exists(state_file("last-restore.placeholder")));
  EXPECT_FALSE(read_last_restore().ok);
}

TEST(LastRestore, PlaceholderReservesRoomUntilTheStateIsWritten)
{
  ASSERT_TRUE(kp_utils_set_restore_placeholder());
  // The content carries no meaning; the 256 bytes are there only to occupy room until the state is
  // written.
  EXPECT_EQ(kp::test::read_file(state_file("last-restore.placeholder")), std::string(256, 'a'));
  kp_utils_unset_restore_placeholder();
  EXPECT_FALSE(exists(state_file("last-restore.placeholder")));

  // Reserved once more, to show that writing the state removes the placeholder without the
  // explicit call.
  ASSERT_TRUE(kp_utils_set_restore_placeholder());
  ASSERT_TRUE(kp_utils_set_last_restore(nullptr, KP_CATEGORY_SETTINGS, 1));
  EXPECT_FALSE(exists(state_file("last-restore.placeholder")));
}

TEST(Flags, RestoredFlagAndStartupFlags)
{
  kp_backend_add_restored_flag();
  EXPECT_EQ(kp::test::read_file(state_file("startup-restored-flag")),
            "This file is generated automatically, do not delete it.");

  // Neither startup flag exists yet, so the first call has nothing to remove and must pass
  // quietly.
  kp_backend_remove_startup_flag();
  const std::string home = kp::test::home();
  // These flags lie in the home directory itself, not in the state directory like the restored
  // flag.
  kp::test::write_file(home + "/first-boot-flag", "");
  kp::test::write_file(home + "/.suw_first_run", "");
  kp_backend_remove_startup_flag();
  EXPECT_FALSE(exists(home + "/first-boot-flag"));
  EXPECT_FALSE(exists(home + "/.suw_first_run"));
}

TEST(Writers, FailWhenTheStateDirectoryIsAFile)
{
  KP_START_SYSLOG(log);
  // A plain file under the directory's name makes creating the directory fail even for root, which
  // permission bits would not do.
  kp::test::write_file(state_dir(), "in the way");
  EXPECT_FALSE(kp_utils_set_last_backup("n", "t", 1));
  EXPECT_TRUE(log.contains("Couldn't create backup directory: " + state_dir(), LOG_WARNING))
      << log.dump();
  EXPECT_FALSE(kp_utils_set_last_restore(nullptr, KP_CATEGORY_SETTINGS, 1));
  EXPECT_FALSE(kp_utils_set_restore_placeholder());
  // Returns nothing to check, so what counts is that the file in the way keeps its content.
  kp_backend_add_restored_flag();
  EXPECT_EQ(kp::test::read_file(state_dir()), "in the way");
}

TEST(Writers, FailOnAReadOnlyStateDirectory)
{
  KP_REQUIRE_PRIVATE_NS();
  ASSERT_EQ(g_mkdir_with_parents(state_dir().c_str(), 0755), 0);
  kp::test::mount_tmpfs(state_dir(), "1M");
  // A read-only mount stops root as well, while a directory without write permission would not.
  // The directory exists here, so the failure comes from writing the file and not from creating
  // its folder.
  kp::test::remount_read_only(state_dir());
  EXPECT_FALSE(kp_utils_set_last_backup("n", "t", 1));
  EXPECT_FALSE(kp_utils_set_last_restore(nullptr, KP_CATEGORY_SETTINGS, 1));
}

TEST(Writers, FailOnAFullStateDirectory)
{
  KP_REQUIRE_PRIVATE_NS();
  ASSERT_EQ(g_mkdir_with_parents(state_dir().c_str(), 0755), 0);
  // No placeholder is written before the filler this time, so there is no reserved room to fall
  // back on.
  kp::test::mount_tmpfs(state_dir(), "64k");
  {
    kp::Fd fd(g_open(state_file("filler").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'x');
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
  }
  Failure failure(kp_restore_failure_new());
  // Marks all categories, though none has a detail, so the writer cannot save room by leaving
  // details out.
  kp_restore_failure_add_categories(failure.get(), KP_CATEGORY_ALL,
                                    KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  EXPECT_FALSE(kp_utils_set_last_restore(failure.get(), KP_CATEGORY_ALL, 1));
  // The name alone is 8192 characters long, so it cannot slip into a small remainder of free room.
  EXPECT_FALSE(kp_utils_set_last_backup(std::string(8192, 'n').c_str(), "t", 1));
  // A placeholder that could not be written whole is not left behind.
  EXPECT_FALSE(kp_utils_set_restore_placeholder());
  EXPECT_FALSE(exists(state_file("last-restore.placeholder")));
}

TEST(Writers, NullNamesGiveCriticals)
{
  kp::test::GLibLogCapture log;
  EXPECT_FALSE(kp_utils_set_last_backup(nullptr, "t", 1));
  EXPECT_FALSE(kp_utils_set_last_backup("n", nullptr, 1));
  EXPECT_TRUE(log.has_critical("name != NULL"));
  EXPECT_TRUE(log.has_critical("target_name != NULL"));
  // Null arguments must be refused before anything reaches the disk, so no half-filled file is
  // left for a later read.
  EXPECT_FALSE(exists(state_file("last-backup.xml")));
}

}  // namespace
