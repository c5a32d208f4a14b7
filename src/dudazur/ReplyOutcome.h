#pragma once

#include "dudazur/packet/Packet.h"

#include <QString>

// What the window does with one chunk of a server's reply.
struct ReplyOutcome {
    enum class Login { Unchanged, Accepted, Refused };
    QString debugText;  // the debug line before the chunk's dump; empty: no debug line
    QString notice;     // the line logged whatever the debug switch; empty: none
    // Accepted: the server counts as bound and the keep-alives start; Refused: it no
    // longer counts as bound (the connection stays).
    Login login = Login::Unchanged;
    int registrationsAnswered = 0;  // registrations this chunk answers
};

// The outcome of a classified chunk of `chunkLength` bytes. A registration answer of 32
// bytes is one registration; any other length is reported as length / 32 registrations
// with the length. An error reply is never dumped; an unknown one only in debug mode.
ReplyOutcome OutcomeOfReply(const ReplyInfo& reply, int chunkLength);
