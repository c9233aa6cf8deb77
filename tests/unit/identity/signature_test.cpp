/*
 * Checks this code's Ed25519 Sign and Verify in three ways. First, against fixed vectors of seed,
 * public key, message and signature. Second, against OpenSSL's EVP interface, used as a second
 * implementation in both directions. Third, against a table of broken inputs whose exact error
 * texts Verify must report. Keys and signatures cross the API as base64 text, so small helpers
 * convert between hex, raw bytes and base64. Another helper builds the 64-byte private key from a
 * 32-byte seed followed by the 32-byte public key.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "identity/identity.h"

namespace vorl::identity {
namespace {

// Decodes two hex digits per byte, so "af82" gives the bytes 0xaf and 0x82; an odd trailing digit
// is dropped, and a non-hex pair makes std::stoi throw, so the vectors below must stay well
// formed.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Views a string's bytes as unsigned for the base64 and OpenSSL calls; the pointer is valid only
// while the string is alive and unchanged.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string base64(const std::string& raw) { return encodeBase64(bytes(raw), raw.size()); }

// A decode failure fails the current test and yields an empty string, so the caller's comparison
// also fails instead of dereferencing an empty result.
std::string rawOf(const std::string& text) {
  auto out = decodeBase64(text);
  EXPECT_TRUE(out);
  return out ? std::string(out->begin(), out->end()) : std::string();
}

// Lays out the private key as the seed in bytes 0 to 31 and the public key in bytes 32 to 63; both
// inputs are expected to be 32 bytes long.
PrivateKey privateKeyOf(const std::string& seed, const std::string& pub) {
  PrivateKey k{};
  std::copy(seed.begin(), seed.end(), k.begin());
  std::copy(pub.begin(), pub.end(), k.begin() + 32);
  return k;
}

// ---- the independent implementation ----

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Ed25519 hashes the message itself, so EVP_DigestSignInit gets no digest and the whole message
// goes through the one-shot EVP_DigestSign; a failed step is recorded by the EXPECTs and the
// zero-filled buffer is still returned.
std::string opensslSign(const std::string& seed, std::string_view message) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return sig;
}

// A failed init and any EVP_DigestVerify result other than 1 both give false, so a malformed
// signature counts as a plain rejection rather than an error.
bool opensslVerify(const std::string& pub, std::string_view message, const std::string& sig) {
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Derives the public key from the seed without the code under test, so a wrong derivation in that
// code cannot hide behind its own output.
std::string opensslPublicKey(const std::string& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()), EVP_PKEY_free);
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len), 1);
  return pub;
}

// ---- published test vectors ----

struct Vector {
  // Label shown through SCOPED_TRACE when a vector fails.
  const char* name;
  // This field and the three after it are hex: a 32-byte seed, its 32-byte public key, the
  // message, and the 64-byte signature.
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// The first message is the empty string, so signing and verifying a zero-length message is
// covered.
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb"
     "1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c94"
     "1efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a5"
     "79116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd7"
     "5499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8a"
     "c70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a"
     "8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c"
     "65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917a"
     "f48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d12"
     "55dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f"
     "3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847d"
     "d988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82ae"
     "bfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451"
     "649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d"
     "5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e"
     "2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc3"
     "07ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db"
     "2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840"
     "b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6a"
     "c00a9704a188a03"},
    {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

TEST(Signature, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string seed = fromHex(v.seed), pub = fromHex(v.pub), message = fromHex(v.message);
    const std::string sig = fromHex(v.signature);
    // ASSERT stops the test at a vector whose key pair does not match, so a typo in the table
    // shows up as its own failure rather than as a signing mismatch.
    ASSERT_EQ(opensslPublicKey(seed), pub);  // the vector itself is consistent
    const std::string text = Sign(privateKeyOf(seed, pub), message);
    // A 64-byte signature is 21 full 3-byte groups plus one leftover byte; base64 therefore gives
    // 22 groups of 4, which is 88 characters, and the group holding a single byte ends in two '='
    // pads.
    EXPECT_EQ(text.size(), 88u);
    EXPECT_TRUE(text.ends_with("=="));
    // Ed25519 signing is deterministic, so the text must equal the vector's signature exactly, not
    // merely verify.
    EXPECT_EQ(text, base64(sig));
    // Verify takes the public key as base64 text, the message as raw bytes and the signature as
    // base64 text.
    EXPECT_TRUE(Verify(base64(pub), message, base64(sig)));
  }
}

// Keys and signatures cross between this code and an independent implementation.
TEST(Signature, InteroperatesWithIndependentImplementation) {
  // The messages are empty, multi-line ASCII, 5000 bytes of 0x80 (no valid UTF-8 on their own),
  // and a string with an embedded NUL; the length-10 constructor keeps the NUL and the bytes after
  // it, where a C-string constructor would stop at "nul".
  const std::string messages[] = {"", "heartbeat\nrelay-1\n1\n2\n3\n1700000000", std::string(5000, '\x80'),
                                  std::string("nul\0inside", 10)};
  for (int k = 0; k < 4; ++k) {
    std::string seed(32, '\0');
    // The seed bytes wrap around: for k = 3 and i = 31 the sum is 213 + 403 + 1 = 617, stored as
    // 105, which is 617 modulo 256.
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(k * 71 + i * 13 + 1);
    const std::string pub = opensslPublicKey(seed);
    const PrivateKey key = privateKeyOf(seed, pub);
    for (const auto& m : messages) {
      // Our signature, decoded from base64, must pass OpenSSL's check, and OpenSSL's raw
      // signature, encoded, must pass ours.
      const std::string ours = Sign(key, m);
      EXPECT_TRUE(opensslVerify(pub, m, rawOf(ours)));
      const std::string theirs = opensslSign(seed, m);
      EXPECT_TRUE(Verify(base64(pub), m, base64(theirs)));
      EXPECT_EQ(rawOf(ours), theirs);  // deterministic signatures agree
    }
  }
}

// Starts from a valid key, message and signature, then breaks one input per case and requires
// Verify to fail with exactly the expected text, which also shows which input was examined first.
TEST(Signature, VerifyReportsEachFailure) {
  const Vector& v = kVectors[1];
  const std::string seed = fromHex(v.seed), pub = fromHex(v.pub);
  const std::string message = "close-session\nabc\n1700000000";
  const std::string keyText = base64(pub);
  // The second vector's key pair signs a message of the test's own; the first vector's key pair
  // later gives a valid signature from another signer.
  const std::string sigText = Sign(privateKeyOf(seed, pub), message);
  // Baseline check: without it a case below could fail for a reason unrelated to its change.
  ASSERT_TRUE(Verify(keyText, message, sigText));

  // A 32-byte key encodes to 44 characters ending in one '='; '*' and '.' are outside the base64
  // alphabet, so the expected errors name input bytes 5 and 10, the positions changed.
  std::string badChar = keyText;
  badChar[5] = '*';
  std::string badSig = sigText;
  badSig[10] = '.';
  const std::string otherSig = Sign(privateKeyOf(fromHex(kVectors[0].seed), fromHex(kVectors[0].pub)), message);

  struct Case {
    const char* name;
    std::string key, message, signature, error;
  };
  // Keys of 31 and 33 bytes decode fine but have the wrong size, and an empty key decodes to zero
  // bytes, so it too is a size error. Cutting the key to 43 characters leaves an incomplete last
  // group, reported at byte 40, where that group starts. A bad key wins over a bad signature. A
  // signature of the wrong length, or an empty one, gets only the general verification failure.
  const Case cases[] = {
      {"31-byte key", base64(pub.substr(0, 31)), message, sigText, "invalid public key size"},
      {"33-byte key", base64(pub + "x"), message, sigText, "invalid public key size"},
      {"empty key", "", message, sigText, "invalid public key size"},
      {"missing final pad", keyText.substr(0, 43), message, sigText,
       "invalid public key encoding: illegal base64 data at input byte 40"},
      {"bad key character", badChar, message, sigText,
       "invalid public key encoding: illegal base64 data at input byte 5"},
      {"key checked before signature", base64(pub.substr(0, 31)), message, badSig, "invalid public key size"},
      {"bad signature character", keyText, message, badSig,
       "invalid signature encoding: illegal base64 data at input byte 10"},
      {"63-byte signature", keyText, message, base64(rawOf(sigText).substr(0, 63)), "signature verification failed"},
      {"empty signature", keyText, message, "", "signature verification failed"},
      {"tampered message", keyText, message + "0", sigText, "signature verification failed"},
      {"other signer", keyText, message, otherSig, "signature verification failed"},
  };
  // ASSERT_FALSE ends the test at a case that wrongly verifies, so error() is read only on a
  // failed result.
  for (const auto& c : cases) {
    auto st = Verify(c.key, c.message, c.signature);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vorl::identity
