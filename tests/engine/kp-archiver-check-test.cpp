// Checking real backups on a tmpfs card through the backend: what an intact,
// a damaged and a protected backup give, progress, refusals, cancelling, and
// a card that goes in the middle.
// test-modules: kp-archiver-zip kp-target-manager kp-backup-locations kp-config kp-user-files
#include "kp-archiver-check.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "kp-backend.h"
#include "kp-engine-test-support.h"
#include "kp-error-utils.h"
#include "kp-i18n.h"

namespace {

using kp::test::BackupWorld;

// SetUp() puts one file into each of these three categories, which is where the file total of 3 in
// the progress test comes from.
constexpr KpCategory kCategories = KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS | KP_CATEGORY_OTHER;

// Fixture for one backup on the card. SetUp() lays out the device files only, so a test first
// calls make_backup(), then changes the card's files, and then runs check() or starts the check
// itself when it has to act while it runs.
class Check : public testing::Test {
 public:
  // Public because the damage cases call it through a plain Check pointer. A test body is a class
  // derived from Check, and a protected member could not be reached that way from there.
  std::string archive(KpCategory category)
  {
    return world_->backup_dir() + "/" + kp_category_to_non_translated_string(category) + ".zip";
  }

 protected:
  // When the requirement below skips the test, the rest does not run and world_ stays null.
  // LongCheck::SetUp() asks IsSkipped() for that reason.
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    kp::test::overlay_system_dir("/etc");
    world_ = std::make_unique<BackupWorld>();
    // Kept as a member because the damage test expects this device path as the name of the damaged
    // file.
    inbox_ = world_->dir(KP_CATEGORY_EMAILS) + "/inbox";
    // Random bytes are stored as they are: a flipped byte lands in a file's data.
    kp::test::write_random_file(inbox_, 40000);
    kp::test::write_file(world_->dir(KP_CATEGORY_CONTACTS) + "/people.vcf", "BEGIN:VCARD\n");
    kp::test::write_file(world_->dir(KP_CATEGORY_OTHER) + "/a/b/notes.txt", "a few words\n");
  }

  // An ASSERT that fails here leaves this helper and not the test that called it.
  void make_backup(const char *password = nullptr)
  {
    world_->start();
    // Without this the backup would first sit through its grace period.
    kp_backend_set_backup_wait(world_->backend, 0);
    ASSERT_TRUE(world_->backup(kCategories, password)) << world_->error_message;
    // The backup's own end was counted too. The tests that start a check themselves compare these
    // counters with 0 or 1, so they have to begin at zero.
    world_->finished = 0;
    // Progress of the backup would otherwise be mixed into the events that the progress test takes
    // for the check's.
    world_->progress.clear();
  }

  // The backup as the card holds it now.
  kp::Unique<KpBackupInfo, kp_backup_info_unref> info()
  {
    // Looked up afresh on each call, so metadata deleted or archives changed since the backup are
    // what the new record is made from.
    kp::Ref<GFile> backups(g_file_new_for_path((world_->card + "/backups").c_str()));
    return kp::Unique<KpBackupInfo, kp_backup_info_unref>(
        kp_backup_info_list_get_by_name(backups.get(), "b1"));
  }

  // Runs a whole check; the result, or NULL when it did not finish.
  KpCheckResult *check(const char *password = nullptr)
  {
    // One test runs several checks. Zeroing the counters makes "finished == 1" below speak of this
    // check alone.
    world_->finished = world_->errors = world_->cancelled = 0;
    auto backup = info();
    EXPECT_NE(backup, nullptr);
    // The ASSERT macros return without a value, so in this function the failure is recorded with
    // EXPECT and the exit is written out.
    if (backup == nullptr)
      return nullptr;
    kp::Error error;
    if (!kp_backend_start_check(world_->backend, backup.get(), password, error.out())) {
      ADD_FAILURE() << error.message();
      return nullptr;
    }
    // Has to be read before wait_end(): after the end the state is idle again.
    EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_CHECK);
    EXPECT_TRUE(world_->wait_end());
    // An end by error or cancel gives NULL, and the callers then print the world's error message.
    return world_->finished == 1 ? kp_backend_get_check_result(world_->backend) : nullptr;
  }

  // Name and state of the entries directly in the backup's directory. Comparing two such maps
  // shows a file added, removed or changed in content, mode or time.
  std::map<std::string, kp::test::FileState> card_files()
  {
    std::map<std::string, kp::test::FileState> files;
    std::string dir = world_->backup_dir();
    for (const std::string &name : kp::test::dir_entries(dir))
      files[name] = kp::test::file_state(dir + "/" + name);
    return files;
  }

  std::unique_ptr<BackupWorld> world_;
  std::string inbox_;
};

