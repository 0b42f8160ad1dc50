/*
 * Checks the record of why a restore failed, which keeps a reason for each category and may add a
 * detail, space figures and file counts, and checks how a reason converts to its keyword and its
 * translated message. Each test makes its own record and holds it in a Failure, whose deleter
 * drops the reference, so no record passes from one test to another. The value -1 is what the
 * getter gives for an absent category, yet it can also be stored, so presence has to be asked of
 * has_category and not read from the reason.
 */
#include "kp-restore-failure.h"

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

#include <memory>
#include <ostream>
#include <string>

namespace {

// Drops one reference instead of destroying the record, so several holders may share it as long as
// each owns a reference of its own. unique_ptr skips the deleter for a null pointer, so an empty
// holder raises no critical.
struct FailureDeleter {
  void operator()(KpRestoreFailure *failure) const { kp_restore_failure_unref(failure); }
};
using Failure = std::unique_ptr<KpRestoreFailure, FailureDeleter>;

// The answer for a category without a failure and also for a keyword that is not known. A stored
// -1 looks the same through the reason getter, so only has_category tells the two apart.
constexpr auto kNoReason = static_cast<KpRestoreFailureReason>(-1);

TEST(RestoreFailure, SettingAReasonAgainReplacesIt)
{
  Failure failure(kp_restore_failure_new());
  EXPECT_FALSE(kp_restore_failure_has_failures(failure.get()));

  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_UNKNOWN_ERROR);
  // The same category gets a second, different reason, so a record that kept the first one would
  // fail the comparison below.
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  EXPECT_TRUE(kp_restore_failure_has_category(failure.get(), KP_CATEGORY_MEDIA));
  EXPECT_EQ(kp_restore_failure_get_category_reason(failure.get(), KP_CATEGORY_MEDIA),
            KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);

  // Media is the only category set, so taking it out must also turn has_failures back to false.
  kp_restore_failure_remove_category(failure.get(), KP_CATEGORY_MEDIA);
  EXPECT_FALSE(kp_restore_failure_has_category(failure.get(), KP_CATEGORY_MEDIA));
  EXPECT_EQ(kp_restore_failure_get_category_reason(failure.get(), KP_CATEGORY_MEDIA), kNoReason);
  EXPECT_FALSE(kp_restore_failure_has_failures(failure.get()));
}

TEST(RestoreFailure, AddCategoriesMarksEachCategoryOfTheSet)
{
  Failure failure(kp_restore_failure_new());
  // An empty set marks nothing, even when it comes with a valid reason.
  kp_restore_failure_add_categories(failure.get(), 0, KP_RESTORE_FAILURE_CANCELLED);
  EXPECT_FALSE(kp_restore_failure_has_failures(failure.get()));

  // KpCategory is a bit mask. The loop below asks about one bit at a time, so the categories
  // outside these three show that the reason does not spill over to them.
  const KpCategory set = KP_CATEGORY_EMAILS | KP_CATEGORY_SETTINGS | KP_CATEGORY_OTHER;
  kp_restore_failure_add_categories(failure.get(), set, KP_RESTORE_FAILURE_CANCELLED);
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    SCOPED_TRACE(category);
    EXPECT_EQ(kp_restore_failure_has_category(failure.get(), category), (set & category) != 0);
    EXPECT_EQ(kp_restore_failure_get_category_reason(failure.get(), category),
              (set & category) != 0 ? KP_RESTORE_FAILURE_CANCELLED : kNoReason);
  }

  // Goes over every index, so it also removes categories that were not marked. That must do no
  // harm, and the record must end up without failures.
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    kp_restore_failure_remove_category(failure.get(), kp_category_from_index(i));
  EXPECT_FALSE(kp_restore_failure_has_failures(failure.get()));
}

TEST(RestoreFailure, ReasonOfMinusOneIsPresentWithEmptyText)
{
  Failure failure(kp_restore_failure_new());
  // Stored on purpose, unlike the -1 of an absent category. The state file reader is expected to
  // keep a failure with an unknown keyword in this way, so that the category still counts as
  // failed.
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_CONTACTS, kNoReason);
  EXPECT_TRUE(kp_restore_failure_has_category(failure.get(), KP_CATEGORY_CONTACTS));
  EXPECT_TRUE(kp_restore_failure_has_failures(failure.get()));
  KpRestoreFailureReason reason =
      kp_restore_failure_get_category_reason(failure.get(), KP_CATEGORY_CONTACTS);
  EXPECT_EQ(reason, kNoReason);
  EXPECT_STREQ(kp_restore_failure_reason_to_string(reason), "");
  EXPECT_STREQ(kp_restore_failure_reason_to_non_translated_string(reason), "");
}

