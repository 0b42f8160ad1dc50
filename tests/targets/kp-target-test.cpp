/*
 * Tests a single target without the manager: its properties, its cached list of backups, and
 * preparing, removing and measuring free space. Most tests mount a small card, put backups below
 * its "backups" directory, and create a target from the card's URI. Listing fills the target's
 * cache; a later change on disk drops it and emits "backups-changed", but only once the main loop
 * has run, hence the calls to iterate_until. Several tests put links, locks, stray files or a
 * read-only mount in the way to pin down what the target refuses to touch.
 */
#include "kp-target.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kp-error-utils.h"
#include "kp-targets-test-support.h"
#include "kp-test-syslog.h"

namespace {

using kp::test::iterate_until;
using kp::test::uri_of;
using kp::test::write_backup;

// Tests set the count back to zero before the next change they wait for. The handler is never
// disconnected, so the main loop must not run for the target once the counter is gone.
struct SignalCounter {
  int count = 0;
  static void on_changed(KpTarget *, SignalCounter *self) { self->count++; }
  void watch(KpTarget *target)
  {
    g_signal_connect(target, "backups-changed", G_CALLBACK(on_changed), this);
  }
};

// Puts a space after every name, so an empty list gives an empty string. The list belongs to the
// target and is not freed here.
std::string backup_names(KpTarget *target)
{
  std::string names;
  for (GList *l = kp_target_get_backups(target); l != nullptr; l = l->next)
    names += std::string(kp_backup_info_get_name(static_cast<KpBackupInfo *>(l->data))) + " ";
  return names;
}

// Nothing is mounted; the values come from the URI and the defaults alone. The backups location is
// the root URI with "/backups" added.
TEST(Target, DefaultBackupsLocationAndProperties)
{
  kp::Ref<KpTarget> target(kp_target_new("file:///media/mmc1"));
  EXPECT_STREQ(kp_target_get_uri(target.get()), "file:///media/mmc1");
  EXPECT_STREQ(kp_target_get_backups_uri(target.get()), "file:///media/mmc1/backups");
  EXPECT_EQ(kp_target_get_display_name(target.get()), nullptr);
  EXPECT_FALSE(kp_target_get_is_available(target.get()));
  EXPECT_FALSE(kp_target_get_is_read_only(target.get()));
  EXPECT_FALSE(kp_target_get_is_persistent(target.get()));

  char *location = nullptr;
  // Unlike the getters above, g_object_get hands out a copy that the caller has to free.
  g_object_get(target.get(), "backups-location", &location, nullptr);
  EXPECT_STREQ(location, "file:///media/mmc1/backups");
  g_free(location);

  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(target.get()), "uri");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(g_param_spec_get_blurb(spec), "The URI of this target");
  // The URI can be given only at construction, so it cannot change under a target in use.
  EXPECT_TRUE(spec->flags & G_PARAM_CONSTRUCT_ONLY);
}

// The flag starts as FALSE. Setting TRUE notifies, TRUE again does not, and FALSE does, which
// makes two.
TEST(Target, SettersNotifyOnlyOnChange)
{
  kp::Ref<KpTarget> target(kp_target_new("file:///media/mmc1"));
  int notified = 0;
  g_signal_connect(target.get(), "notify::is-available",
                   G_CALLBACK(+[](GObject *, GParamSpec *, int *n) { (*n)++; }), &notified);
  kp_target_set_is_available(target.get(), TRUE);
  kp_target_set_is_available(target.get(), TRUE);
  kp_target_set_is_available(target.get(), FALSE);
  EXPECT_EQ(notified, 2);
}

TEST(Target, BackupsLocationOutsideTheRootIsRefused)
{
  KP_START_SYSLOG(log);
  kp::Ref<KpTarget> target(kp_target_new("file:///media/mmc1"));
  for (const char *outside : {"file:///home/user/backups", "file:///media/mmc10/backups"}) {
    kp_target_set_backups_uri(target.get(), outside);
    EXPECT_STREQ(kp_target_get_backups_uri(target.get()), "file:///media/mmc1/backups") << outside;
  }
  EXPECT_TRUE(log.contains("Backups location must be below the root uri", LOG_WARNING))
      << log.dump();
  kp_target_set_backups_uri(target.get(), "file:///media/mmc1/other");
  EXPECT_STREQ(kp_target_get_backups_uri(target.get()), "file:///media/mmc1/other");
}

