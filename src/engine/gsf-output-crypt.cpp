// The encrypting output: a 16-byte vector in the clear, then the data padded
// to whole blocks with the hex-digit count ("1" to "G") and encrypted with
// AES-128-CBC chained from the vector.
#include "gsf-output-crypt.h"

#include <gsf/gsf-output-impl.h>
#include <openssl/crypto.h>
#include <string.h>

#include "gsf-output-crypt-private.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils.h"

namespace {
constexpr gsize kBlock = 16;
}

struct _GsfOutputCrypt {
  GsfOutput output;
  GsfOutput *sink;
  // The vector at first, afterwards the last ciphertext block written.
  guint8 *iv;
  guint8 rest[kBlock];
  guint rest_len;
  guint8 *key;
  KpAesKey *aes_key;
  // Reused from write to write for the run of blocks being encrypted.
  guint8 *buf;
  gsize buf_size;
};

struct _GsfOutputCryptClass {
  GsfOutputClass output_class;
};

G_DEFINE_TYPE(GsfOutputCrypt, gsf_output_crypt, GSF_OUTPUT_TYPE)

static void gsf_output_crypt_drop_key(GsfOutputCrypt *self)
{
  if (self->key != nullptr)
    OPENSSL_cleanse(self->key, kBlock);
  g_clear_pointer(&self->key, g_free);
  g_clear_pointer(&self->aes_key, kp_utils_aes_key_free);
}

static void gsf_output_crypt_finalize(GObject *object)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(object);

  // The base class closes an unclosed output in its own finalizer, which
  // would come too late: the padding block needs the sink and the key.
  if (!gsf_output_is_closed(GSF_OUTPUT(self)))
    gsf_output_close(GSF_OUTPUT(self));
  g_clear_object(&self->sink);
  gsf_output_crypt_drop_key(self);
  g_clear_pointer(&self->iv, g_free);
  OPENSSL_cleanse(self->rest, sizeof self->rest);
  g_clear_pointer(&self->buf, g_free);
  self->buf_size = 0;

  G_OBJECT_CLASS(gsf_output_crypt_parent_class)->finalize(object);
}

static char padding_char(guint count)
{
  return count <= 9 ? static_cast<char>('0' + count) : static_cast<char>('A' + count - 10);
}

static gboolean gsf_output_crypt_close(GsfOutput *output)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  if (self->key == nullptr)
    return TRUE;

  const guint count = kBlock - self->rest_len;
  if (count < 1 || count > kBlock) {
    kp_log_warning("Wrong padding\n");
    return FALSE;
  }
  guint8 block[kBlock];
  memcpy(block, self->rest, self->rest_len);
  memset(block + self->rest_len, padding_char(count), count);
  kp_utils_encrypt_data(self->aes_key, self->iv, block, kBlock);
  self->rest_len = 0;
  return gsf_output_write(self->sink, kBlock, block);
}

static gboolean gsf_output_crypt_seek(GsfOutput *output, gsf_off_t offset, GSeekType whence)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  if (self->key != nullptr)
    return FALSE;
  return gsf_output_seek(self->sink, offset, whence);
}

static gboolean gsf_output_crypt_write(GsfOutput *output, size_t num_bytes, const guint8 *data)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  g_return_val_if_fail(data != NULL, FALSE);

  if (self->key == nullptr)
    return gsf_output_write(self->sink, num_bytes, data);

  const gsize total = self->rest_len + num_bytes;
  if (total < kBlock) {
    memcpy(self->rest + self->rest_len, data, num_bytes);
    self->rest_len = total;
    return TRUE;
  }

  const gsize kept = total % kBlock;
  const gsize run = total - kept;
  if (self->buf_size < run) {
    g_free(self->buf);
    self->buf = static_cast<guint8 *>(g_malloc(run));
    self->buf_size = run;
  }
  memcpy(self->buf, self->rest, self->rest_len);
  memcpy(self->buf + self->rest_len, data, run - self->rest_len);

  // The chain moves on only once the sink has taken the blocks.
  guint8 chain[kBlock];
  memcpy(chain, self->iv, kBlock);
  kp_utils_encrypt_data(self->aes_key, chain, self->buf, run);
  if (!gsf_output_write(self->sink, run, self->buf))
    return FALSE;
  memcpy(self->iv, chain, kBlock);
  memcpy(self->rest, data + num_bytes - kept, kept);
  self->rest_len = kept;
  return TRUE;
}

static void gsf_output_crypt_class_init(GsfOutputCryptClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GsfOutputClass *output_class = GSF_OUTPUT_CLASS(klass);

  object_class->finalize = gsf_output_crypt_finalize;
  output_class->Close = gsf_output_crypt_close;
  output_class->Seek = gsf_output_crypt_seek;
  output_class->Write = gsf_output_crypt_write;
}

static void gsf_output_crypt_init(GsfOutputCrypt *self)
{
  self->rest_len = 0;
}

GsfOutput *_gsf_output_crypt_new_with_iv(GsfOutput *sink, const char *password,
                                         const guint8 *iv)
{
  g_return_val_if_fail(GSF_IS_OUTPUT(sink), NULL);

  auto self = kp::adopt(GSF_OUTPUT_CRYPT(g_object_new(GSF_OUTPUT_CRYPT_TYPE, nullptr)));
  self->sink = GSF_OUTPUT(g_object_ref(sink));
  if (password == nullptr)
    return GSF_OUTPUT(self.release());

  self->key = kp_utils_get_128_bits_hash(password);
  if (self->key != nullptr)
    self->aes_key = kp_utils_aes_key_new(self->key, FALSE);
  self->iv = iv != nullptr ? static_cast<guint8 *>(g_memdup2(iv, kBlock))
                           : kp_utils_create_random_16_bytes();
  if (self->aes_key == nullptr || self->iv == nullptr ||
      !gsf_output_write(self->sink, kBlock, self->iv)) {
    // Without its key the failed stream writes nothing more when it goes.
    gsf_output_crypt_drop_key(self.get());
    return nullptr;
  }
  return GSF_OUTPUT(self.release());
}

GsfOutput *gsf_output_crypt_new(GsfOutput *sink, const char *password)
{
  g_return_val_if_fail(GSF_IS_OUTPUT(sink), NULL);

  return _gsf_output_crypt_new_with_iv(sink, password, nullptr);
}