TEST(RestoreFailure, ReasonZeroIsNeverStored)
{
  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_CONTACTS,
                                         KP_RESTORE_FAILURE_CANCELLED);
  // Zero acts as a removal: the reason set just before must be gone, not left as it was.
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_CONTACTS,
                                         static_cast<KpRestoreFailureReason>(0));
  EXPECT_FALSE(kp_restore_failure_has_category(failure.get(), KP_CATEGORY_CONTACTS));
  EXPECT_FALSE(kp_restore_failure_has_failures(failure.get()));
}

TEST(RestoreFailure, ReferencesKeepTheRecordAlive)
{
  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_DOCUMENTS,
                                         KP_RESTORE_FAILURE_UNKNOWN_ERROR);
  // The extra reference belongs to the second holder. Giving it failure.get() without the ref call
  // would make two holders release a single reference.
  Failure second(kp_restore_failure_ref(failure.get()));
  EXPECT_EQ(second.get(), failure.get());
  // Releases the first reference only, so the read that follows works just because the second one
  // still counts.
  failure.reset();
  EXPECT_EQ(kp_restore_failure_get_category_reason(second.get(), KP_CATEGORY_DOCUMENTS),
            KP_RESTORE_FAILURE_UNKNOWN_ERROR);
}

// One row for each reason: the keyword is the fixed text that is also written to the state file,
// and message_id is the key looked up in the translations.
struct ReasonCase {
  KpRestoreFailureReason reason;
  const char *keyword;
  const char *message_id;
};

// GoogleTest finds this by the type's namespace and prints the keyword of a failing row in place
// of the raw bytes of the struct.
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.keyword; }

class ReasonConversion : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonConversion, KeywordAndMessage)
{
  const ReasonCase &c = GetParam();
  EXPECT_STREQ(kp_restore_failure_reason_to_non_translated_string(c.reason), c.keyword);
  // The expected text takes the same translation lookup, so the comparison does not depend on the
  // language in use.
  EXPECT_STREQ(kp_restore_failure_reason_to_string(c.reason), _(c.message_id));
  // State files hold these keywords, so changing one would make files that already exist read back
  // as -1.
  EXPECT_EQ(kp_restore_failure_reason_from_string(c.keyword), c.reason);
}

// A new reason needs a row here with its keyword and message. It may also clash with the test of
// values outside the table, which takes 10 to be unused.
INSTANTIATE_TEST_SUITE_P(
    RestoreFailure, ReasonConversion,
    testing::Values(
        ReasonCase{KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "insufficient space",
                   "back_fi_memory_full"},
        ReasonCase{KP_RESTORE_FAILURE_CORRUPT_BACKUP, "corrupt backup", "back_fi_corrupt_backup"},
        ReasonCase{KP_RESTORE_FAILURE_UNKNOWN_ERROR, "unknown error", "back_fi_unknown_error"},
        ReasonCase{KP_RESTORE_FAILURE_CANCELLED, "cancelled", "back_fi_restoring_cancelled"},
        ReasonCase{KP_RESTORE_FAILURE_PERMISSION_DENIED, "permission denied",
                   "back_fi_permission_denied"},
        ReasonCase{KP_RESTORE_FAILURE_READ_ONLY, "read-only", "back_fi_read_only"},
        ReasonCase{KP_RESTORE_FAILURE_FOLDER_MISSING, "folder missing", "back_fi_folder_missing"},
        ReasonCase{KP_RESTORE_FAILURE_ARCHIVE_MISSING, "archive missing",
                   "back_fi_archive_missing"},
        ReasonCase{KP_RESTORE_FAILURE_IN_USE, "in use", "back_fi_in_use"}));