TEST_F(Check, AnIntactBackupIsReadWholeWithProgressAndNothingWritten)
{
  make_backup();
  // Taken after the backup and before the check, so a difference later can come from the check
  // alone.
  auto before = card_files();
  KpCheckResult *result = check();
  ASSERT_NE(result, nullptr) << world_->error_message;
  EXPECT_EQ(kp_check_result_get_checked(result), kCategories);
  EXPECT_EQ(kp_check_result_get_damaged(result), 0u);
  // A category without damage has an empty detail, not NULL, while its file is NULL.
  EXPECT_STREQ(kp_check_result_get_detail(result, KP_CATEGORY_EMAILS), "");
  EXPECT_EQ(kp_check_result_get_file(result, KP_CATEGORY_EMAILS), nullptr);
  EXPECT_EQ(card_files(), before);
  EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_IDLE);

  // Each category in index order, 100 only at the end with every file.
  ASSERT_FALSE(world_->progress.empty());
  EXPECT_FALSE(world_->foreign_thread);
  std::vector<int> order;
  for (const auto &p : world_->progress) {
    // Runs of the same category collapse into one entry: emails, emails, contacts, other gives
    // three. A return to an earlier category would add it a second time and fail the comparison
    // below.
    if (order.empty() || order.back() != p.category)
      order.push_back(p.category);
    EXPECT_EQ(p.total, 3);
    // The last event is recognised by its address, which works because the loop takes the elements
    // by reference.
    EXPECT_TRUE(p.percent < 100 || &p == &world_->progress.back());
  }
  EXPECT_EQ(order, (std::vector<int>{KP_CATEGORY_EMAILS, KP_CATEGORY_CONTACTS, KP_CATEGORY_OTHER}));
  EXPECT_EQ(world_->progress.back().percent, 100);
  EXPECT_EQ(world_->progress.back().files, 3);
  EXPECT_EQ(kp_backend_get_processed_files(world_->backend), 3);

  // The lock went with the check.
  kp::Error error;
  // Taking the lock fails while somebody holds it, as the test with a held backup shows, so
  // success here means the check let go.
  kp::Fd lock(kp_backup_info_lock(info().get(), FALSE, error.out()));
  EXPECT_TRUE(lock) << error.message();
}

// One way to damage a backup. The function gets the archive's bytes to edit in place, or leaves
// them alone and changes the card directly through the fixture or a captured path.
struct DamageCase {
  const char *what;
  KpCategory category;
  std::function<void(Check *, std::string &)> damage;
  KpCheckProblem problem;
};

