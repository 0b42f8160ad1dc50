// The key and block helpers of the encrypted streams, on their own.
#include "kp-utils.h"

#include "kp-holders.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Starting chain value, copied into a local array before use because the encrypt and decrypt calls
// overwrite the chain they are given.
const guint8 kVector[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string hex(const guint8 *bytes, gsize length)
{
  std::string out;
  for (gsize i = 0; i < length; i++) {
    // Room for two hex digits and the terminating NUL, so 16 bytes become 32 characters.
    char two[3];
    g_snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Lets unique_ptr release keys through the library's own function; it skips the call for a null
// pointer.
struct AesKeyDeleter {
  void operator()(KpAesKey *key) const { kp_utils_aes_key_free(key); }
};
using AesKey = std::unique_ptr<KpAesKey, AesKeyDeleter>;

// The 128-bit hash of the password is the key material. Direction is fixed when the key is made,
// so a test that goes both ways needs two keys.
AesKey key_of(const char *password, bool decrypt)
{
  kp::Owned<guint8> key(kp_utils_get_128_bits_hash(password));
  return AesKey(kp_utils_aes_key_new(key.get(), decrypt));
}

TEST(KpUtilsCrypt, EncryptsTheKnownBlock)
{
  // "PK\3\4hello" with its seven padding bytes "7", chained from 00 01 .. 0f.
  std::string block = std::string("PK\x03\x04hello", 9) + "7777777";
  guint8 chain[16];
  memcpy(chain, kVector, sizeof chain);
  AesKey key = key_of("secret", false);
  ASSERT_TRUE(key);
  // Encryption works in place: the 9 + 7 = 16 bytes of block are replaced by their ciphertext.
  kp_utils_encrypt_data(key.get(), chain, reinterpret_cast<guint8 *>(block.data()), block.size());
  const std::string cipher = hex(reinterpret_cast<const guint8 *>(block.data()), block.size());
  EXPECT_EQ(cipher, "13681ac40cbc2088575c709eff04f3de");
  // The chain ends as the last ciphertext block, here the only one, ready for a following call.
  EXPECT_EQ(hex(chain, 16), cipher);
}

TEST(KpUtilsCrypt, ChainCarriesAcrossCallsBothWays)
{
  std::vector<guint8> plain(16 * 9);
  // Values wrap at 256, but as 7 is odd none repeats within the 144 bytes, so no two plain blocks
  // are alike.
  for (gsize i = 0; i < plain.size(); i++)
    plain[i] = static_cast<guint8>(i * 7 + 3);
  AesKey encrypt = key_of("pass", false);
  AesKey decrypt = key_of("pass", true);

  std::vector<guint8> whole = plain;
  guint8 chain[16];
  memcpy(chain, kVector, sizeof chain);
  kp_utils_encrypt_data(encrypt.get(), chain, whole.data(), whole.size());
  EXPECT_EQ(hex(chain, 16), hex(whole.data() + whole.size() - 16, 16));

  // Pieces of 1, 3 and 5 blocks give the same ciphertext as one call.
  std::vector<guint8> pieces = plain;
  // The call above left its last ciphertext block in chain, so the vector must be restored before
  // starting over.
  memcpy(chain, kVector, sizeof chain);
  gsize offset = 0;
  // The pieces start at bytes 0, 16 and 64 and end at 144. The chain is deliberately not reset
  // between them.
  for (gsize blocks : {1, 3, 5}) {
    kp_utils_encrypt_data(encrypt.get(), chain, pieces.data() + offset, blocks * 16);
    offset += blocks * 16;
  }
  EXPECT_EQ(pieces, whole);

  // Decrypting in pieces gives the plain text back, the chain ending as the
  // last ciphertext block.
  memcpy(chain, kVector, sizeof chain);
  offset = 0;
  // Split differently from the encryption, at bytes 0, 64 and 80, since piece boundaries must not
  // matter as long as they fall on whole blocks.
  for (gsize blocks : {4, 1, 4}) {
    kp_utils_decrypt_data(decrypt.get(), chain, pieces.data() + offset, blocks * 16);
    offset += blocks * 16;
  }
  EXPECT_EQ(pieces, plain);
  EXPECT_EQ(hex(chain, 16), hex(whole.data() + whole.size() - 16, 16));
}

TEST(KpUtilsCrypt, PartialBlocksAndWrongDirectionsAreRefused)
{
  AesKey encrypt = key_of("pass", false);
  AesKey decrypt = key_of("pass", true);
  guint8 chain[16] = {};
  guint8 data[32] = {};
  kp::test::GLibLogCapture log;
  // 20 leaves 4 bytes over and 31 leaves 15, so each call fails the length check once, giving the
  // count of 2.
  kp_utils_encrypt_data(encrypt.get(), chain, data, 20);
  kp_utils_decrypt_data(decrypt.get(), chain, data, 31);
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "length % kBlock == 0"), 2);
  // The length is valid here, so it is the key made for the other direction that gets the call
  // refused.
  kp_utils_encrypt_data(decrypt.get(), chain, data, 16);
  kp_utils_decrypt_data(encrypt.get(), chain, data, 16);
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "aes_key != NULL"), 2);
  // Refused calls must leave both buffers untouched: 32 zero bytes print as 64 zeros.
  EXPECT_EQ(hex(data, 32), std::string(64, '0'));
  EXPECT_EQ(hex(chain, 16), std::string(32, '0'));
}