TEST(Target, ListsBackupsNewestFirstFromTheCache)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  write_backup(card + "/backups", "old", 100);
  write_backup(card + "/backups", "new", 200);
  // Well-formed XML that holds none of the expected metadata.
  kp::test::write_file(card + "/backups/broken/backup.metadata", "<nothing/>");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));

  // The backup whose metadata does not read is listed last, damaged.
  EXPECT_EQ(backup_names(target.get()), "new old broken ");
  // The same pointer twice shows that the second call does not build a new list. Callers only
  // borrow it.
  EXPECT_EQ(kp_target_get_backups(target.get()), kp_target_get_backups(target.get()));

  // Unlike the list, a lookup by name returns a reference of its own, which has to be released.
  KpBackupInfo *found = kp_target_get_backup_by_name(target.get(), "old");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(kp_backup_info_get_timestamp(found), 100);
  kp_backup_info_unref(found);
  found = kp_target_get_backup_by_name(target.get(), "broken");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(kp_backup_info_get_is_damaged(found));
  kp_backup_info_unref(found);
}

// Goes through two ways of writing metadata, each in two steps: first the directory appears, then
// the file in it. Each step must signal by itself.
TEST(Target, WritingNewMetadataDropsTheCacheAndSignals)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  std::string backups = card + "/backups";
  write_backup(backups, "first", 100);
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  SignalCounter changes;
  changes.watch(target.get());
  // Fills the cache, so there is something to drop when the first directory appears.
  EXPECT_EQ(backup_names(target.get()), "first ");

  // Written in place, as the archiver does, and through a rename.
  for (const char *name : {"in-place", "renamed"}) {
    ASSERT_EQ(g_mkdir((backups + "/" + name).c_str(), 0700), 0);
    ASSERT_TRUE(iterate_until([&] { return changes.count > 0; })) << "new directory " << name;
    changes.count = 0;
    // Caches the list while the new directory still has no metadata. If the write below did not
    // drop this cache, the outdated record would still be there in the final check.
    kp_target_get_backups(target.get());

    std::string path = backups + "/" + name + "/backup.metadata";
    // The stream is a temporary, so the file is opened under its final name, written and closed
    // within this one statement.
    if (std::string(name) == "in-place")
      std::ofstream(path) << kp::test::metadata(300);
    else
      kp::test::write_file(path, kp::test::metadata(400));
    ASSERT_TRUE(iterate_until([&] { return changes.count > 0; })) << "metadata of " << name;
    changes.count = 0;
  }
  // Newest first by the timestamps written: 400, 300 and 100.
  EXPECT_EQ(backup_names(target.get()), "renamed in-place first ");
}

// The card has no backups directory when the target is made, so there is nothing yet to watch at
// that path. The empty list is cached by the first check, and the new backup shows up only if the
// cache is dropped later.
TEST(Target, BackupsDirectoryCreatedLaterIsFollowed)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  SignalCounter changes;
  changes.watch(target.get());
  EXPECT_EQ(backup_names(target.get()), "");

  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  write_backup(card + "/backups", "first", 100);
  ASSERT_TRUE(iterate_until([&] { return changes.count > 0; }));
  EXPECT_EQ(backup_names(target.get()), "first ");
}