TEST_F(Check, EachDamageIsToldForItsCategoryAndTheOthersStayIntact)
{
  make_backup();
  std::map<KpCategory, std::string> intact;
  for (KpCategory category : {KP_CATEGORY_EMAILS, KP_CATEGORY_CONTACTS, KP_CATEGORY_OTHER})
    intact[category] = kp::test::read_file(archive(category));
  const std::string metadata_path = world_->backup_dir() + "/backup.metadata";
  const std::string metadata = kp::test::read_file(metadata_path);

  // Each case harms a single category, so the damaged mask must equal that category exactly.
  const DamageCase cases[] = {
      {"a byte flipped in a file", KP_CATEGORY_EMAILS,
       [](Check *, std::string &b) { b[b.size() / 2] ^= 0x20; }, KP_CHECK_DAMAGED_FILE},
      {"the archive gone", KP_CATEGORY_CONTACTS,
       [](Check *t, std::string &) { g_unlink(t->archive(KP_CATEGORY_CONTACTS).c_str()); },
       KP_CHECK_UNREADABLE},
      {"the zip directory cut off", KP_CATEGORY_OTHER,
       [](Check *, std::string &b) { b.resize(b.size() - 30); }, KP_CHECK_NOT_AN_ARCHIVE},
      {"a file fewer than the metadata tells", KP_CATEGORY_OTHER,
       [&](Check *, std::string &) {
         std::string more = metadata;
         // The search for the count starts at the "other" section, because the categories before
         // it hold one file as well. A missing section gives npos, the second search then fails
         // too, and the ASSERT reports it.
         size_t other = more.find("<other>");
         size_t files = more.find("<number-of-files>1<", other);
         ASSERT_NE(files, std::string::npos) << more;
         // The text replaced is 19 characters long: 17 for the tag, the digit and the next "<".
         more.replace(files, 19, "<number-of-files>2<");
         kp::test::write_file(metadata_path, more);
       },
       KP_CHECK_OTHER_FILES},
  };
  for (const DamageCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before, including the archive that one of them deletes. Otherwise its damage
    // would be counted in this case too.
    for (const auto &[category, bytes] : intact)
      kp::test::write_file(archive(category), bytes);
    kp::test::write_file(metadata_path, metadata);
    std::string bytes = intact[c.category];
    c.damage(this, bytes);
    // Written only when the bytes were edited. In the case of the missing archive they are
    // unchanged, and writing them would bring the deleted file back.
    if (bytes != intact[c.category])
      kp::test::write_file(archive(c.category), bytes);

    KpCheckResult *result = check();
    ASSERT_NE(result, nullptr) << world_->error_message;
    EXPECT_EQ(kp_check_result_get_checked(result), kCategories);
    EXPECT_EQ(kp_check_result_get_damaged(result), c.category);
    EXPECT_EQ(kp_check_result_get_problem(result, c.category), c.problem);
    EXPECT_STRNE(kp_check_result_get_detail(result, c.category), "");
    // The flipped byte lies in the middle of the emails archive, which is nearly all inbox data,
    // so the inbox file is the one to be named.
    if (c.problem == KP_CHECK_DAMAGED_FILE) {
      EXPECT_STREQ(kp_check_result_get_file(result, c.category), inbox_.c_str());
    }
  }
}

// Without its metadata the backup is checked by the archives it holds; a
// damaged one among them is damage, not a card that went.
TEST_F(Check, ABackupThatLostItsMetadataIsCheckedByItsArchives)
{
  make_backup();
  g_unlink((world_->backup_dir() + "/backup.metadata").c_str());
  std::string bytes = kp::test::read_file(archive(KP_CATEGORY_EMAILS));
  bytes[bytes.size() / 2] ^= 0x20;
  kp::test::write_file(archive(KP_CATEGORY_EMAILS), bytes);
  auto backup = info();
  ASSERT_NE(backup, nullptr);
  // The lost metadata already marks the record as damaged, and yet the check below has to start
  // and to tell the categories apart.
  ASSERT_TRUE(kp_backup_info_get_is_damaged(backup.get()));
  KpCheckResult *result = check();
  ASSERT_NE(result, nullptr) << world_->error_message;
  EXPECT_EQ(kp_check_result_get_checked(result), kCategories);
  EXPECT_EQ(kp_check_result_get_damaged(result), KP_CATEGORY_EMAILS);
  EXPECT_EQ(kp_check_result_get_problem(result, KP_CATEGORY_EMAILS), KP_CHECK_DAMAGED_FILE);
}

TEST_F(Check, AProtectedBackupNeedsItsPasswordAndAnUndecryptableArchiveIsDamaged)
{
  make_backup("s3cret");
  auto backup = info();
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // compile here.
  for (const char *wrong : {static_cast<const char *>(nullptr), "", "guess"}) {
    kp::Error error;
    EXPECT_FALSE(kp_backend_start_check(world_->backend, backup.get(), wrong, error.out()));
    EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_RESTORE_WRONG_PASSWORD)) << error.message();
    // A refused start leaves the backend idle. The check with the right password below relies on
    // this.
    EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_IDLE);
  }
  KpCheckResult *result = check("s3cret");
  ASSERT_NE(result, nullptr) << world_->error_message;
  EXPECT_EQ(kp_check_result_get_damaged(result), 0u);

  // Too short to hold a block: the password cannot be tried on it.
  std::string bytes = kp::test::read_file(archive(KP_CATEGORY_CONTACTS));
  // 20 bytes are the 16-byte vector at the front and 4 bytes more, less than one cipher block.
  bytes.resize(20);
  kp::test::write_file(archive(KP_CATEGORY_CONTACTS), bytes);
  result = check("s3cret");
  ASSERT_NE(result, nullptr) << world_->error_message;
  EXPECT_EQ(kp_check_result_get_damaged(result), KP_CATEGORY_CONTACTS);
  EXPECT_EQ(kp_check_result_get_problem(result, KP_CATEGORY_CONTACTS), KP_CHECK_UNDECRYPTABLE);
}

