#include "internal/base/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "internal/base/fd.h"
#include "internal/base/hash_internal.h"
#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// FIPS 180-4's examples (NIST's SHA-256 example values) and the padding boundaries around them.
TEST(HashTest, SHA256KnownValues) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(SHA256Hex(c.in), c.want);
  }
}

// RFC 4231's test cases 1-7 (case 5's output is truncated to 128 bits there).
TEST(HashTest, HMACRFC4231) {
  const std::string key131(131, '\xaa');
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {testutil::HexDecode("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string got = HMACSHA256Hex(c.key, c.data);
    EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want);
  }
}

// Streamed in blocks: a file of several blocks with a partial last one hashes as its bytes do,
// and the descriptor's offset stays where it was.
TEST(HashTest, SHA256FileStreamsTheWholeFile) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  WriteFile(dir.Join("f"), data);
  const Fd fd(::open(dir.Join("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(::lseek(fd.Get(), 7, SEEK_SET), 7);
  Result<FileDigest> d = SHA256File(fd.Get());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->SHA256, SHA256Hex(data));
  EXPECT_EQ(d->Size, 200000);
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 7);
  EXPECT_FALSE(SHA256File(-1));
}

TEST(HashTest, HMACMatchesReferenceSignatures) {
  auto cases = testutil::ReadVectors("hmac.jsonl");
  if (cases.empty()) GTEST_SKIP() << "no hmac vectors in " << testutil::VectorsDir();
  for (const Json& c : cases) {
    SCOPED_TRACE(c["id"].get<std::string>());
    const std::string key = testutil::HexDecode(c["secret_hex"].get<std::string>());
    const std::string msg = c["timestamp"].get<std::string>() + "\n" +
                            testutil::HexDecode(c["body_hex"].get<std::string>());
    EXPECT_EQ(HMACSHA256Hex(key, msg), c["signature"].get<std::string>());
  }
}

std::string opensslSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode({reinterpret_cast<const char*>(md), len});
}

std::string opensslHMAC(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : static_cast<const void*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return HexEncode({reinterpret_cast<const char*>(md), len});
}

// Random lengths around every block and padding boundary, keys shorter and longer than a block,
// and the streaming form fed in random pieces: all agree with OpenSSL.
TEST(HashTest, AgreesWithOpenSSLOnRandomInput) {
  std::mt19937_64 rng(20260704);
  auto bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 600; ++i) {
    const size_t n = i < 300 ? static_cast<size_t>(i) : rng() % 20000;
    const std::string data = bytes(n);
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string want = opensslSHA256(data);
    ASSERT_EQ(SHA256Hex(data), want);

    SHA256 s;
    for (size_t at = 0; at < n;) {
      const size_t piece = std::min(n - at, static_cast<size_t>(rng() % 150));
      s.Update(std::string_view(data).substr(at, piece));
      at += piece;
    }
    const SHA256Digest d = s.Final();
    ASSERT_EQ(HexEncode({reinterpret_cast<const char*>(d.data()), d.size()}), want);

    const std::string key = bytes(rng() % 200);
    ASSERT_EQ(HMACSHA256Hex(key, data), opensslHMAC(key, data)) << "key length " << key.size();
  }
}

// The portable compression function and the one with the SHA extensions agree block for block;
// the tests above check whichever this machine uses against the references.
TEST(HashTest, PortableAndSHAExtensionsAgree) {
  if (!internal::HasSHANI()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937_64 rng(7);
  for (size_t blocks : {1, 2, 3, 17, 64}) {
    SCOPED_TRACE(blocks);
    std::string data(64 * blocks, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    uint32_t a[8], b[8];
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    internal::SHA256BlocksPortable(a, p, blocks);
    internal::SHA256BlocksSHANI(b, p, blocks);
    EXPECT_TRUE(std::equal(a, a + 8, b));
  }
}

}  // namespace
}  // namespace ravlin
