#include "http/kbvIdAuthentication.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "core/Streams.h"
#include "http/kbvIdAuthenticationDigest.h"
#include "http/kbvIdAuthenticationManager.h"
#include "http/kbvIdAuthenticationNTLM.h"
#include "tests/support/MessageOf.h"

namespace {

std::string Hex(const TIdBytes& ABytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Result;
    for (uint8_t B : ABytes)
        Result += {Digits[B >> 4], Digits[B & 15]};
    return Result;
}

TIdBytes Bytes(std::string_view AText) { return TIdBytes(AText.begin(), AText.end()); }

// MD5 straight from OpenSSL, apart from the code under test.
std::string MD5(const std::string& AText) {
    unsigned char Digest[16];
    EVP_Digest(AText.data(), AText.size(), Digest, nullptr, EVP_md5(), nullptr);
    return Hex(TIdBytes(Digest, Digest + 16));
}

std::string ParamsOf(std::string_view AChallenge) {
    TStringList Params;
    ParseAuthChallenge(AChallenge, Params);
    std::string Result;
    for (int I = 0; I < Params.Count(); ++I)
        Result += (I ? "|" : "") + Params.Strings(I);
    return Result;
}

}  // namespace

// --- challenge text and base64 ----------------------------------------------

TEST(AuthChallenge, ParametersAreReadBoundedAndUnescaped) {
    struct Case {
        const char* Line;
        const char* Params;
    };
    for (Case C : {
             Case{"Digest realm=\"a, b\", nonce=xyz , qop=\"auth,auth-int\"", "realm=a, b|nonce=xyz|qop=auth,auth-int"},
             Case{"Digest realm=\"say \\\"hi\\\" \\\\ there\"", "realm=say \"hi\" \\ there"},
             Case{"Digest realm=\"open, nonce=1", "realm=open, nonce=1"},  // unterminated quote
             Case{"Digest realm=\"\", nonce=, opaque=x", "realm=|nonce=|opaque=x"},
             Case{"Digest realm=\"a\"junk, nonce=2", "realm=a|nonce=2"},  // text after the quotes
             Case{"Basic token68, realm=x", "realm=x"},                    // a part without "="
             Case{"Basic realm=\"a\", Digest realm=\"b\"", "realm=a|Digest realm=b"},
             Case{"  Basic   ,,, realm = r ,", "realm=r"},
             Case{"Digest realm=\"ends in a back-slash\\", "realm=ends in a back-slash\\"},
             Case{"Basic", ""},
             Case{"", ""},
             Case{"Digest =x, ===, realm=r", "realm=r"}}) {  // parts without a name are dropped
        EXPECT_EQ(ParamsOf(C.Line), C.Params) << C.Line;
    }
}