TEST_F(Check, ABackupHeldByAnotherOperationOrABusyBackendIsRefused)
{
  make_backup();
  auto backup = info();
  {
    // Held for this block only. The descriptor closes at its end, and the start after the block
    // needs the backup free.
    kp::Fd held(kp_backup_info_lock(backup.get(), FALSE, nullptr));
    ASSERT_TRUE(held);
    kp::Error error;
    EXPECT_FALSE(kp_backend_start_check(world_->backend, backup.get(), nullptr, error.out()));
    EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_IN_USE)) << error.message();
    EXPECT_STREQ(kp_error_utils_get_check_message(error.get()), _("back_fi_backup_in_use"));
  }
  ASSERT_TRUE(kp_backend_start_check(world_->backend, backup.get(), nullptr, nullptr));
  kp::Error busy;
  // The first check is still under way. The general error, not the "in use" one, shows that the
  // busy backend is noticed before the backup's lock is tried.
  EXPECT_FALSE(kp_backend_start_check(world_->backend, backup.get(), nullptr, busy.out()));
  EXPECT_TRUE(busy.matches(KP_ERROR, KP_ERROR_GENERAL)) << busy.message();
  EXPECT_TRUE(world_->wait_end());
  // The refused second start did not disturb the first check.
  EXPECT_EQ(world_->finished, 1);
}

// Big enough that the check is still reading when the first progress comes.
class LongCheck : public Check {
 protected:
  void SetUp() override
  {
    Check::SetUp();
    // A skip in the base SetUp() returns from that function only, and world_ is null then.
    if (IsSkipped())
      return;
    // Four files of 6 MiB, 24 MiB of random data that deflate cannot shrink.
    for (int i = 0; i < 4; i++)
      kp::test::write_random_file(world_->dir(KP_CATEGORY_EMAILS) + "/big" + std::to_string(i),
                                  6 << 20);
  }
};

TEST_F(LongCheck, CancelStopsItWithoutAnOutcome)
{
  make_backup();
  world_->on_progress_hook = [&](const BackupWorld::Progress &) {
    world_->on_progress_hook = nullptr;
    EXPECT_TRUE(kp_backend_cancel(world_->backend));
  };
  auto backup = info();
  ASSERT_TRUE(kp_backend_start_check(world_->backend, backup.get(), nullptr, nullptr));
  ASSERT_TRUE(world_->wait_end());
  EXPECT_EQ(world_->cancelled, 1);
  EXPECT_EQ(world_->finished, 0);
  // What was read before the cancel gives no partial result.
  EXPECT_EQ(kp_backend_get_check_result(world_->backend), nullptr);
  EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_IDLE);
  kp::Fd lock(kp_backup_info_lock(backup.get(), FALSE, nullptr));
  EXPECT_TRUE(lock);
}

// The card goes while the first archive is read: what follows cannot be
// opened, and that is no damage of the backup.
TEST_F(LongCheck, ACardThatGoesEndsItWithAnErrorNotWithDamage)
{
  make_backup();
  world_->on_progress_hook = [&](const BackupWorld::Progress &) {
    world_->on_progress_hook = nullptr;
    // A lazy unmount succeeds although an archive is open on the card: the open file stays
    // readable, but new lookups below the mount point no longer find the card.
    EXPECT_EQ(umount2(world_->card.c_str(), MNT_DETACH), 0);
  };
  auto backup = info();
  ASSERT_TRUE(kp_backend_start_check(world_->backend, backup.get(), nullptr, nullptr));
  ASSERT_TRUE(world_->wait_end());
  EXPECT_EQ(world_->errors, 1);
  // The code names the removed card, so the archives that could not be opened are not reported as
  // damage.
  EXPECT_EQ(world_->error_code, KP_ERROR_RESTORE_CARD_REMOVED) << world_->error_message;
  EXPECT_EQ(world_->finished, 0);
  EXPECT_EQ(kp_backend_get_check_result(world_->backend), nullptr);
}

}  // namespace
