// Translated texts behind message identifiers. GNU gettext does not translate
// in the C or POSIX locale, so an identifier that comes back unchanged is looked
// up in the English catalogue compiled into the program from po/.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KP_TEXT_DOMAIN "vesk-backup"
#define KP_COMMON_TEXT_DOMAIN "keltor-common-strings"

// dcgettext in LC_MESSAGES; domain NULL is the default text domain.
const char *kp_i18n_dgettext(const char *domain, const char *msgid);
// dcngettext in LC_MESSAGES, with the same fallback.
const char *kp_i18n_dngettext(const char *domain, const char *msgid, const char *msgid_plural,
                              unsigned long n);
// Binds the program's text domains to the locale directory with UTF-8 and
// makes "vesk-backup" the default domain.
void kp_i18n_init(const char *localedir);

G_END_DECLS

#define _(msgid) kp_i18n_dgettext(NULL, (msgid))
#define _C(msgid) kp_i18n_dgettext(KP_COMMON_TEXT_DOMAIN, (msgid))