TEST(AuthChallenge, Base64IsStrict) {
    EXPECT_EQ(AuthBase64Encode(Bytes("Aladdin:open sesame")), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(AuthBase64Encode({}), "");
    struct Case {
        const char* Text;
        bool Valid;
        const char* Decoded;
    };
    for (Case C : {Case{"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true, "Aladdin:open sesame"}, Case{"YWI=", true, "ab"},
                   Case{"YWI", true, "ab"}, Case{"", true, ""}, Case{"YQ", true, "a"}, Case{"Y", false, ""},
                   Case{"YW I=", false, ""}, Case{"YW=I", false, ""}, Case{"YWI==", false, ""},
                   Case{"Y===", false, ""}, Case{"YW\xC3\xA9", false, ""}}) {
        TIdBytes Out;
        EXPECT_EQ(AuthBase64Decode(C.Text, Out), C.Valid) << C.Text;
        if (C.Valid) {
            EXPECT_EQ(std::string(Out.begin(), Out.end()), C.Decoded) << C.Text;
        }
    }
}

// --- Basic -----------------------------------------------------------------

TEST(BasicAuthentication, CredentialsWithoutAnyChallenge) {
    auto Auth = TIdBasicAuthentication::Create();
    Auth->SetUsername("Aladdin");
    Auth->SetPassword("open sesame");
    EXPECT_EQ(Auth->Authentication(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617
    Auth->SetPassword("");
    EXPECT_EQ(Auth->Authentication(), "Basic " + AuthBase64Encode(Bytes("Aladdin:")));
    // Blanks at the ends of a password are part of it.
    Auth->SetPassword(" pw ");
    EXPECT_EQ(Auth->Password(), " pw ");
    EXPECT_EQ(Auth->Authentication(), "Basic " + AuthBase64Encode(Bytes("Aladdin: pw ")));
    EXPECT_FALSE(Auth->KeepAlive());
    EXPECT_EQ(Auth->Steps(), 1);
}

TEST(BasicAuthentication, CharsetOfTheChallengeConvertsTheCredentials) {
    struct Case {
        const char* Challenge;
        const char* Charset;
        const char* Bytes;  // of "user:p" + e-acute
    };
    for (Case C : {Case{"Basic realm=\"WallyWorld\", charset=\"UTF-8\"", "UTF-8", "user:p\xC3\xA9"},
                   Case{"Basic realm=\"WallyWorld\"", "ISO-8859-1", "user:p\xE9"},
                   Case{"Basic realm=\"WallyWorld\", charset=no-such-charset", "no-such-charset", "user:p\xE9"}}) {
        TIdBasicAuthentication Auth;
        Auth.SetUsername("user");
        Auth.SetPassword("p\xC3\xA9");
        Auth.AuthParams().Add(C.Challenge);
        EXPECT_EQ(Auth.Next(), wnDoRequest);
        EXPECT_EQ(Auth.Realm(), "WallyWorld");
        EXPECT_EQ(Auth.Charset(), C.Charset);
        EXPECT_EQ(Auth.Authentication(), "Basic " + AuthBase64Encode(Bytes(C.Bytes))) << C.Challenge;
    }
    // Before any challenge the text goes out as 8-bit characters.
    TIdBasicAuthentication Auth;
    Auth.SetUsername("user");
    Auth.SetPassword("p\xC3\xA9");
    EXPECT_EQ(Auth.Authentication(), "Basic " + AuthBase64Encode(Bytes("user:p\xE9")));
}

TEST(BasicAuthentication, StepDecisions) {
    TIdBasicAuthentication Auth;
    Auth.AuthParams().Add("Basic realm=\"x\"");
    EXPECT_EQ(Auth.Next(), wnAskTheProgram);
    EXPECT_EQ(Auth.CurrentStep(), 0);
    Auth.SetUsername("user");
    // Never advancing: the exchange's MaxAuthRetries ends a refused login.
    EXPECT_EQ(Auth.Next(), wnDoRequest);
    EXPECT_EQ(Auth.Next(), wnDoRequest);
    EXPECT_EQ(Auth.CurrentStep(), 0);
}

// --- Digest ----------------------------------------------------------------

namespace {

// A fixed client nonce, as the RFC examples use.
class TFixedDigest : public TIdDigestAuthentication {
public:
    std::string CNonce = "0a4f113b";
    std::string MakeCNonce() { return TIdDigestAuthentication::NewCNonce(); }

protected:
    std::string NewCNonce() override { return CNonce; }
};

const char* const RFCNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char* const RFCOpaque = "5ccc069c403ebaf9f0171e9517f40e41";

std::string RFCChallenge(const std::string& AQop, const std::string& AExtra = "") {
    return std::string("Digest realm=\"testrealm@host.com\", qop=\"") + AQop + "\", nonce=\"" + RFCNonce +
           "\", opaque=\"" + RFCOpaque + "\"" + AExtra;
}

// One answer: Next on AChallenge, then the header for the request.
std::string Answer(TFixedDigest& AAuth, const std::string& AChallenge, TStream* ABody = nullptr,
                   const std::string& AMethod = "GET") {
    AAuth.AuthParams().Clear();
    AAuth.AuthParams().Add(AChallenge);
    EXPECT_EQ(AAuth.Next(), wnDoRequest);
    AAuth.SetRequest(AMethod, "/dir/index.html", ABody);
    return AAuth.Authentication();
}

std::string Param(const std::string& AHeader, const std::string& AName) {
    TStringList Params;
    ParseAuthChallenge(AHeader, Params);
    return Params.Values(AName);
}

}  // namespace

TEST(DigestAuthentication, RFC2617Example) {
    TFixedDigest Auth;
    Auth.SetUsername("Mufasa");
    Auth.SetPassword("Circle Of Life");
    EXPECT_EQ(Auth.Authentication(), "");  // nothing to answer yet
    EXPECT_EQ(Answer(Auth, RFCChallenge("auth")),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "algorithm=MD5, uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(Auth.Realm(), "testrealm@host.com");
    EXPECT_EQ(Auth.Opaque(), RFCOpaque);
    EXPECT_EQ(Auth.CurrentStep(), 0);
    EXPECT_EQ(Auth.Authentication(), "");  // the step is back at 0
}

TEST(DigestAuthentication, NonceCountQopAndAlgorithms) {
    TFixedDigest Auth;
    Auth.SetUsername("Mufasa");
    Auth.SetPassword("Circle Of Life");
    const std::string HA2 = MD5("GET:/dir/index.html");
    auto Expected = [&](const std::string& AHA1, const std::string& ANonce, const std::string& ANC,
                        const std::string& AQop, const std::string& AHA2) {
        return MD5(AHA1 + ":" + ANonce + ":" + ANC + ":0a4f113b:" + AQop + ":" + AHA2);
    };
    const std::string HA1 = MD5("Mufasa:testrealm@host.com:Circle Of Life");

    EXPECT_EQ(Param(Answer(Auth, RFCChallenge("auth")), "nc"), "00000001");
    const std::string Second = Answer(Auth, RFCChallenge("auth"));  // the same nonce counts on
    EXPECT_EQ(Param(Second, "nc"), "00000002");
    EXPECT_EQ(Param(Second, "response"), Expected(HA1, RFCNonce, "00000002", "auth", HA2));
    EXPECT_EQ(Param(Answer(Auth, "Digest realm=\"testrealm@host.com\", qop=auth, nonce=\"fresh\""), "nc"),
              "00000001");

    // MD5-sess: A1 is H(user:realm:password):nonce:cnonce.
    const std::string Sess = Answer(Auth, RFCChallenge("auth", ", algorithm=MD5-sess"));
    EXPECT_EQ(Param(Sess, "algorithm"), "MD5-sess");
    EXPECT_EQ(Param(Sess, "response"),
              Expected(MD5(HA1 + ":" + RFCNonce + ":0a4f113b"), RFCNonce, "00000001", "auth", HA2));

    // Without qop: H(HA1:nonce:HA2), no nc and no cnonce.
    const std::string NoQop = Answer(Auth, "Digest realm=\"testrealm@host.com\", nonce=\"n2\"");
    EXPECT_EQ(Param(NoQop, "response"), MD5(HA1 + ":n2:" + HA2));
    EXPECT_EQ(NoQop.find("nc="), std::string::npos);
    EXPECT_EQ(NoQop.find("cnonce="), std::string::npos);

    // An algorithm other than MD5 is refused with the library's message.
    for (const char* Algorithm : {"SHA-256", "SHA-512-256", "MD5x"}) {
        TFixedDigest Other;
        Other.SetUsername("u");
        Other.AuthParams().Add(RFCChallenge("auth", std::string(", algorithm=") + Algorithm));
        EXPECT_EQ(MessageOf<EIdInvalidAlgorithm>([&] { Other.Next(); }),
                  "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
    }
}

TEST(DigestAuthentication, AuthIntHashesTheRealBodyAndIsPreferred) {
    TFixedDigest Auth;
    Auth.SetUsername("Mufasa");
    Auth.SetPassword("Circle Of Life");
    const std::string Body = "name=value&other=" + std::string(200000, 'x');  // several read chunks
    TStringStream Stream(Body);
    Stream.SetPosition(5);
    const std::string Header = Answer(Auth, RFCChallenge("auth,auth-int"), &Stream, "POST");
    EXPECT_EQ(Stream.Position(), 5);
    EXPECT_EQ(Param(Header, "qop"), "auth-int");
    const std::string HA1 = MD5("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string HA2 = MD5("POST:/dir/index.html:" + MD5(Body));
    EXPECT_EQ(Param(Header, "response"), MD5(HA1 + ":" + RFCNonce + ":00000001:0a4f113b:auth-int:" + HA2));
    // No body: the hash of nothing.
    const std::string Empty = Answer(Auth, RFCChallenge("auth-int"));
    EXPECT_EQ(Param(Empty, "response"),
              MD5(HA1 + ":" + RFCNonce + ":00000002:0a4f113b:auth-int:" + MD5("GET:/dir/index.html:" + MD5(""))));
}

TEST(DigestAuthentication, QuotedValuesAreEscapedAndLineBreaksRefused) {
    TFixedDigest Auth;
    Auth.SetUsername("Mu\"fa\\sa");
    Auth.SetPassword("pw");
    const std::string Header = Answer(Auth, "Digest realm=\"r\\\"1\", nonce=\"n\", qop=auth");
    EXPECT_NE(Header.find("username=\"Mu\\\"fa\\\\sa\", realm=\"r\\\"1\""), std::string::npos) << Header;
    EXPECT_EQ(Param(Header, "username"), "Mu\"fa\\sa");
    EXPECT_EQ(Param(Header, "response"), MD5(MD5("Mu\"fa\\sa:r\"1:pw") + ":n:00000001:0a4f113b:auth:" +
                                             MD5("GET:/dir/index.html")));

    struct Case {
        const char* User;
        const char* Challenge;
        const char* CNonce;
    };
    for (Case C : {Case{"a\r\nX-Injected: 1", "Digest realm=\"r\", nonce=\"n\"", "c"},
                   Case{"user", "Digest realm=\"r\nX: 1\", nonce=\"n\"", "c"},
                   Case{"user", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\rp\"", "c"},
                   Case{"user", "Digest realm=\"r\", nonce=\"n\"", "c\n"}}) {
        TFixedDigest Bad;
        Bad.SetUsername(C.User);
        Bad.CNonce = C.CNonce;
        Bad.AuthParams().Add(C.Challenge);
        ASSERT_EQ(Bad.Next(), wnDoRequest);
        EXPECT_NE(MessageOf<EIdDigestInvalidValue>([&] { Bad.Authentication(); }), "(no exception)")
            << C.Challenge;
    }
    TFixedDigest NulUser;
    NulUser.SetUsername(std::string("a\0b", 3));
    NulUser.AuthParams().Add("Digest realm=\"r\", nonce=\"n\"");
    NulUser.Next();
    EXPECT_THROW(NulUser.Authentication(), EIdDigestInvalidValue);
}

TEST(DigestAuthentication, ClientNonceIsRandomAndAUserIsNeeded) {
    TFixedDigest A, B;
    const std::string First = A.MakeCNonce();
    EXPECT_EQ(First.size(), 32u);
    EXPECT_EQ(First.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(First, B.MakeCNonce());
    EXPECT_NE(First, A.MakeCNonce());

    A.AuthParams().Add(RFCChallenge("auth", ", stale=TRUE, domain=\"/a /b  http://h/c\""));
    EXPECT_EQ(A.Next(), wnAskTheProgram);
    EXPECT_EQ(A.CurrentStep(), 0);
    EXPECT_TRUE(A.Stale());
    EXPECT_EQ(A.Domain().Text(), "/a\r\n/b\r\nhttp://h/c\r\n");
    EXPECT_EQ(A.QopOptions().Text(), "auth\r\n");
}

// --- NTLM ------------------------------------------------------------------

namespace {

const std::array<uint8_t, 8> ServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const char* const NtResponse = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";
const char* const LmResponse = "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13";

uint32_t Get32(const TIdBytes& A, size_t AAt) {
    return A.at(AAt) | A.at(AAt + 1) << 8 | A.at(AAt + 2) << 16 | static_cast<uint32_t>(A.at(AAt + 3)) << 24;
}

// The payload of the security buffer at AField, read by the test's own rules.
TIdBytes Field(const TIdBytes& AMessage, size_t AField) {
    const size_t Length = AMessage.at(AField) | AMessage.at(AField + 1) << 8;
    const size_t Offset = Get32(AMessage, AField + 4);
    EXPECT_LE(Offset + Length, AMessage.size());
    return TIdBytes(AMessage.begin() + static_cast<long>(Offset), AMessage.begin() + static_cast<long>(Offset + Length));
}

TIdBytes Unicode(const std::string& AText) {
    TIdBytes Result;
    for (char C : AText)
        Result.insert(Result.end(), {static_cast<uint8_t>(C), 0});
    return Result;
}

TIdBytes Decoded(const std::string& AHeader) {
    EXPECT_EQ(AHeader.substr(0, 5), "NTLM ");
    TIdBytes Result;
    EXPECT_TRUE(AuthBase64Decode(AHeader.substr(5), Result));
    return Result;
}

void Put(TIdBytes& VMessage, size_t AAt, uint32_t AValue, int ASize) {
    for (int I = 0; I < ASize; ++I)
        VMessage.at(AAt + static_cast<size_t>(I)) = static_cast<uint8_t>(AValue >> (8 * I));
}

// A challenge message as a server makes it: target name "DOMAIN" and a
// target information list holding only its end marker.
TIdBytes Challenge(uint32_t AFlags) {
    TIdBytes Message(48, 0);
    std::memcpy(Message.data(), "NTLMSSP", 8);
    Put(Message, 8, 2, 4);
    const TIdBytes Target = (AFlags & 1) ? Unicode("DOMAIN") : Bytes("DOMAIN");
    Put(Message, 12, static_cast<uint32_t>(Target.size()), 2);
    Put(Message, 14, static_cast<uint32_t>(Target.size()), 2);
    Put(Message, 16, 48, 4);
    Put(Message, 20, AFlags, 4);
    std::copy(ServerChallenge.begin(), ServerChallenge.end(), Message.begin() + 24);
    Put(Message, 40, 4, 2);
    Put(Message, 42, 4, 2);
    Put(Message, 44, static_cast<uint32_t>(48 + Target.size()), 4);
    Message.insert(Message.end(), Target.begin(), Target.end());
    Message.insert(Message.end(), {0, 0, 0, 0});
    return Message;
}

// An object at step 2, told the challenge line.
std::unique_ptr<TIdAuthentication> AtStep2(const std::string& AChallengeLine) {
    auto Auth = TIdNTLMAuthentication::Create();
    Auth->SetUsername("Domain\\User");
    Auth->SetPassword("Password");
    Auth->AuthParams().Add("NTLM");
    EXPECT_EQ(Auth->Next(), wnDoRequest);
    Auth->Authentication();
    Auth->AuthParams().Clear();
    Auth->AuthParams().Add(AChallengeLine);
    EXPECT_EQ(Auth->Next(), wnDoRequest);
    EXPECT_EQ(Auth->CurrentStep(), 2);
    return Auth;
}

}  // namespace

TEST(NTLMAuthentication, ReferenceValuesOfVersion1) {
    EXPECT_EQ(Hex(NTLMNTOWFv1("Password")), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(Hex(NTLMLMOWFv1("Password")), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(Hex(NTLMDESL(NTLMNTOWFv1("Password"), ServerChallenge)), NtResponse);
    EXPECT_EQ(Hex(NTLMDESL(NTLMLMOWFv1("Password"), ServerChallenge)), LmResponse);
    // The LM hash upper-cases the password and takes 14 characters.
    EXPECT_EQ(NTLMLMOWFv1("password"), NTLMLMOWFv1("PASSWORD"));
    EXPECT_EQ(NTLMLMOWFv1("abcdefghijklmnXYZ"), NTLMLMOWFv1("ABCDEFGHIJKLMN"));
}

TEST(NTLMAuthentication, LegacyAlgorithmsStayOutOfTheDefaultContext) {
    EVP_MD* Before = EVP_MD_fetch(nullptr, "MD4", nullptr);
    TIdNTLMAuthentication Auth;
    NTLMNTOWFv1("Password");
    EVP_MD* After = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(Before != nullptr, After != nullptr);
    EVP_MD_free(Before);
    EVP_MD_free(After);
}

TEST(NTLMAuthentication, WholeHandshakeGivesTheReferenceResponses) {
    struct Case {
        uint32_t Flags;
        bool Unicode;
    };
    for (Case C : {Case{0x00828201 /* Unicode, NTLM, always sign, target info */, true},
                   Case{0x00828202 /* OEM */, false}}) {
        auto Made = TIdNTLMAuthentication::Create();
        auto& Auth = static_cast<TIdNTLMAuthentication&>(*Made);
        Auth.SetUsername("Domain\\User");
        Auth.SetPassword("Password");
        Auth.AuthParams().Add("NTLM");
        EXPECT_TRUE(Auth.KeepAlive());
        EXPECT_EQ(Auth.Authentication(), "");
        ASSERT_EQ(Auth.Next(), wnDoRequest);

        const TIdBytes Negotiate = Decoded(Auth.Authentication());
        ASSERT_GE(Negotiate.size(), 32u);
        EXPECT_EQ(std::memcmp(Negotiate.data(), "NTLMSSP", 8), 0);
        EXPECT_EQ(Get32(Negotiate, 8), 1u);
        const uint32_t Flags = Get32(Negotiate, 12);
        EXPECT_EQ(Flags & 0x0000B207, 0x0000B207u);  // Unicode, OEM, target, NTLM, both names, always sign
        EXPECT_EQ(Flags & 0x00080000, 0u);           // no extended session security: plain v1 answers
        EXPECT_EQ(Field(Negotiate, 16), Bytes("Domain"));
        EXPECT_EQ(Field(Negotiate, 24), Bytes(Auth.Host()));
        EXPECT_FALSE(Auth.Host().empty());

        Auth.AuthParams().Clear();
        Auth.AuthParams().Add("NTLM " + AuthBase64Encode(Challenge(C.Flags)));
        ASSERT_EQ(Auth.Next(), wnDoRequest);
        const TIdBytes Answer = Decoded(Auth.Authentication());
        EXPECT_EQ(Auth.CurrentStep(), 2);
        EXPECT_EQ(Get32(Answer, 8), 3u);
        EXPECT_EQ(Hex(Field(Answer, 12)), LmResponse);
        EXPECT_EQ(Hex(Field(Answer, 20)), NtResponse);
        auto Text = [&](const std::string& AText) { return C.Unicode ? Unicode(AText) : Bytes(AText); };
        EXPECT_EQ(Field(Answer, 28), Text("Domain"));
        EXPECT_EQ(Field(Answer, 36), Text("User"));
        EXPECT_EQ(Field(Answer, 44), Text(Auth.Host()));
        EXPECT_EQ(Field(Answer, 52), TIdBytes());
        EXPECT_EQ(Get32(Answer, 60) & 3, C.Unicode ? 1u : 2u);

        // A refused answer: one more request, then the object gives up.
        ASSERT_EQ(Auth.Next(), wnDoRequest);
        EXPECT_EQ(Auth.Authentication(), "");
        EXPECT_EQ(Auth.Next(), wnFail);
        EXPECT_EQ(Auth.CurrentStep(), 0);
    }
}

TEST(NTLMAuthentication, UserNamesAndLongPasswords) {
    TIdNTLMAuthentication Auth;
    EXPECT_EQ(Auth.Next(), wnAskTheProgram);
    Auth.SetUsername("User");
    EXPECT_EQ(Auth.Domain(), " ");
    EXPECT_EQ(Auth.User(), "User");
    Auth.SetUsername("CORP\\jane\\x");
    EXPECT_EQ(Auth.Domain(), "CORP");
    EXPECT_EQ(Auth.User(), "jane\\x");

    // Past 14 characters there is no LM hash: the NT response stands in.
    TIdNTLMChallenge Challenge;
    Challenge.Flags = NTLMSSP_NEGOTIATE_UNICODE;
    Challenge.ServerChallenge = ServerChallenge;
    const TIdBytes Answer = BuildNTLMAuthenticate(Challenge, "D", "U", "H", "a password of 22 chars");
    EXPECT_EQ(Field(Answer, 12), Field(Answer, 20));
    EXPECT_EQ(Field(Answer, 20), NTLMDESL(NTLMNTOWFv1("a password of 22 chars"), ServerChallenge));
}

TEST(NTLMAuthentication, MalformedChallengesFailClearly) {
    const TIdBytes Good = Challenge(0x00828201);
    auto Changed = [&](auto AChange) {
        TIdBytes Message = Good;
        AChange(Message);
        return "NTLM " + AuthBase64Encode(Message);
    };
    struct Case {
        const char* Name;
        std::string Line;
        const char* Why;
    };
    const Case Cases[] = {
        {"short", "NTLM " + AuthBase64Encode(TIdBytes(Good.begin(), Good.begin() + 31)), "shorter than 32"},
        {"wrong signature", Changed([](TIdBytes& M) { M[0] = 'X'; }), "NTLMSSP signature"},
        {"wrong type", Changed([](TIdBytes& M) { M[8] = 3; }), "message type is 3"},
        {"offset past end", Changed([](TIdBytes& M) { Put(M, 44, 0x10000, 4); }), "target information lies"},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        {"length overflow", Changed([](TIdBytes& M) { Put(M, 40, 0x20, 2), Put(M, 44, 0xFFFFFFF0, 4); }),
         "target information lies"},
        {"huge length", Changed([](TIdBytes& M) { Put(M, 40, 0xFFFF, 2); }), "target information lies"},
        {"target info cut off", Changed([](TIdBytes& M) { M.resize(40), Put(M, 12, 0, 2), Put(M, 16, 40, 4); }),
         "too short to hold"},
        {"not base64", "NTLM TlRMTVNTUAAC*AAA", "not valid base64"},
        {"too long", "NTLM " + std::string(NTLMMaxChallengeLength + 4, 'A'), "longer than 65536"},
    };
    for (const Case& C : Cases) {
        auto Auth = AtStep2(C.Line);
        const std::string Message = MessageOf<EIdNTLMChallengeError>([&] { Auth->Authentication(); });
        EXPECT_EQ(Message.rfind("The server's NTLM challenge is malformed: ", 0), 0u) << C.Name << ": " << Message;
        EXPECT_NE(Message.find(C.Why), std::string::npos) << C.Name << ": " << Message;
        EXPECT_EQ(Auth->CurrentStep(), 0) << C.Name;
    }
    // An older server's layout: no target information, the payload at 40.
    TIdBytes Old(Good.begin(), Good.begin() + 40);
    Put(Old, 12, 9, 2), Put(Old, 14, 9, 2), Put(Old, 16, 40, 4), Put(Old, 20, 0xB207, 4);
    const TIdBytes Workgroup = Bytes("WORKGROUP");
    Old.insert(Old.end(), Workgroup.begin(), Workgroup.end());
    const TIdNTLMChallenge Parsed = ParseNTLMChallenge(Old);
    EXPECT_EQ(Parsed.TargetName, Workgroup);
    EXPECT_TRUE(Parsed.TargetInfo.empty());
    EXPECT_EQ(Parsed.ServerChallenge, ServerChallenge);
    // A target name that points outside (squid's test helper sends such) is never read.
    Put(Old, 16, 0xAAAAAAAE, 4);
    EXPECT_TRUE(ParseNTLMChallenge(Old).TargetName.empty());

    // No challenge at all: the object resets and ends the request quietly.
    auto Auth = AtStep2("NTLM   ");
    EXPECT_THROW(Auth->Authentication(), EIdNTLMNoChallenge);
    EXPECT_EQ(Auth->CurrentStep(), 0);
}

TEST(NTLMAuthenticationDeathTest, MissingLegacyProviderIsNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing loaded yet
    EXPECT_EXIT(
        {
            setenv("OPENSSL_MODULES", "/nonexistent-kbv-modules", 1);
            const std::string Message = MessageOf<EIdOSSLCouldNotLoadSSLLibrary>([] { TIdNTLMAuthentication(); });
            std::fputs(Message.c_str(), stderr);
            std::exit(Message.find("legacy provider") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Could not load SSL library.");
}

// --- registry and manager ----------------------------------------------------

TEST(AuthSchemeRegistry, BuiltInsLookupReplaceAndRemove) {
    TStringList Names;
    GetRegisteredAuthSchemes(Names);
    EXPECT_EQ(Names.Text(), "Basic\r\nNTLM\r\nDigest\r\n");
    EXPECT_EQ(FindAuthSchemeClass("basic"), &TIdBasicAuthentication::Create);
    EXPECT_EQ(FindAuthSchemeClass("DIGEST"), &TIdDigestAuthentication::Create);
    EXPECT_EQ(FindAuthSchemeClass("Ntlm"), &TIdNTLMAuthentication::Create);
    EXPECT_EQ(FindAuthSchemeClass("Negotiate"), nullptr);
    EXPECT_EQ(FindAuthSchemeClass(""), nullptr);

    RegisterAuthScheme("X-Custom", &TIdBasicAuthentication::Create);
    EXPECT_EQ(FindAuthSchemeClass("x-custom"), &TIdBasicAuthentication::Create);
    RegisterAuthScheme("X-CUSTOM", &TIdDigestAuthentication::Create);  // replaces, keeps its place
    EXPECT_EQ(FindAuthSchemeClass("X-Custom"), &TIdDigestAuthentication::Create);
    Names.Clear();
    GetRegisteredAuthSchemes(Names);
    EXPECT_EQ(Names.Count(), 4);
    UnregisterAuthScheme("x-custom");
    EXPECT_EQ(FindAuthSchemeClass("X-Custom"), nullptr);
    EXPECT_NE(FindAuthSchemeClass("Basic"), nullptr);

    // A class made from the registry is the scheme it names.
    auto Made = FindAuthSchemeClass("digest")();
    EXPECT_NE(dynamic_cast<TIdDigestAuthentication*>(Made.get()), nullptr);
}

TEST(AuthenticationManager, KeepsTheURLWithoutCredentialsAndACopyOfParams) {
    TIdAuthenticationManager Manager;
    TIdBasicAuthentication Auth;
    Auth.SetUsername("user");
    Auth.SetPassword("secret");
    TIdURI URL("https://user:secret@host.example:8443/a/b.html?q=1#frag");
    Manager.AddAuthentication(&Auth, URL);
    Auth.SetPassword("changed");

    ASSERT_EQ(Manager.Authentications().Count(), 1);
    TIdAuthenticationItem* Item = Manager.Authentications().Items(0);
    EXPECT_EQ(Item->URL().GetFullURI(), "https://host.example:8443/a/b.html?q=1");
    EXPECT_EQ(Item->URL().Username(), "");
    EXPECT_EQ(Item->URL().Bookmark(), "");
    EXPECT_EQ(Item->Params().Text(), "Username: user\r\nPassword: secret\r\n");
    EXPECT_THROW(Manager.Authentications().Items(1), EListError);
}
