// Keeps credentials out of the protocol log: the secrets of Authorization
// and Proxy-Authorization header lines in sent data are masked before they
// are written.
//
// A complete credential line keeps its name and scheme and shows at most the
// last four characters of the secret:
//
//   Authorization: Bearer sk-...long token...WXYZ  ->  Authorization: Bearer ****WXYZ
//   Authorization: Basic dXNlcjpwYXNzd29yZA==      ->  Authorization: Basic ****
//   Authorization: Bearer shorttoken               ->  Authorization: Bearer ****
//
// The tail is shown only for secrets of 16 characters or more, and never for
// Basic, whose secret is the encoded password itself. Line breaks are kept.
//
// A line split across two sent blocks is still caught. When a block ends
// inside a credential line, what it holds of the value becomes "****" (the
// scheme is not shown, as it may be cut), and the rest of the line at the
// start of the next block becomes "****" too. When a block ends inside what
// may still become such a header name ("Author"), the next block decides.
// Only header names at the start of a line count; a body holding such lines
// is masked alike, which errs on the safe side.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class TkbvCredentialRedactor {
public:
    // ABlock is the next block sent by the connection of the calling thread;
    // where its previous block ended is remembered per thread, so that one
    // log shared by connections on several threads keeps their lines apart.
    std::string RedactBlock(std::string_view ABlock);
    // The calling thread's connection opens or closes: its next block starts
    // a line.
    void Restart();

    // AText stands alone: a last line without a line break is complete.
    static std::string RedactText(std::string_view AText);

    // Where the current line of a connection stands when its block ends.
    enum class TLineKind { Undecided, Other, Credential };
    struct TLineState {
        TLineKind Kind = TLineKind::Undecided;
        std::string Head;  // the line so far, while it may become a credential line
    };

private:
    std::mutex FLock;
    std::map<std::thread::id, TLineState> FStates;  // only threads in the middle of a line
};
