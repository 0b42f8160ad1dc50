/*
 * Runs the target manager against real mounts and checks which targets it lists, in what order,
 * and what it signals. The fixture points two environment variables at scratch directories; a test
 * mounts file systems there, before or after it first gets the manager, and so covers both the
 * initial scan and changes at run time. Changes at run time reach the manager through the main
 * loop, so a test that expects one spins iterate_until on a condition, mostly an event kept by the
 * Recorder. The manager is one shared object, which is shut down after each fixture test so that
 * the next starts without its targets.
 */
#include "kp-target-manager.h"

#include <fcntl.h>
#include <gio/gunixmounts.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kp-i18n.h"
#include "kp-target-volume.h"
#include "kp-targets-test-support.h"

namespace {

using kp::test::iterate_until;
using kp::test::uri_of;
using kp::test::write_backup;

// Records the manager's signals, and the "is-available" notifications of the
// targets it adds, in the order they arrive.
struct Recorder {
  std::vector<std::string> events;
  // Borrowed, and null until watch() is called. The manager must outlive the recorder, because the
  // destructor still walks its target list.
  KpTargetManager *manager = nullptr;

  // The signal handlers hold the address of this object, so a copy would receive nothing and yet
  // disconnect the original's handlers.
  Recorder() = default;
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;
  // Locals of a test body are destroyed before TearDown shuts the manager down, so the list can
  // still be read here. Targets that have left the list were already disconnected in on_removed.
  ~Recorder()
  {
    if (manager == nullptr)
      return;
    g_signal_handlers_disconnect_by_data(manager, this);
    for (GList *l = kp_target_manager_get_targets(manager); l != nullptr; l = l->next)
      g_signal_handlers_disconnect_by_data(l->data, this);
  }

  static std::string name(KpTarget *target) { return kp_target_get_uri(target); }

  // Reads the flag at the moment of the notification, so a card going away is kept as "available=0
  // " followed by its URI.
  static void on_available(KpTarget *target, GParamSpec *, Recorder *self)
  {
    self->events.push_back(std::string("available=") +
                           (kp_target_get_is_available(target) ? "1 " : "0 ") + name(target));
  }
  static void on_added(KpTargetManager *, KpTarget *target, Recorder *self)
  {
    self->events.push_back("added " + name(target));
    // The connection starts only with "target-added", so a change of availability before that
    // signal is not recorded.
    g_signal_connect(target, "notify::is-available", G_CALLBACK(on_available), self);
  }
  static void on_removed(KpTargetManager *, KpTarget *target, Recorder *self)
  {
    self->events.push_back("removed " + name(target));
    // The destructor visits only targets still in the manager's list. A removed target that
    // someone else keeps alive would otherwise go on calling into a dead recorder.
    g_signal_handlers_disconnect_by_data(target, self);
  }
  static void on_backups(KpTargetManager *, KpTarget *target, Recorder *self)
  {
    self->events.push_back("backups " + name(target));
  }

  // Call it once, since a second call would connect the handlers again and record each event
  // twice. Targets the manager already has cause no "added" event; they are only connected for
  // their availability.
  void watch(KpTargetManager *watched)
  {
    manager = watched;
    g_signal_connect(manager, "target-added", G_CALLBACK(on_added), this);
    g_signal_connect(manager, "target-removed", G_CALLBACK(on_removed), this);
    g_signal_connect(manager, "target-backups-changed", G_CALLBACK(on_backups), this);
    for (GList *l = kp_target_manager_get_targets(manager); l != nullptr; l = l->next)
      g_signal_connect(l->data, "notify::is-available", G_CALLBACK(on_available), this);
  }

