/*
 * Keeps a reason in a hash table for each category that a restore could not complete, with
 * optional extras in arrays by category index, and turns them into text for the user. The table
 * alone decides whether a category has failed; the arrays only add to its text. One constant table
 * ties each reason to its keyword and messages, and is searched by reason or by keyword. Only the
 * reference count is atomic, so a record should be filled before another thread reads it. The
 * tally functions at the end use no record and only format the counts they are given.
 */
#include "kp-restore-failure.h"

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-utils.h"

#include <array>
#include <cerrno>
#include <cstring>

// The last holder of a record may be in either thread: the count is atomic.
struct _KpRestoreFailure {
  gint ref_count;
  GHashTable *reasons;  // category -> reason
  // Per category index, the files given back and held, when recorded.
  int restored[KP_CATEGORY_COUNT];
  int held[KP_CATEGORY_COUNT];
  // The flag, not the figures, tells whether files were recorded: 0 restored is a real result, and
  // held may be -1.
  bool has_files[KP_CATEGORY_COUNT];
  // Where the failure was met, and the figures of a category out of space.
  char *detail[KP_CATEGORY_COUNT];
  guint64 free_space[KP_CATEGORY_COUNT];
  guint64 needed[KP_CATEGORY_COUNT];
  // Needed as a flag of its own because 0 bytes free is a valid measurement.
  bool has_space[KP_CATEGORY_COUNT];
};

namespace {

struct ReasonInfo {
  KpRestoreFailureReason reason;
  const char *keyword;
  const char *message_id;
  // The text with where it was met (a path: %s), for a reason that has one.
  const char *detailed_id;
};

// A new reason needs a row here and a larger array size. A size above the number of rows would
// leave a zeroed row, whose null keyword would reach strcmp in
// kp_restore_failure_reason_from_string.
constexpr std::array<ReasonInfo, 9> kReasons = {{
    {KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "insufficient space", "back_fi_memory_full",
     "back_fi_memory_full_in"},
    {KP_RESTORE_FAILURE_CORRUPT_BACKUP, "corrupt backup", "back_fi_corrupt_backup", nullptr},
    {KP_RESTORE_FAILURE_UNKNOWN_ERROR, "unknown error", "back_fi_unknown_error", nullptr},
    {KP_RESTORE_FAILURE_CANCELLED, "cancelled", "back_fi_restoring_cancelled", nullptr},
    {KP_RESTORE_FAILURE_PERMISSION_DENIED, "permission denied", "back_fi_permission_denied",
     "back_fi_permission_denied_in"},
    {KP_RESTORE_FAILURE_READ_ONLY, "read-only", "back_fi_read_only", "back_fi_read_only_in"},
    {KP_RESTORE_FAILURE_FOLDER_MISSING, "folder missing", "back_fi_folder_missing",
     "back_fi_folder_missing_in"},
    {KP_RESTORE_FAILURE_ARCHIVE_MISSING, "archive missing", "back_fi_archive_missing",
     "back_fi_archive_missing_in"},
    {KP_RESTORE_FAILURE_IN_USE, "in use", "back_fi_in_use", "back_fi_in_use_in"},
}};

// The enumeration has gint as its underlying type, so -1 is a valid value of it although no
// enumerator has it.
constexpr KpRestoreFailureReason kNoReason = static_cast<KpRestoreFailureReason>(-1);

// Gives a null pointer for a reason without a row, kNoReason among them; callers turn that into an
// empty text.
const ReasonInfo *find(KpRestoreFailureReason reason)
{
  for (const auto &info : kReasons)
    if (info.reason == reason)
      return &info;
  return nullptr;
}

GHashTable *table(KpRestoreFailure *failure) { return failure->reasons; }

}  // namespace

KpRestoreFailure *kp_restore_failure_new(void)
{
  // The zeroed memory matters: every has_files and has_space flag starts false and every detail
  // starts NULL, so getters and the final g_free calls work on a record that was never filled.
  auto *failure = g_new0(KpRestoreFailure, 1);
  failure->ref_count = 1;
  // Keys and values are integers packed into pointers, so the table needs no functions to free
  // them.
  failure->reasons = g_hash_table_new(g_direct_hash, g_direct_equal);
  return failure;
}

KpRestoreFailure *kp_restore_failure_ref(KpRestoreFailure *failure)
{
  g_return_val_if_fail(failure != NULL, NULL);
  g_atomic_int_inc(&failure->ref_count);
  return failure;
}

