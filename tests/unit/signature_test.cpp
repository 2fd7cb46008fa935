// Ed25519 signatures: the strict base64 decoder and OpenSSL's verification checked against the
// variant the launcher needs (canonical S, cofactorless, small-order keys not refused).
#include "test_keys.hpp"
#include "vorna/builtins.hpp"
#include "vorna/signature.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>

using namespace vorna;
using vorna::test::sign_with_test_key;
using vorna::test::test_public_key_b64;

namespace {

// Checks the strict base64 decoder with a table and a round trip, then the signature check, which
// takes key and signature as base64 text. Most signature tests start from one valid set of key,
// message and signature and spoil one part, decoding and encoding again where the raw bytes
// matter. Later tests build keys and signatures byte by byte to fix the verification rule itself.
// The last one installs the built-in key for the whole process and has to clear it again.
struct B64Case {
    const char* text;
    bool ok;
    // Read only for accepted texts, so the refused rows leave it empty.
    std::string bytes;
};

class Base64Test : public ::testing::TestWithParam<B64Case> {};

TEST_P(Base64Test, Strict) {
    auto r = base64_decode_strict(GetParam().text);
    EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().text;
    // Both conditions are needed: a text accepted by mistake has a value but no expected bytes to
    // compare with.
    if (r && GetParam().ok) {
        EXPECT_EQ(*r, GetParam().bytes);
    }
}

// Trailing bits: "TQ==" holds 010011 010000, which is the byte of "M" and four zero bits. "TR=="
// ends in 0001 instead, so a lax decoder would read two texts as the same byte. "TWF=" fails
// likewise with 01 left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Test,
    ::testing::Values(B64Case{"", true, ""}, B64Case{"TQ==", true, "M"}, B64Case{"TWE=", true, "Ma"},
                      B64Case{"TWFu", true, "Man"}, B64Case{"+/+/", true, "\xfb\xff\xbf"},
                      B64Case{"TQ", false, ""},                              // padding required
                      B64Case{"TWE", false, ""}, B64Case{"TR==", false, ""}, // non-zero trailing bits
                      B64Case{"TWF=", false, ""}, B64Case{"T===", false, ""}, B64Case{"====", false, ""},
                      B64Case{"TQ=A", false, ""}, B64Case{"TQ==TWFu", false, ""}, // padding only at the end
                      B64Case{"TW u", false, ""}, B64Case{"TWFu\n", false, ""},   // no white space inside
                      B64Case{"TW-_", false, ""}, // URL alphabet is not standard
                      B64Case{"TWFuTQ==", true, "ManM"}));

// Lengths 0 to 9 cover each remainder by three, and so each form of padding. The first byte is
// zero, which shows that the text is not cut there.
TEST(Base64, RoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (size_t n = 0; n < 10; ++n) {
        auto enc = base64_encode(all.substr(0, n));
        EXPECT_EQ(base64_decode_strict(enc).value(), all.substr(0, n));
    }
    EXPECT_EQ(base64_decode_strict(base64_encode(all)).value(), all);
}

class SignatureTest : public ::testing::Test {
  protected:
    std::string key = test_public_key_b64();
    std::string message = "{\"schema\":1}\r\n";
    // Members are initialised in the order they are declared, so message has to stay above this
    // line.
    std::string sig = sign_with_test_key(message);
};

TEST_F(SignatureTest, ValidSignatureVerifies) {
    // 64 bytes are 21 groups of three and one byte more: 84 characters, then two and "==", which
    // makes 88.
    ASSERT_EQ(sig.size(), 88u);
    EXPECT_EQ(sig.substr(86), "==");
    EXPECT_EQ(key.back(), '\n'); // the key text keeps its line end
    EXPECT_TRUE(verify_signature(key, message, sig));
}

TEST_F(SignatureTest, WhiteSpaceAroundIsAllowed) {
    EXPECT_TRUE(verify_signature(key, message, sig + "\n"));
    EXPECT_TRUE(verify_signature(key, message, sig + "\r\n"));
    // C2 A0 is the no-break space and E2 80 83 the em space in UTF-8, so the trimming has to know
    // more than ASCII white space.
    EXPECT_TRUE(verify_signature(" \t" + key, message, "\xC2\xA0" + sig + "\xE2\x80\x83"));
    std::string inside = sig.substr(0, 40) + " " + sig.substr(40);
    EXPECT_FALSE(verify_signature(key, message, inside));
}

