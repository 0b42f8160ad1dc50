// The encrypting stream and the password keys, against known answers.
// test-modules: gsf-input-crypt
#include <gsf/gsf.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>

#include <string.h>

#include <string>
#include <vector>

#include "gsf-input-crypt.h"
#include "gsf-output-crypt-private.h"
#include "gsf-output-crypt.h"
#include "kp-holders.h"
#include "kp-test.h"
#include "kp-utils.h"

namespace {

// Takes the place of the random vector, so that encrypted files can be compared byte for byte with
// known answers.
const guint8 kVector[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Two small digits a byte, so 10 becomes "0a"; the third char of the buffer is for the terminating
// zero.
std::string hex(const guint8 *bytes, gsize length)
{
  std::string out;
  for (gsize i = 0; i < length; i++) {
    char two[3];
    g_snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The length comes from the string, so zero bytes inside the data are kept.
std::string hex(const std::string &bytes)
{
  return hex(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size());
}

// Encrypts the pieces, one write each, with the fixed vector.
std::string encrypt(const char *password, const std::vector<std::string> &pieces)
{
  // Closing adds the padding, so the bytes are read from the sink after it. With no pieces there
  // is no write at all, and the close alone makes the file.
  auto sink = kp::adopt(gsf_output_memory_new());
  auto crypt = kp::adopt(_gsf_output_crypt_new_with_iv(sink.get(), password, kVector));
  EXPECT_TRUE(crypt);
  for (const auto &piece : pieces)
    EXPECT_TRUE(gsf_output_write(crypt.get(), piece.size(),
                                 reinterpret_cast<const guint8 *>(piece.data())));
  EXPECT_TRUE(gsf_output_close(crypt.get()));
  auto memory = GSF_OUTPUT_MEMORY(sink.get());
  return std::string(reinterpret_cast<const char *>(gsf_output_memory_get_bytes(memory)),
                     gsf_output_size(sink.get()));
}

std::string decrypt(const std::string &file, const char *password)
{
  // The memory is neither copied nor freed by the stream (FALSE), so the file string has to last
  // until the data has been copied out at the end.
  auto source = kp::adopt(gsf_input_memory_new(reinterpret_cast<const guint8 *>(file.data()),
                                               file.size(), FALSE));
  kp::Error error;
  auto input = kp::adopt(gsf_input_crypt_new(source.get(), password, error.out()));
  EXPECT_TRUE(input) << error.message();
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded above and
  // the function left by hand.
  if (!input)
    return {};
  const gsf_off_t size = gsf_input_size(input.get());
  // An empty file is a valid result and needs no read; going on would ask for zero bytes.
  if (size == 0)
    return {};
  const guint8 *data = gsf_input_read(input.get(), size, nullptr);
  EXPECT_NE(data, nullptr);
  return data != nullptr ? std::string(reinterpret_cast<const char *>(data), size) : std::string();
}

class OutputCrypt : public ::testing::Test {
 protected:
  void SetUp() override { gsf_init(); }
};

TEST_F(OutputCrypt, KeysAreTheShortenedSha1OfThePassword)
{
  // SHA-1 gives 20 bytes and the key has 16: the expected keys leave out each fifth byte of the
  // digest.
  struct {
    const char *password;
    const char *key;
  } cases[] = {
      {"secret", "e5fd87f04396dd707506f3542e6d5f69"},
      {"", "da39a3ee6b4b0d32bfef956090afd807"},
  };
  for (const auto &c : cases) {
    kp::Owned<guint8> key(kp_utils_get_128_bits_hash(c.password));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key.get(), 16), c.key) << '"' << c.password << '"';
  }
}

TEST_F(OutputCrypt, WritesTheKnownAnswers)
{
  // The first 32 hex digits of each file are the vector, in the clear. Nine bytes fit into one
  // block with their padding, while sixteen fill one and need a second that is padding alone. The
  // length 9 is given by hand for the binary data.
  struct {
    std::string data;
    const char *file;
  } cases[] = {
      {"", "000102030405060708090a0b0c0d0e0faee8054b78154666ece86d7c3ee8c6b3"},
      {std::string("PK\x03\x04hello", 9),
       "000102030405060708090a0b0c0d0e0f13681ac40cbc2088575c709eff04f3de"},
      {"0123456789abcdef",
       "000102030405060708090a0b0c0d0e0f20b0e7c7e48e2e84a4d62df5ec5729cb"
       "db904beb03464473e0e9224774ae32e9"},
  };
  for (const auto &c : cases) {
    const std::string file = encrypt("secret", {c.data});
    EXPECT_EQ(hex(file), c.file) << c.data.size() << " bytes";
    EXPECT_EQ(decrypt(file, "secret"), c.data);
  }
}

TEST_F(OutputCrypt, PadsWithHexDigitCounts)
{
  // 15 bytes leave one byte of padding, "1"; 6 bytes leave ten, "A"; nothing
  // written leaves a whole block of "G".
  struct {
    // The file size is the vector plus the padded data: 33 bytes grow by 15 to 48, and 48 + 16 is
    // 64. Fifteen is written as "F".
    gsize length;
    gsize file_size;
    std::string last_block_tail;
  } cases[] = {
      {15, 32, "1"},
      {6, 32, "AAAAAAAAAA"},
      {0, 32, "GGGGGGGGGGGGGGGG"},
      {16, 48, "GGGGGGGGGGGGGGGG"},
      {33, 64, "FFFFFFFFFFFFFFF"},
  };
  for (const auto &c : cases) {
    const std::string data(c.length, 'x');
    const std::string file = encrypt("secret", {data});
    ASSERT_EQ(file.size(), c.file_size) << c.length;

    // The plain stream with its padding: decrypt every block by hand.
    kp::Owned<guint8> key(kp_utils_get_128_bits_hash("secret"));
    // TRUE asks for a decrypting key, unlike the keys made for encrypting.
    KpAesKey *aes_key = kp_utils_aes_key_new(key.get(), TRUE);
    std::string blocks = file.substr(16);
    guint8 chain[16];
    // The first block is chained to the vector, which is taken from the front of the file; the
    // blocks after it are decrypted in place.
    memcpy(chain, file.data(), 16);
    kp_utils_decrypt_data(aes_key, chain, reinterpret_cast<guint8 *>(blocks.data()), blocks.size());
    kp_utils_aes_key_free(aes_key);
    // This shows what the reader's result cannot: each padding byte carries the count, not just
    // the last one.
    EXPECT_EQ(blocks, data + c.last_block_tail);
    // Afterwards the chain holds the last encrypted block, which is what a further call would need
    // to carry on.
    EXPECT_EQ(hex(chain, 16), hex(file.substr(file.size() - 16)));
    EXPECT_EQ(decrypt(file, "secret"), data);
  }
}

TEST_F(OutputCrypt, SplitWritesGiveTheSameFile)
{
  const std::string data = "The quick brown fox jumps over it";
  ASSERT_EQ(data.size(), 33u);
  const std::string whole = encrypt("secret", {data});
  // Pieces of 1, 30 and 2 bytes: the first two end inside a block, at 1 and at 31, so the stream
  // must keep the remainder until the next write completes it.
  EXPECT_EQ(encrypt("secret", {data.substr(0, 1), data.substr(1, 30), data.substr(31)}), whole);
  std::vector<std::string> bytes;
  for (char c : data)
    bytes.emplace_back(1, c);
  EXPECT_EQ(encrypt("secret", bytes), whole);
  // An empty write on a block border must neither add padding nor disturb the chain.
  EXPECT_EQ(encrypt("secret", {data.substr(0, 16), "", data.substr(16)}), whole);
}

TEST_F(OutputCrypt, EachStreamDrawsAFreshVector)
{
  auto first = kp::adopt(gsf_output_memory_new());
  auto second = kp::adopt(gsf_output_memory_new());
  auto a = kp::adopt(gsf_output_crypt_new(first.get(), "secret"));
  auto b = kp::adopt(gsf_output_crypt_new(second.get(), "secret"));
  ASSERT_TRUE(a && b);
  // The vector is already in the sink when the stream has been made, before any data is written.
  ASSERT_EQ(gsf_output_size(first.get()), 16);
  ASSERT_EQ(gsf_output_size(second.get()), 16);
  EXPECT_NE(hex(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(first.get())), 16),
            hex(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(second.get())), 16));
}

