// Password keys and AES-128-CBC helpers of the encrypted streams, over
// OpenSSL's EVP interface (which uses the processor's AES instructions).
#include "kp-utils.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "kp-holders.h"
#include "kp-log.h"

// An EVP context with the key schedule loaded, usable in one direction only. The direction is kept
// beside it so that the encrypt and decrypt functions can refuse a key made for the other. Each
// run changes the context, so two threads must not use one key at the same time.
struct _KpAesKey {
  EVP_CIPHER_CTX *ctx;
  gboolean decrypt;
};

namespace {

constexpr gsize kBlock = 16;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

struct AesKeyFree {
  void operator()(KpAesKey *k) const { kp_utils_aes_key_free(k); }
};

// One CBC pass over whole blocks: the chain is loaded as the vector (the key
// schedule stays), the run goes through in a single EVP call.
gboolean cbc_run(KpAesKey *aes_key, const guint8 *chain, guint8 *data, gsize length)
{
  // Null cipher and key and -1 for the direction keep what the context has; only the vector is
  // replaced.
  if (EVP_CipherInit_ex(aes_key->ctx, nullptr, nullptr, nullptr, chain, -1) != 1)
    return FALSE;
  // The largest piece is 2147483632 bytes, G_MAXINT rounded down to whole blocks, so a run of 3
  // GiB takes two pieces.
  while (length > 0) {
    // EVP counts in int; runs past that go in int-sized pieces, the context
    // carrying the chain from one piece to the next.
    const int piece = static_cast<int>(MIN(length, static_cast<gsize>(G_MAXINT) & ~(kBlock - 1)));
    int out_len = 0;
    if (EVP_CipherUpdate(aes_key->ctx, data, &out_len, data, piece) != 1 || out_len != piece)
      return FALSE;
    data += piece;
    length -= piece;
  }
  return TRUE;
}

}  // namespace

// The key must hold 16 bytes. No vector is set here, as cbc_run loads one for each run. Returns
// null when OpenSSL fails; the caller frees the result with kp_utils_aes_key_free.
KpAesKey *kp_utils_aes_key_new(const guint8 *key, gboolean decrypt)
{
  g_return_val_if_fail(key != NULL, NULL);

  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, nullptr, decrypt ? 0 : 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // With padding on, decryption would hold back the last block and cbc_run would see a short
  // output. This has to follow the call that sets the cipher.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  KpAesKey *aes_key = g_new0(KpAesKey, 1);
  aes_key->ctx = ctx;
  aes_key->decrypt = decrypt ? TRUE : FALSE;
  return aes_key;
}

void kp_utils_aes_key_free(KpAesKey *aes_key)
{
  if (aes_key == nullptr)
    return;
  EVP_CIPHER_CTX_free(aes_key->ctx);
  g_free(aes_key);
}

// Shortens the 20-byte SHA-1 digest to a 16-byte key by leaving out every fifth byte, those at 4,
// 9, 14 and 19. Another choice of bytes would give other keys, and streams already written could
// not be read. The caller owns the key.
guint8 *kp_utils_get_128_bits_hash(const char *password)
{
  g_return_val_if_fail(password != NULL, NULL);

  guint8 digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(password, strlen(password), digest, &digest_len, EVP_sha1(), nullptr) != 1 ||
      digest_len != 20)
    return nullptr;

  guint8 *key = static_cast<guint8 *>(g_malloc(kBlock));
  for (gsize i = 0, o = 0; i < 20; i++) {
    if (i % 5 != 4)
      key[o++] = digest[i];
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

guint8 *kp_utils_xor_16_bytes(guint8 *block, const guint8 *other)
{
  g_return_val_if_fail(block != NULL, NULL);
  g_return_val_if_fail(other != NULL, block);

  for (gsize i = 0; i < kBlock; i++)
    block[i] ^= other[i];
  return block;
}

// Returns null when the generator fails, so callers have to check before using the vector.
guint8 *kp_utils_create_random_16_bytes(void)
{
  kp::Owned<guint8> bytes(static_cast<guint8 *>(g_malloc(kBlock)));
  if (RAND_bytes(bytes.get(), kBlock) != 1) {
    kp_log_critical("no random bytes for an encryption vector");
    return nullptr;
  }
  return bytes.release();
}

// Encrypts in place. On entry chain is the vector or the previous ciphertext block, on return the
// last block written, so 32 bytes followed by 16 give the same result as 48 at once. The length
// must be a multiple of 16; zero leaves chain as it is.
void kp_utils_encrypt_data(KpAesKey *aes_key, guint8 *chain, guint8 *data, gsize length)
{
  g_return_if_fail(aes_key != NULL && !aes_key->decrypt);
  g_return_if_fail(chain != NULL);
  g_return_if_fail(length % kBlock == 0);
  if (length == 0)
    return;
  g_return_if_fail(data != NULL);

  if (!cbc_run(aes_key, chain, data, length))
    g_assert_not_reached();
  memcpy(chain, data + length - kBlock, kBlock);
}

void kp_utils_decrypt_data(KpAesKey *aes_key, guint8 *chain, guint8 *data, gsize length)
{
  g_return_if_fail(aes_key != NULL && aes_key->decrypt);
  g_return_if_fail(chain != NULL);
  g_return_if_fail(length % kBlock == 0);
  if (length == 0)
    return;
  g_return_if_fail(data != NULL);

  // Decryption runs in place, so the last ciphertext block (the next chain)
  // is kept before it is overwritten.
  guint8 next[kBlock];
  memcpy(next, data + length - kBlock, kBlock);
  if (!cbc_run(aes_key, chain, data, length))
    g_assert_not_reached();
  memcpy(chain, next, kBlock);
}

// Takes the file's first 16 bytes as the vector, decrypts the next 16 and looks for "PK", the
// start of a zip archive. FALSE also stands for a file that cannot be opened or is shorter than 32
// bytes.
gboolean kp_utils_check_password(const char *path, const char *password)
{
  g_return_val_if_fail(path != NULL, FALSE);
  g_return_val_if_fail(password != NULL, FALSE);

  std::unique_ptr<FILE, FileCloser> file(fopen(path, "r"));
  if (!file)
    return FALSE;
  guint8 head[2 * kBlock];
  if (fread(head, 1, sizeof head, file.get()) != sizeof head)
    return FALSE;

  kp::Owned<guint8> key(kp_utils_get_128_bits_hash(password));
  if (!key)
    return FALSE;
  std::unique_ptr<KpAesKey, AesKeyFree> aes_key(kp_utils_aes_key_new(key.get(), TRUE));
  // The context has its own key schedule by now, so the raw key is wiped before the result is
  // checked, which covers failure too.
  OPENSSL_cleanse(key.get(), kBlock);
  if (!aes_key)
    return FALSE;
  kp_utils_decrypt_data(aes_key.get(), head, head + kBlock, kBlock);
  return head[kBlock] == 'P' && head[kBlock + 1] == 'K';
}

char *kp_utils_password_dup(const char *password) { return g_strdup(password); }

// Wipes the text before freeing it, which a plain g_free would not do; the string must be writable
// and come from GLib's allocator.
void kp_utils_password_free(char *password)
{
  if (password == nullptr)
    return;
  OPENSSL_cleanse(password, strlen(password));
  g_free(password);
}