void kp_restore_failure_unref(KpRestoreFailure *failure)
{
  g_return_if_fail(failure != NULL);
  // True only for the call that brings the count to 0. With two holders the first unref returns
  // here and the second frees the record.
  if (!g_atomic_int_dec_and_test(&failure->ref_count))
    return;
  g_hash_table_unref(failure->reasons);
  for (char *detail : failure->detail)
    g_free(detail);
  g_free(failure);
}

// Replaces an earlier reason, and a reason of 0 just clears the entry. Detail, space and file
// figures stay as they are, so they can be recorded before or after the reason;
// kp_restore_failure_remove_category is what drops them.
void kp_restore_failure_set_category_reason(KpRestoreFailure *failure, KpCategory category,
                                            KpRestoreFailureReason reason)
{
  g_return_if_fail(failure != NULL);
  g_hash_table_remove(table(failure), GUINT_TO_POINTER(category));
  // A reason of 0 would read back as "no entry", so it is not stored at all.
  if (reason != 0)
    g_hash_table_insert(table(failure), GUINT_TO_POINTER(category), GINT_TO_POINTER(reason));
}

void kp_restore_failure_add_categories(KpRestoreFailure *failure, KpCategory categories,
                                       KpRestoreFailureReason reason)
{
  g_return_if_fail(failure != NULL);
  // Splits the set into single categories, since the table is keyed by one category at a time and
  // a lookup with a combined value would not find them. Categories outside the set keep their
  // reasons.
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) != 0)
      kp_restore_failure_set_category_reason(failure, category, reason);
  }
}

// Drops the reason and all the extras, so that a category that fails again later does not show the
// path or figures of its first failure.
void kp_restore_failure_remove_category(KpRestoreFailure *failure, KpCategory category)
{
  g_return_if_fail(failure != NULL);
  g_hash_table_remove(table(failure), GUINT_TO_POINTER(category));
  guint index = kp_category_to_index(category);
  if (index < KP_CATEGORY_COUNT) {
    // Clearing the flags is enough: the old numbers stay in the arrays, but the getters check the
    // flag before they read them.
    failure->has_files[index] = false;
    failure->has_space[index] = false;
    g_clear_pointer(&failure->detail[index], g_free);
  }
}

void kp_restore_failure_set_category_detail(KpRestoreFailure *failure, KpCategory category,
                                            const char *detail)
{
  g_return_if_fail(failure != NULL);
  guint index = kp_category_to_index(category);
  g_return_if_fail(index < KP_CATEGORY_COUNT);
  g_free(failure->detail[index]);
  // Keeps its own copy, so the caller may free its string. g_strdup gives NULL for NULL, which is
  // how a detail is cleared.
  failure->detail[index] = g_strdup(detail);
}

// The string stays valid only until the detail is set again, the category is removed or the record
// is freed; copy it to keep it longer.
const char *kp_restore_failure_get_category_detail(KpRestoreFailure *failure,
                                                   KpCategory category)
{
  g_return_val_if_fail(failure != NULL, NULL);
  guint index = kp_category_to_index(category);
  return index < KP_CATEGORY_COUNT ? failure->detail[index] : nullptr;
}

void kp_restore_failure_set_category_space(KpRestoreFailure *failure, KpCategory category,
                                           guint64 free_space, guint64 needed)
{
  g_return_if_fail(failure != NULL);
  guint index = kp_category_to_index(category);
  g_return_if_fail(index < KP_CATEGORY_COUNT);
  failure->free_space[index] = free_space;
  failure->needed[index] = needed;
  failure->has_space[index] = true;
}

// Either output may be NULL when the caller does not want it. On FALSE neither is written, so
// callers should set their variables first.
gboolean kp_restore_failure_get_category_space(KpRestoreFailure *failure, KpCategory category,
                                               guint64 *free_space, guint64 *needed)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  guint index = kp_category_to_index(category);
  if (index >= KP_CATEGORY_COUNT || !failure->has_space[index])
    return FALSE;
  if (free_space != nullptr)
    *free_space = failure->free_space[index];
  if (needed != nullptr)
    *needed = failure->needed[index];
  return TRUE;
}

