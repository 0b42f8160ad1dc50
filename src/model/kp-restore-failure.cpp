#include "kp-restore-failure.h"

#include "kp-i18n.h"

#include <array>
#include <cstring>

// The record is the hash table itself (category -> reason), so its reference
// count is the table's atomic one and the last holder may be in either thread.

namespace {

struct ReasonInfo {
  KpRestoreFailureReason reason;
  const char *keyword;
  const char *message_id;
};

constexpr std::array<ReasonInfo, 4> kReasons = {{
    {KP_RESTORE_FAILURE_INSUFFICIENT_SPACE, "insufficient space", "back_fi_memory_full"},
    {KP_RESTORE_FAILURE_CORRUPT_BACKUP, "corrupt backup", "back_fi_corrupt_backup"},
    {KP_RESTORE_FAILURE_UNKNOWN_ERROR, "unknown error", "back_fi_unknown_error"},
    {KP_RESTORE_FAILURE_CANCELLED, "cancelled", "back_fi_restoring_cancelled"},
}};

constexpr KpRestoreFailureReason kNoReason = static_cast<KpRestoreFailureReason>(-1);

const ReasonInfo *find(KpRestoreFailureReason reason)
{
  for (const auto &info : kReasons)
    if (info.reason == reason)
      return &info;
  return nullptr;
}

GHashTable *table(KpRestoreFailure *failure) { return reinterpret_cast<GHashTable *>(failure); }

}  // namespace

KpRestoreFailure *kp_restore_failure_new(void)
{
  return reinterpret_cast<KpRestoreFailure *>(g_hash_table_new(g_direct_hash, g_direct_equal));
}

KpRestoreFailure *kp_restore_failure_ref(KpRestoreFailure *failure)
{
  g_return_val_if_fail(failure != NULL, NULL);
  g_hash_table_ref(table(failure));
  return failure;
}

void kp_restore_failure_unref(KpRestoreFailure *failure)
{
  g_return_if_fail(failure != NULL);
  g_hash_table_unref(table(failure));
}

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
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) != 0)
      kp_restore_failure_set_category_reason(failure, category, reason);
  }
}

void kp_restore_failure_remove_category(KpRestoreFailure *failure, KpCategory category)
{
  g_return_if_fail(failure != NULL);
  g_hash_table_remove(table(failure), GUINT_TO_POINTER(category));
}

gboolean kp_restore_failure_has_category(KpRestoreFailure *failure, KpCategory category)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  return g_hash_table_lookup(table(failure), GUINT_TO_POINTER(category)) != nullptr;
}

KpRestoreFailureReason kp_restore_failure_get_category_reason(KpRestoreFailure *failure,
                                                              KpCategory category)
{
  g_return_val_if_fail(failure != NULL, kNoReason);
  gpointer value = g_hash_table_lookup(table(failure), GUINT_TO_POINTER(category));
  return value != nullptr ? static_cast<KpRestoreFailureReason>(GPOINTER_TO_INT(value))
                          : kNoReason;
}

gboolean kp_restore_failure_has_failures(KpRestoreFailure *failure)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  return g_hash_table_size(table(failure)) > 0;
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
  for (const auto &info : kReasons)
    if (std::strcmp(info.keyword, keyword) == 0)
      return info.reason;
  return kNoReason;
}
