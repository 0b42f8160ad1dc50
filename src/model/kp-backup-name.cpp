/*
 * Decides whether a typed name can serve as a backup's directory, and makes names read from a card
 * printable. kp_backup_name_check strips the text and passes it to check_new or check_existing
 * according to use; the first rule that fails gives the problem, which kp_backup_name_get_message
 * turns into text. kp_backup_name_to_display stands apart: it refuses nothing and escapes what
 * cannot be shown.
 */
#include "kp-backup-name.h"

#include <cstring>

#include "kp-backup-info.h"
#include "kp-holders.h"
#include "kp-i18n.h"

namespace {

// Control characters would break a line of the list or drive a terminal;
// the line and paragraph separators break a line too.
bool has_control_chars(const char *text)
{
  // These GLib calls do not validate, so the text must already be known to be UTF-8; check_new
  // tests that first.
  for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    GUnicodeType type = g_unichar_type(c);
    if (type == G_UNICODE_CONTROL || type == G_UNICODE_LINE_SEPARATOR ||
        type == G_UNICODE_PARAGRAPH_SEPARATOR)
      return true;
  }
  return false;
}

KpBackupNameProblem check_new(const char *name)
{
  if (!g_utf8_validate(name, -1, nullptr))
    return KP_BACKUP_NAME_NOT_UTF8;
  // The forbidden characters are ASCII, whose bytes never occur inside a multi-byte UTF-8
  // character, so a byte search cannot hit part of a letter.
  if (strpbrk(name, KP_BACKUP_NAME_FORBIDDEN_CHARS) != nullptr)
    return KP_BACKUP_NAME_FORBIDDEN_CHARS_FOUND;
  if (has_control_chars(name))
    return KP_BACKUP_NAME_CONTROL_CHARS_FOUND;
  if (g_utf8_strlen(name, -1) > KP_BACKUP_NAME_MAX_CHARS)
    return KP_BACKUP_NAME_TOO_LONG;
  // Also "." and "..", which name the backups directory and the card.
  if (g_str_has_suffix(name, "."))
    return KP_BACKUP_NAME_ENDS_WITH_DOT;
  if (kp_backup_info_is_reserved_name(name))
    return KP_BACKUP_NAME_RESERVED;
  return KP_BACKUP_NAME_OK;
}

// Encoding and length are not tested, so a directory made by another program can still be named.
KpBackupNameProblem check_existing(const char *name)
{
  if (strchr(name, G_DIR_SEPARATOR) != nullptr)
    return KP_BACKUP_NAME_FORBIDDEN_CHARS_FOUND;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || kp_backup_info_is_reserved_name(name))
    return KP_BACKUP_NAME_RESERVED;
  return KP_BACKUP_NAME_OK;
}

}  // namespace

KpBackupNameProblem kp_backup_name_check(const char *text, KpBackupNameUse use, char **name)
{
  // Cleared before any test, so that a refusal leaves NULL in *name, even when text is NULL.
  if (name != nullptr)
    *name = nullptr;
  g_return_val_if_fail(text != NULL, KP_BACKUP_NAME_BLANK);
  kp::CharPtr stripped(g_strstrip(g_strdup(text)));
  if (stripped.get()[0] == '\0')
    return KP_BACKUP_NAME_BLANK;
  KpBackupNameProblem problem =
      use == KP_BACKUP_NAME_NEW ? check_new(stripped.get()) : check_existing(stripped.get());
  if (problem == KP_BACKUP_NAME_OK && name != nullptr)
    *name = stripped.release();
  return problem;
}

char *kp_backup_name_get_message(KpBackupNameProblem problem)
{
  switch (problem) {
    case KP_BACKUP_NAME_OK:
      return nullptr;
    case KP_BACKUP_NAME_BLANK:
      return g_strdup(_C("ckdg_ib_enter_name"));
    case KP_BACKUP_NAME_TOO_LONG:
      return g_strdup(_C("ckdg_ib_maximum_characters_reached"));
    case KP_BACKUP_NAME_FORBIDDEN_CHARS_FOUND:
      return g_strdup_printf(_C("ckdg_ib_illegal_characters_entered"),
                             KP_BACKUP_NAME_FORBIDDEN_CHARS);
    case KP_BACKUP_NAME_CONTROL_CHARS_FOUND:
      return g_strdup(_("back_ib_name_control_characters"));
    case KP_BACKUP_NAME_NOT_UTF8:
      return g_strdup(_("back_ib_name_not_utf8"));
    case KP_BACKUP_NAME_ENDS_WITH_DOT:
      return g_strdup(_("back_ib_name_ends_with_dot"));
    case KP_BACKUP_NAME_RESERVED:
      return g_strdup(_("back_ib_name_reserved"));
  }
  g_return_val_if_reached(nullptr);
}

char *kp_backup_name_to_display(const char *name)
{
  g_return_val_if_fail(name != NULL, NULL);
  GString *out = g_string_sized_new(strlen(name));
  const char *end = name + strlen(name);
  for (const char *p = name; p < end;) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // -1 means invalid bytes, -2 a character cut off by the end of the string. Only one byte is
    // skipped, so decoding resumes at the next one: a, 0xff, b comes out as a\xffb.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      g_string_append_printf(out, "\\x%02x", static_cast<guchar>(*p));
      p++;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    // Doubled so that a name that really contains the text \x41 cannot be taken for an escaped
    // byte.
    if (c == '\\') {
      g_string_append(out, "\\\\");
    } else if (c == '\t') {
      g_string_append(out, "\\t");
    } else if (c == '\n') {
      g_string_append(out, "\\n");
    } else if (g_unichar_type(c) == G_UNICODE_CONTROL) {
      // Escaped byte by byte: U+0085 is 0xc2 0x85 and becomes \xc2\x85.
      for (const char *b = p; b < next; b++)
        g_string_append_printf(out, "\\x%02x", static_cast<guchar>(*b));
    } else {
      g_string_append_len(out, p, next - p);
    }
    p = next;
  }
  return g_string_free(out, FALSE);
}