void kp_restore_failure_set_category_files(KpRestoreFailure *failure, KpCategory category,
                                           int restored, int held)
{
  g_return_if_fail(failure != NULL);
  guint index = kp_category_to_index(category);
  g_return_if_fail(index < KP_CATEGORY_COUNT);
  failure->restored[index] = restored;
  failure->held[index] = held;
  failure->has_files[index] = true;
}

gboolean kp_restore_failure_get_category_files(KpRestoreFailure *failure, KpCategory category,
                                               int *restored, int *held)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  guint index = kp_category_to_index(category);
  if (index >= KP_CATEGORY_COUNT || !failure->has_files[index])
    return FALSE;
  if (restored != nullptr)
    *restored = failure->restored[index];
  if (held != nullptr)
    *held = failure->held[index];
  return TRUE;
}

// Looks at the reasons only: a category with a detail or figures but no reason does not count as
// failed.
gboolean kp_restore_failure_has_category(KpRestoreFailure *failure, KpCategory category)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  return g_hash_table_lookup(table(failure), GUINT_TO_POINTER(category)) != nullptr;
}

KpRestoreFailureReason kp_restore_failure_get_category_reason(KpRestoreFailure *failure,
                                                              KpCategory category)
{
  g_return_val_if_fail(failure != NULL, kNoReason);
  // A missing entry reads as NULL, which is the same as a stored 0; that is why the setter never
  // stores 0 and NULL can safely mean kNoReason here.
  gpointer value = g_hash_table_lookup(table(failure), GUINT_TO_POINTER(category));
  return value != nullptr ? static_cast<KpRestoreFailureReason>(GPOINTER_TO_INT(value))
                          : kNoReason;
}

gboolean kp_restore_failure_has_failures(KpRestoreFailure *failure)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  return g_hash_table_size(table(failure)) > 0;
}

namespace {

// The reason's text, with where it was met and the figures of space when
// they are known.
char *reason_text(KpRestoreFailure *failure, KpCategory category)
{
  KpRestoreFailureReason reason = kp_restore_failure_get_category_reason(failure, category);
  const ReasonInfo *info = find(reason);
  const char *detail = kp_restore_failure_get_category_detail(failure, category);
  // Without a known path the plain text is used, even when space figures were recorded, because
  // the text with figures also has a place for the path. A category with no reason ends here too
  // and gives an empty string.
  if (info == nullptr || info->detailed_id == nullptr || detail == nullptr)
    return g_strdup(kp_restore_failure_reason_to_string(reason));
  // A path need not be valid UTF-8, so it is converted for display before it goes into the
  // message.
  kp::CharPtr shown(g_filename_display_name(detail));
  guint64 free_space = 0, needed = 0;
  if (reason == KP_RESTORE_FAILURE_INSUFFICIENT_SPACE &&
      kp_restore_failure_get_category_space(failure, category, &free_space, &needed)) {
    kp::CharPtr free_text(kp_utils_get_size(free_space));
    kp::CharPtr needed_text(kp_utils_get_size(needed));
    return g_strdup_printf(_("back_fi_memory_full_figures"), shown.get(), free_text.get(),
                           needed_text.get());
  }
  return g_strdup_printf(_(info->detailed_id), shown.get());
}

}  // namespace

// Builds the reason first and, when file figures exist, wraps it in a second message. For 19
// restored of 20 held, the message gets the reason, 19 and 20.
char *kp_restore_failure_get_category_text(KpRestoreFailure *failure, KpCategory category)
{
  g_return_val_if_fail(failure != NULL, NULL);
  char *reason = reason_text(failure, category);
  int restored = 0, held = 0;
  if (!kp_restore_failure_get_category_files(failure, category, &restored, &held))
    return reason;
  // The plural follows the last number shown: held when it is known (1 of 20 takes the form for
  // 20), otherwise restored. MAX keeps a negative count from becoming a huge unsigned one.
  char *text =
      held >= 0 ? g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_dia010_files_restored",
                                                    "back_fi_dia010_files_restored_plural",
                                                    static_cast<gulong>(held)),
                                  reason, restored, held)
                : g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_dia010_files_restored_count",
                                                    "back_fi_dia010_files_restored_count_plural",
                                                    static_cast<gulong>(MAX(restored, 0))),
                                  reason, restored);
  // The reason was copied into the new text, so it is freed here; on the early return above it
  // goes to the caller instead.
  g_free(reason);
  return text;
}