// The backup holds nested directories and a link to a directory outside the card, so the removal
// has to go down the tree without leaving it. With the last backup gone, the empty backups
// directory goes too.
TEST(Target, RemovingTheLastBackupRemovesTheBackupsDirectory)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  std::string outside = kp::test::scratch_dir("outside");
  kp::test::write_file(outside + "/keep", "x");
  write_backup(card + "/backups", "only", 100);
  kp::test::write_file(card + "/backups/only/media.zip", "zip");
  kp::test::write_file(card + "/backups/only/sub/deeper/file", "x");
  ASSERT_EQ(symlink(outside.c_str(), (card + "/backups/only/link").c_str()), 0);
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  SignalCounter changes;
  changes.watch(target.get());

  GList *backups = kp_target_get_backups(target.get());
  ASSERT_EQ(g_list_length(backups), 1u);
  EXPECT_TRUE(
      kp_target_remove_backup(target.get(), static_cast<KpBackupInfo *>(backups->data)));
  // Checked before the main loop runs again, so the removal itself must bring the list up to date
  // and not leave that to the signal.
  EXPECT_EQ(kp_target_get_backups(target.get()), nullptr);
  EXPECT_FALSE(g_file_test((card + "/backups").c_str(), G_FILE_TEST_EXISTS));
  // A link inside the backup is removed, not followed.
  EXPECT_TRUE(g_file_test((outside + "/keep").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(iterate_until([&] { return changes.count > 0; }));

  // The next backup, in a backups directory made anew, is still seen.
  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  write_backup(card + "/backups", "next", 200);
  // The counter is already above zero from the removal, so the wait looks at the names instead.
  EXPECT_TRUE(iterate_until([&] { return backup_names(target.get()) == "next "; }));
}

// The second removal fails because the directory is already gone. The record itself stays valid in
// between, since the lookup gave the test its own reference.
TEST(Target, RemovingABackupKeepsTheOthers)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  write_backup(card + "/backups", "a", 100);
  write_backup(card + "/backups", "b", 200);
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  KpBackupInfo *a = kp_target_get_backup_by_name(target.get(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(kp_target_remove_backup(target.get(), a));
  EXPECT_FALSE(kp_target_remove_backup(target.get(), a));
  kp_backup_info_unref(a);
  EXPECT_TRUE(g_file_test((card + "/backups/b/backup.metadata").c_str(), G_FILE_TEST_EXISTS));
}

// A lock on a backup protects it from both removal and the clearing of leftovers. Preparing still
// succeeds while the lock is held; it just passes over that backup.
TEST(Target, BackupHeldByAnotherOperationIsNeitherRemovedNorCleaned)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  write_backup(card + "/backups", "held", 100);
  std::string leftover = card + "/backups/held/.gsf-being-written";
  kp::test::write_file(leftover, "part of an archive");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  KpBackupInfo *held = kp_target_get_backup_by_name(target.get(), "held");
  ASSERT_NE(held, nullptr);

  kp::Error error;
  kp::Fd lock(kp_backup_info_lock(held, FALSE, error.out()));
  ASSERT_GE(lock.get(), 0) << error.message();
  kp::Error busy;
  // The second attempt fails although it comes from the same process, so the lock also keeps apart
  // two operations within one program. It reports busy at once instead of waiting.
  EXPECT_EQ(kp_backup_info_lock(held, FALSE, busy.out()), -1);
  EXPECT_TRUE(g_error_matches(busy.get(), G_IO_ERROR, G_IO_ERROR_BUSY)) << busy.message();
  EXPECT_FALSE(kp_target_remove_backup(target.get(), held));
  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  EXPECT_TRUE(g_file_test(leftover.c_str(), G_FILE_TEST_EXISTS));

  // Assigning an empty descriptor closes the old one, which releases the lock. The same calls as
  // before now clear the leftover and remove the backup.
  lock = kp::Fd();
  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  EXPECT_FALSE(g_file_test(leftover.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(kp_target_remove_backup(target.get(), held));
  kp_backup_info_unref(held);
  EXPECT_FALSE(g_file_test((card + "/backups/held").c_str(), G_FILE_TEST_EXISTS));
}

// The backups directory is a link to a place outside the card that holds a proper backup. Listing,
// lookup, preparing and removal must each refuse to go through it.
TEST(Target, BackupsDirectoryThatIsALinkIsNotFollowed)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  std::string elsewhere = kp::test::scratch_dir("elsewhere");
  write_backup(elsewhere, "theirs", 100);
  ASSERT_EQ(symlink(elsewhere.c_str(), (card + "/backups").c_str()), 0);
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));

  EXPECT_EQ(kp_target_get_backups(target.get()), nullptr);
  EXPECT_EQ(kp_target_get_backup_by_name(target.get(), "theirs"), nullptr);
  kp::Error error;
  EXPECT_FALSE(kp_target_prepare_for_backup(target.get(), error.out()));
  EXPECT_TRUE(g_error_matches(error.get(), KP_ERROR, KP_ERROR_BACKUP_FAILED));
  // The lookup finds nothing, so the record is built by hand with a path that leads through the
  // link. This reaches the check in the removal itself.
  kp::Ref<GFile> dir(g_file_new_for_path((card + "/backups/theirs").c_str()));
  KpBackupInfo *info = kp_backup_info_new(dir.get(), 100, FALSE, nullptr, nullptr, 0);
  EXPECT_FALSE(kp_target_remove_backup(target.get(), info));
  kp_backup_info_unref(info);
  EXPECT_TRUE(g_file_test((elsewhere + "/theirs/backup.metadata").c_str(), G_FILE_TEST_EXISTS));
}

// Whether the backups directory is there before the card turns read-only, and whether preparing is
// then expected to succeed.
struct ReadOnlyCase {
  bool backups_exist;
  bool succeeds;
};

