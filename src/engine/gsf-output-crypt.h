// An output stream that encrypts what is written to it into another output
// (its sink) with AES-128-CBC under a password key; with no password it
// passes the bytes through untouched.
#pragma once

#include <gsf/gsf-output.h>

G_BEGIN_DECLS

#define GSF_OUTPUT_CRYPT_TYPE (gsf_output_crypt_get_type())
#define GSF_OUTPUT_CRYPT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), GSF_OUTPUT_CRYPT_TYPE, GsfOutputCrypt))
#define GSF_IS_OUTPUT_CRYPT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), GSF_OUTPUT_CRYPT_TYPE))

typedef struct _GsfOutputCrypt GsfOutputCrypt;
typedef struct _GsfOutputCryptClass GsfOutputCryptClass;

GType gsf_output_crypt_get_type(void);

// The most that encrypting adds to what is written: the vector, and the
// padding of the last block.
#define GSF_OUTPUT_CRYPT_OVERHEAD 32

// Writes the 16-byte vector to the sink at once when a password is given.
GsfOutput *gsf_output_crypt_new(GsfOutput *sink, const char *password);

G_END_DECLS
