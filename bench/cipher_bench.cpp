// Throughput of the cipher stream over a memory stream (AES-256-CBC reading, AES-256-GCM writing
// and reading), against OpenSSL's EVP calls on the same bytes: straight between the plain buffers
// (Evp_), and over the same memory stream with the caller's own buffer (EvpOverStream_), which
// pays for the same copies the Stream interface makes and isolates the cipher stream's own cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/memstream.h"
#include "crypto/cipherstream.h"

namespace {

// 256 MiB is 268435456 bytes: a whole number of 64 KiB chunks (4096) and 1 MiB chunks (256), and a
// multiple of AES's 16-byte block, so no loop has a partial chunk and CBC runs without padding.
constexpr int64_t kTotal = 256LL * 1024 * 1024;
constexpr int32_t kKeyLength = 32;
// GCM takes only the first 12 of the 16 IV bytes; CBC uses all 16.
constexpr int32_t kGcmIvLength = 12;

void StartCore() {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
}

struct BenchData {
  uint8_t key[kKeyLength];
  uint8_t iv[16];
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> cbcCiphertext;
  std::vector<uint8_t> gcmCiphertext;  // GCM without its tag, as the stream carries it
};

// Makes the reference ciphertext in one update over all 256 MiB; padding is off and no final call
// is made, so exactly kTotal bytes come out and no GCM tag is taken.
void Encipher(const EVP_CIPHER* cipher, const BenchData& data, int ivLength, std::vector<uint8_t>* out) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
  // The first init only selects the cipher, so GCM's IV length can be set before the second init
  // loads key and IV.
  if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE) {
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
  }
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptInit_ex(context, nullptr, nullptr, data.key, data.iv);
  out->resize(kTotal);
  int produced = 0;
  EVP_EncryptUpdate(context, out->data(), &produced, data.plaintext.data(), static_cast<int>(kTotal));
  EVP_CIPHER_CTX_free(context);
}

const BenchData& Data() {
  // Built once: key byte i is 7i + 1 (byte 31 is 218), IV byte i is 13i + 5 (byte 15 is 200), and
  // the plaintext comes from a 32-bit linear congruential generator, taking bits 16 to 23 of each
  // state.
  static const BenchData data = [] {
    BenchData made;
    for (int index = 0; index < kKeyLength; index++) made.key[index] = static_cast<uint8_t>(index * 7 + 1);
    for (int index = 0; index < 16; index++) made.iv[index] = static_cast<uint8_t>(index * 13 + 5);
    made.plaintext.resize(kTotal);
    uint32_t state = 12345;
    for (uint8_t& byte : made.plaintext) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 16);
    }
    // The CBC reference uses the full 16-byte IV and the GCM reference 12 bytes, the same lengths
    // MakeCryptStream gives the cipher stream.
    Encipher(EVP_aes_256_cbc(), made, 16, &made.cbcCiphertext);
    Encipher(EVP_aes_256_gcm(), made, kGcmIvLength, &made.gcmCiphertext);
    return made;
  }();
  return data;
}

// A memory stream sized for the whole message and touched once, so that page faults of a fresh
// buffer are not timed (EVP's store is a zero-filled vector). Empty unless contents are given.
MemoryStream MakeMemory(const std::vector<uint8_t>* contents) {
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  MemoryStream_Size(memory, static_cast<int32_t>(kTotal), false, false);
  int32_t written = 0;
  // With no contents the plaintext is written only to touch every page, then discarded so the
  // stream starts empty.
  const std::vector<uint8_t>& bytes = contents != nullptr ? *contents : Data().plaintext;
  MemoryStream_Write(memory, bytes.data(), static_cast<int32_t>(bytes.size()), &written);
  if (contents == nullptr) MemoryStream_DiscardAll(memory);
  return memory;
}

CryptStream MakeCryptStream(int32_t mode, bool encrypt, Stream* base) {
  const BenchData& data = Data();
  CryptStream stream = nullptr;
  CryptStream_Create(&stream);
  CryptStream_Reset(stream, &AES_INTERFACE);
  CryptStream_SetMode(stream, mode);
  // GCM gets the 12-byte IV length, every other mode 16; encrypt chooses between the encrypt and
  // decrypt key setters.
  int32_t ivLength = mode == kAesModeGcm ? kGcmIvLength : 16;
  if (encrypt) {
    CryptStream_SetEncryptKey(stream, data.key, kKeyLength, data.iv, ivLength);
  } else {
    CryptStream_SetDecryptKey(stream, data.key, kKeyLength, data.iv, ivLength);
  }
  CryptStream_SetBaseStreamHandle(stream, base);
  return stream;
}

