#ifndef KXFUZZ_RECORDROUNDTRIP_H
#define KXFUZZ_RECORDROUNDTRIP_H

// The round trip of the messaging framework's records as a peer sends them:
// a record read is written again; reading that back must use every byte,
// give an equal record (where the record compares) and the same bytes once
// more. Where the record has a GetSize, it must count the bytes written.
// A malformed record raises KxCommException out of the stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "KxCommException.h"
#include "KxCommStream.h"

namespace kxfuzz {

// Whether records of T compare (a list compares when its elements do).
template <class T>
constexpr bool kComparable = requires(const T& a) { a == a; };
template <class T, class A>
constexpr bool kComparable<std::vector<T, A>> = kComparable<T>;

template <class T>
void RecordRoundTrip(KxCommStream& in) {
  T v{};
  in >> v;
  KxCommStream once;
  once << v;
  if constexpr (requires { GetSize(v); }) {
    Check(once.Buffer().size() == GetSize(v), "size differs from the bytes written");
  }
  KxCommStream back(once.Buffer().data(), once.Buffer().size());
  T w{};
  back >> w;
  Check(back.BytesLeft() == 0, "record read back left bytes over");
  if constexpr (kComparable<T>) {
    Check(w == v, "record read back differs");
  }
  KxCommStream twice;
  twice << w;
  Check(twice.Buffer() == once.Buffer(), "record written back differs");
}

// Runs the records of `input` in turn: one selector byte picks the kind
// (modulo the number of readers) before each; a malformed record ends it.
template <class... Readers>
void RecordRun(const std::uint8_t* data, std::size_t size, Readers... readers) {
  void (*const table[])(KxCommStream&) = {readers...};
  KxCommStream in(data, size);
  try {
    while (in.BytesLeft() > 0) {
      std::uint8_t kind;
      in >> kind;
      table[kind % sizeof...(Readers)](in);
    }
  } catch (const KxCommException&) {
    // A malformed record ends the input.
  }
}

}  // namespace kxfuzz

#endif
