// The decrypting input. Every read starts at the block before the wanted ones
// (the chain; the vector for the first block) and decrypts only the blocks
// that cover the request, so any offset can be read at any time; a read that
// carries on where the last one ended reuses that read's last block as its
// chain and reads on from where the source already is.
#include "gsf-input-crypt.h"

#include <gsf/gsf-input-impl.h>
#include <openssl/crypto.h>
#include <string.h>

#include <utility>

#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils.h"

namespace {
constexpr gsize kBlock = 16;
constexpr gsize kMinBuffer = 256;
constexpr gsize kMaxKeptBuffer = 1 << 20;
}

struct _GsfInputCrypt {
  GsfInput input;
  GsfInput *source;
  // Scratch for the chain block and the ciphertext being decrypted, and the
  // result handed out when the caller gives no buffer.
  guint8 *buf;
  gsize buf_size;
  int padding;
  guint8 *key;
  KpAesKey *aes_key;
  // The last two ciphertext blocks a read took from the source (the first
  // may be its chain) and the source offset just past them, -1 when none. A
  // read that goes on from there, or from within the last of those blocks,
  // takes them from here and reads on from where the source already is.
  guint8 tail[2 * kBlock];
  gsf_off_t tail_end;
  // Every whole block is data, the padding unknown (a damaged stream).
  gboolean whole_blocks;
};

struct _GsfInputCryptClass {
  GsfInputClass input_class;
};

G_DEFINE_TYPE(GsfInputCrypt, gsf_input_crypt, GSF_INPUT_TYPE)

static void gsf_input_crypt_finalize(GObject *object)
{
  GsfInputCrypt *self = GSF_INPUT_CRYPT(object);

  g_clear_object(&self->source);
  if (self->key != nullptr)
    OPENSSL_cleanse(self->key, kBlock);
  g_clear_pointer(&self->key, g_free);
  g_clear_pointer(&self->aes_key, kp_utils_aes_key_free);
  g_clear_pointer(&self->buf, g_free);
  self->buf_size = 0;

  G_OBJECT_CLASS(gsf_input_crypt_parent_class)->finalize(object);
}

static guint8 *gsf_input_crypt_scratch(GsfInputCrypt *self, gsize size)
{
  if (self->buf_size < size) {
    const gsize grown = MAX(size, kMinBuffer);
    g_free(self->buf);
    self->buf = static_cast<guint8 *>(g_malloc(grown));
    self->buf_size = grown;
  }
  return self->buf;
}

static int padding_count(guint8 c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'H')
    return c - 'A' + 10;
  return -1;
}

// Sets the stream's size from the source: the source's own size without a
// key, otherwise the ciphertext less the vector and the padding found in the
// last block.
static gboolean gsf_input_crypt_open(GsfInputCrypt *self, GError **error)
{
  GsfInput *input = GSF_INPUT(self);

  if (self->key == nullptr) {
    gsf_input_set_size(input, gsf_input_size(self->source));
    return TRUE;
  }

  self->aes_key = kp_utils_aes_key_new(self->key, TRUE);
  if (self->whole_blocks) {
    const gsf_off_t size = gsf_input_size(self->source);
    const gsf_off_t data = size / static_cast<gsf_off_t>(kBlock) * static_cast<gsf_off_t>(kBlock) -
                           static_cast<gsf_off_t>(kBlock);
    if (self->aes_key != nullptr && data > 0) {
      self->padding = 0;
      gsf_input_set_size(input, data);
      return TRUE;
    }
    g_set_error_literal(error, gsf_input_error_id(), 0, "Crypted file invalid");
    return FALSE;
  }
  const gsf_off_t position = gsf_input_tell(self->source);
  gboolean valid = self->aes_key != nullptr && !gsf_input_seek(self->source, 0, G_SEEK_SET);
  const gsf_off_t size = valid ? gsf_input_size(self->source) : 0;
  // A well-formed stream is the vector and at least one block, in whole blocks.
  valid = valid && size >= static_cast<gsf_off_t>(2 * kBlock) && size % kBlock == 0 &&
          !gsf_input_seek(self->source, size - 2 * kBlock, G_SEEK_SET);
  guint8 tail[2 * kBlock];
  if (valid) {
    const guint8 *read = gsf_input_read(self->source, sizeof tail, tail);
    valid = read != nullptr;
  }
  if (valid) {
    kp_utils_decrypt_data(self->aes_key, tail, tail + kBlock, kBlock);
    self->padding = padding_count(tail[sizeof tail - 1]);
    // A count larger than the data ("H" in a 32-byte file) leaves no size.
    valid = self->padding >= 0 && size - static_cast<gsf_off_t>(kBlock) - self->padding >= 0;
  }
  OPENSSL_cleanse(tail, sizeof tail);
  if (valid) {
    gsf_input_set_size(input, size - kBlock - self->padding);
    valid = !gsf_input_seek(self->source, 0, G_SEEK_SET);
  }
  if (valid)
    return TRUE;

  g_set_error_literal(error, gsf_input_error_id(), 0, "Crypted file invalid");
  if (gsf_input_seek(self->source, position, G_SEEK_SET))
    kp_log_warning("attempt to restore position failed");
  return FALSE;
}

static GsfInputCrypt *gsf_input_crypt_make(GsfInput *source, guint8 *key, gboolean whole_blocks,
                                           GError **error)
{
  auto self = kp::adopt(GSF_INPUT_CRYPT(g_object_new(GSF_INPUT_CRYPT_TYPE, nullptr)));
  self->source = source;
  self->key = key;
  self->whole_blocks = whole_blocks;
  if (!gsf_input_crypt_open(self.get(), error))
    return nullptr;
  return self.release();
}