TEST_F(SignatureTest, BadEncodingsFail) {
    EXPECT_FALSE(verify_signature(key, message, sig.substr(0, 86)));   // no padding
    EXPECT_FALSE(verify_signature(key, message, "*" + sig.substr(1))); // outside the alphabet
    EXPECT_FALSE(verify_signature(key, message, ""));
    EXPECT_FALSE(verify_signature("", message, sig));
    // 63 and 65 bytes.
    std::string raw = *base64_decode_strict(sig);
    EXPECT_FALSE(verify_signature(key, message, base64_encode(raw.substr(0, 63))));
    // 65 bytes also encode to 88 characters, so the length of the text cannot tell this from a
    // real signature; the decoded length has to be checked.
    EXPECT_FALSE(verify_signature(key, message, base64_encode(raw + "x")));
    // The first 44 characters are the 32 key bytes. The line end after them is cut off because the
    // strict decoder refuses it. 31 and 33 bytes encode to 44 characters as well.
    std::string rawkey = *base64_decode_strict(std::string_view(key).substr(0, 44));
    EXPECT_FALSE(verify_signature(base64_encode(rawkey.substr(0, 31)), message, sig));
    EXPECT_FALSE(verify_signature(base64_encode(rawkey + "x"), message, sig));
}

TEST_F(SignatureTest, ChangedMessageFails) {
    std::string lf = message;
    // The message ends in CR LF, so the position two before the end is the CR.
    lf.erase(lf.size() - 2, 1); // CRLF signed, LF given
    EXPECT_FALSE(verify_signature(key, lf, sig));
    std::string flipped = message;
    flipped[0] ^= 1;
    EXPECT_FALSE(verify_signature(key, flipped, sig));
    EXPECT_FALSE(verify_signature(key, "", sig));
}

TEST_F(SignatureTest, EmptyMessage) {
    std::string empty_sig = sign_with_test_key("");
    EXPECT_TRUE(verify_signature(key, "", empty_sig));
    EXPECT_FALSE(verify_signature(key, "x", empty_sig));
}

// The second check shows that the new pair works, so the first one fails because the key does not
// match and not because it is broken.
TEST_F(SignatureTest, OtherKeyFails) {
    auto other = vorna::test::generate_key_pair();
    EXPECT_FALSE(verify_signature(other.public_b64, message, sig));
    EXPECT_TRUE(
        verify_signature(other.public_b64, message, vorna::test::sign_with_pem(other.private_pem, message)));
}

// S with its top bit set, and S + L (the group equation still holds), must both be refused.
TEST_F(SignatureTest, NonCanonicalSFails) {
    std::string raw = *base64_decode_strict(sig);
    std::string top = raw;
    // S fills bytes 32 to 63 with the lowest first, so byte 63 holds its top bit.
    top[63] = static_cast<char>(static_cast<unsigned char>(top[63]) | 0x80);
    EXPECT_FALSE(verify_signature(key, message, base64_encode(top)));

    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    const std::array<std::uint8_t, 32> L{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string plus_l = raw;
    unsigned carry = 0;
    // Adds L to S from the lowest byte up. A sum of 0x1f0 stores 0xf0 and carries 1 into the next
    // byte.
    for (size_t i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(raw[32 + i]) + L[i] + carry;
        plus_l[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    // A valid S is below L, so S + L stays under 2^254 and fits the 32 bytes. A carry here would
    // mean that the bytes no longer hold S + L.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_signature(key, message, base64_encode(plus_l)));
}

TEST(SignatureVariant, KeyOffTheCurveFails) {
    std::string y2(32, '\0');
    y2[0] = 2; // y = 2 has no x on the curve
    std::string sig(64, '\0');
    EXPECT_FALSE(verify_signature(base64_encode(y2), "m", base64_encode(sig)));
}

// The neutral point is a small-order key; the cofactorless check with S = 0 and R = its encoding
// holds for any message, and the variant does not refuse small-order keys.
TEST(SignatureVariant, SmallOrderKeyIsNotRefused) {
    std::string identity(32, '\0');
    identity[0] = 1;
    // The check compares S times the base point with R plus a multiple of the key. With S = 0 and
    // both points neutral, each side is the neutral point whatever the message hashes to.
    std::string sig = identity + std::string(32, '\0');
    EXPECT_TRUE(verify_signature(base64_encode(identity), "any message", base64_encode(sig)));
}

TEST(SignatureBuiltIn, UsesTheInstalledKey) {
    BuiltIns b;
    b.catalogue_public_key = test_public_key_b64();
    install_builtins(b);
    std::string msg = "catalogue";
    EXPECT_TRUE(verify_with_builtin_key(msg, sign_with_test_key(msg)));
    EXPECT_FALSE(verify_with_builtin_key(msg + " ", sign_with_test_key(msg)));
    // Puts the default back for later tests, and shows that a signature accepted a moment ago
    // fails once the test key is no longer installed.
    install_builtins(BuiltIns{});
    EXPECT_FALSE(verify_with_builtin_key(msg, sign_with_test_key(msg)));
}

} // namespace
