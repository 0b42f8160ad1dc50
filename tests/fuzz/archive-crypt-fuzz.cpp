// The archive reader on a protected backup: the input is a category archive
// as it lies on the card, encrypted, read through the decrypting stream with
// the backup's password. The seeds were encrypted by the backup's own writer
// with that password (tests/fuzz/make-seeds.cpp); an input the stream
// refuses is read by its whole cipher blocks.
// fuzz-modules: gsf-input-crypt vesk-gsf
#include <gsf/gsf.h>

#include <cstdint>

#include "gsf-input-crypt.h"
#include "kp-fuzz-archive.h"
#include "kp-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  kp::fuzz::quiet_logs();
  gsf_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  kp::Ref<GsfInput> source(gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE));
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(source.get(), "fuzz-password", nullptr));
  // A stream the decrypting one refuses is read by its whole blocks, as the
  // restore reads a damaged protected archive.
  if (!plain)
    plain.reset(gsf_input_crypt_new_whole_blocks(source.get(), "fuzz-password", nullptr));
  kp::fuzz::ArchiveWalk::read(plain.get());
  return 0;
}