TEST(KpUtilsCrypt, XorAndRandomBytes)
{
  guint8 block[16];
  guint8 other[16];
  for (int i = 0; i < 16; i++) {
    block[i] = static_cast<guint8>(i);
    // Sharing the low four bits with block makes every XOR come to f0, for example 05 ^ f5.
    other[i] = static_cast<guint8>(0xf0 | i);
  }
  // The result is written into the first argument, which is also returned; the second stays as it
  // was.
  EXPECT_EQ(kp_utils_xor_16_bytes(block, other), block);
  EXPECT_EQ(hex(block, 16), std::string("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"));
  EXPECT_EQ(hex(other, 16), std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));

  kp::Owned<guint8> first(kp_utils_create_random_16_bytes());
  kp::Owned<guint8> second(kp_utils_create_random_16_bytes());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(hex(first.get(), 16), hex(second.get(), 16));
}

TEST(KpUtilsCrypt, PasswordCheckLooksForTheZipSignature)
{
  // Vector 00 .. 0f, then "PK\3\4hello" padded and encrypted with "secret".
  std::string file(reinterpret_cast<const char *>(kVector), 16);
  // Same bytes as the ciphertext expected in EncryptsTheKnownBlock, so the file is the vector
  // followed by one encrypted block, 32 bytes in all.
  const guint8 cipher[16] = {0x13, 0x68, 0x1a, 0xc4, 0x0c, 0xbc, 0x20, 0x88,
                             0x57, 0x5c, 0x70, 0x9e, 0xff, 0x04, 0xf3, 0xde};
  file.append(reinterpret_cast<const char *>(cipher), 16);
  const std::string dir = kp::test::scratch_dir("crypt");
  kp::test::write_file(dir + "/ok.zip", file);
  // At 31 bytes the vector is whole but the encrypted block lacks its last byte.
  kp::test::write_file(dir + "/short.zip", file.substr(0, 31));
  EXPECT_TRUE(kp_utils_check_password((dir + "/ok.zip").c_str(), "secret"));
  // A change of case alone gives another key, and the block no longer decrypts to the signature.
  EXPECT_FALSE(kp_utils_check_password((dir + "/ok.zip").c_str(), "Secret"));
  EXPECT_FALSE(kp_utils_check_password((dir + "/short.zip").c_str(), "secret"));
  EXPECT_FALSE(kp_utils_check_password((dir + "/missing.zip").c_str(), "secret"));
  EXPECT_FALSE(kp_utils_check_password(dir.c_str(), "secret"));

  kp::test::GLibLogCapture log;
  // Null arguments return false like a wrong password does, but also log a critical naming the
  // failed check.
  EXPECT_FALSE(kp_utils_check_password(nullptr, "secret"));
  EXPECT_FALSE(kp_utils_check_password((dir + "/ok.zip").c_str(), nullptr));
  EXPECT_TRUE(log.has_critical("path != NULL"));
  EXPECT_TRUE(log.has_critical("password != NULL"));
}

}  // namespace
