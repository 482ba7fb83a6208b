/*
 * Times encoding and decoding of one 16-entry CBOR map under one shared set of limits. Both
 * benchmarks build their input before the timed loop, so only the codec call and the destruction
 * of its result are measured. The decoder reads what the encoder wrote, so a change to the encoder
 * can also move the decode figures.
 */
#include "VorlakenCore/deterministic_cbor.h"

#include <benchmark/benchmark.h>

namespace {

using vorlaken::VorlakenCBORLimits;
using vorlaken::VorlakenCBORValue;
namespace CBOR = vorlaken::VorlakenDeterministicCBOR;

// A map shaped like a manifest record: small integer keys, identifiers, texts and integers.
VorlakenCBORValue recordLikeValue() {
  VorlakenCBORValue::Map map;
  map.emplace(0, VorlakenCBORValue::textString("com.vorlaken.backup.manifest.item.v1"));
  for (std::uint64_t key = 1; key < 16; ++key) {
    // Even keys 2 to 14 give seven 16-byte strings; odd keys 1 to 15 give eight integers, from
    // 1,000,003 to 15,000,045.
    map.emplace(key, key % 2 == 0 ? VorlakenCBORValue::byteString(std::vector<std::uint8_t>(16, 7))
                                  : VorlakenCBORValue::unsignedInteger(key * 1'000'003));
  }
  return VorlakenCBORValue::map(std::move(map));
}

constexpr VorlakenCBORLimits benchmarkLimits{1 << 20, 1 << 16, 1 << 12, 64, 1024, 8};

void BM_EncodeRecord(benchmark::State& state) {
  const auto value = recordLikeValue();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CBOR::encode(value, benchmarkLimits));
  }
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const auto bytes = CBOR::encode(recordLikeValue(), benchmarkLimits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CBOR::decode(bytes, benchmarkLimits));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeRecord);

}  // namespace

BENCHMARK_MAIN();
