// For the stream's own tests: an encrypting output whose vector is given
// instead of drawn, so that its bytes can be compared with known answers.
#pragma once

#include "gsf-output-crypt.h"

G_BEGIN_DECLS

GsfOutput *_gsf_output_crypt_new_with_iv(GsfOutput *sink, const char *password,
                                         const guint8 *iv);

G_END_DECLS
