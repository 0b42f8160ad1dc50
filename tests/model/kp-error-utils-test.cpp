/*
 * Checks which user message belongs to which error. Most codes lead to a fixed text, so they run
 * as one parameterised test. The codes for a removed card also depend on the USB cable and need
 * message buses on which its state can be set. The message about missing space is built from two
 * sizes and is tested for their order and for its precondition.
 */
#include "kp-error-utils.h"

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-dbus.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"
#include "kp-utils.h"

#include <ostream>
#include <string>

namespace {

struct MessageCase {
  int code;
  const char *message_id;
};

// GoogleTest finds this through the namespace of MessageCase, so it has to stay beside the type. A
// failing case is then shown by its code and not as raw bytes.
void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.code; }

class ErrorMessage : public testing::TestWithParam<MessageCase> {};

// The error's own text, "diagnostic", must not reach the user: only the code decides.
TEST_P(ErrorMessage, CodeSelectsTheMessage)
{
  kp::Error error(g_error_new_literal(KP_ERROR, GetParam().code, "diagnostic"));
  EXPECT_STREQ(kp_error_utils_get_message(error.get()), _(GetParam().message_id));
}

// 14 and -1 stand for codes without a message of their own and get the general one. The two codes
// for a removed card are left to CardRemovedMessageFollowsTheUsbCable, since their text is not
// fixed.
INSTANTIATE_TEST_SUITE_P(
    ErrorUtils, ErrorMessage,
    testing::Values(MessageCase{KP_ERROR_GENERAL, "back_fi_general_error"},
                    MessageCase{KP_ERROR_BACKUP_NO_CARD, "back_fi_backup_memory_card_not_found"},
                    MessageCase{KP_ERROR_BACKUP_READ_ONLY, "back_fi_backup_memory_card_protected"},
                    MessageCase{KP_ERROR_BACKUP_NO_SPACE,
                                "back_fi_backup_memory_card_insufficient_space"},
                    MessageCase{KP_ERROR_BACKUP_FAILED, "back_fi_backup_general_error"},
                    MessageCase{KP_ERROR_RESTORE_NO_CARD, "back_fi_restore_memory_card_not_found"},
                    MessageCase{KP_ERROR_RESTORE_NO_SPACE, "back_fi_restore_insufficient_space"},
                    MessageCase{KP_ERROR_RESTORE_CORRUPT, "back_fi_general_error"},
                    MessageCase{KP_ERROR_RESTORE_WRONG_PASSWORD, "back_ib_password_incorrect"},
                    MessageCase{KP_ERROR_RESTORE_FAILED, "back_fi_restore_general_error"},
                    MessageCase{KP_ERROR_IN_USE, "back_fi_backup_in_use"},
                    MessageCase{KP_ERROR_BACKUP_PERMISSION_DENIED,
                                "back_fi_backup_memory_card_no_permission"},
                    MessageCase{14, "back_fi_general_error"},
                    MessageCase{-1, "back_fi_general_error"}));

TEST(ErrorUtils, DomainIsKpErrorQuark)
{
  EXPECT_EQ(KP_ERROR, g_quark_from_string("kp-error-quark"));
  EXPECT_EQ(kp_error_quark(), KP_ERROR);
}

TEST(ErrorUtils, OtherDomainsAndNullGetTheGeneralMessage)
{
  // The number is that of a known code but the domain is another. A lookup by code alone would
  // wrongly report a full memory card.
  kp::Error error(g_error_new_literal(G_IO_ERROR, KP_ERROR_BACKUP_NO_SPACE, "No space left"));
  EXPECT_STREQ(kp_error_utils_get_message(error.get()), _("back_fi_general_error"));
  EXPECT_STREQ(kp_error_utils_get_message(nullptr), _("back_fi_general_error"));
}

TEST(ErrorUtils, CardRemovedMessageFollowsTheUsbCable)
{
  KP_REQUIRE_TOOL("gconftool-2");
  KP_START_BUSES(buses);
  // Both errors are made once and used in both halves of the test, so a change of message can only
  // come from the cable.
  kp::Error backup(g_error_new_literal(KP_ERROR, KP_ERROR_BACKUP_CARD_REMOVED, "card gone"));
  kp::Error restore(g_error_new_literal(KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED, "card gone"));

  ASSERT_TRUE(kp::test::set_usb_cable(false));
  EXPECT_STREQ(kp_error_utils_get_message(backup.get()), _("back_fi_backup_general_error"));
  EXPECT_STREQ(kp_error_utils_get_message(restore.get()), _("back_fi_restore_general_error"));

  // The state is looked up at each call: the same errors now give the USB text, and backup and
  // restore no longer differ.
  ASSERT_TRUE(kp::test::set_usb_cable(true));
  const char *usb = _("back_fi_dia001_memory_card_unavailable_usb_connected");
  EXPECT_STREQ(kp_error_utils_get_message(backup.get()), usb);
  EXPECT_STREQ(kp_error_utils_get_message(restore.get()), usb);
}

TEST(ErrorUtils, NoSpaceMessageShowsBothSizesInOrder)
{
  kp::Error error(g_error_new_literal(KP_ERROR, KP_ERROR_BACKUP_NO_SPACE, "card full"));
  // 3 MiB and 5 GiB differ in number and size, so neither text can be mistaken for the other. 5 <<
  // 30 is 5368709120 and needs the 64-bit constant.
  const guint64 free_space = G_GUINT64_CONSTANT(3) << 20;
  const guint64 needed = G_GUINT64_CONSTANT(5) << 30;
  kp::CharPtr message(kp_error_utils_get_no_space_message(error.get(), free_space, needed));
  ASSERT_TRUE(message);
  // The expected texts come from the program's own formatter, so the test holds whatever units or
  // decimals it uses.
  kp::CharPtr free_text(kp_utils_get_size(free_space));
  kp::CharPtr needed_text(kp_utils_get_size(needed));
  std::string text = message.get();
  size_t free_at = text.find(free_text.get());
  size_t needed_at = text.find(needed_text.get());
  ASSERT_NE(free_at, std::string::npos) << text;
  ASSERT_NE(needed_at, std::string::npos) << text;
  // Swapped arguments would still show both sizes, and only the positions reveal it.
  EXPECT_LT(free_at, needed_at) << text;
}

TEST(ErrorUtils, NoSpaceMessageNeedsTheNoSpaceCode)
{
  kp::test::GLibLogCapture log;
  // The domain is right and only the code is wrong, so it is the check of the code that refuses
  // the call, with null and a critical message.
  kp::Error error(g_error_new_literal(KP_ERROR, KP_ERROR_BACKUP_FAILED, "failed"));
  EXPECT_EQ(kp_error_utils_get_no_space_message(error.get(), 1, 2), nullptr);
  EXPECT_TRUE(log.has_critical("error->code == KP_ERROR_BACKUP_NO_SPACE"));
}

}  // namespace