// Reading the whole ciphertext through the cipher stream in chunks.
void StreamRead(benchmark::State& state, int32_t mode, const std::vector<uint8_t>& ciphertext) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  MemoryStream memory = MakeMemory(&ciphertext);
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  for (auto _ : state) {
    // Rewinding and making a fresh cipher stream each round restarts the cipher from the IV; the
    // creation and release fall inside the timing.
    MemoryStream_Seek(memory, 0, kStreamSeekStart);
    CryptStream crypt = MakeCryptStream(mode, false, base);
    Stream* stream = nullptr;
    CryptStream_GetStreamHandle(crypt, &stream);
    int32_t count = 0;
    int64_t total = 0;
    while (Stream_Read(stream, buffer.data(), chunk, &count)) total += count;
    benchmark::DoNotOptimize(buffer.data());
    if (total != kTotal) state.SkipWithError("short read");
    CryptStream_Release(&crypt);
  }
  // After the loop the buffer holds the final chunk, which must equal the last chunk of the
  // plaintext, at offset kTotal − chunk.
  if (memcmp(buffer.data(), Data().plaintext.data() + kTotal - chunk, static_cast<size_t>(chunk)) != 0) {
    state.SkipWithError("wrong plaintext");
  }
  MemoryStream_Release(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// The same work on EVP: from the ciphertext store into the reader's chunk buffer.
void EvpRead(benchmark::State& state, const EVP_CIPHER* cipher, int ivLength, const std::vector<uint8_t>& ciphertext) {
  const auto chunk = static_cast<int32_t>(state.range(0));
  const BenchData& data = Data();
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // One context is reused; re-initialising it each round with key and IV restarts the keystream
    // or chaining.
    EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
    if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE) {
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    }
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptInit_ex(context, nullptr, nullptr, data.key, data.iv);
    for (int64_t offset = 0; offset < kTotal; offset += chunk) {
      int produced = 0;
      // Deciphers straight from the stored ciphertext into the chunk buffer, so no stream copy is
      // paid; produced is not checked.
      EVP_DecryptUpdate(context, buffer.data(), &produced, ciphertext.data() + offset, chunk);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  EVP_CIPHER_CTX_free(context);
  if (memcmp(buffer.data(), data.plaintext.data() + kTotal - chunk, static_cast<size_t>(chunk)) != 0) {
    state.SkipWithError("wrong plaintext");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// EVP behind the same plumbing: one read from the memory stream into the chunk buffer, then EVP
// in place.
void EvpOverStreamRead(benchmark::State& state, const EVP_CIPHER* cipher, int ivLength,
                       const std::vector<uint8_t>& ciphertext) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  const BenchData& data = Data();
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  MemoryStream memory = MakeMemory(&ciphertext);
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Rewound each round so every round reads all of the ciphertext again.
    MemoryStream_Seek(memory, 0, kStreamSeekStart);
    EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
    if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE) {
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    }
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptInit_ex(context, nullptr, nullptr, data.key, data.iv);
    int32_t count = 0;
    // Stream_Read copies a chunk into the buffer and EVP deciphers it in place; count, not chunk,
    // sets the length deciphered.
    while (Stream_Read(base, buffer.data(), chunk, &count)) {
      int produced = 0;
      EVP_DecryptUpdate(context, buffer.data(), &produced, buffer.data(), count);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  EVP_CIPHER_CTX_free(context);
  if (memcmp(buffer.data(), data.plaintext.data() + kTotal - chunk, static_cast<size_t>(chunk)) != 0) {
    state.SkipWithError("wrong plaintext");
  }
  MemoryStream_Release(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CryptStream_Aes256CbcRead(benchmark::State& state) { StreamRead(state, kAesModeCbc, Data().cbcCiphertext); }
// The 16-byte IV length here matches the one the CBC reference ciphertext was made with.
void BM_Evp_Aes256CbcDecrypt(benchmark::State& state) {
  EvpRead(state, EVP_aes_256_cbc(), 16, Data().cbcCiphertext);
}
void BM_EvpOverStream_Aes256CbcDecrypt(benchmark::State& state) {
  EvpOverStreamRead(state, EVP_aes_256_cbc(), 16, Data().cbcCiphertext);
}
void BM_CryptStream_Aes256GcmRead(benchmark::State& state) { StreamRead(state, kAesModeGcm, Data().gcmCiphertext); }
void BM_Evp_Aes256GcmDecrypt(benchmark::State& state) {
  EvpRead(state, EVP_aes_256_gcm(), kGcmIvLength, Data().gcmCiphertext);
}
void BM_EvpOverStream_Aes256GcmDecrypt(benchmark::State& state) {
  EvpOverStreamRead(state, EVP_aes_256_gcm(), kGcmIvLength, Data().gcmCiphertext);
}

// Writing the whole plaintext through the cipher stream into a memory stream.
void BM_CryptStream_Aes256GcmWrite(benchmark::State& state) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  const BenchData& data = Data();
  MemoryStream memory = MakeMemory(nullptr);
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  for (auto _ : state) {
    // Emptied each round so every round writes the whole ciphertext from offset zero into the
    // pre-sized stream.
    MemoryStream_DiscardAll(memory);
    CryptStream crypt = MakeCryptStream(kAesModeGcm, true, base);
    Stream* stream = nullptr;
    CryptStream_GetStreamHandle(crypt, &stream);
    int32_t count = 0;
    // kTotal is a multiple of chunk, so every write is a full chunk; count is not checked.
    for (int64_t offset = 0; offset < kTotal; offset += chunk) Stream_Write(stream, data.plaintext.data() + offset, chunk, &count);
    CryptStream_Release(&crypt);
  }
  void* written = nullptr;
  MemoryStream_GetPointer(memory, &written);
  // After the last round the stream must hold exactly kTotal bytes equal to the one-shot
  // reference, which carries no tag.
  if (MemoryStream_GetUsed(memory) != kTotal || memcmp(written, data.gcmCiphertext.data(), kTotal) != 0) {
    state.SkipWithError("wrong ciphertext");
  }
  // Each GetPointer is paired with a ReleasePointer before the stream is released.
  MemoryStream_ReleasePointer(memory, &written);
  MemoryStream_Release(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// The same work on EVP: from the writer's plaintext into the ciphertext store.
void BM_Evp_Aes256GcmEncrypt(benchmark::State& state) {
  const auto chunk = static_cast<int32_t>(state.range(0));
  const BenchData& data = Data();
  // A zero-filled vector of the whole size; each chunk is written at its own offset, so the whole
  // store can be compared afterwards.
  std::vector<uint8_t> store(kTotal);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The IV length must be set between the cipher-only init and the key/IV init.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kGcmIvLength, nullptr);
    EVP_EncryptInit_ex(context, nullptr, nullptr, data.key, data.iv);
    for (int64_t offset = 0; offset < kTotal; offset += chunk) {
      int produced = 0;
      EVP_EncryptUpdate(context, store.data() + offset, &produced, data.plaintext.data() + offset, chunk);
    }
    benchmark::DoNotOptimize(store.data());
  }
  EVP_CIPHER_CTX_free(context);
  // Compares all 256 MiB, not just a final chunk, because the store keeps every round's full
  // output.
  if (memcmp(store.data(), data.gcmCiphertext.data(), kTotal) != 0) state.SkipWithError("wrong ciphertext");
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// EVP behind the same plumbing: enciphered into the writer's own chunk buffer, then one write
// to the memory stream.
void BM_EvpOverStream_Aes256GcmEncrypt(benchmark::State& state) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  const BenchData& data = Data();
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  MemoryStream memory = MakeMemory(nullptr);
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    MemoryStream_DiscardAll(memory);
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kGcmIvLength, nullptr);
    EVP_EncryptInit_ex(context, nullptr, nullptr, data.key, data.iv);
    int32_t count = 0;
    for (int64_t offset = 0; offset < kTotal; offset += chunk) {
      int produced = 0;
      // Enciphers into the writer's own chunk buffer first, then pays one copy into the stream,
      // the same copy a Stream write makes.
      EVP_EncryptUpdate(context, buffer.data(), &produced, data.plaintext.data() + offset, chunk);
      Stream_Write(base, buffer.data(), chunk, &count);
    }
  }
  EVP_CIPHER_CTX_free(context);
  void* written = nullptr;
  MemoryStream_GetPointer(memory, &written);
  if (MemoryStream_GetUsed(memory) != kTotal || memcmp(written, data.gcmCiphertext.data(), kTotal) != 0) {
    state.SkipWithError("wrong ciphertext");
  }
  MemoryStream_ReleasePointer(memory, &written);
  MemoryStream_Release(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

}  // namespace

// Every benchmark runs with 64 KiB and 1 MiB chunks and reports in milliseconds.
BENCHMARK(BM_CryptStream_Aes256CbcRead)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evp_Aes256CbcDecrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpOverStream_Aes256CbcDecrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptStream_Aes256GcmWrite)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evp_Aes256GcmEncrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpOverStream_Aes256GcmEncrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptStream_Aes256GcmRead)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evp_Aes256GcmDecrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpOverStream_Aes256GcmDecrypt)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