TEST_F(OutputCrypt, RefusesToSeekWhenEncrypting)
{
  auto sink = kp::adopt(gsf_output_memory_new());
  auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), "secret"));
  ASSERT_TRUE(gsf_output_write(crypt.get(), 20, reinterpret_cast<const guint8 *>("01234567890123456789")));
  // Each block depends on the one before, so going back is refused. The refusal does no harm to
  // the stream: the close still succeeds, and 20 bytes padded to 32 make 48 with the vector.
  EXPECT_FALSE(gsf_output_seek(crypt.get(), 4, G_SEEK_SET));
  EXPECT_TRUE(gsf_output_close(crypt.get()));
  EXPECT_EQ(gsf_output_size(sink.get()), 48);
}

TEST_F(OutputCrypt, PassesThroughWithoutPassword)
{
  auto sink = kp::adopt(gsf_output_memory_new());
  auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), nullptr));
  ASSERT_TRUE(crypt);
  ASSERT_TRUE(gsf_output_write(crypt.get(), 5, reinterpret_cast<const guint8 *>("hello")));
  // Without a password seeking works, and the write at offset 1 replaces the "e"; here a TRUE
  // result means success.
  ASSERT_TRUE(gsf_output_seek(crypt.get(), 1, G_SEEK_SET));
  ASSERT_TRUE(gsf_output_write(crypt.get(), 1, reinterpret_cast<const guint8 *>("a")));
  EXPECT_TRUE(gsf_output_close(crypt.get()));
  // Closing the wrapper leaves the caller's sink open.
  EXPECT_FALSE(gsf_output_is_closed(sink.get()));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(
                            gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()))),
                        gsf_output_size(sink.get())),
            "hallo");
}

