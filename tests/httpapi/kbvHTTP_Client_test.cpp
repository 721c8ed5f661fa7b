// The per-call HTTP component and the API client against in-process peers:
// what each option group does to the connection, the token hook, the error
// frame, and server-sent events cut however the server likes.
#include "httpapi/kbvHTTP_Client.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/kbvIdMultipartFormData.h"
#include "httpapi/kbvHTTP_API.h"
#include "httpapi/kbvHTTP_Retry.h"
#include "net/kbvIdConnectThroughHttpProxy.h"
#include "net/kbvIdSSLOpenSSL.h"
#include "net/kbvIdSSLSChannel.h"
#include "net/kbvIdSocks.h"
#include "tests/net/support/LoopbackPeer.h"
#include "tests/net/support/TLSLoopbackServer.h"
#include "tests/support/MessageOf.h"

namespace {

constexpr const char* EndOfHead = "\r\n\r\n";

std::string Reply(const std::string& AStatus, const std::string& ABody) {
    return "HTTP/1.1 " + AStatus + "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

std::string URL(const TLoopbackPeer& APeer, const std::string& APath = "/") {
    return "http://127.0.0.1:" + std::to_string(APeer.Port()) + APath;
}

// A token provider of the tests: answers from a thread of its own after a
// delay, with a token or an error, or never.
class TTestProvider : public TkbvHTTPComponentClient_JWT {
public:
    enum TAnswer { Token, Error, Never };
    explicit TTestProvider(TAnswer AAnswer) : TkbvHTTPComponentClient_JWT(nullptr), FAnswer(AAnswer) {}
    ~TTestProvider() override {
        if (FThread.joinable())
            FThread.join();
    }
    void Start() override {
        ++Starts;
        if (FAnswer == Error)
            return DoTokenError("invalid_grant", "The grant has expired.");
        if (FAnswer == Never)
            return;
        if (FThread.joinable())
            FThread.join();
        FThread = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            DoToken("Bearer", "tok" + std::to_string(Starts));
        });
    }
    int RefreshAfter() const override { return 3600; }
    int Starts = 0;

private:
    TAnswer FAnswer;
    std::thread FThread;
};

}  // namespace

TEST(HTTPComponent, OptionGroupsCopyThemselves) {
    TkbvIdHTTPTLS_Options TLS;
    TLS.SetCertFile("c.pem");
    TLS.SetPassword("pw");
    TLS.SetVersion(tls1_3);
    TLS.SetVerifyCertificate(true);
    TLS.SetVerifyDepth(4);
    TLS.ALPNProtocols().Add("h2");
    TLS.OpenSSL_Options().SetLibPath(oslpCustomPath);
    TLS.SChannel_Options().SetCertHash("ab");
    TkbvIdHTTP HTTP;
    HTTP.SetTLSOptions(TLS);
    const TkbvIdHTTPTLS_Options& Copy = HTTP.TLSOptions();
    EXPECT_EQ(Copy.CertFile(), "c.pem");
    EXPECT_EQ(Copy.Password(), "pw");
    EXPECT_EQ(Copy.Version(), tls1_3);
    EXPECT_TRUE(Copy.VerifyCertificate());
    EXPECT_EQ(Copy.VerifyDepth(), 0);  // not copied between TCP TLS groups
    EXPECT_EQ(Copy.ALPNProtocols().Text(), TLS.ALPNProtocols().Text());
    EXPECT_EQ(Copy.OpenSSL_Options().LibPath(), oslpCustomPath);
    EXPECT_EQ(Copy.OpenSSL_Options().APIVersion(), oslAPI_3_0);
    EXPECT_EQ(Copy.SChannel_Options().CertHash(), "ab");

    TkbvSocketTLS_Options Socket;  // another TLS group: the general copy
    Socket.SetVerifyDepth(2);
    HTTP.TLSOptions().Assign(Socket);
    EXPECT_EQ(HTTP.TLSOptions().VerifyDepth(), 2);

    TkbvHTTPProxy_Options Proxy;
    Proxy.SetEnabled(true);
    Proxy.SetProxyType(pxySocks4A);
    Proxy.SetPort(1080);
    HTTP.SetProxy(Proxy);
    EXPECT_TRUE(HTTP.Proxy().Enabled());
    EXPECT_EQ(HTTP.Proxy().ProxyType(), pxySocks4A);
    EXPECT_EQ(HTTP.Proxy().Port(), 1080);
    EXPECT_EQ(MessageOf<EConvertError>([&] { HTTP.Proxy().Assign(TLS); }),
              "Cannot assign a TkbvIdHTTPTLS_Options to a TkbvHTTPProxy_Options");
    EXPECT_EQ(HTTP.Authentication().Token().ReadTimeout(), 60000);
}

