// Throughput of the secure channel's byte cipher (a 1 MiB frame) and of the
// page ciphers (one 8 KiB page), each beside OpenSSL's des-ede3-cbc and
// AES-128-GCM over the same bytes in the same run.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSStreamCipher.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

// Measures enciphering speed by running one buffer through a cipher per iteration and reporting
// bytes per second. Our ciphers are created once, outside the loop, and work in place, so each
// pass enciphers the previous pass's output. The OpenSSL baselines share one function that writes
// to a separate buffer and initialises the cipher again for each buffer. A plain copy of a page
// gives the lower bound, and main pairs the results by registered name.
constexpr size_t kFrame = 1 << 20;
constexpr size_t kPage = 8192;

// Called before the timed loops, so generating random data does not enter the figures.
std::vector<uint8_t> bytes(size_t count) {
  std::vector<uint8_t> data(count);
  kscRandomBytes(data.data(), count);
  return data;
}

void byteCipher(benchmark::State& state) {
  KSStreamCipher* cipher = kscRandomStreamCipher();
  std::vector<uint8_t> frame = bytes(kFrame);
  for (auto _ : state) {
    kscStreamEncipher(cipher, frame.size(), frame.data(), frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  kscReleaseStreamCipher(cipher);
}

void pageCipher(benchmark::State& state) {
  // The benchmark argument selects the cipher kind. The temporary key vector lives only until this
  // statement ends.
  KSCipher* cipher = kscCipherFromBytes(static_cast<int>(state.range(0)), bytes(32).data(), nullptr);
  std::vector<uint8_t> page = bytes(kPage);
  uint32_t pageNumber = 0;
  for (auto _ : state) {
    // The third argument moves on by 16 per page: 0, 16, 32 and so on. It is unsigned, so a long
    // run wraps to 0 without undefined behaviour.
    kscEncipher(cipher, 17, pageNumber++ * 16, page.data(), page.data(), page.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  // Whatever is not the DES kind is labelled XOR, so registering a third kind needs a change here
  // too.
  state.SetLabel(state.range(0) == kscKindDES ? "DES kind" : "XOR kind");
  kscReleaseCipher(cipher);
}

// Baselines: OpenSSL over the same number of bytes, one call per buffer.
void openssl(benchmark::State& state, const EVP_CIPHER* type, size_t count) {
  // Sized for the larger need of the two ciphers: des-ede3 takes 24 key bytes and AES-128 takes
  // 16, while the IVs are 8 and 12 bytes. The 32 spare output bytes leave room for a final block.
  std::vector<uint8_t> key = bytes(32), iv = bytes(16), data = bytes(count), out(count + 32);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int written = 0;
    // Inside the loop, so key setup is part of the baseline's time; it weighs more on an 8 KiB
    // page than on a 1 MiB frame.
    EVP_EncryptInit_ex(context, type, nullptr, key.data(), iv.data());
    // Without padding CBC accepts only whole blocks. Both sizes are multiples of the 8-byte DES
    // block, so the final call has nothing left to write.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &written, data.data(), static_cast<int>(count));
    EVP_EncryptFinal_ex(context, out.data() + written, &written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
  EVP_CIPHER_CTX_free(context);
}

// The floor for a cipher that only XORs: copying the page.
void pageMemcpy(benchmark::State& state) {
  std::vector<uint8_t> page = bytes(kPage), out(kPage);
  for (auto _ : state) {
    memcpy(out.data(), page.data(), kPage);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// These wrappers fix the cipher and size, because BENCHMARK registers a function that takes only
// the state.
void frameDes3(benchmark::State& state) { openssl(state, EVP_des_ede3_cbc(), kFrame); }
void frameAesGcm(benchmark::State& state) { openssl(state, EVP_aes_128_gcm(), kFrame); }
void pageDes3(benchmark::State& state) { openssl(state, EVP_des_ede3_cbc(), kPage); }
void pageAesGcm(benchmark::State& state) { openssl(state, EVP_aes_128_gcm(), kPage); }

}  // namespace

BENCHMARK(byteCipher)->Name("frame_1MiB/byte_cipher")->Unit(benchmark::kMillisecond);
BENCHMARK(frameDes3)->Name("frame_1MiB/baseline_openssl_des_ede3_cbc")->Unit(benchmark::kMillisecond);
BENCHMARK(frameAesGcm)->Name("frame_1MiB/baseline_openssl_aes_128_gcm")->Unit(benchmark::kMillisecond);
// Each Arg registers a separate run and appends its value to the name. The names in main end in /1
// and /3, so they match only while kscKindDES is 1 and kscKindXOR is 3.
BENCHMARK(pageCipher)->Name("page_8KiB/page_cipher")->Arg(kscKindDES)->Arg(kscKindXOR)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(pageDes3)->Name("page_8KiB/baseline_openssl_des_ede3_cbc")->Unit(benchmark::kMicrosecond);
BENCHMARK(pageAesGcm)->Name("page_8KiB/baseline_openssl_aes_128_gcm")->Unit(benchmark::kMicrosecond);
BENCHMARK(pageMemcpy)->Name("page_8KiB/baseline_memcpy")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return qvbench::Main(
      argc, argv,
      {{"byte cipher vs des-ede3-cbc, 1 MiB frame", "frame_1MiB/byte_cipher",
        "frame_1MiB/baseline_openssl_des_ede3_cbc"},
       {"byte cipher vs AES-128-GCM, 1 MiB frame", "frame_1MiB/byte_cipher",
        "frame_1MiB/baseline_openssl_aes_128_gcm"},
       {"DES page cipher vs des-ede3-cbc, 8 KiB page", "page_8KiB/page_cipher/1",
        "page_8KiB/baseline_openssl_des_ede3_cbc"},
       {"XOR page cipher vs des-ede3-cbc, 8 KiB page", "page_8KiB/page_cipher/3",
        "page_8KiB/baseline_openssl_des_ede3_cbc"},
       {"XOR page cipher vs memcpy, 8 KiB page", "page_8KiB/page_cipher/3", "page_8KiB/baseline_memcpy"},
       {"DES page cipher vs AES-128-GCM, 8 KiB page", "page_8KiB/page_cipher/1",
        "page_8KiB/baseline_openssl_aes_128_gcm"}});
}