// What the user reads for a category: the reason, where it was met when
// that is known, the figures of space, and the files that came back.
TEST(RestoreFailure, CategoryTextNamesWhereAndHowMuch)
{
  // The flag for the space figures is separate from the detail, so that a row can have either one
  // without the other.
  struct Case {
    KpRestoreFailureReason reason;
    const char *detail;
    bool space;
    const char *text;
  };
  // Figures appear only together with a place: with a null detail the row with space set expects
  // just "Not enough space". In the last row the lone byte e9 is not valid UTF-8 and becomes the
  // replacement character, bytes ef bf bd.
  const Case cases[] = {
      {KP_RESTORE_FAILURE_PERMISSION_DENIED, "/home/user/MyDocs", false,
       "No permission to write to /home/user/MyDocs"},
      {KP_RESTORE_FAILURE_PERMISSION_DENIED, nullptr, false, "Permission denied"},
      {KP_RESTORE_FAILURE_READ_ONLY, "/home/user/MyDocs", false, "/home/user/MyDocs is read-only"},
      {KP_RESTORE_FAILURE_FOLDER_MISSING, "/var/tmp/gone", false,
       "The folder /var/tmp/gone does not exist"},
      {KP_RESTORE_FAILURE_ARCHIVE_MISSING, "media.zip", false,
       "media.zip is missing from the backup"},
      {KP_RESTORE_FAILURE_IN_USE, "/home/user/MyDocs/a", false, "/home/user/MyDocs/a is in use"},
      {KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "/home/user", true,
       "Not enough space in /home/user. Free: 2\u00a0kB, needed: 3.1\u00a0MB."},
      {KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "/home/user", false,
       "Not enough space in /home/user"},
      {KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, nullptr, true, "Not enough space"},
      // A detail of a reason that names nothing is not shown.
      {KP_RESTORE_FAILURE_UNKNOWN_ERROR, "/home/user", false, "Unknown error"},
      // A path that is no UTF-8 text is shown readable.
      {KP_RESTORE_FAILURE_READ_ONLY, "/caf\xe9", false, "/caf\xef\xbf\xbd is read-only"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Failure failure(kp_restore_failure_new());
    kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA, c.reason);
    kp_restore_failure_set_category_detail(failure.get(), KP_CATEGORY_MEDIA, c.detail);
    // Units go by 1024: 2048 bytes are shown as 2 kB, and 3250586 / 1048576 is just over 3.1,
    // shown as 3.1 MB. A no-break space stands between number and unit.
    if (c.space)
      kp_restore_failure_set_category_space(failure.get(), KP_CATEGORY_MEDIA, 2048, 3250586);
    // The text is the caller's to free, so a holder takes it, while the detail getter gives a
    // const pointer that is only looked at.
    kp::CharPtr text(kp_restore_failure_get_category_text(failure.get(), KP_CATEGORY_MEDIA));
    EXPECT_STREQ(text.get(), c.text);
  }

  Failure failure(kp_restore_failure_new());
  kp_restore_failure_set_category_reason(failure.get(), KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_READ_ONLY);
  kp_restore_failure_set_category_detail(failure.get(), KP_CATEGORY_MEDIA, "/m");
  // The count is put in brackets after the reason and its place. The rows above set no counts and
  // expect no brackets.
  kp_restore_failure_set_category_files(failure.get(), KP_CATEGORY_MEDIA, 3, 5);
  kp::CharPtr text(kp_restore_failure_get_category_text(failure.get(), KP_CATEGORY_MEDIA));
  EXPECT_STREQ(text.get(), "/m is read-only (3 of 5 files restored)");
  // What a removed category was known by goes with it.
  kp_restore_failure_remove_category(failure.get(), KP_CATEGORY_MEDIA);
  EXPECT_EQ(kp_restore_failure_get_category_detail(failure.get(), KP_CATEGORY_MEDIA), nullptr);
}

TEST(RestoreFailure, ValuesOutsideTheTableGiveEmptyTextsAndMinusOne)
{
  // Both ends are tried, so a lookup by value has to check the lower bound as well as the upper
  // one before it indexes.
  for (int value : {0, 10, -1}) {
    auto reason = static_cast<KpRestoreFailureReason>(value);
    EXPECT_STREQ(kp_restore_failure_reason_to_string(reason), "") << value;
    EXPECT_STREQ(kp_restore_failure_reason_to_non_translated_string(reason), "") << value;
  }
  // Parsing is exact: a capital letter, a trailing blank or an underscore in place of the space is
  // enough to miss.
  for (const char *text : {"Cancelled", "cancelled ", "", "insufficient_space"})
    EXPECT_EQ(kp_restore_failure_reason_from_string(text), kNoReason) << '"' << text << '"';
}

TEST(RestoreFailure, NullArgumentsGiveCriticalsAndNeutralResults)
{
  kp::test::GLibLogCapture log;
  EXPECT_EQ(kp_restore_failure_ref(nullptr), nullptr);
  kp_restore_failure_unref(nullptr);
  kp_restore_failure_set_category_reason(nullptr, KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_CANCELLED);
  kp_restore_failure_add_categories(nullptr, KP_CATEGORY_ALL, KP_RESTORE_FAILURE_CANCELLED);
  kp_restore_failure_remove_category(nullptr, KP_CATEGORY_MEDIA);
  EXPECT_FALSE(kp_restore_failure_has_category(nullptr, KP_CATEGORY_MEDIA));
  EXPECT_EQ(kp_restore_failure_get_category_reason(nullptr, KP_CATEGORY_MEDIA), kNoReason);
  EXPECT_FALSE(kp_restore_failure_has_failures(nullptr));
  // Eight calls above, from ref to has_failures, pass a null record, and each must raise this
  // critical exactly once.
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "failure != NULL"), 8);

  EXPECT_EQ(kp_restore_failure_reason_from_string(nullptr), kNoReason);
  EXPECT_TRUE(log.has_critical("keyword != NULL"));
}

}  // namespace
