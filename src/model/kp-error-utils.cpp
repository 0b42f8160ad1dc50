/*
 * Chooses the text shown for a failed operation from the error's domain and code. Backup and
 * restore share one chooser, while the check and the delete of a backup have their own, because
 * the same failure needs other words there. Those three return strings the caller must not free;
 * kp_error_utils_get_no_space_message builds a new one from two sizes.
 */
#include "kp-error-utils.h"

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-utils.h"

// g_quark_from_static_string keeps the pointer without copying, so the name must be a string that
// is never freed, such as this literal.
GQuark kp_error_quark(void)
{
  // GLib's quark table is thread-safe and the static is initialised once, so
  // the first use may come from a worker thread.
  static const GQuark quark = g_quark_from_static_string("kp-error-quark");
  return quark;
}

const char *kp_error_utils_get_message(const GError *error)
{
  // Codes are numbered per domain, so the domain must match before the code means anything: code 3
  // of another domain is not KP_ERROR_BACKUP_NO_SPACE.
  if (error == nullptr || error->domain != KP_ERROR)
    return _("back_fi_general_error");

  switch (error->code) {
    case KP_ERROR_BACKUP_NO_CARD:
      return _("back_fi_backup_memory_card_not_found");
    case KP_ERROR_BACKUP_READ_ONLY:
      return _("back_fi_backup_memory_card_protected");
    case KP_ERROR_BACKUP_PERMISSION_DENIED:
      return _("back_fi_backup_memory_card_no_permission");
    case KP_ERROR_BACKUP_NO_SPACE:
      return _("back_fi_backup_memory_card_insufficient_space");
    case KP_ERROR_BACKUP_CARD_REMOVED:
      // With the cable in, the card has most likely gone to the USB host.
      return kp_utils_get_is_usb_inserted()
                 ? _("back_fi_dia001_memory_card_unavailable_usb_connected")
                 : _("back_fi_backup_general_error");
    case KP_ERROR_BACKUP_FAILED:
      return _("back_fi_backup_general_error");
    case KP_ERROR_RESTORE_NO_CARD:
      return _("back_fi_restore_memory_card_not_found");
    case KP_ERROR_RESTORE_NO_SPACE:
      return _("back_fi_restore_insufficient_space");
    case KP_ERROR_RESTORE_CARD_REMOVED:
      // The cable is looked at when the message is asked for, not when the error arose, so the
      // answer can differ between calls.
      return kp_utils_get_is_usb_inserted()
                 ? _("back_fi_dia001_memory_card_unavailable_usb_connected")
                 : _("back_fi_restore_general_error");
    case KP_ERROR_RESTORE_WRONG_PASSWORD:
      return _("back_ib_password_incorrect");
    case KP_ERROR_IN_USE:
      return _("back_fi_backup_in_use");
    case KP_ERROR_RESTORE_FAILED:
      return _("back_fi_restore_general_error");
    default:
      return _("back_fi_general_error");
  }
}

const char *kp_error_utils_get_check_message(const GError *error)
{
  if (error == nullptr || error->domain != KP_ERROR)
    return _("back_fi_check_failed");
  switch (error->code) {
    // For a check, a card not found and a card removed are told to the user in the same words.
    case KP_ERROR_RESTORE_NO_CARD:
    case KP_ERROR_RESTORE_CARD_REMOVED:
      return kp_utils_get_is_usb_inserted()
                 ? _("back_fi_dia001_memory_card_unavailable_usb_connected")
                 : _("back_fi_check_card_removed");
    case KP_ERROR_RESTORE_WRONG_PASSWORD:
      return _("back_ib_password_incorrect");
    case KP_ERROR_IN_USE:
      return _("back_fi_backup_in_use");
    default:
      return _("back_fi_check_failed");
  }
}

const char *kp_error_utils_get_delete_message(const GError *error)
{
  // g_error_matches compares domain and code and is FALSE for NULL, so a NULL error falls through
  // to the last message.
  if (g_error_matches(error, KP_ERROR, KP_ERROR_IN_USE))
    return _("back_fi_backup_in_use");
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_READ_ONLY))
    return _("back_fi_delete_read_only");
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
    return _("back_fi_delete_permission_denied");
  return _("back_fi_delete_failed");
}

char *kp_error_utils_get_no_space_message(const GError *error, guint64 first_size,
                                          guint64 second_size)
{
  g_return_val_if_fail(error != NULL, NULL);
  g_return_val_if_fail(error->code == KP_ERROR_BACKUP_NO_SPACE, NULL);

  // The format receives the sizes in parameter order; the holders keep both strings alive until
  // g_strdup_printf has copied them.
  kp::CharPtr first(kp_utils_get_size(first_size));
  kp::CharPtr second(kp_utils_get_size(second_size));
  return g_strdup_printf(_("back_fi_backup_memory_card_insufficient_space"), first.get(),
                         second.get());
}