TEST(HTTPComponent, UserAgentAndTransportPerRequest) {
    TLoopbackPeer Peer;
    Peer.ExpectUntil(EndOfHead).Send(Reply("200 OK", "one"));
    Peer.Start();
    TkbvIdHTTP HTTP;
    HTTP.SetReadTimeout(5000);
    EXPECT_EQ(HTTP.Get(URL(Peer)), "one");
    EXPECT_NE(Peer.Received().find("\r\nUser-Agent: Mozilla/5.0 (kbvWebSockets 2023.3.0)\r\n"), std::string::npos);
    EXPECT_STREQ(TkbvIdHTTP::Version(), "2023.3.0");

    // "HTTPS" in any letter case makes the TLS handler, from the options.
    HTTP.TLSOptions().SetVersion(tls1_3);
    HTTP.TLSOptions().SetVerifyCertificate(true);
    HTTP.TLSOptions().SetRootCertFile("/nonexistent/ca.pem");
    HTTP.TLSOptions().ALPNProtocols().Add("http/1.1");
    EXPECT_NE(MessageOf([&] { HTTP.Get("HtTpS://127.0.0.1:1/"); }), "(no exception)");
    auto* TLS = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(HTTP.TLSHandler());
    ASSERT_NE(TLS, nullptr);
    EXPECT_EQ(TLS->SSLOptions().Method(), sslvTLSv1_3);
    EXPECT_EQ(TLS->SSLOptions().VerifyMode(), TIdSSLVerifyMode{sslvrfPeer});
    EXPECT_EQ(TLS->SSLOptions().RootCertFile(), "/nonexistent/ca.pem");
    EXPECT_EQ(TLS->SSLOptions().Mode(), sslmClient);
    EXPECT_EQ(TLS->ALPNProtocols().Text(), HTTP.TLSOptions().ALPNProtocols().Text());

    // A plain URL drops it; the next https one makes a new one.
    TLoopbackPeer Plain;
    Plain.ExpectUntil(EndOfHead).Send(Reply("200 OK", "two"));
    Plain.Start();
    EXPECT_EQ(HTTP.Get(URL(Plain)), "two");
    EXPECT_EQ(HTTP.TLSHandler(), nullptr);

    // iohSChannel makes the SChannel-style handler from the same options,
    // leaving out RootCertFile, KeyFile and the OpenSSL options.
    HTTP.TLSOptions().SetIOHandler(iohSChannel);
    HTTP.TLSOptions().SetCertFile("/nonexistent/client.p12");
    HTTP.TLSOptions().SetPassword("secret");
    HTTP.TLSOptions().SChannel_Options().SetCertHash("ab");
    HTTP.TLSOptions().SChannel_Options().SetCertStoreName(scsnCA);
    HTTP.TLSOptions().SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
    HTTP.TLSOptions().SChannel_Options().SetCipherList("AES_256");
    EXPECT_NE(MessageOf([&] { HTTP.Get("https://127.0.0.1:1/"); }), "(no exception)");
    auto* SChannel = dynamic_cast<TkbvIdSSLIOHandlerSocketSChannel*>(HTTP.TLSHandler());
    ASSERT_NE(SChannel, nullptr);
    EXPECT_EQ(HTTP.IOHandler(), SChannel);
    EXPECT_FALSE(SChannel->PassThrough());
    EXPECT_EQ(SChannel->TLSVersion(), tls1_3);
    EXPECT_TRUE(SChannel->Certificate().VerifyCertificate());
    EXPECT_EQ(SChannel->Certificate().CertFile(), "/nonexistent/client.p12");
    EXPECT_EQ(SChannel->Certificate().Password(), "secret");
    EXPECT_EQ(SChannel->Certificate().CertHash(), "ab");
    EXPECT_EQ(SChannel->Certificate().CertStoreName(), scsnCA);
    EXPECT_EQ(SChannel->Certificate().CertStorePath(), scspStoreLocalMachine);
    EXPECT_EQ(SChannel->CipherList(), "AES_256");
    EXPECT_EQ(SChannel->ALPNProtocols().Text(), HTTP.TLSOptions().ALPNProtocols().Text());
}