  // Matches the whole string against everything kept since the last clear. Clear the events before
  // waiting for something that may have happened already, or the wait ends at once.
  bool saw(const std::string &event) const
  {
    for (const auto &e : events)
      if (e == event)
        return true;
    return false;
  }
};

class TargetManagerTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    internal_ = kp::test::scratch_dir("internal");
    external_ = kp::test::scratch_dir("external");
    // TRUE replaces a value left by the environment or by an earlier test. Both variables are set
    // before the test body first gets the manager.
    g_setenv("INTERNAL_MMC_MOUNTPOINT", internal_.c_str(), TRUE);
    g_setenv("MMC_MOUNTPOINT", external_.c_str(), TRUE);
  }
  // Also runs after a test that has already shut the manager down itself, so a second shutdown in
  // a row has to be harmless.
  void TearDown() override { kp_target_manager_shutdown(); }

  // Keeps the order of the manager's list, so comparing the result checks the order as well as the
  // members.
  static std::vector<std::string> target_uris(KpTargetManager *manager)
  {
    std::vector<std::string> uris;
    for (GList *l = kp_target_manager_get_targets(manager); l != nullptr; l = l->next)
      uris.push_back(kp_target_get_uri(KP_TARGET(l->data)));
    return uris;
  }

  // Looks the text up at each call, so the expected name is in the same language as the one the
  // manager proposes.
  static std::string base_name() { return _("back_ia_dia002_name"); }

  std::string internal_;
  std::string external_;
};

// Which card is mounted first; the list expected at the end is the same either way.
struct MountOrder {
  bool internal_first;
};

class MountOrderTest : public TargetManagerTest, public testing::WithParamInterface<MountOrder> {};

// The list has the internal card first whatever the order of mounting. With internal_first false
// the external target is added first, and the internal one must then be put in front of it.
TEST_P(MountOrderTest, CardsMountedAtRunTimeComeAndGoInOrder)
{
  KpTargetManager *manager = kp_target_manager_get();
  EXPECT_EQ(kp_target_manager_get_targets(manager), nullptr);
  Recorder recorder;
  recorder.watch(manager);

  std::string first = GetParam().internal_first ? internal_ : external_;
  std::string second = GetParam().internal_first ? external_ : internal_;
  kp::test::mount_tmpfs(first, "8M");
  // Waiting here before the second mount makes the two cards arrive as separate changes. Mounted
  // together, they could be found in one pass and the order of arrival would not be tested.
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("added " + uri_of(first)); }));
  kp::test::mount_tmpfs(second, "8M");
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("added " + uri_of(second)); }));
  EXPECT_EQ(target_uris(manager),
            (std::vector<std::string>{uri_of(internal_), uri_of(external_)}));
  for (GList *l = kp_target_manager_get_targets(manager); l != nullptr; l = l->next) {
    EXPECT_TRUE(KP_IS_TARGET_VOLUME(l->data));
    EXPECT_TRUE(kp_target_get_is_available(KP_TARGET(l->data)));
    EXPECT_FALSE(kp_target_get_is_persistent(KP_TARGET(l->data)));
  }

  // Drops the events of the mounting, so the comparison below sees exactly what the unmount
  // caused.
  recorder.events.clear();
  kp::test::unmount(external_);
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("removed " + uri_of(external_)); }));
  // The target has to turn unavailable before it is removed. In the reverse order on_removed would
  // already have disconnected the handler and the first event would be missing.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"available=0 " + uri_of(external_),
                                                       "removed " + uri_of(external_)}));
  EXPECT_EQ(target_uris(manager), (std::vector<std::string>{uri_of(internal_)}));
}

INSTANTIATE_TEST_SUITE_P(Orders, MountOrderTest,
                         testing::Values(MountOrder{true}, MountOrder{false}));

// No main loop runs between the mounts and the check, so the first get has to find the cards by
// itself. The external card is mounted first to show that the order is not that of mounting.
TEST_F(TargetManagerTest, CardsMountedBeforehandAreFoundAtOnce)
{
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  KpTargetManager *manager = kp_target_manager_get();
  EXPECT_EQ(target_uris(manager),
            (std::vector<std::string>{uri_of(internal_), uri_of(external_)}));
  EXPECT_EQ(kp_target_manager_get(), manager);
}