class PrepareReadOnlyTest : public testing::TestWithParam<ReadOnlyCase> {};

// Preparing fails only when it would have to create the directory. If that exists, the call
// succeeds even on a read-only card, so success does not mean that a backup can be written.
// Nothing here sets the target's own read-only flag, so the error has to come from the file
// system.
TEST_P(PrepareReadOnlyTest, ReadOnlyCard)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  if (GetParam().backups_exist)
    g_mkdir((card + "/backups").c_str(), 0700);
  // The directory has to be made before this, as nothing can be created on the card afterwards.
  kp::test::remount_read_only(card);
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));

  kp::Error error;
  EXPECT_EQ(kp_target_prepare_for_backup(target.get(), error.out()), GetParam().succeeds);
  if (GetParam().succeeds) {
    EXPECT_FALSE(error);
  } else {
    EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_BACKUP_READ_ONLY)) << error.message();
    EXPECT_STREQ(error.message(), "Memory card read-only");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareReadOnlyTest,
                         testing::Values(ReadOnlyCase{false, false}, ReadOnlyCase{true, true}),
                         [](const testing::TestParamInfo<ReadOnlyCase> &info) {
                           return info.param.backups_exist ? "BackupsDirectoryExists"
                                                           : "BackupsDirectoryMissing";
                         });

// The first call creates the directory, the second finds it there and clears partial files out of
// the backups in it. Names beginning with .gsf are removed; .other shows that being hidden is not
// enough.
TEST(Target, PrepareCreatesThePrivateBackupsDirectoryAndRemovesLeftovers)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  struct stat st;
  ASSERT_EQ(stat((card + "/backups").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0700, for the owner only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string dir = card + "/backups/b";
  write_backup(card + "/backups", "b", 100);
  for (const char *name : {".gsf", ".gsf-save-XYZ12", ".gsfout"})
    kp::test::write_file(dir + "/" + name, "partial");
  kp::test::write_file(dir + "/media.zip", "zip");
  kp::test::write_file(dir + "/.other", "kept");
  ASSERT_TRUE(kp_target_prepare_for_backup(target.get(), nullptr));
  for (const char *name : {".gsf", ".gsf-save-XYZ12", ".gsfout"})
    EXPECT_FALSE(g_file_test((dir + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
  for (const char *name : {"media.zip", ".other", "backup.metadata"})
    EXPECT_TRUE(g_file_test((dir + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
}

// A plain file has the name of the directory. This gives the general failure and not the read-only
// error, as the card itself can be written.
TEST(Target, PrepareFailsWhereTheBackupsDirectoryCannotBeMade)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "8M");
  kp::test::write_file(card + "/backups", "a file in the way");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  kp::Error error;
  EXPECT_FALSE(kp_target_prepare_for_backup(target.get(), error.out()));
  EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_BACKUP_FAILED)) << error.message();
  EXPECT_STREQ(error.message(), "Failed to access backup dir");
}

// The upper bound is the size of the card, 8388608 bytes, so a figure taken from the larger file
// system around it would normally fail the test.
TEST(Target, FreeSpaceOfTheCard)
{
  KP_START_SYSLOG(log);
  std::string card = kp::test::mount_card("card", "8M");
  kp::Ref<KpTarget> target(kp_target_new(uri_of(card).c_str()));
  guint64 free_space = kp_target_calculate_free_space(target.get());
  EXPECT_GT(free_space, 0u);
  EXPECT_LE(free_space, 8u * 1024 * 1024);

  kp::Ref<KpTarget> missing(kp_target_new("file:///nonexistent/card"));
  // Zero also stands for a failed query, so only the logged warning tells it from a full card.
  EXPECT_EQ(kp_target_calculate_free_space(missing.get()), 0u);
  EXPECT_TRUE(log.contains("Could not calculate free space for uri:'file:///nonexistent/card'",
                           LOG_WARNING))
      << log.dump();
}

TEST(Target, ChecksItsArguments)
{
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*KP_IS_TARGET (target)*");
  EXPECT_EQ(kp_target_get_backups(nullptr), nullptr);
  g_test_assert_expected_messages();
  // The call passes an empty string, not null, and is refused by the same condition. The pattern
  // names only a part of that condition, and the wildcards cover the rest.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*uri_str != NULL*");
  EXPECT_EQ(kp_target_new(""), nullptr);
  g_test_assert_expected_messages();
}

}  // namespace
