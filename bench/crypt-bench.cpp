// Throughput of the encrypted stream layer: encrypting writes and decrypting
// sequential reads of 16 MiB, in the chunk sizes an archiver uses.
#include <benchmark/benchmark.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "gsf-input-crypt.h"
#include "gsf-output-crypt.h"
#include "kp-holders.h"

namespace {

// Both chunk sizes used below divide this evenly (4096 writes of 4096 bytes, 256 of 65536), so the
// write loop in encrypt stops at exactly this amount.
constexpr gsize kTotal = 16 << 20;

// Prepares the input for decrypt, outside its timed loop. The stream is closed before the sink is
// read, so that anything written at the close is included. The bytes belong to the sink and die
// with it, hence the copy.
std::vector<guint8> encrypted_file(const char *password)
{
  std::vector<guint8> data(kTotal);
  for (gsize i = 0; i < data.size(); i++)
    data[i] = static_cast<guint8>(i * 2654435761u >> 13);
  auto sink = kp::adopt(gsf_output_memory_new());
  auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), password));
  gsf_output_write(crypt.get(), data.size(), data.data());
  gsf_output_close(crypt.get());
  const guint8 *bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
  return std::vector<guint8>(bytes, bytes + gsf_output_size(sink.get()));
}

// Streams are built anew in each iteration, so the rate includes the cost of opening and closing
// them.
void encrypt(benchmark::State &state, const char *password)
{
  const gsize chunk = state.range(0);
  const std::vector<guint8> data(chunk, 'x');
  for (auto _ : state) {
    // A file sink that keeps nothing: the measure is the stream, not memory.
    auto sink = kp::adopt(gsf_output_stdio_new_FILE("/dev/null", fopen("/dev/null", "w"), FALSE));
    auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), password));
    for (gsize done = 0; done < kTotal; done += chunk)
      gsf_output_write(crypt.get(), chunk, data.data());
    gsf_output_close(crypt.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void decrypt(benchmark::State &state, const char *password)
{
  const gsize chunk = state.range(0);
  const std::vector<guint8> file = encrypted_file(password);
  for (auto _ : state) {
    // FALSE leaves the memory with file, which outlives every stream made over it.
    auto source = kp::adopt(gsf_input_memory_new(file.data(), file.size(), FALSE));
    auto input = kp::adopt(gsf_input_crypt_new(source.get(), password, nullptr));
    while (gsf_input_remaining(input.get()) > 0) {
      // The last read is shortened to what is left, since libgsf fails a read past the end. The
      // null buffer lets the stream return its own.
      const gsize n = MIN(chunk, static_cast<gsize>(gsf_input_remaining(input.get())));
      benchmark::DoNotOptimize(gsf_input_read(input.get(), n, nullptr));
    }
  }
  // Counts plain bytes, as encrypt does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void BM_Encrypt(benchmark::State &state) { encrypt(state, "secret"); }
void BM_Decrypt(benchmark::State &state) { decrypt(state, "secret"); }
void BM_PassThroughWrite(benchmark::State &state) { encrypt(state, nullptr); }
void BM_PassThroughRead(benchmark::State &state) { decrypt(state, nullptr); }

// Each Arg arrives as state.range(0), the chunk size.
BENCHMARK(BM_Encrypt)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughWrite)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughRead)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
  // libgsf must be ready before the benchmarks run, as they create its objects.
  gsf_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