TEST_F(OutputCrypt, ReleasingTheStreamPadsAndClosesTheFile)
{
  const std::string path = kp::test::scratch_dir("out") + "/archive";
  kp::Error error;
  {
    // The inner scope releases crypt first and then sink, with no close called. The file is read
    // after the scope, when both are gone; its content is the known answer for the same nine
    // bytes.
    auto sink = kp::adopt(gsf_output_stdio_new(path.c_str(), error.out()));
    ASSERT_TRUE(sink) << error.message();
    auto crypt = kp::adopt(_gsf_output_crypt_new_with_iv(sink.get(), "secret", kVector));
    ASSERT_TRUE(gsf_output_write(crypt.get(), 9, reinterpret_cast<const guint8 *>("PK\x03\x04hello")));
  }
  EXPECT_EQ(hex(kp::test::read_file(path)),
            "000102030405060708090a0b0c0d0e0f13681ac40cbc2088575c709eff04f3de");
}

TEST_F(OutputCrypt, ChecksPasswordsAgainstTheFirstBlock)
{
  const std::string dir = kp::test::scratch_dir("check");
  const std::string zip = dir + "/zip";
  kp::test::write_file(zip, encrypt("secret", {std::string("PK\x03\x04hello", 9)}));
  // The password is judged by whether the decrypted start looks like a zip archive, which is why
  // the data here begins with the zip signature.
  EXPECT_TRUE(kp_utils_check_password(zip.c_str(), "secret"));
  EXPECT_FALSE(kp_utils_check_password(zip.c_str(), "Secret"));
  EXPECT_FALSE(kp_utils_check_password(zip.c_str(), ""));

  const std::string short_file = dir + "/short";
  // One byte short of the vector and a full block, so there is no whole block to decrypt even with
  // the right password.
  kp::test::write_file(short_file, encrypt("secret", {std::string("PK\x03\x04hello", 9)}).substr(0, 31));
  EXPECT_FALSE(kp_utils_check_password(short_file.c_str(), "secret"));
  EXPECT_FALSE(kp_utils_check_password((dir + "/missing").c_str(), "secret"));

  // A plain zip header in the clear is no encrypted archive.
  const std::string plain = dir + "/plain";
  // 64 bytes, a multiple of 16, so it is not the length that makes the check refuse it.
  kp::test::write_file(plain, std::string("PK\x03\x04", 4) + std::string(60, '\0'));
  EXPECT_FALSE(kp_utils_check_password(plain.c_str(), "secret"));
}

