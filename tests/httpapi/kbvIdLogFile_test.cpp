#include "httpapi/kbvIdLogFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Format.h"
#include "net/kbvIdTCPClient.h"
#include "tests/net/support/LoopbackPeer.h"
#include "tests/support/Files.h"
#include "tests/support/MessageOf.h"

using namespace std::string_literals;

namespace {

// A folder of its own under the system's temporary folder, removed afterwards.
struct TTempFolder {
    std::filesystem::path Path;
    TTempFolder() {
        std::string Template = (std::filesystem::temp_directory_path() / "kbvlogXXXXXX").string();
        Path = ::mkdtemp(Template.data());
    }
    ~TTempFolder() {
        std::error_code Ignored;
        std::filesystem::remove_all(Path, Ignored);
    }
    std::string File(const char* AName = "protocol.log") const { return (Path / AName).string(); }
};

TIdBytes Bytes(std::string_view AText) { return TIdBytes(AText.begin(), AText.end()); }

// Opens ALog on APath, without time stamps.
void OpenPlain(TkbvIdLogFileClient& ALog, const std::string& APath, bool AReplaceCRLF = true) {
    ALog.SetFilename(APath);
    ALog.SetLogTime(false);
    ALog.SetReplaceCRLF(AReplaceCRLF);
    ALog.SetActive(true);
}

// A log without time stamps, open on a fresh file.
struct TOpenLog {
    TTempFolder Folder;
    TkbvIdLogFileClient Log;
    explicit TOpenLog(bool AReplaceCRLF = true) { OpenPlain(Log, Folder.File(), AReplaceCRLF); }
    std::string Text() const { return FileText(Folder.File()); }
};

// Time stamps differ only in their digits: compare texts with every digit as 0.
const std::string Stamp = "0000-00-00 00:00:00";
std::string Digitless(std::string AText) {
    std::replace_if(AText.begin(), AText.end(), [](char C) { return C >= '0' && C <= '9'; }, '0');
    return AText;
}

unsigned ModeOf(const std::string& APath) {
    struct stat Info {};
    return ::stat(APath.c_str(), &Info) == 0 ? Info.st_mode & 07777 : 0;
}

// The concurrency tests: each writer sends AEntries blocks of Fill times its
// own letter; in the file every entry must be one writer's block, whole.
constexpr size_t Fill = 16000;

void SendEntries(TkbvIdLogFileClient& ALog, char AWriter, int AEntries) {
    for (int I = 0; I < AEntries; ++I) {
        TIdBytes Block = Bytes(std::string(Fill, AWriter) + "\r\n");
        ALog.Send(Block);
    }
}

std::map<char, int> CountWholeEntries(const std::string& AText) {
    std::map<char, int> Counts;
    std::istringstream Lines(AText);
    for (std::string Line; std::getline(Lines, Line);) {
        char Writer = Line.size() > 7 ? Line[7] : '?';
        if (Line != "Sent : " + std::string(Fill, Writer) + "<EOL>\r") {
            ADD_FAILURE() << "torn entry: " << Line.substr(0, 80);
            break;
        }
        ++Counts[Writer];
    }
    return Counts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

TEST(LogFileEntries, DataEntriesShowLineBreaksAsMarkersOrAsSent) {
    struct TCase {
        bool ReplaceCRLF;
        bool Sent;
        std::string Data;
        std::string Entry;
    };
    const TCase Cases[] = {
        {true, true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "Sent : GET / HTTP/1.1<EOL>Host: h<EOL><EOL>\r\n"},
        {true, false, "a\rb\nc\r\n", "Recv : a<CR>b<LF>c<EOL>\r\n"},
        {true, false, "\n\r\r\r\n", "Recv : <LF><CR><CR><EOL>\r\n"},
        {true, false, "<EOL>", "Recv : <EOL>\r\n"},
        {false, true, "GET / HTTP/1.1\r\nHost: h\r\n", "Sent : GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {false, false, "a\rb\n", "Recv : a\rb\n\r\n"},
        // Bytes from 0x80 up pass unchanged: UTF-8 text, and bytes that are not.
        {true, false, "caf\xC3\xA9 \x80\xFF\x00!"s, "Recv : caf\xC3\xA9 \x80\xFF\x00!\r\n"s},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Data);
        TOpenLog Open(Case.ReplaceCRLF);
        TIdBytes Data = Bytes(Case.Data);
        if (Case.Sent)
            Open.Log.Send(Data);
        else
            Open.Log.Receive(Data);
        EXPECT_EQ(Open.Text(), Case.Entry);
        EXPECT_EQ(Data, Bytes(Case.Data));  // the connection's data is left alone
    }
}

TEST(LogFileEntries, StampsTextEntriesAndFormattedEntries) {
    TOpenLog Open;
    TIdBytes Data = Bytes("x");
    Open.Log.Receive(Data);
    Open.Log.SetLogTime(true);
    Open.Log.Receive(Data);
    Open.Log.Send(Data);
    Open.Log.SetLogTime(false);
    // These stamp whatever LogTime says, and take text as it is.
    Open.Log.LogSendString("s\r\n");
    Open.Log.LogRecvString("r");
    Open.Log.LogSendDecodedString("sd");
    Open.Log.LogRecvDecodedString("rd");
    EXPECT_EQ(Digitless(Open.Text()), "Recv : x\r\n"
                                      "Recv " + Stamp + ": x\r\n"
                                      "Sent " + Stamp + ": x\r\n"
                                      "Sent " + Stamp + ": s\r\n\r\n"
                                      "Recv " + Stamp + ": r\r\n"
                                      "Sent " + Stamp + ": sd\r\n"
                                      "Recv " + Stamp + ": rd\r\n");

    // A formatted entry opens an inactive log first.
    TTempFolder Folder;
    TkbvIdLogFileClient Log;
    Log.SetFilename(Folder.File());
    Log.WriteFormattedEntry("%s=%s", "a\r\nb", "c");
    EXPECT_TRUE(Log.Active());
    Log.SetLogTime(false);
    Log.WriteFormattedEntry("%s", "d\n");
    EXPECT_EQ(Digitless(FileText(Folder.File())), Stamp + " a<EOL>b=c\r\nd<LF>\r\n");
}

// ---------------------------------------------------------------------------
// A real connection

TEST(LogFileConnection, StatusEntriesFrameTheTrafficOnlyWhileActive) {
    for (bool Active : {true, false}) {
        SCOPED_TRACE(Active);
        TTempFolder Folder;
        TkbvIdLogFileClient Log;
        if (Active)
            OpenPlain(Log, Folder.File());
        else
            Log.SetFilename(Folder.File());
        TLoopbackPeer Peer;
        Peer.ExpectLine().Send("hello\r\n");
        Peer.Start();

        TIdTCPClient Client;
        Client.SetHost(Peer.Host());
        Client.SetPort(Peer.Port());
        Client.SetReadTimeout(5000);
        Client.SetIntercept(&Log);
        Client.Connect();
        Client.IOHandler()->WriteLn("GET /");
        EXPECT_EQ(Client.IOHandler()->ReadLn(), "hello");
        Client.Disconnect();
        EXPECT_TRUE(Peer.Wait(5000));
        EXPECT_EQ(Peer.Error(), "");

        if (Active)
            EXPECT_EQ(FileText(Folder.File()),
                      "Stat Connected.\r\nSent : GET /<EOL>\r\nRecv : hello<EOL>\r\nStat Disconnected.\r\n");
        else
            EXPECT_FALSE(std::filesystem::exists(Folder.File()));
    }
}

// ---------------------------------------------------------------------------
// Opening the file

TEST(LogFileOpening, TwoRunsAppendToOneFile) {
    TTempFolder Folder;
    for (const char* Run : {"one", "two"}) {
        TkbvIdLogFileClient Log;
        Log.SetFilename(Folder.File());
        Log.SetActive(true);
        Log.LogRecvDecodedString(Run);
    }
    EXPECT_EQ(Digitless(FileText(Folder.File())), "Recv " + Stamp + ": one\r\nRecv " + Stamp + ": two\r\n");
}

TEST(LogFileOpening, FilenameIsFixedWhileOpen) {
    TOpenLog Open;
    EXPECT_EQ(MessageOf<EIdException>([&] { Open.Log.SetFilename(Open.Folder.File("other.log")); }),
              "Unable to set Filename while log file is open.");
    EXPECT_EQ(Open.Log.Filename(), Open.Folder.File());
    Open.Log.SetActive(false);
    Open.Log.SetFilename(Open.Folder.File("other.log"));
    EXPECT_EQ(Open.Log.Filename(), Open.Folder.File("other.log"));
}

TEST(LogFileOpening, AFileThatCannotBeCreatedRaisesTheSystemsReason) {
    TTempFolder Folder;
    const struct {
        std::string Name;
        const char* Reason;
    } Cases[] = {
        {"", "No such file or directory"},
        {Folder.File("missing/protocol.log"), "No such file or directory"},
        {Folder.Path.string(), "Is a directory"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TkbvIdLogFileClient Log;
        Log.SetFilename(Case.Name);
        EXPECT_EQ(MessageOf<EFCreateError>([&] { Log.SetActive(true); }),
                  Format("Cannot create file \"%s\". %s", Case.Name, Case.Reason));
        EXPECT_FALSE(Log.Active());
    }
}

TEST(LogFileOpening, ANewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
    TTempFolder Folder;
    const std::string Existing = Folder.File("existing.log");
    ::close(::open(Existing.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(Existing.c_str(), 0644);  // whatever the umask
    for (const std::string& Name : {Folder.File(), Existing}) {
        TkbvIdLogFileClient Log;
        Log.SetFilename(Name);
        Log.SetActive(true);
        Log.LogRecvString("x");
    }
    EXPECT_EQ(ModeOf(Folder.File()), 0600u);
    EXPECT_EQ(ModeOf(Existing), 0644u);
}

// ---------------------------------------------------------------------------
// Credentials

TEST(LogFileRedaction, AuthorizationSecretsAreMaskedEvenAcrossBlocks) {
    const std::string Token = "sk-0123456789abcdefWXYZ";
    struct TCase {
        const char* What;
        std::vector<std::string> Blocks;
        std::string Logged;
        bool Redact = true;
    };
    const TCase Cases[] = {
        {"bearer token",
         {"POST / HTTP/1.1\r\nauthorization: Bearer " + Token + "\r\nOpenAI-Organization: org-0123456789abcdefgh\r\n"},
         "Sent : POST / HTTP/1.1\r\nauthorization: Bearer ****WXYZ\r\nOpenAI-Organization: org-0123456789abcdefgh\r\n"
         "\r\n"},
        {"short secrets, Basic, a bare secret, a proxy",
         {"Authorization: Bearer abc\nProxy-Authorization: Basic dXNlcjpwYXNzd29yZDEyMzQ1Njc4\r\n"
          "Authorization:" + Token + "\r\nAuthorization:\r\n"},
         "Sent : Authorization: Bearer ****\nProxy-Authorization: Basic ****\r\nAuthorization: ****WXYZ\r\n"
         "Authorization:\r\n\r\n"},
        {"names elsewhere in a line",
         {"X-Authorization: a\r\nNote: Authorization: b\r\n"},
         "Sent : X-Authorization: a\r\nNote: Authorization: b\r\n\r\n"},
        {"split inside the value",
         {"Host: h\r\nAuthorization: Bearer sk-0123", "456789abcdefWXYZ\r\nAccept: */*\r\n"},
         "Sent : Host: h\r\nAuthorization: ****\r\nSent : ****\r\nAccept: */*\r\n\r\n"},
        {"split three ways", {"Authorization: Bea", "rer sk-0123456789", "abcdefWXYZ\r\n"},
         "Sent : Authorization: ****\r\nSent : ****\r\nSent : ****\r\n\r\n"},
        {"split between CR and LF", {"Authorization: Bearer " + Token + "\r", "\nHost: h\r\n"},
         "Sent : Authorization: ****\r\r\nSent : \nHost: h\r\n\r\n"},
        {"split inside the name", {"GET / HTTP/1.1\r\nProxy-Author", "ization: Bearer " + Token + "\r\n"},
         "Sent : GET / HTTP/1.1\r\nProxy-Author\r\nSent : ization: Bearer ****WXYZ\r\n\r\n"},
        {"a name that was not one after all", {"Author", "ity: x\r\n"}, "Sent : Author\r\nSent : ity: x\r\n\r\n"},
        {"turned off", {"Authorization: Bearer " + Token + "\r\n"},
         "Sent : Authorization: Bearer " + Token + "\r\n\r\n", false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TOpenLog Open(false);
        Open.Log.SetRedactCredentials(Case.Redact);
        for (const std::string& Block : Case.Blocks) {
            TIdBytes Data = Bytes(Block);
            Open.Log.Send(Data);
        }
        EXPECT_EQ(Open.Text(), Case.Logged);
    }

    // Sent text stands alone: its last line is complete.
    TOpenLog Open;
    Open.Log.LogSendDecodedString("Authorization: Bearer " + Token);
    EXPECT_EQ(Digitless(Open.Text()), "Sent " + Stamp + ": Authorization: Bearer ****WXYZ\r\n");
}

// ---------------------------------------------------------------------------
// Concurrent writers

TEST(LogFileConcurrency, EightThreadsWriteWholeEntries) {
    constexpr int Entries = 50;
    TTempFolder Folder;
    // Threads a, c, e, g share one log; b, d, f, h have one each on the same file.
    std::vector<std::unique_ptr<TkbvIdLogFileClient>> Logs(5);
    for (auto& Log : Logs)
        OpenPlain(*(Log = std::make_unique<TkbvIdLogFileClient>()), Folder.File());
    std::vector<std::thread> Writers;
    for (int T = 0; T < 8; ++T)
        Writers.emplace_back([&, T] {
            SendEntries(T % 2 == 0 ? *Logs[0] : *Logs[1 + T / 2], static_cast<char>('a' + T), Entries);
        });
    for (std::thread& Writer : Writers)
        Writer.join();
    Logs.clear();

    std::map<char, int> Counts = CountWholeEntries(FileText(Folder.File()));
    EXPECT_EQ(Counts, (std::map<char, int>{{'a', Entries}, {'b', Entries}, {'c', Entries}, {'d', Entries},
                                           {'e', Entries}, {'f', Entries}, {'g', Entries}, {'h', Entries}}));
}

TEST(LogFileConcurrency, TwoProcessesWriteWholeEntries) {
    constexpr int Entries = 300;
    TTempFolder Folder;
    auto WriteAll = [&](char AWriter) {
        TkbvIdLogFileClient Log;
        OpenPlain(Log, Folder.File());
        SendEntries(Log, AWriter, Entries);
    };
    pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        int Status = 0;
        try {
            WriteAll('c');
        } catch (...) {
            Status = 1;
        }
        ::_exit(Status);  // no test teardown in the child
    }
    WriteAll('p');

    // Wait for the child, but not for ever.
    int Status = -1;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(Child, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > Deadline) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, &Status, 0);
            FAIL() << "the child did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_EQ(CountWholeEntries(FileText(Folder.File())), (std::map<char, int>{{'c', Entries}, {'p', Entries}}));
}
