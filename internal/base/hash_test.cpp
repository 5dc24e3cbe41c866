#include "internal/base/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

TEST(HashTest, SHA256KnownValues) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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

}  // namespace
}  // namespace ravlin
