// masterdbgen: writes a version-7 master database for tests and benchmarks,
// or a custom category database when the description holds "customDb".
//   masterdbgen [--encrypt] [--seed S] (--json DESCRIPTION.json | --synthetic N) -o OUTPUT
//     (both: the description's info, sections and sites, then N synthetic sites)
//   masterdbgen [--custom-variant NAME] --json CUSTOMDB.json -o OUTPUT
//   masterdbgen (--wrap-des FILE | --wrap-zlib FILE) -o OUTPUT
// --encrypt enciphers the file under the configured database key (the key
// file named by KX_DB_KEY_FILE, else the default key). --wrap-des and
// --wrap-zlib write FILE as a DES-chunked file (under the DES key file named
// by KX_DES_KEY_FILE, else the default) or a zlib-chunked file.
#define OPENSSL_API_COMPAT 10100
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <zlib.h>

#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "CustomDBBuilder.h"
#include "KxCustomDbVariant.h"
#include "KxDbByteWriter.h"
#include "KxFileSystem.h"
#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"
#include "../../Platform/DbKey/KxDefaultDbKey.h"

namespace {

// Prints the help to standard error and returns 2, which main hands on as the exit code; failures
// at run time give 1 instead.
int Usage() {
  std::cerr << "usage: masterdbgen [--encrypt] [--seed S] [--json FILE] [--synthetic N] -o OUTPUT\n"
               "       masterdbgen (--wrap-des FILE | --wrap-zlib FILE) -o OUTPUT\n"
               "       masterdbgen [--custom-variant NAME] --json FILE -o OUTPUT\n"
               "A description whose only key is \"customDb\" writes a custom category database:\n"
               "  {\"customDb\": {\"categories\": [{\"id\": 1900, \"lang\": \"en-US\", \"name\": \"..\",\n"
               "                                \"description\": \"..\", \"parent\": 0}],\n"
               "                \"urls\": [{\"url\": \"http://host/path\", \"categories\": [1900]}],\n"
               "                \"ipv4\": [{\"first\": \"192.0.2.0\", \"last\": \"192.0.2.255\", \"categories\": [1900]}],\n"
               "                \"ipv6\": [{\"first\": \"2001:db8::\", \"last\": \"2001:db8::ff\", \"categories\": [1900]}]}}\n"
               "--custom-variant spoils it for reader tests (the CRC is computed again):\n"
               "  version1        build version 1 (the range bytes stay, to be skipped)\n"
               "  cut-ipv6        the file ends inside the last IPv6 range\n"
               "  category-count  the first file-name entry's category count exceeds the bytes left\n"
               "  filename-count  the first protocol block's file-name count exceeds the bytes left\n";
  return 2;
}

// Reads the whole file into memory. One that cannot be opened throws instead of passing for empty,
// so a mistyped path does not end in an empty wrapped file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads the description, then takes one of two ways out: the good form is written by the builder
// itself, while a spoilt variant is composed from the same builder and stored by
// WriteFileAtomically. A bad description throws and is reported by main.
int WriteCustomDb(const std::string& text, const std::string& output, kxdbgen::CustomDbVariant variant) {
  CustomDBBuilder builder(output, false, "", "");
  kxdbgen::LoadCustomDbDescription(text, builder);
  if (variant == kxdbgen::CustomDbVariant::kGood) {
    const int result = builder.BuildDatabase();
    if (result != 0) {
      std::cerr << "masterdbgen: cannot write " << output << " (" << result << ")\n";
      return 1;
    }
  } else {
    KxFileSystem::WriteFileAtomically(KxPath(output), kxdbgen::ComposeCustomDbVariant(builder, variant), 0644);
  }
  std::cerr << "masterdbgen: wrote custom database " << output << "\n";
  return 0;
}

// Adds the bytes as unsigned values, so 0xFF counts 255 and not -1. A full chunk sums to at most
// 16,384 * 255 = 4,177,920, far inside 32 bits.
std::uint32_t ByteSum(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  return sum;
}

// Chunks of at most 16,384 data bytes, as the library's own writer makes them.
constexpr std::size_t kChunkData = 16384;

// Writes a run of independent chunks: packed length, unpacked length, then the compressed checksum
// and data. Input of 20,000 bytes gives two chunks, of 16,384 and 3,616 data bytes; empty input
// gives no chunk at all.
std::string WrapZlib(const std::string& data) {
  kxdbgen::KxDbByteWriter out;
  for (std::size_t at = 0; at < data.size(); at += kChunkData) {
    const std::string piece = data.substr(at, kChunkData);
    kxdbgen::KxDbByteWriter block;
    block.U32(ByteSum(piece));
    block.Raw(piece);
    // compressBound gives the worst case, so compress does not run out of room even on data that
    // grows.
    std::string packed(compressBound(block.Size()), '\0');
    // Goes in as the room available and comes back as the packed size; the rest of the buffer is
    // not written out.
    uLongf length = packed.size();
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &length,
                 reinterpret_cast<const Bytef*>(block.Bytes().data()), block.Size()) != Z_OK)
      throw std::runtime_error("compress failed");
    out.U32(static_cast<std::uint32_t>(length));
    // This size includes the four checksum bytes, 16,388 for a full chunk, whereas WrapDes stores
    // the size of the data without them.
    out.U32(static_cast<std::uint32_t>(block.Size()));
    out.Raw(packed.data(), length);
  }
  return out.Bytes();
}

