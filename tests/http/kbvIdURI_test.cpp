#include "http/kbvIdURI.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(TIdURI, SplitsEveryPartAndRebuildsWithoutCredentialsAndFragment) {
    TIdURI URI("https://user:secret@example.com:8443/a/b/doc.html?x=1&y=2#top");
    EXPECT_EQ(URI.Protocol(), "https");
    EXPECT_EQ(URI.Username(), "user");
    EXPECT_EQ(URI.Password(), "secret");
    EXPECT_EQ(URI.Host(), "example.com");
    EXPECT_EQ(URI.Port(), "8443");
    EXPECT_EQ(URI.Path(), "/a/b/");
    EXPECT_EQ(URI.Document(), "doc.html");
    EXPECT_EQ(URI.Params(), "x=1&y=2");
    EXPECT_EQ(URI.Bookmark(), "top");
    EXPECT_EQ(URI.IPVersion(), Id_IPv4);
    EXPECT_EQ(URI.GetPathAndParams(), "/a/b/doc.html?x=1&y=2");
    EXPECT_EQ(URI.URI(), "https://example.com:8443/a/b/doc.html?x=1&y=2");
    EXPECT_EQ(URI.GetFullURI(), "https://user:secret@example.com:8443/a/b/doc.html?x=1&y=2#top");
    EXPECT_EQ(URI.GetFullURI({ofBookmark}), "https://example.com:8443/a/b/doc.html?x=1&y=2#top");
}

TEST(TIdURI, CredentialsSplitAtLastAtAndFirstColon) {
    TIdURI URI("http://us@r:pa:ss@host/");
    EXPECT_EQ(URI.Username(), "us@r");
    EXPECT_EQ(URI.Password(), "pa:ss");
    EXPECT_EQ(URI.Host(), "host");

    URI.SetURI("http://:secret@host/");  // no user name: the password goes too
    EXPECT_EQ(URI.Username(), "");
    EXPECT_EQ(URI.Password(), "");
    EXPECT_EQ(URI.GetFullURI(), "http://host/");

    URI.SetURI("http://user@host/");
    EXPECT_EQ(URI.GetFullURI(), "http://user@host/");
}

TEST(TIdURI, DefaultPortIsDroppedOnlyForItsOwnProtocol) {
    EXPECT_EQ(TIdURI("https://h:443/x").URI(), "https://h/x");
    EXPECT_EQ(TIdURI("HTTP://h:80/x").URI(), "HTTP://h/x");
    EXPECT_EQ(TIdURI("ftp://h:21/x").URI(), "ftp://h/x");
    EXPECT_EQ(TIdURI("http://h:443/x").URI(), "http://h:443/x");
    EXPECT_EQ(TIdURI("ws://h:80/x").URI(), "ws://h:80/x");
}

TEST(TIdURI, BracketedIPv6Host) {
    TIdURI URI("http://[fe80::1%25eth0]:8080/p");
    EXPECT_EQ(URI.Host(), "fe80::1%25eth0");
    EXPECT_EQ(URI.Port(), "8080");
    EXPECT_EQ(URI.IPVersion(), Id_IPv6);
    EXPECT_EQ(URI.URI(), "http://[fe80::1%25eth0]:8080/p");

    URI.SetURI("https://[::1]/");
    EXPECT_EQ(URI.Host(), "::1");
    EXPECT_EQ(URI.Port(), "");
    URI.SetURI("http://host/");  // parsing resets the version
    EXPECT_EQ(URI.IPVersion(), Id_IPv4);
}

TEST(TIdURI, AuthorityWithoutPathQueryOrFragment) {
    TIdURI URI("http://host");
    EXPECT_EQ(URI.Path(), "/");
    EXPECT_EQ(URI.Document(), "");
    EXPECT_EQ(URI.URI(), "http://host/");

    URI.SetURI("http://host?q=/x#f/g");  // query and fragment are split off before the path
    EXPECT_EQ(URI.Host(), "host");
    EXPECT_EQ(URI.Path(), "/");
    EXPECT_EQ(URI.Params(), "q=/x");
    EXPECT_EQ(URI.Bookmark(), "f/g");

    URI.SetURI("http://host/dir/#a/b");  // without a query the fragment takes everything after "#"
    EXPECT_EQ(URI.Path(), "/dir/");
    EXPECT_EQ(URI.Document(), "");
    EXPECT_EQ(URI.Bookmark(), "a/b");
    EXPECT_EQ(URI.Params(), "");
}