TEST_F(TargetManagerTest, MountsElsewhereGetNoTarget)
{
  KpTargetManager *manager = kp_target_manager_get();
  Recorder recorder;
  recorder.watch(manager);
  std::string elsewhere = kp::test::mount_card("elsewhere", "8M");
  // Mount events arrive in order: once the card's target is there, the
  // other mount has been seen too.
  kp::test::mount_tmpfs(external_, "8M");
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("added " + uri_of(external_)); }));
  EXPECT_EQ(target_uris(manager), (std::vector<std::string>{uri_of(external_)}));
}

// A card is mounted from the start, yet without the variables nothing ties its path to a target.
// With no backups to look at, the proposed name is the base name without a number.
TEST_F(TargetManagerTest, WithoutTheVariablesNoTargetIsEverMade)
{
  kp::test::mount_tmpfs(external_, "8M");
  g_unsetenv("INTERNAL_MMC_MOUNTPOINT");
  g_unsetenv("MMC_MOUNTPOINT");
  KpTargetManager *manager = kp_target_manager_get();
  EXPECT_EQ(kp_target_manager_get_targets(manager), nullptr);
  EXPECT_EQ(kp_target_manager_get_backups(manager), nullptr);
  kp::CharPtr name(kp_target_manager_request_unique_name(manager));
  EXPECT_EQ(name.get(), base_name());

  // The mount table changes; still no target.
  kp::test::mount_tmpfs(internal_, "8M");
  int changes = 0;
  // No signal of the manager can be waited for when nothing should happen. The test therefore
  // listens to the mount monitor itself, and the unmount made after connecting is sure to give it
  // a change to see.
  GUnixMountMonitor *monitor = g_unix_mount_monitor_get();
  g_signal_connect(monitor, "mounts-changed",
                   G_CALLBACK(+[](GUnixMountMonitor *, int *n) { (*n)++; }), &changes);
  kp::test::unmount(internal_);
  ASSERT_TRUE(iterate_until([&] { return changes > 0; }));
  EXPECT_EQ(kp_target_manager_get_targets(manager), nullptr);
  // The monitor is shared and may live on after the unref, so the handler must go before the
  // counter on this stack does.
  g_signal_handlers_disconnect_by_data(monitor, &changes);
  g_object_unref(monitor);
}

TEST_F(TargetManagerTest, TheSameCardMountedTwiceIsOneTarget)
{
  KpTargetManager *manager = kp_target_manager_get();
  Recorder recorder;
  recorder.watch(manager);
  kp::test::mount_tmpfs(external_, "8M");
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("added " + uri_of(external_)); }));
  // This stacks a second file system on the same directory, giving the mount table two entries for
  // one path. The internal card mounted next serves as the marker that both have been handled.
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("added " + uri_of(internal_)); }));
  EXPECT_EQ(target_uris(manager),
            (std::vector<std::string>{uri_of(internal_), uri_of(external_)}));

  // Taking off the upper mount leaves the card mounted.
  kp::test::unmount(external_);
  // Nothing is expected to happen to the external target, so the removal of the internal one is
  // what the test waits for.
  kp::test::unmount(internal_);
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("removed " + uri_of(internal_)); }));
  EXPECT_EQ(target_uris(manager), (std::vector<std::string>{uri_of(external_)}));
}

// A tmpfs has no label, so the names fall back to the translated internal and external texts. The
// internal card is read-only before the manager exists, the external one becomes so later, which
// covers both the first reading of the flag and its update.
TEST_F(TargetManagerTest, DisplayNameAndReadOnlyFlagComeFromTheMount)
{
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  kp::test::remount_read_only(internal_);
  KpTargetManager *manager = kp_target_manager_get();
  GList *targets = kp_target_manager_get_targets(manager);
  ASSERT_EQ(g_list_length(targets), 2u);
  KpTarget *internal = KP_TARGET(targets->data), *external = KP_TARGET(targets->next->data);
  EXPECT_STREQ(kp_target_get_display_name(internal), _("back_fi_dia002_memorycard_internal"));
  EXPECT_STREQ(kp_target_get_display_name(external), _("back_fi_dia002_memorycard_external"));
  EXPECT_TRUE(kp_target_get_is_read_only(internal));
  EXPECT_FALSE(kp_target_get_is_read_only(external));

  kp::test::remount_read_only(external_);
  // The target fetched earlier must take on the new flag itself; the test does not fetch the list
  // again.
  ASSERT_TRUE(iterate_until([&] { return kp_target_get_is_read_only(external); }));
}