// Each chunk is its checksum and data (S = D + 4); whole 8-byte blocks are
// enciphered, a trailing partial block is stored as it is.
std::string WrapDes(const std::string& data) {
  DES_cblock key;
  std::memcpy(key, kx_default_des_key, sizeof key);
  const char* keyFile = std::getenv("KX_DES_KEY_FILE");
  if (keyFile != nullptr && keyFile[0] != '\0') {
    const std::string bytes = ReadText(keyFile);
    // The file holds raw key bytes: a newline at its end makes nine and is refused.
    if (bytes.size() != sizeof key) throw std::runtime_error("the key file named by KX_DES_KEY_FILE must hold 8 bytes");
    std::memcpy(key, bytes.data(), sizeof key);
  }
  DES_key_schedule schedule;
  // The unchecked call takes the eight bytes as they stand; the checked form could refuse a key
  // for its parity.
  DES_set_key_unchecked(&key, &schedule);
  kxdbgen::KxDbByteWriter out;
  for (std::size_t at = 0; at < data.size(); at += kChunkData) {
    const std::string piece = data.substr(at, kChunkData);
    kxdbgen::KxDbByteWriter checked;
    checked.U32(ByteSum(piece));
    checked.Raw(piece);
    std::string& part = checked.Bytes();
    // A 10-byte piece makes a part of 14: bytes 0 to 7, which begin with the checksum, are
    // enciphered in place, and the last 6 stay as they are.
    for (std::size_t b = 0; b + 8 <= part.size(); b += 8)
      DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(&part[b]), reinterpret_cast<DES_cblock*>(&part[b]),
                      &schedule, DES_ENCRYPT);
    out.U32(static_cast<std::uint32_t>(part.size()));
    out.U32(static_cast<std::uint32_t>(piece.size()));
    out.Raw(part);
  }
  // OPENSSL_cleanse wipes the key material even where an ordinary memset of dying variables could
  // be optimised away.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(key, sizeof key);
  return out.Bytes();
}

// Takes a plain decimal number from 0 to `max`. On false `out` may already hold a number above the
// limit, so callers must not use it.
bool ParseCount(const std::string& text, unsigned long long max, unsigned long long& out) {
  // std::stoull would skip leading spaces and accept a sign, turning "-1" into a huge value;
  // asking for digits alone rules that out. What is left to throw is a number too large for the
  // type.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(text);
  } catch (...) {
    return false;
  }
  return out <= max;
}

}  // namespace

