/*
 * Checks who owns what an event carries. Errors are copied, while failure records and files are
 * shared by reference count, so the tests release their own handle or the event first and then use
 * what is left. Each getter answers only for its own kind of event and returns FALSE for another.
 * The last test covers the conflict type's registration with GLib's type system.
 */
#include "kp-event.h"

#include "kp-error-utils.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

#include <memory>

namespace {

struct EventDeleter {
  void operator()(KpEvent *event) const { kp_event_free(event); }
};
using Event = std::unique_ptr<KpEvent, EventDeleter>;

// Gives back one reference, not the object: the record lives on while an event or another holder
// has its own.
struct FailureDeleter {
  void operator()(KpRestoreFailure *failure) const { kp_restore_failure_unref(failure); }
};
using Failure = std::unique_ptr<KpRestoreFailure, FailureDeleter>;

// Reads the count directly from the object, which is exact here because no other thread holds a
// reference.
guint ref_count(gpointer object) { return G_OBJECT(object)->ref_count; }

TEST(Event, ErrorEventHandsOutIndependentCopies)
{
  GError *original = g_error_new(KP_ERROR, KP_ERROR_BACKUP_FAILED, "Backup, backend is busy");
  Event event(kp_event_new_error(original));
  // Freed before the event is asked, so the event cannot be relying on the caller's error.
  g_error_free(original);

  GError *first = nullptr;
  GError *second = nullptr;
  ASSERT_TRUE(kp_event_get_error(event.get(), &first));
  ASSERT_TRUE(kp_event_get_error(event.get(), &second));
  ASSERT_NE(first, second);
  ASSERT_NE(first->message, second->message);
  g_error_free(first);
  // second has to outlive both the first copy and the event, which it can do only if it shares no
  // memory with them.
  event.reset();
  EXPECT_TRUE(g_error_matches(second, KP_ERROR, KP_ERROR_BACKUP_FAILED));
  EXPECT_STREQ(second->message, "Backup, backend is busy");
  g_error_free(second);
}

TEST(Event, FinishedEventWithoutRecordLeavesTheLocationAlone)
{
  // 5 << 32 does not fit in 32 bits, so a size cut short on its way through the event would come
  // back as 0.
  Event event(kp_event_new_finished(G_GUINT64_CONSTANT(5) << 32, 17, nullptr,
                                    KP_CATEGORY_SETTINGS | KP_CATEGORY_MEDIA));
  guint64 size = 0;
  int files = 0;
  KpCategory written = 0;
  // Any address other than null will do, as it is compared but never followed. A null start value
  // could not tell "left alone" from "set to null".
  auto *sentinel = reinterpret_cast<KpRestoreFailure *>(&size);
  KpRestoreFailure *failure = sentinel;
  ASSERT_TRUE(kp_event_get_finished(event.get(), &size, &files, &failure, &written));
  EXPECT_EQ(size, G_GUINT64_CONSTANT(5) << 32);
  EXPECT_EQ(files, 17);
  EXPECT_EQ(failure, sentinel);
  EXPECT_EQ(written, KP_CATEGORY_SETTINGS | KP_CATEGORY_MEDIA);
  // The last two outputs are optional and may be null.
  ASSERT_TRUE(kp_event_get_finished(event.get(), &size, &files, nullptr, nullptr));
}

TEST(Event, FinishedEventHoldsItsOwnRecordReference)
{
  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_EMAILS,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  Event event(kp_event_new_finished(10, 1, failure.get(), KP_CATEGORY_EMAILS));
  // From here the event holds the only reference, so the record survives only if the event took
  // one of its own.
  failure.reset();

  KpRestoreFailure *got = nullptr;
  guint64 size = 0;
  int files = 0;
  ASSERT_TRUE(kp_event_get_finished(event.get(), &size, &files, &got, nullptr));
  Failure held(got);
  // The reference handed out by the getter now keeps the record alone, and the reason stored
  // before must still be readable.
  event.reset();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(kp_restore_failure_get_category_reason(held.get(), KP_CATEGORY_EMAILS),
            KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
}

TEST(Event, ConflictEventKeepsAndHandsOutUriReferences)
{
  GFile *uri = g_file_new_for_path("/home/user/MyDocs/report.txt");
  Event event(kp_event_new_conflict(KP_EVENT_CONFLICT_FILE_DIR, uri, 1000, 2000));
  // One reference belongs to the test and one to the event. The getter below adds a third for its
  // caller, who has to release it.
  EXPECT_EQ(ref_count(uri), 2u);

  // Starts with the other conflict type, so a getter that does not write it is noticed.
  KpEventConflictType type = KP_EVENT_CONFLICT_FILE_FILE;
  GFile *got = nullptr;
  glong existing = 0;
  glong backed_up = 0;
  ASSERT_TRUE(kp_event_get_conflict(event.get(), &type, &got, &existing, &backed_up));
  EXPECT_EQ(got, uri);
  EXPECT_EQ(ref_count(uri), 3u);
  EXPECT_EQ(type, KP_EVENT_CONFLICT_FILE_DIR);
  EXPECT_EQ(existing, 1000);
  EXPECT_EQ(backed_up, 2000);
  g_object_unref(got);

  event.reset();
  // The caller's reference was released above and the event gave back its own, so the count goes
  // from 3 through 2 to 1.
  EXPECT_EQ(ref_count(uri), 1u);
  g_object_unref(uri);
}

TEST(Event, GettersOfAnotherKindReturnFalse)
{
  Event cancelled(kp_event_new_cancelled());
  EXPECT_EQ(kp_event_get_type(cancelled.get()), KP_EVENT_CANCELLED);
  Event progress(kp_event_new_progress(TRUE, 0, 0, 0, 0));
  EXPECT_EQ(kp_event_get_type(progress.get()), KP_EVENT_PROGRESS);

  GError *error = nullptr;
  // A refused call must also leave the output alone, as the caller would otherwise free an error
  // that was never made.
  EXPECT_FALSE(kp_event_get_error(progress.get(), &error));
  EXPECT_EQ(error, nullptr);
  guint64 size = 0;
  int files = 0;
  EXPECT_FALSE(kp_event_get_finished(cancelled.get(), &size, &files, nullptr, nullptr));
  gboolean finalizing = FALSE;
  int total = 0;
  int percent = 0;
  KpCategory category = 0;
  EXPECT_FALSE(
      kp_event_get_progress(cancelled.get(), &finalizing, &files, &total, &percent, &category));
  // The same outputs with the matching event succeed, so the refusal above was due to the kind and
  // not to the arguments.
  ASSERT_TRUE(
      kp_event_get_progress(progress.get(), &finalizing, &files, &total, &percent, &category));
  EXPECT_TRUE(finalizing);
}

TEST(Event, ConflictTypeIsARegisteredEnumeration)
{
  GType type = kp_event_conflict_type_get_type();
  EXPECT_STREQ(g_type_name(type), "KpEventConflictType");
  EXPECT_TRUE(G_TYPE_IS_ENUM(type));
  // The class must be held while its values are looked up; the matching unref follows the last
  // lookup.
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "file-file")->value, KP_EVENT_CONFLICT_FILE_FILE);
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "file-dir")->value, KP_EVENT_CONFLICT_FILE_DIR);
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "dir-file")->value, KP_EVENT_CONFLICT_DIR_FILE);
  g_type_class_unref(klass);
}

}  // namespace