TEST_F(TargetManagerTest, CardLabelIsTheDisplayName)
{
  KP_REQUIRE_TOOL("mkfs.ext4");
  KP_REQUIRE_TOOL("mount");
  std::string image = kp::test::scratch_dir("image") + "/card.img";
  {
    // The inner block ends the life of the descriptor before mkfs.ext4 opens the image. The file
    // is extended to 8388608 bytes without writing any data.
    kp::Fd fd(open(image.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), 8 * 1024 * 1024), 0);
  }
  int status = -1;
  // The -F option lets mkfs.ext4 work on a plain file without asking. The label has 12 characters,
  // within the 16 bytes ext4 allows.
  const char *mkfs[] = {"mkfs.ext4", "-q", "-F", "-L", "Holiday pics", image.c_str(), nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(mkfs), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  ASSERT_EQ(status, 0);
  const char *mount[] = {"mount", "-o", "loop", image.c_str(), external_.c_str(), nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(mount), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  // The assertion above only shows that the mount program could be run. Its exit status tells
  // whether loop devices can be used, which depends on the machine, so a failure skips the test.
  if (status != 0)
    GTEST_SKIP() << "cannot mount a loop device here";

  KpTargetManager *manager = kp_target_manager_get();
  GList *targets = kp_target_manager_get_targets(manager);
  ASSERT_EQ(g_list_length(targets), 1u);
  EXPECT_STREQ(kp_target_get_display_name(KP_TARGET(targets->data)), "Holiday pics");
  // The manager goes before the card is unmounted, so it does not handle this unmount. The list in
  // targets must not be used from here on.
  kp_target_manager_shutdown();
  kp::test::unmount(external_);
}

// Builds the volume directly from path, name and read-only flag, with no manager and no mount. A
// missing name and the two placeholder names give translated texts, while any other name is shown
// as it is. Unlike a plain target, a volume is available from the start.
TEST(TargetVolume, DisplayNameFromTheVolumeName)
{
  struct Case {
    const char *volume_name;
    std::string display_name;
  } cases[] = {
      {nullptr, _("back_fi_dia002_memorycard_external")},
      {"mmc-undefined-name", _("back_fi_dia002_memorycard_external")},
      {"mmc-undefined-name-internal", _("back_fi_dia002_memorycard_internal")},
      {"My card", "My card"},
  };
  for (const auto &c : cases) {
    kp::Ref<KpTargetVolume> volume(kp_target_volume_new("/media/mmc1", c.volume_name, TRUE));
    ASSERT_TRUE(volume);
    KpTarget *target = KP_TARGET(volume.get());
    EXPECT_EQ(kp_target_get_display_name(target), c.display_name);
    EXPECT_STREQ(kp_target_get_uri(target), "file:///media/mmc1");
    EXPECT_STREQ(kp_target_get_backups_uri(target), "file:///media/mmc1/backups");
    EXPECT_TRUE(kp_target_get_is_read_only(target));
    EXPECT_TRUE(kp_target_get_is_available(target));
  }
}

TEST_F(TargetManagerTest, NewMetadataOnACardIsAnnouncedAndListed)
{
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  write_backup(external_ + "/backups", "ext-old", 100);
  write_backup(internal_ + "/backups", "int-old", 50);
  write_backup(internal_ + "/backups", "int-new", 300);
  KpTargetManager *manager = kp_target_manager_get();
  Recorder recorder;
  recorder.watch(manager);

  // Frees only the list nodes, not the records in them.
  auto names = [manager] {
    std::string text;
    GList *backups = kp_target_manager_get_backups(manager);
    for (GList *l = backups; l != nullptr; l = l->next)
      text += std::string(kp_backup_info_get_name(static_cast<KpBackupInfo *>(l->data))) + " ";
    g_list_free(backups);
    return text;
  };
  // Backups are grouped by card and sorted newest first within each. That is why ext-old, with
  // timestamp 100, comes after int-old with 50.
  EXPECT_EQ(names(), "int-new int-old ext-old ");

  // The new directory alone already causes a signal. Waiting for it and clearing the events makes
  // sure that the next wait is ended by something that came later.
  g_mkdir(std::string(external_ + "/backups/ext-new").c_str(), 0700);
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("backups " + uri_of(external_)); }));
  recorder.events.clear();
  write_backup(external_ + "/backups", "ext-new", 400);
  ASSERT_TRUE(iterate_until([&] { return recorder.saw("backups " + uri_of(external_)); }));
  EXPECT_EQ(names(), "int-new int-old ext-new ext-old ");
}