// Parses the options, then takes one of four ways: wrapping a file, a custom database, a version-6
// update, or a master database from a description, synthetic sites or both. The kind of
// description is known only after its text is read, so some usage errors come that late; nothing
// has been written by then.
int main(int argc, char** argv) {
  bool encrypt = false;
  std::string json, output;
  unsigned long long synthetic = 0, seed = 1;
  bool haveSynthetic = false, haveVariant = false;
  kxdbgen::CustomDbVariant variant = kxdbgen::CustomDbVariant::kGood;
  std::string wrapDes, wrapZlib;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps `i` onto the option's value, so the loop does not take it for an option. It gives null
    // when the arguments have run out, which must be tested before the value is used.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--encrypt") {
      encrypt = true;
    } else if (a == "--json") {
      const char* v = next();
      if (!v) return Usage();
      json = v;
    } else if (a == "--synthetic") {
      const char* v = next();
      if (!v || !ParseCount(v, 50000000ull, synthetic)) return Usage();
      haveSynthetic = true;
    } else if (a == "--seed") {
      const char* v = next();
      if (!v || !ParseCount(v, 0xFFFFFFFFull, seed)) return Usage();
    } else if (a == "--custom-variant") {
      const char* v = next();
      if (!v || !kxdbgen::ParseCustomDbVariant(v, variant)) return Usage();
      haveVariant = true;
    } else if (a == "--wrap-des" || a == "--wrap-zlib") {
      const char* v = next();
      if (!v) return Usage();
      (a == "--wrap-des" ? wrapDes : wrapZlib) = v;
    } else if (a == "-o") {
      const char* v = next();
      if (!v) return Usage();
      output = v;
    } else {
      return Usage();
    }
  }
  if (!wrapDes.empty() || !wrapZlib.empty()) {
    if (output.empty() || (!wrapDes.empty() && !wrapZlib.empty()) || !json.empty() || haveSynthetic) return Usage();
    try {
      const std::string data = ReadText(wrapDes.empty() ? wrapZlib : wrapDes);
      KxFileSystem::WriteFileAtomically(KxPath(output), wrapDes.empty() ? WrapZlib(data) : WrapDes(data), 0644);
    } catch (const std::exception& e) {
      std::cerr << "masterdbgen: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (output.empty() || (json.empty() && !haveSynthetic)) return Usage();
  try {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = json.empty() ? std::string() : ReadText(json);
    // An empty text is not valid JSON and DescribesCustomDb throws on that, hence the test of
    // `json` first.
    const bool custom = !json.empty() && kxdbgen::DescribesCustomDb(text);
    if (haveVariant && !custom) return Usage();
    if (custom) return encrypt || haveSynthetic ? Usage() : WriteCustomDb(text, output, variant);
    if (!json.empty() && kxdbgen::DescribesRtu6(text)) {
      if (haveSynthetic) return Usage();
      kxdbgen::KxMasterDbBuilder::WriteFile(output, kxdbgen::BuildRtu6(text), encrypt);
      return 0;
    }
    kxdbgen::KxMasterDbBuilder builder;
    if (!json.empty()) {
      kxdbgen::LoadDescription(text, builder);
    } else {
      // With synthetic sites alone there is no description to supply the info, so version 1 is set
      // here.
      kxdbgen::DbInfo info;
      info.version = 1;
      builder.SetInfo(info);
    }
    // ParseCount held the count to 50,000,000 and the seed to 32 bits, so the casts lose nothing.
    // These sites come on top of the description's own.
    if (haveSynthetic)
      kxdbgen::AddSyntheticSites(builder, static_cast<std::uint32_t>(synthetic), static_cast<std::uint32_t>(seed));
    builder.Write(output, encrypt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << "masterdbgen: wrote " << output << " (" << builder.SiteCount(295) + builder.SiteCount(305)
              << " sites) in " << seconds << " s\n";
  } catch (const std::exception& e) {
    std::cerr << "masterdbgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
