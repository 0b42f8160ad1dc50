// The archiver base seen through the real backend: the progress events its
// counters make (percent, cap, clamp, 64-bit sizes, throttling), the slots a
// subclass must fill. The test archiver is a real subclass; the backend is in
// its backup state because a real backup is in its first three seconds.
// test-modules: kp-backend kp-archiver-zip kp-target-manager kp-backup-locations kp-config kp-user-files
#include "kp-archiver.h"

#include "kp-engine-test-support.h"
#include "kp-event.h"
#include "kp-test-glib-log.h"

G_BEGIN_DECLS
typedef struct {
  KpArchiver parent;
} TestArchiver;
typedef struct {
  KpArchiverClass parent_class;
} TestArchiverClass;
GType test_archiver_get_type(void);
G_END_DECLS

G_DEFINE_TYPE(TestArchiver, test_archiver, KP_TYPE_ARCHIVER)
static void test_archiver_class_init(TestArchiverClass *) {}
static void test_archiver_init(TestArchiver *) {}

namespace {

using kp::test::BackupWorld;

constexpr guint64 kGiB = 1024ull * 1024 * 1024;

KpArchiver *new_archiver(KpBackend *backend)
{
  auto *archiver = static_cast<KpArchiver *>(g_object_new(test_archiver_get_type(), nullptr));
  kp_archiver_set_backend(archiver, backend);
  return archiver;
}

class ArchiverTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    world_ = std::make_unique<BackupWorld>();
    kp::test::write_file(world_->dir(KP_CATEGORY_EMAILS) + "/a", "a");
    world_->start();
  }
  // A backup in its grace period: the backend is in state 1 and the worker
  // pushes nothing yet.
  void start_quiet_backup() { ASSERT_TRUE(world_->start_backup(KP_CATEGORY_EMAILS)); }
  void TearDown() override
  {
    if (world_ && kp_backend_get_state(world_->backend) != KP_BACKEND_STATE_IDLE)
      kp_backend_cancel(world_->backend);
    world_.reset();
  }
  std::unique_ptr<BackupWorld> world_;
};

struct PercentCase {
  const char *what;
  int total_files, processed_files;
  guint64 total_size, processed_size;
  int percent;
};

TEST_F(ArchiverTest, ProgressPercentFromTheCounters)
{
  const PercentCase cases[] = {
      {"half", 4, 1, 1000, 500, 50},
      {"no bytes counted: the bytes are the percent, capped", 2, 1, 0, 5000, 99},
      {"under 100 bytes in all: their share", 2, 1, 40, 10, 25},
      {"never 100 while files remain", 2, 1, 1000, 1000, 99},
      {"more bytes than counted: clamped", 2, 2, 100, 130, 100},
      {"sizes above 4 GiB", 2, 1, 8 * kGiB, 6 * kGiB, 75},
      {"all done", 3, 3, 5 * kGiB, 5 * kGiB, 100},
  };
  start_quiet_backup();
  for (const auto &c : cases) {
    // A new archiver each time: nothing is throttled.
    kp::Ref<KpArchiver> archiver(new_archiver(world_->backend));
    kp_archiver_set_total_files(archiver.get(), c.total_files);
    kp_archiver_set_processed_files(archiver.get(), c.processed_files);
    kp_archiver_set_total_size(archiver.get(), c.total_size);
    kp_archiver_set_processed_size(archiver.get(), c.processed_size);
    kp_archiver_set_current_category(archiver.get(), KP_CATEGORY_MEDIA);
    kp_archiver_push_progress_event(archiver.get());
  }
  // Events made by hand reach the signal clamped as well.
  kp_backend_push_event(world_->backend, kp_event_new_progress(FALSE, 1, 2, -5, KP_CATEGORY_OTHER));
  kp_backend_push_event(world_->backend, kp_event_new_progress(FALSE, 2, 2, 130, KP_CATEGORY_OTHER));

  size_t expected = std::size(cases) + 2;
  ASSERT_TRUE(kp::test::iterate_until([&] { return world_->progress.size() >= expected; }));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(world_->progress[i].percent, cases[i].percent);
    EXPECT_EQ(world_->progress[i].files, cases[i].processed_files);
    EXPECT_EQ(world_->progress[i].total, cases[i].total_files);
    EXPECT_EQ(world_->progress[i].category, KP_CATEGORY_MEDIA);
  }
  EXPECT_EQ(world_->progress[std::size(cases)].percent, 0);
  EXPECT_EQ(world_->progress[std::size(cases) + 1].percent, 100);
  EXPECT_FALSE(world_->foreign_thread);
}

// Progress calls in quick succession queue one event; the finalizing event
// is never held back.
TEST_F(ArchiverTest, ProgressIsThrottledFinalizingIsNot)
{
  start_quiet_backup();
  kp::Ref<KpArchiver> archiver(new_archiver(world_->backend));
  kp_archiver_set_total_files(archiver.get(), 100);
  // Start early in a second, so that the calls cannot straddle two.
  while (g_get_real_time() % G_USEC_PER_SEC > 500000)
    g_usleep(10000);
  for (int i = 0; i < 50; i++) {
    kp_archiver_add_processed_files(archiver.get(), 1);
    kp_archiver_push_progress_event(archiver.get());
    kp_archiver_push_progress_finalizing_event(archiver.get());
  }
  ASSERT_TRUE(kp::test::iterate_until([&] { return world_->finalizing == 50; }));
  kp::test::iterate_until([] { return false; }, 1);
  EXPECT_EQ(world_->progress.size(), 1u);
}

// With nothing running, progress that still arrives is dropped.
TEST_F(ArchiverTest, ProgressWithoutAnOperationIsDropped)
{
  kp::Ref<KpArchiver> archiver(new_archiver(world_->backend));
  kp_archiver_push_progress_event(archiver.get());
  kp_archiver_push_progress_finalizing_event(archiver.get());
  kp::test::iterate_until([] { return false; }, 1);
  EXPECT_TRUE(world_->progress.empty());
  EXPECT_EQ(world_->finalizing, 0);
}

TEST(ArchiverSlots, MissingThreadFunctionsStartNothing)
{
  kp::test::GLibLogCapture log;
  kp::Ref<KpArchiver> archiver(
      static_cast<KpArchiver *>(g_object_new(test_archiver_get_type(), nullptr)));
  EXPECT_FALSE(kp_archiver_pack_start_thread(archiver.get()));
  EXPECT_TRUE(log.has_warning("Pack thread func not implemented."));
  EXPECT_FALSE(kp_archiver_unpack_start_thread(archiver.get()));
  EXPECT_TRUE(log.has_warning("Unpack thread func not implemented."));
}

}  // namespace