TEST_F(TargetManagerTest, FindsTheTargetHoldingABackup)
{
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  write_backup(external_ + "/backups", "b", 100);
  KpTargetManager *manager = kp_target_manager_get();
  GList *targets = kp_target_manager_get_targets(manager);
  ASSERT_EQ(g_list_length(targets), 2u);
  KpTarget *external = KP_TARGET(targets->next->data);

  // The lookup gives the caller a reference, which is dropped below.
  KpBackupInfo *found = kp_target_get_backup_by_name(external, "b");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(kp_target_manager_get_target_from_backup(manager, found), external);
  kp_backup_info_unref(found);

  // A record of the same name elsewhere is not this backup.
  kp::Ref<GFile> other(g_file_new_for_path((internal_ + "/backups/b").c_str()));
  // It has the name and timestamp of the real backup but lies in a directory on the internal card,
  // so the match must go by location.
  KpBackupInfo *stranger = kp_backup_info_new(other.get(), 100, FALSE, nullptr, nullptr, 0);
  EXPECT_EQ(kp_target_manager_get_target_from_backup(manager, stranger), nullptr);
  kp_backup_info_unref(stranger);
}

// The bare name is taken on one card and 01 on the other, so 02 is the first one free on both. The
// names end at 99; when all are taken the result is null.
TEST_F(TargetManagerTest, ProposedNamesSkipNamesTakenOnAnyCard)
{
  kp::test::mount_tmpfs(external_, "8M");
  kp::test::mount_tmpfs(internal_, "8M");
  std::string base = base_name();
  write_backup(internal_ + "/backups", base, 100);
  write_backup(external_ + "/backups", base + "01", 100);
  KpTargetManager *manager = kp_target_manager_get();

  kp::CharPtr name(kp_target_manager_request_unique_name(manager));
  EXPECT_EQ(name.get(), base + "02");

  // Odd numbers go to the internal card and even ones to the external, so neither card alone has
  // all the names. Together with the two backups above, the bare name and 01 to 99 are then in
  // use.
  for (int n = 2; n <= 99; n++) {
    char suffix[8];
    g_snprintf(suffix, sizeof suffix, "%02d", n);
    write_backup((n % 2 ? internal_ : external_) + "/backups", base + suffix, 100);
  }
  // No signal is waited for after the writes, so the manager has to notice the new backups without
  // the test running the main loop here.
  name.reset(kp_target_manager_request_unique_name(manager));
  EXPECT_EQ(name.get(), nullptr);
}

// The expected message must be registered before the call that logs it. There is no fixture here,
// so the test calls the shutdown itself, although it never got a manager.
TEST(TargetManager, ChecksItsArguments)
{
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*KP_IS_TARGET_MANAGER (manager)*");
  EXPECT_EQ(kp_target_manager_get_targets(nullptr), nullptr);
  g_test_assert_expected_messages();
  kp_target_manager_shutdown();
}

}  // namespace
