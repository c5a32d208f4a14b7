#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// What the simulator was asked to do, from its command line.
struct SimOptions {
    QString address = QStringLiteral("127.0.0.1");
    quint16 port = 15010;
    std::optional<QString> loginId;   // no --id: any ID is accepted
    std::optional<QString> password;  // no --pw: any password is accepted
    QString recordPath;               // empty: no record file
    bool zeroReplies = false;
    std::optional<std::uint32_t> refuseLoginCode;
    int closeAfter = 0;               // 0: never
    int stopReadingAfter = 0;         // registrations answered per connection before it reads no more; 0: never
    bool split = false;
    int delayMs = 0;
    int batch = 1;
    bool silent = false;
    bool requireLogin = false;
    bool quiet = false;               // no per-request lines on stdout
};

// Error code of MSG_ERROR for a request that is not a well-formed request of the relay.
inline constexpr std::uint32_t kSimErrMalformed = 9;
// Error code for a request other than a login before the login was accepted (--require-login).
inline constexpr std::uint32_t kSimErrNotLoggedIn = 4;
// Pause between the two halves of a split answer, so that they arrive as two chunks.
inline constexpr int kSimSplitGapMs = 100;
// Largest nBodyLen taken as a frame; a larger one is garbage and resynchronised on.
inline constexpr std::uint32_t kSimMaxBody = 4096;

// Parses the arguments (argv[0] first). On a usage error returns no options and sets error.
std::optional<SimOptions> ParseSimOptions(const QStringList& arguments, QString* error);
