// Enumerating a 100,000-element `Collection` through its server-side IEnumVARIANT::Next (the COM
// table, as a client calls it) in batches of 1 and of 100, against the baseline: copying a
// std::vector<VARIANT> of the same 100,000 elements with VariantCopy, in the same run. Elements
// are distinct strings "item000000" ..., so each one handed out is a new BSTR on both sides, and
// both sides clear what they received. One iteration walks (or copies) all elements; compare
// medians of repetitions (--benchmark_repetitions=9 --benchmark_report_aggregates_only=true):
// ratio = median(Next, batch n) / median(VariantCopy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <host/host.h>
#include <oleauto.h>

#include "kordal/collections/enum_variant.h"
#include "kordal/convert/value_conversion.h"

namespace {

constexpr size_t kElements = 100000;

struct Data {
  host::Usual collection;
  host::Usual enumerator;
  IEnumVARIANT* e = nullptr;
  std::vector<VARIANT> source;
};

// Dataset(0): the strings (each stored as its own key); Dataset(1): the numbers 0 ... 99,999 under
// sequence keys, whose VARIANTs need no allocation, so that Next's own cost shows.
Data& Dataset(int64_t kind = 0) {
  static Data* sets[2] = {nullptr, nullptr};
  Data*& d = sets[kind == 0 ? 0 : 1];
  if (d == nullptr) {
    auto* data = new Data;
    host::Array elements = host::Array::New();
    char buf[16];
    for (size_t i = 0; i < kElements; ++i) {
      VARIANT v;
      VariantInit(&v);
      if (kind == 0) {
        std::snprintf(buf, sizeof buf, "item%06zu", i);
        elements.Append(host::Usual(buf));
        v.vt = VT_BSTR;
        char16_t wide[16];
        for (size_t k = 0; k < 11; ++k) wide[k] = static_cast<char16_t>(buf[k]);
        v.bstrVal = SysAllocString(wide);
      } else {
        elements.Append(host::Usual(static_cast<int32_t>(i)));
        v.vt = VT_I4;
        v.lVal = static_cast<int32_t>(i);
      }
      data->source.push_back(v);
    }
    data->collection = host::CreateInstance("Collection", host::Usual(elements), host::Usual());
    data->enumerator = host::IVarGet(data->collection, "_NewEnum");
    auto* o = host::ObjectAs<kordal::IEnumVARIANT_>(data->enumerator);
    data->e = o == nullptr ? nullptr : static_cast<IEnumVARIANT*>(o->InterfacePtr());
    d = data;
  }
  return *d;
}

void BM_VectorVariantCopy(benchmark::State& state) {
  Data& d = Dataset(state.range(0));
  std::vector<VARIANT> target(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; ++i) {
      VariantInit(&target[i]);
      VariantCopy(&target[i], &d.source[i]);
    }
    benchmark::DoNotOptimize(target.data());
    for (auto& v : target) VariantClear(&v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_EnumVariantNext(benchmark::State& state) {
  Data& d = Dataset(state.range(0));
  if (d.e == nullptr) {
    state.SkipWithError("no enumerator");
    return;
  }
  const ULONG batch = static_cast<ULONG>(state.range(1));
  std::vector<VARIANT> buffer(batch);
  size_t walked = 0;
  for (auto _ : state) {
    d.e->Reset();
    walked = 0;
    ULONG fetched = 0;
    do {
      d.e->Next(batch, buffer.data(), &fetched);
      for (ULONG i = 0; i < fetched; ++i) VariantClear(&buffer[i]);
      walked += fetched;
    } while (fetched == batch);
  }
  if (walked != kElements) state.SkipWithError("the walk missed elements");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

// The two parts of Next, apart: walking the list cursor alone (CollectionEnum, no conversion), and
// converting the 100,000 host strings to VARIANTs alone (no cursor).
void BM_CursorWalkOnly(benchmark::State& state) {
  Data& d = Dataset();
  auto* o = host::ObjectAs<kordal::IEnumVARIANT_>(d.enumerator);
  kordal::CollectionEnum* en = o == nullptr ? nullptr : o->Enumerator();
  if (en == nullptr) {
    state.SkipWithError("no enumerator");
    return;
  }
  size_t walked = 0;
  for (auto _ : state) {
    en->Reset();
    walked =
        en->NextEach(static_cast<uint32_t>(kElements + 1), [](const host::Usual& v) { benchmark::DoNotOptimize(&v); });
  }
  if (walked != kElements) state.SkipWithError("the walk missed elements");
}

void BM_ConvertOnly(benchmark::State& state) {
  std::vector<host::Usual> values;
  values.resize(kElements);
  host::Array elements = host::Array::New();
  char buf[16];
  for (size_t i = 0; i < kElements; ++i) {
    std::snprintf(buf, sizeof buf, "item%06zu", i);
    values[i] = host::Usual(buf);
  }
  kordal::ConvertSettings settings;
  VARIANT v;
  for (auto _ : state) {
    for (const host::Usual& value : values) {
      VariantInit(&v);
      kordal::UsualToVariant(value, &v, nullptr, settings);
      VariantClear(&v);
    }
  }
}

BENCHMARK(BM_CursorWalkOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond);
// Argument 0: the element kind (0 strings, 1 numbers); 1: the batch.
BENCHMARK(BM_VectorVariantCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumVariantNext)
    ->Args({0, 1})
    ->Args({0, 100})
    ->Args({1, 1})
    ->Args({1, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