TEST_F(OutputCrypt, WriteFailuresReachTheCaller)
{
  KP_REQUIRE_PRIVATE_NS();
  // A card of 64k, small enough to fill up. It has to be mounted, hence the private namespace
  // asked for first.
  const std::string card = kp::test::mount_card("full", "64k");
  kp::Error error;
  auto sink = kp::adopt(gsf_output_stdio_new((card + "/archive").c_str(), error.out()));
  ASSERT_TRUE(sink) << error.message();
  auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), "secret"));
  ASSERT_TRUE(crypt);
  // The card fills while the data is still on its way: a later write or the
  // close reports it, and a failed write is reported again by the close.
  const std::vector<guint8> chunk(10000, 'x');
  // Up to 400 writes of 9999 bytes, close to 4 MB and far beyond the card. The size is no multiple
  // of 16, so the writes do not end on block borders. The loop stops at the first write that
  // reports the failure; if none does, the close has to.
  for (int i = 0; i < 400; i++)
    if (!gsf_output_write(crypt.get(), chunk.size() - 1, chunk.data()))
      break;
  EXPECT_FALSE(gsf_output_close(crypt.get()));
}

// The stream encrypts on a thread of its own in chunks; whatever the writes,
// the file must be the one a single serial pass gives.
TEST_F(OutputCrypt, AnyWritePatternGivesTheSerialFile)
{
  // The sizes sit around two borders, the 16-byte block and 512 KiB. In "straddling chunks" the
  // first write stops one byte short of 512 KiB and the second crosses it.
  struct {
    const char *name;
    std::vector<gsize> writes;
  } cases[] = {
      {"nothing", {}},
      {"empty writes", {0, 0, 0}},
      {"many tiny writes", std::vector<gsize>(20000, 1)},
      {"straddling blocks", {7, 13, 29, 1, 15, 17, 31, 33, 3}},
      {"exact blocks", {16, 32, 4096, 65536}},
      {"exact chunks", {512 * 1024, 512 * 1024, 1024 * 1024}},
      {"straddling chunks", {512 * 1024 - 1, 2, 512 * 1024 - 3, 1, 100000, 1}},
      {"one huge write", {9 * 1024 * 1024 + 5}},
  };
  for (const auto &c : cases) {
    gsize total = 0;
    for (gsize w : c.writes)
      total += w;
    std::string data(total, '\0');
    // A fixed start gives the same data on each run. The unsigned arithmetic wraps around by
    // definition, and the top byte is taken because the low bits of such a generator repeat
    // quickly.
    guint32 state = 12345;
    for (char &byte : data) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);
    }
    std::vector<std::string> pieces;
    gsize at = 0;
    for (gsize w : c.writes) {
      pieces.push_back(data.substr(at, w));
      at += w;
    }

    // Always 1 to 16, never 0. The block-straddling writes add up to 149; 149 % 16 is 5, so 11
    // bytes are missing and the digit is 'B'. A total that divides evenly gives 16 and 'G'.
    const guint count = 16 - total % 16;
    std::string expected = data + std::string(count, count <= 9 ? '0' + count : 'A' + count - 10);
    kp::Owned<guint8> key(kp_utils_get_128_bits_hash("secret"));
    KpAesKey *aes_key = kp_utils_aes_key_new(key.get(), FALSE);
    guint8 chain[16];
    memcpy(chain, kVector, 16);
    // The reference: one pass over the padded data in place, without the stream.
    kp_utils_encrypt_data(aes_key, chain, reinterpret_cast<guint8 *>(expected.data()),
                          expected.size());
    kp_utils_aes_key_free(aes_key);
    // Put in front after the encryption, as the vector itself stays in the clear.
    expected.insert(0, reinterpret_cast<const char *>(kVector), 16);

    const std::string file = encrypt("secret", pieces);
    // The sizes are compared on their own for a readable message; the contents, up to 9 MB, go
    // through EXPECT_TRUE so that they are not printed.
    EXPECT_EQ(file.size(), expected.size()) << c.name;
    EXPECT_TRUE(file == expected) << c.name;
  }
}

}  // namespace