static GsfInput *gsf_input_crypt_dup(GsfInput *input, GError **error)
{
  GsfInputCrypt *self = GSF_INPUT_CRYPT(input);

  GsfInput *source = gsf_input_dup(self->source, error);
  if (source == nullptr)
    return nullptr;
  guint8 *key = self->key != nullptr ? static_cast<guint8 *>(g_memdup2(self->key, kBlock)) : nullptr;
  return GSF_INPUT(gsf_input_crypt_make(source, key, self->whole_blocks, error));
}

static const guint8 *gsf_input_crypt_read(GsfInput *input, size_t num_bytes,
                                          guint8 *optional_buffer)
{
  GsfInputCrypt *self = GSF_INPUT_CRYPT(input);
  const gsf_off_t offset = input->cur_offset;

  if (self->key == nullptr) {
    guint8 *dest = optional_buffer != nullptr ? optional_buffer
                                              : gsf_input_crypt_scratch(self, num_bytes);
    // The source may have been moved by someone else since the last read.
    if (gsf_input_tell(self->source) != offset &&
        gsf_input_seek(self->source, offset, G_SEEK_SET))
      return nullptr;
    return gsf_input_read(self->source, num_bytes, dest);
  }

  const gsf_off_t start = offset - offset % kBlock;
  const gsize skip = offset - start;
  const gsize length = (skip + num_bytes + kBlock - 1) / kBlock * kBlock;
  if (start + static_cast<gsf_off_t>(length) > input->size + self->padding) {
    kp_log_warning("reading too much\n");
    return nullptr;
  }

  // The vector in front puts the chain block at the source offset of the
  // first wanted plaintext block.
  guint8 *scratch = gsf_input_crypt_scratch(self, kBlock + length);
  // Source offset of the first wanted ciphertext block, and how many bytes
  // from its chain on are known already.
  const gsf_off_t data_start = start + static_cast<gsf_off_t>(kBlock);
  const gsf_off_t tail_end = std::exchange(self->tail_end, -1);
  gsize known = 0;
  if (tail_end == data_start)
    known = kBlock;
  else if (tail_end == data_start + static_cast<gsf_off_t>(kBlock))
    known = 2 * kBlock;
  if (known > 0) {
    memcpy(scratch, self->tail + sizeof self->tail - known, known);
    if (gsf_input_tell(self->source) != tail_end &&
        gsf_input_seek(self->source, tail_end, G_SEEK_SET))
      kp_log_warning("Could not seek when decrypting.");
  } else if (gsf_input_seek(self->source, start, G_SEEK_SET)) {
    kp_log_warning("Could not seek when decrypting.");
  }
  if (kBlock + length > known &&
      gsf_input_read(self->source, kBlock + length - known, scratch + known) == nullptr)
    return nullptr;
  memcpy(self->tail, scratch + length - kBlock, sizeof self->tail);
  kp_utils_decrypt_data(self->aes_key, scratch, scratch + kBlock, length);
  self->tail_end = data_start + static_cast<gsf_off_t>(length);

  const guint8 *result = scratch + kBlock + skip;
  if (optional_buffer == nullptr)
    return result;
  memcpy(optional_buffer, result, num_bytes);
  // A read far above the usual ones (the central directory of an archive of
  // many thousands of files) leaves no scratch of its size behind for the
  // rest of the stream's life.
  if (self->buf_size > kMaxKeptBuffer) {
    g_clear_pointer(&self->buf, g_free);
    self->buf_size = 0;
  }
  return optional_buffer;
}

static gboolean gsf_input_crypt_seek(GsfInput *input, gsf_off_t offset, GSeekType whence)
{
  GsfInputCrypt *self = GSF_INPUT_CRYPT(input);

  // Reads find their own place in the source, so a seek only moves the
  // stream's offset, which the base class does on success (FALSE).
  if (self->key != nullptr)
    return FALSE;
  return gsf_input_seek(self->source, offset, whence);
}

static void gsf_input_crypt_class_init(GsfInputCryptClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GsfInputClass *input_class = GSF_INPUT_CLASS(klass);

  object_class->finalize = gsf_input_crypt_finalize;
  input_class->Dup = gsf_input_crypt_dup;
  input_class->Read = gsf_input_crypt_read;
  input_class->Seek = gsf_input_crypt_seek;
}

static void gsf_input_crypt_init(GsfInputCrypt *self)
{
  self->padding = 0;
  self->tail_end = -1;
}

static GsfInput *crypt_new(GsfInput *source, const char *password, gboolean whole_blocks,
                           GError **error)
{

  guint8 *key = nullptr;
  if (password != nullptr) {
    key = kp_utils_get_128_bits_hash(password);
    if (key == nullptr) {
      g_set_error_literal(error, gsf_input_error_id(), 0, "Crypted file invalid");
      return nullptr;
    }
  }
  return GSF_INPUT(gsf_input_crypt_make(GSF_INPUT(g_object_ref(source)), key, whole_blocks, error));
}

GsfInput *gsf_input_crypt_new(GsfInput *source, const char *password, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), NULL);
  return crypt_new(source, password, FALSE, error);
}

GsfInput *gsf_input_crypt_new_whole_blocks(GsfInput *source, const char *password, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), NULL);
  return crypt_new(source, password, TRUE, error);
}