TEST(TIdURI, RelativeAndSchemeRelativeReferences) {
    TIdURI URI("dir/sub/file.txt?a=b#frag");
    EXPECT_EQ(URI.Protocol(), "");
    EXPECT_EQ(URI.Host(), "");
    EXPECT_EQ(URI.Path(), "dir/sub/");
    EXPECT_EQ(URI.Document(), "file.txt");
    EXPECT_EQ(URI.Params(), "a=b");
    EXPECT_EQ(URI.Bookmark(), "frag");
    EXPECT_EQ(URI.GetPathAndParams(), "dir/sub/file.txt?a=b");

    URI.SetURI("file.txt");
    EXPECT_EQ(URI.Path(), "");
    EXPECT_EQ(URI.Document(), "file.txt");

    URI.SetURI("//cdn.example.org:81/lib/x.js");
    EXPECT_EQ(URI.Protocol(), "");
    EXPECT_EQ(URI.Host(), "cdn.example.org");
    EXPECT_EQ(URI.Port(), "81");
    EXPECT_EQ(URI.Path(), "/lib/");
    EXPECT_EQ(URI.Document(), "x.js");
    try {
        URI.URI();
        FAIL() << "no exception";
    } catch (const EIdURIException& E) {
        EXPECT_STREQ(E.what(), "Protocol field is empty");
    }
    URI.SetProtocol("https");
    URI.SetHost("");
    EXPECT_THROW(
        try { URI.GetFullURI(); } catch (const EIdURIException& E) {
            EXPECT_STREQ(E.what(), "Host field is empty");
            throw;
        },
        EIdURIException);
}

TEST(TIdURI, ParsingKeepsTextAsWritten) {
    TIdURI URI("HTTPS://Example.COM/A/%41/./../b?Q=%2F");
    EXPECT_EQ(URI.Protocol(), "HTTPS");
    EXPECT_EQ(URI.Host(), "Example.COM");
    EXPECT_EQ(URI.Path(), "/A/%41/./../");
    EXPECT_EQ(URI.Document(), "b");
    EXPECT_EQ(URI.Params(), "Q=%2F");
}

TEST(TIdURI, BuildsFromFieldsSetOneByOne) {
    TIdURI URI;
    URI.SetProtocol("http");
    URI.SetHost("::1");
    URI.SetIPVersion(Id_IPv6);
    URI.SetPort("8080");
    URI.SetPath("/v1/");
    URI.SetDocument("models");
    URI.SetParams("a=1");
    URI.SetUsername("u");
    URI.SetBookmark("b");
    EXPECT_EQ(URI.URI(), "http://[::1]:8080/v1/models?a=1");
    EXPECT_EQ(URI.GetFullURI(), "http://u@[::1]:8080/v1/models?a=1#b");
}

TEST(TIdURI, BackSlashesBecomeSlashesUpToQueryOrFragment) {
    TIdURI URI("http://host\\dir\\file.htm?p=a\\b#c\\d");
    EXPECT_EQ(URI.Path(), "/dir/");
    EXPECT_EQ(URI.Document(), "file.htm");
    EXPECT_EQ(URI.Params(), "p=a\\b");
    EXPECT_EQ(URI.Bookmark(), "c\\d");

    std::string Path = "dir\\sub\\f#x\\y";
    TIdURI::NormalizePath(Path);
    EXPECT_EQ(Path, "dir/sub/f#x\\y");
    Path = "file:\\\\share\\dir";  // the two right after the colon are left alone
    TIdURI::NormalizePath(Path);
    EXPECT_EQ(Path, "file:\\\\share/dir");
    Path = "";
    TIdURI::NormalizePath(Path);
    EXPECT_EQ(Path, "");
}