// Gives only the reasons an error number can tell. A corrupt backup, a cancelled restore and a
// missing archive have no case here, so a caller that knows of one must set it itself.
KpRestoreFailureReason kp_restore_failure_reason_from_errno(int error_number)
{
  switch (error_number) {
    case ENOSPC:
    // A used-up disk quota is reported like a full disk.
    case EDQUOT:
      return KP_RESTORE_FAILURE_INSUFFICIENT_SPACE;
    case EACCES:
    case EPERM:
      return KP_RESTORE_FAILURE_PERMISSION_DENIED;
    case EROFS:
      return KP_RESTORE_FAILURE_READ_ONLY;
    case ENOENT:
    case ENOTDIR:
      return KP_RESTORE_FAILURE_FOLDER_MISSING;
    case EBUSY:
    case ETXTBSY:
      return KP_RESTORE_FAILURE_IN_USE;
    default:
      return KP_RESTORE_FAILURE_UNKNOWN_ERROR;
  }
}

const char *kp_restore_failure_reason_to_string(KpRestoreFailureReason reason)
{
  const ReasonInfo *info = find(reason);
  return info != nullptr ? _(info->message_id) : "";
}

const char *kp_restore_failure_reason_to_non_translated_string(KpRestoreFailureReason reason)
{
  const ReasonInfo *info = find(reason);
  return info != nullptr ? info->keyword : "";
}

KpRestoreFailureReason kp_restore_failure_reason_from_string(const char *keyword)
{
  g_return_val_if_fail(keyword != NULL, kNoReason);
  // The comparison is exact and case-sensitive: "read-only" is found, "Read-only" gives kNoReason.
  // The keywords are not translated, so they match in any language.
  for (const auto &info : kReasons)
    if (std::strcmp(info.keyword, keyword) == 0)
      return info.reason;
  return kNoReason;
}

namespace {

// The amount written, in the text of amount_id, or the text of none_id when
// no file was written.
char *amount_text(const KpRestoreTally *tally, const char *amount_id, const char *none_id)
{
  // Decided by the number of files, not by their size: one restored file of 0 bytes still gets the
  // text with an amount.
  if (tally->restored_files == 0)
    return g_strdup(_(none_id));
  char *size = kp_utils_get_size(tally->restored_size);
  char *text = g_strdup_printf(_(amount_id), size);
  g_free(size);
  return text;
}

}  // namespace

char *kp_restore_tally_get_completed_text(const KpRestoreTally *tally)
{
  g_return_val_if_fail(tally != NULL, NULL);
  return amount_text(tally, "back_fi_not013_restore_successfully_completed",
                     "back_fi_not013_restore_nothing_restored");
}

char *kp_restore_tally_get_restored_text(const KpRestoreTally *tally)
{
  g_return_val_if_fail(tally != NULL, NULL);
  return amount_text(tally, "back_fi_dia010_data_restored", "back_fi_dia010_nothing_restored");
}

char *kp_restore_tally_get_notes(const KpRestoreTally *tally, guint left_out)
{
  g_return_val_if_fail(tally != NULL, NULL);
  struct Note {
    guint count;
    const char *singular;
    const char *plural;
  };
  // The order of the rows is the order of the lines. Negative counts become 0 before the cast, as
  // -1 would otherwise turn into 4294967295 files.
  const Note notes[] = {
      {static_cast<guint>(MAX(tally->up_to_date_files, 0)), "back_fi_not013_files_up_to_date",
       "back_fi_not013_files_up_to_date_plural"},
      {static_cast<guint>(MAX(tally->skipped_files, 0)), "back_fi_not013_files_skipped",
       "back_fi_not013_files_skipped_plural"},
      {left_out, "back_fi_not013_files_left_out", "back_fi_not013_files_left_out_plural"},
  };
  GString *text = g_string_new(nullptr);
  for (const Note &note : notes) {
    if (note.count == 0)
      continue;
    // The line break goes before every line but the first, so the text never ends in one. Counts
    // of 3, 0 and 2 give two lines with a single break between them.
    if (text->len > 0)
      g_string_append_c(text, '\n');
    g_string_append_printf(text, kp_i18n_dngettext(nullptr, note.singular, note.plural, note.count),
                           note.count);
  }
  // FALSE frees only the GString and hands its character buffer to the caller, who frees it with
  // g_free.
  return g_string_free(text, FALSE);
}
