// Translated texts behind message identifiers. The language is the one the
// environment asks for, as gettext reads it (LANGUAGE, then LC_ALL,
// LC_MESSAGES, LANG), English where none is asked for or the catalogues have
// no such language. gettext translates only where the locale is generated on
// the machine (never in the C or POSIX locale), so an identifier that comes
// back unchanged is looked up in the catalogues compiled into the program
// from po/: first in the asked language's, then in the English one.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KP_TEXT_DOMAIN "vesk-backup"
#define KP_COMMON_TEXT_DOMAIN "keltor-common-strings"

// dcgettext in LC_MESSAGES; domain NULL is the default text domain.
const char *kp_i18n_dgettext(const char *domain, const char *msgid);
// dcngettext in LC_MESSAGES, with the same fallback and the plural rule of the
// catalogue that gives the text.
const char *kp_i18n_dngettext(const char *domain, const char *msgid, const char *msgid_plural,
                              unsigned long n);
// The code of the language the texts are shown in ("de", "en"): the first
// language asked for that the catalogues hold, else "en". Static.
const char *kp_i18n_get_language(void);
// Sets the locale from the environment, as setlocale (LC_ALL, "") does, but a
// category whose locale is not generated on the machine gets C.UTF-8 (or C)
// alone instead of leaving every category in C. Call it before the toolkit
// starts, and disable the toolkit's own setlocale.
void kp_i18n_set_locale(void);
// Binds the program's text domains to the locale directory with UTF-8 and
// makes "vesk-backup" the default domain.
void kp_i18n_init(const char *localedir);

G_END_DECLS

#define _(msgid) kp_i18n_dgettext(NULL, (msgid))
#define _C(msgid) kp_i18n_dgettext(KP_COMMON_TEXT_DOMAIN, (msgid))