TEST(TIdURI, ComponentEncoding) {
    EXPECT_EQ(TIdURI::ParamsEncode("a b=%2F&c=é"), "a%20b=%2F&c=%C3%A9");
    EXPECT_EQ(TIdURI::ParamsEncode("1+1"), "1+1");
    EXPECT_EQ(TIdURI::PathEncode("1+1"), "1%2B1");
    EXPECT_EQ(TIdURI::ParamsEncode("*<>#\"{}|\\^[]`"), "%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60");
    EXPECT_EQ(TIdURI::PathEncode("/a:b?c=d&e"), "/a:b?c=d&e");
    // A "%" that does not start an escape is itself encoded, also at the very end.
    EXPECT_EQ(TIdURI::ParamsEncode("100%"), "100%25");
    EXPECT_EQ(TIdURI::ParamsEncode("%zz%4"), "%25zz%254");
    EXPECT_EQ(TIdURI::ParamsEncode("\t\n!~\x7F"), "%09%0A!~\x7F");
    // A character outside the BMP is one character of four UTF-8 bytes.
    EXPECT_EQ(TIdURI::PathEncode("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
    // Another byte encoding changes the bytes written.
    EXPECT_EQ(TIdURI::ParamsEncode("é", IdTextEncoding(enc8Bit)), "%E9");
    EXPECT_EQ(TIdURI::ParamsEncode("é", IdTextEncoding(encUTF16BE)), "%00%E9");
}

TEST(TIdURI, URLEncodeEncodesPathDocumentAndQueryOnly) {
    EXPECT_EQ(TIdURI::URLEncode("http://user:pw@h/a b/c+d.txt?q=x y+z#frag"),
              "http://h/a%20b/c%2Bd.txt?q=x%20y+z");
    EXPECT_THROW(TIdURI::URLEncode("relative/path"), EIdURIException);
}

TEST(TIdURI, URLDecode) {
    EXPECT_EQ(TIdURI::URLDecode("%u00E9"), "é");
    EXPECT_EQ(TIdURI::URLDecode("%C3%A9"), "é");
    EXPECT_EQ(TIdURI::URLDecode("a+b%20c"), "a+b c");
    EXPECT_EQ(TIdURI::URLDecode("%E9", IdTextEncoding(enc8Bit)), "é");
    // An escaped surrogate pair is one character.
    EXPECT_EQ(TIdURI::URLDecode("%uD83D%uDE00"), "\xF0\x9F\x98\x80");
    // Malformed escapes vanish with the characters they span.
    EXPECT_EQ(TIdURI::URLDecode("a%zzb"), "ab");
    EXPECT_EQ(TIdURI::URLDecode("a%u12G4b"), "ab");
    EXPECT_EQ(TIdURI::URLDecode("a%"), "a");
    EXPECT_EQ(TIdURI::URLDecode("a%4"), "a");
    EXPECT_EQ(TIdURI::URLDecode("a%u12"), "a");
    // Characters are taken as single bytes, so encoded and decoded text round-trip.
    std::string Text = "straße / 100% & x=y \xF0\x9F\x98\x80";
    EXPECT_EQ(TIdURI::URLDecode(TIdURI::ParamsEncode(Text)), Text);
}

// Random and truncated input: parsing never fails, and rebuilding either
// succeeds or raises the URI exception.
TEST(TIdURI, MalformedInputNeverCrashes) {
    const std::string Alphabet = ":/\\?#@[]%uU.aZ09 +=&\xC3\xA9\xF0\x9F";
    const std::string Seeds[] = {"https://u:p@[::1]:8443/a/b/c.d?e=f#g", "//h/x", "%uD83D%C3%A9%", "a\\b?c\\d"};
    std::mt19937 Random(20240501);
    for (int Round = 0; Round < 4000; ++Round) {
        std::string Text;
        if (Round % 2 == 0) {
            const std::string& Seed = Seeds[Round % 4];
            Text = Seed.substr(0, Random() % (Seed.size() + 1));
        } else {
            for (size_t Length = Random() % 24; Length > 0; --Length)
                Text.push_back(Alphabet[Random() % Alphabet.size()]);
        }
        TIdURI URI(Text);
        try {
            URI.URI();
            TIdURI::URLEncode(Text);
        } catch (const EIdURIException&) {
        }
        TIdURI::URLDecode(Text);
        TIdURI::PathEncode(Text);
        TIdURI::URLDecode(Text, IdTextEncoding(encUTF16LE));
    }
}

}  // namespace