TEST(HTTPComponent, TheLogTranscribesTheCall) {
    const std::string File = ::testing::TempDir() + "kbv-component-" + std::to_string(::getpid()) + ".log";
    std::remove(File.c_str());
    TLoopbackPeer Peer;
    Peer.ExpectUntil(EndOfHead).Send(Reply("200 OK", "logged"));
    Peer.Start();
    {
        TkbvIdHTTP HTTP;
        HTTP.SetReadTimeout(5000);
        HTTP.SetLog(true);
        HTTP.LogOptions().SetFileName(File);
        HTTP.Request().CustomHeaders().Add("Authorization: Bearer sk-0123456789abcdefWXYZ");
        EXPECT_EQ(HTTP.Get(URL(Peer)), "logged");
    }
    std::ifstream Stream(File, std::ios::binary);
    const std::string Log((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Log.starts_with("Stat Connected.\r\nSent ")) << Log;
    EXPECT_NE(Log.find("\r\nAuthorization: Bearer ****WXYZ\r\n"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Log.find("\r\nRecv "), std::string::npos);
    EXPECT_NE(Log.find(": HTTP/1.1 200 OK\r\n"), std::string::npos);  // line breaks as they came
    EXPECT_TRUE(Log.ends_with("Stat Disconnected.\r\n")) << Log;
    std::remove(File.c_str());

    // A log that cannot be written stops the call before anything is sent.
    TLoopbackPeer Untouched;
    Untouched.Start();
    TkbvIdHTTP HTTP;
    HTTP.SetLog(true);
    HTTP.LogOptions().SetFileName("/nonexistent-folder/kbv.log");
    EXPECT_THROW(HTTP.Get(URL(Untouched)), EFCreateError);
    Untouched.Stop();
    EXPECT_EQ(Untouched.Accepted(), 0);
}

TEST(HTTPComponent, ProxyOptionsBecomeTheHandlersProxy) {
    struct TCase {
        TwsProxy Type;
        std::string User;
        TSocksVersion Version;  // svNoSocks for the HTTP proxy
    };
    const TCase Cases[] = {{pxyHTTP, "pu", svNoSocks}, {pxySocks4, "", svSocks4}, {pxySocks4A, "", svSocks4A},
                           {pxySocks5, "", svSocks5}, {pxySocks5, "su", svSocks5}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Type);
        TkbvIdHTTP HTTP;
        HTTP.SetConnectTimeout(2000);
        HTTP.Proxy().SetEnabled(true);
        HTTP.Proxy().SetHost("127.0.0.1");
        HTTP.Proxy().SetPort(TRefusingPort().Port());
        HTTP.Proxy().SetProxyType(Case.Type);
        HTTP.Proxy().SetUsername(Case.User);
        HTTP.Proxy().SetPassword("pw");
        EXPECT_NE(MessageOf([&] { HTTP.Get("https://example.invalid/"); }), "(no exception)");
        auto* Handler = dynamic_cast<TIdIOHandlerSocket*>(HTTP.TLSHandler());
        ASSERT_NE(Handler, nullptr);
        TIdCustomTransparentProxy* Proxy = Handler->TransparentProxy();
        EXPECT_EQ(Proxy->Host(), "127.0.0.1");
        EXPECT_EQ(Proxy->Username(), Case.User);
        EXPECT_TRUE(Proxy->Enabled());
        if (Case.Version == svNoSocks) {
            EXPECT_NE(dynamic_cast<TIdConnectThroughHttpProxy*>(Proxy), nullptr);
        } else {
            auto* Socks = dynamic_cast<TIdSocksInfo*>(Proxy);
            ASSERT_NE(Socks, nullptr);
            EXPECT_EQ(Socks->Version(), Case.Version);
            EXPECT_EQ(Socks->Authentication(), Case.User.empty() ? saNoAuthentication : saUsernamePassword);
        }
    }
}

TEST(HTTPComponent, TheTokenReplacesAuthorizationHeaders) {
    TLoopbackPeer Peer;
    // Every plain request drops the connection of the one before.
    Peer.ExpectUntil(EndOfHead).Send(Reply("200 OK", "a")).NextConnection().ExpectUntil(EndOfHead).Send(Reply("200 OK", "b"));
    Peer.Start();
    TTestProvider Provider(TTestProvider::Token);
    TkbvIdHTTP HTTP;
    HTTP.SetReadTimeout(5000);
    HTTP.Authentication().Token().SetJWT(&Provider);
    HTTP.Request().CustomHeaders().Add("AUTHORIZATION: Bearer old");
    HTTP.Request().CustomHeaders().Add("Authorisation: stays");
    HTTP.Get(URL(Peer));
    HTTP.Get(URL(Peer));
    const std::string Sent = Peer.Received();
    EXPECT_EQ(Sent.find("AUTHORIZATION"), std::string::npos);
    EXPECT_NE(Sent.find("\r\nAuthorisation: stays\r\n"), std::string::npos);
    EXPECT_NE(Sent.find("\r\nAuthorization: Bearer tok1\r\n"), std::string::npos);
    EXPECT_EQ(Provider.Starts, 1);  // kept until it must be renewed

    TTestProvider Silent(TTestProvider::Never);
    TkbvIdHTTP Waiting;
    Waiting.Authentication().Token().SetJWT(&Silent);
    Waiting.Authentication().Token().SetReadTimeout(50);
    TLoopbackPeer Untokened;
    Untokened.ExpectUntil(EndOfHead).Send(Reply("200 OK", "c"));
    Untokened.Start();
    Waiting.Request().CustomHeaders().Add("Authorization: Bearer caller");
    Waiting.Get(URL(Untokened));
    EXPECT_NE(Untokened.Received().find("\r\nAuthorization: Bearer caller\r\n"), std::string::npos);

    TTestProvider Failing(TTestProvider::Error);
    TkbvIdHTTP Refused;
    Refused.Authentication().Token().SetJWT(&Failing);
    EXPECT_EQ(MessageOf([&] { Refused.Get("http://127.0.0.1:1/"); }), "Error invalid_grant. The grant has expired.");
}

TEST(ServerSentEvents, TheParserCutsWholeEvents) {
    const std::string Stream =
        ": a comment\r\nretry: 10\r\ndata: one\r\n\r\ndata: two\ndata:  lines\n\nevent: x\rdata: three\r\r"
        "data: [DONE]\n\n" "data: cut off at the end";
    for (size_t Piece : {Stream.size(), size_t(1), size_t(2), size_t(7)}) {
        std::vector<std::string> Events;
        TkbvSSEParser Parser([&](const std::string& AData) { Events.push_back(AData); });
        for (size_t At = 0; At < Stream.size(); At += Piece)
            Parser.Feed(std::string_view(Stream).substr(At, Piece));
        EXPECT_EQ(Events, (std::vector<std::string>{"one", "two\n lines", "three", "[DONE]"})) << Piece;
    }
}

TEST(ServerSentEvents, GetSSEDeliversEventsAndStopsOnCancel) {
    TLoopbackPeer Peer;
    Peer.ExpectUntil(EndOfHead)
        .Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        .SendInPieces("10\r\ndata: first\r\n\r\n\r\n", 1, 0)
        .Send("1b\r\ndata: second\n\ndata: third\n\n\r\n")
        .Hold();
    Peer.Start();
    TkbvIdHTTP HTTP;
    HTTP.SetReadTimeout(5000);
    std::vector<std::string> Events;
    HTTP.SetOnSSEMessage([&](TObject*, const std::string& AMessage, bool& VCancel) {
        Events.push_back(AMessage);
        VCancel = AMessage == "second";
    });
    HTTP.GetSSE(URL(Peer, "/events"), "utf-8");
    EXPECT_EQ(Events, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(HTTP.Connected());
    EXPECT_NE(Peer.Received().find("\r\nAccept: text/event-stream;charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(Peer.Received().find("\r\nCache-control: no-store\r\n"), std::string::npos);
}

TEST(ServerSentEvents, AStalledStreamTimesOutAfterItsEvents) {
    TLoopbackPeer Peer;
    Peer.ExpectUntil(EndOfHead)
        .Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: before the stall\r\n\r\ndata: cut")
        .Hold();
    Peer.Start();
    TkbvIdHTTP HTTP;
    HTTP.SetReadTimeout(300);
    std::vector<std::string> Events;
    HTTP.SetOnSSEMessage([&](TObject*, const std::string& AMessage, bool&) { Events.push_back(AMessage); });
    EXPECT_EQ(MessageOf([&] { HTTP.GetSSE(URL(Peer)); }), "Read timed out.");
    EXPECT_EQ(Events, std::vector<std::string>{"before the stall"});
    Peer.Stop();
}

TEST(APIClient, TheErrorFrame) {
    TLoopbackPeer Peer;
    Peer.ExpectUntil(EndOfHead).Send(Reply("404 Not Found", "{\"error\":\"no such model\"}"));
    Peer.NextConnection().ExpectUntil(EndOfHead).Send(Reply("404 Not Found", "again"));
    Peer.Start();
    TkbvHTTPAPI_client Client;
    EXPECT_EQ(Client.TLSOptions().Version(), tls1_2);
    EXPECT_TRUE(Client.TLSOptions().VerifyCertificate());
    EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { Client.Get(URL(Peer)); }),
              "HTTP/1.1 404 Not Found. {\"error\":\"no such model\"}");

    std::string Seen;
    Client.SetOnHTTPAPIException([&](TObject*, Exception& E) { Seen = E.Message(); });
    EXPECT_EQ(Client.Get(URL(Peer)), "");
    EXPECT_EQ(Seen, "HTTP/1.1 404 Not Found. again");

    Client.SetOnHTTPAPIException(nullptr);
    const std::string Refused = MessageOf([&] { Client.Get("http://127.0.0.1:" + std::to_string(TRefusingPort().Port()) + "/"); });
    EXPECT_EQ(Refused.find(". "), std::string::npos) << Refused;  // other errors keep their message
}

TEST(APIClient, VerbsBodiesAndHeaders) {
    TLoopbackPeer Peer;
    for (int I = 0; I < 5; ++I)
        (I ? Peer.NextConnection() : Peer).ExpectUntil(EndOfHead).Send(Reply("200 OK", "ok")).ExpectClose();
    Peer.Start();
    TkbvHTTPAPI_client Client;
    TStringList Headers;
    Headers.Add("Authorization: Bearer k");
    Headers.Add("OpenAI-Organization: org");
    EXPECT_EQ(Client.Post(URL(Peer), "{\"q\":\"\xC3\xA9\"}", &Headers), "ok");
    EXPECT_EQ(Client.Delete(URL(Peer)), "ok");
    EXPECT_EQ(Client.Put(URL(Peer), "put"), "ok");
    EXPECT_EQ(Client.Patch(URL(Peer), ""), "ok");
    TIdMultiPartFormDataStream Form;
    Form.AddFormField("purpose", "fine-tune");
    EXPECT_EQ(Client.Post(URL(Peer), "ignored", nullptr, &Form), "ok");
    EXPECT_TRUE(Peer.Wait(5000));
    EXPECT_NE(Peer.Received(0).find("\r\nAuthorization: Bearer k\r\nOpenAI-Organization: org\r\n"), std::string::npos);
    EXPECT_NE(Peer.Received(0).find("\r\n\r\n{\"q\":\"\xC3\xA9\"}"), std::string::npos);  // UTF-8 as given
    EXPECT_EQ(Peer.Received(1).find("Authorization"), std::string::npos);  // no list: no custom headers
    EXPECT_EQ(Peer.Received(1).find("Content-Length"), std::string::npos);  // DELETE without a body
    EXPECT_NE(Peer.Received(2).find("\r\n\r\nput"), std::string::npos);
    EXPECT_EQ(Peer.Received(4).find("ignored"), std::string::npos);
    EXPECT_NE(Peer.Received(4).find("name=\"purpose\""), std::string::npos);
}

TEST(APIClient, TheServerIsVerifiedByDefault) {
    auto Serve = [](SSL* ASession, int) {
        TTLSLoopbackServer::ReadRequestHead(ASession);
        const std::string Answer = Reply("200 OK", "secure");
        SSL_write(ASession, Answer.data(), static_cast<int>(Answer.size()));
    };
    {
        TTLSLoopbackServer Server(Serve);
        TkbvHTTPAPI_client Client;
        const std::string Message =
            MessageOf([&] { Client.Get("https://localhost:" + std::to_string(Server.Port()) + "/"); });
        EXPECT_NE(Message.find("Certificate verification failed: self-signed certificate"), std::string::npos) << Message;
    }
    {
        TTLSLoopbackServer Server(Serve);
        TkbvHTTPAPI_client Client;
        Client.TLSOptions().SetRootCertFile(Server.CertFile());
        EXPECT_EQ(Client.Get("https://localhost:" + std::to_string(Server.Port()) + "/"), "secure");
    }
    {
        TTLSLoopbackServer Server(Serve);
        TkbvHTTPAPI_client Client;
        Client.TLSOptions().SetVerifyCertificate(false);
        EXPECT_EQ(Client.Get("https://127.0.0.1:" + std::to_string(Server.Port()) + "/"), "secure");
    }
}

TEST(APIClient, RetryWaitsForWhatTheFailureAllows) {
    using std::chrono::milliseconds;
    const TDateTime Now = EncodeDateTime(2026, 12, 9, 10, 0, 0, 0);
    const struct {
        const char* Value;
        std::optional<milliseconds> Wait;
    } Waits[] = {
        {"", std::nullopt},          {"2", milliseconds(2000)},
        {"1.5", milliseconds(1500)}, {"-1", std::nullopt},
        {"soon", std::nullopt},      {"Wed, 09 Dec 2026 10:00:03 GMT", milliseconds(3000)},
        {"Wed, 09 Dec 2026 09:00:00 GMT", milliseconds(0)},
    };
    // Dates are read as local time: compare in GMT's terms.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const auto& Case : Waits) {
        SCOPED_TRACE(Case.Value);
        EXPECT_EQ(RetryAfterDelay(Case.Value, Now), Case.Wait);
    }

    // Worth a retry: broken connections and the statuses that may pass.
    EXPECT_EQ(RetryDelay(EIdHTTPProtocolException(429, "HTTP/1.1 429", ""), "2", 0), milliseconds(2000));
    EXPECT_TRUE(RetryDelay(EIdHTTPProtocolException(429, "", ""), "3600", 0) <= milliseconds(500));
    EXPECT_TRUE(RetryDelay(EIdHTTPProtocolException(503, "", ""), "", 0));
    EXPECT_TRUE(RetryDelay(EIdReadTimeout(), "", 0));
    EXPECT_FALSE(RetryDelay(EIdHTTPProtocolException(400, "", ""), "", 0));
    EXPECT_FALSE(RetryDelay(Exception("a file not found"), "", 0));
    // The back-off doubles up to 8 s, less up to a quarter.
    for (int Attempt : {0, 1, 2, 5, 10}) {
        const milliseconds Full(std::min(500 << std::min(Attempt, 4), 8000));
        const milliseconds Wait = *RetryDelay(EIdConnClosedGracefully(), "", Attempt);
        EXPECT_LE(Wait, Full);
        EXPECT_GE(Wait, Full * 3 / 4);
    }
}
