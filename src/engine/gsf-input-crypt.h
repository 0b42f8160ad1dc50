// An input stream that decrypts, with random access, what GsfOutputCrypt
// wrote; with no password it passes the source's bytes through untouched.
#pragma once

#include <gsf/gsf-input.h>

G_BEGIN_DECLS

#define GSF_INPUT_CRYPT_TYPE (gsf_input_crypt_get_type())
#define GSF_INPUT_CRYPT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), GSF_INPUT_CRYPT_TYPE, GsfInputCrypt))
#define GSF_IS_INPUT_CRYPT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), GSF_INPUT_CRYPT_TYPE))

typedef struct _GsfInputCrypt GsfInputCrypt;
typedef struct _GsfInputCryptClass GsfInputCryptClass;

GType gsf_input_crypt_get_type(void);

// NULL with "Crypted file invalid" (gsf_input_error_id (), code 0) when the
// source is not a well-formed encrypted stream.
GsfInput *gsf_input_crypt_new(GsfInput *source, const char *password, GError **error);
// The same for a stream that gsf_input_crypt_new refuses (cut short, or its
// last block damaged): every whole cipher block after the vector is data, as
// far as they go, since the padding cannot be known. "Crypted file invalid"
// without a whole data block.
GsfInput *gsf_input_crypt_new_whole_blocks(GsfInput *source, const char *password,
                                           GError **error);

G_END_DECLS
