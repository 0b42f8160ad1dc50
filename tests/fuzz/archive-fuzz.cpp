// The archive reader on an unprotected backup: the input is a category
// archive, read through the decrypting stream without a password. The same
// archive encrypted by the backup's own writer and read back with the
// password must give the same entries, attributes and bytes.
// fuzz-modules: gsf-input-crypt gsf-output-crypt vesk-gsf
#include <gsf/gsf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gsf-input-crypt.h"
#include "gsf-output-crypt-private.h"
#include "kp-fuzz-archive.h"
#include "kp-fuzz.h"

namespace {

constexpr char kPassword[] = "fuzz-password";
const guint8 kVector[16] = {0x6b, 0x70, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x00,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

std::string read_through_crypt(const guint8 *data, size_t size, const char *password)
{
  kp::Ref<GsfInput> source(gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE));
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(source.get(), password, nullptr));
  return kp::fuzz::ArchiveWalk::read(plain.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  kp::fuzz::quiet_logs();
  gsf_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string plain = read_through_crypt(data, size, nullptr);

  kp::Ref<GsfOutput> sink(gsf_output_memory_new());
  kp::Ref<GsfOutput> crypt(_gsf_output_crypt_new_with_iv(sink.get(), kPassword, kVector));
  if (!crypt || (size > 0 && !gsf_output_write(crypt.get(), size, data)) ||
      !gsf_output_close(crypt.get()))
    abort();
  const guint8 *encrypted = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
  std::string decrypted =
      read_through_crypt(encrypted, static_cast<size_t>(gsf_output_size(sink.get())), kPassword);

  if (plain != decrypted) {
    std::fprintf(stderr, "The decrypting stream reads otherwise than the plain one.\n"
                         "--- plain\n%s--- decrypted\n%s", plain.c_str(), decrypted.c_str());
    abort();
  }
  return 0;
}
