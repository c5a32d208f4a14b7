#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The home-network server protocol: fixed-size little-endian packets with a 28-byte
// header. Pure functions only; the one place that knows the wire format.

inline constexpr std::size_t PACKET_HEADER_SIZE = 28;
inline constexpr std::uint32_t PACKET_MAGIC = 0x12345678;

inline constexpr std::uint32_t MSG_BIND = 0x39000000;
inline constexpr std::uint32_t MSG_BIND_ACK = 0x39000001;
inline constexpr std::uint32_t MSG_ALIVE = 0x39000004;
inline constexpr std::uint32_t MSG_ALIVE_ACK = 0x39000005;
inline constexpr std::uint32_t MSG_REQ = 0x390000B4;
inline constexpr std::uint32_t MSG_REQ_ACK = 0x390000B5;
inline constexpr std::uint32_t MSG_REQ_MULTI = 0x390000B6;
inline constexpr std::uint32_t MSG_REQ_MULTI_ACK = 0x390000B7;
inline constexpr std::uint32_t MSG_ADD = 0x390000BC;
inline constexpr std::uint32_t MSG_ADD_ACK = 0x390000BD;
inline constexpr std::uint32_t MSG_ERROR = 0x39002710;

inline constexpr std::uint32_t ERR_ID_MISMATCH = 1;
inline constexpr std::uint32_t ERR_PW_MISMATCH = 2;
inline constexpr std::uint32_t ERR_FIELD_EXISTS = 3;

inline constexpr std::size_t kBindSize = 132;
inline constexpr std::size_t kAliveSize = 64;
inline constexpr std::size_t kAddSize = 140;
inline constexpr std::size_t kReqSize = 32;
inline constexpr std::size_t kReqMultiSize = 36;

// Offsets of the login fields (the password bytes are masked in logged dumps).
inline constexpr std::size_t kBindLoginIdOffset = 52;
inline constexpr std::size_t kBindLoginPwOffset = 92;
inline constexpr std::size_t kBindTextWidth = 40;

using BindPacket = std::array<std::uint8_t, kBindSize>;
using AlivePacket = std::array<std::uint8_t, kAliveSize>;
using AddPacket = std::array<std::uint8_t, kAddSize>;
using ReqPacket = std::array<std::uint8_t, kReqSize>;
using ReqMultiPacket = std::array<std::uint8_t, kReqMultiSize>;

// The twelve registration texts, in packet order.
struct AddFields {
    QString nArea, szDataTime, szMangName, szDataTerm, szStationName;
    QString nPm10Value, nPm25Value, fCtValue, fRhValue, fO3Value, fNo2Value, fUvValue;
};

BindPacket BuildBind(const QString& loginId, const QString& password);
AlivePacket BuildAlive();
AddPacket BuildAdd(const AddFields& fields);
ReqPacket BuildReq(const QString& areaText);
ReqMultiPacket BuildReqMulti(const QString& areaText);

// The common header of a packet of totalSize bytes (nBodyLen = totalSize - 28) written
// over the first 28 bytes; used by the builders and by test peers for their answers.
void PutHeader(std::uint8_t* packet, std::uint32_t type, std::size_t totalSize);
// The fixed size of a request type the relay sends, 0 for any other type.
std::size_t RequestSize(std::uint32_t type);
// "MSG_BIND" ... "MSG_ERROR" for the known types, else "0x" and eight hex digits.
QString MessageTypeName(std::uint32_t type);

// Text rules.
void PutText8(std::uint8_t* field, std::size_t width, const QString& text);
void PutPassword(std::uint8_t* field40, const QString& password);
QByteArray Utf8Prefix(const QString& text, std::size_t limit = 20);

// Number rules: integer fields (0 when the text is no number) and float fields.
std::int32_t IntFieldValue(const QString& text);
float FloatFieldValue(const QString& text);  // with QLocale::system()
float FloatFieldValue(const QString& text, const QLocale& locale);

// "%0.2X," per byte, the last comma kept.
QString HexDump(const std::uint8_t* bytes, std::size_t count);
inline QString HexDump(const QByteArray& bytes)
{
    return HexDump(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}
template <std::size_t N>
QString HexDump(const std::array<std::uint8_t, N>& bytes) { return HexDump(bytes.data(), N); }
// Dump of a login packet with the 40 password bytes shown as "**,".
QString HexDumpMaskedLogin(const BindPacket& packet);
// The same for any buffer: bytes 92..131, as far as present, become "**,".
QString HexDumpMaskedLogin(const std::uint8_t* bytes, std::size_t count);

// Replies.
enum class ReplyKind { Error, LoginAccepted, AliveAnswered, AddAnswered, ReqAnswered, ReqMultiAnswered, Unknown };

struct ReplyInfo {
    ReplyKind kind = ReplyKind::Unknown;
    std::uint32_t type = 0;     // bytes 4..7 when at least 8 bytes, else 0
    std::uint32_t errCode = 0;  // last four bytes, for ReplyKind::Error
    int addCount = 0;           // n / 32, for ReplyKind::AddAnswered
};

std::uint32_t ReplyType(const std::uint8_t* bytes, std::size_t n);
// Classification in the fixed order: error; login accepted; keep-alive answered;
// registration answered; information answered; multiple information answered; unknown.
ReplyInfo ClassifyReply(const std::uint8_t* bytes, std::size_t n, bool bound);
// One reply of a chunk, as ScanReplies finds it: bytes [offset, offset + length) of the
// chunk, classified by ClassifyReply on those bytes alone.
struct ReplyPart {
    std::size_t offset = 0;
    std::size_t length = 0;
    ReplyInfo info;
};

// Size of the buffer a read event takes waiting bytes into, again and again until none
// are left: a whole number of 32-byte answers, so a burst of answers is never cut mid-way.
inline constexpr std::size_t REPLY_READ_CHUNK = 64 * 1024;

// The answer types of the replies (the five ACKs); MSG_ERROR is not one.
bool IsTypedAnswer(std::uint32_t type);
// The largest body a reply header may announce; a larger one is no reply header.
inline constexpr std::uint32_t kMaxReplyBody = 4096;
// The length a reply header at the start of `bytes` gives (28 + nBodyLen): the magic, an
// answer type or MSG_ERROR and a body of at most kMaxReplyBody. 0 when the first 12 bytes
// are no such header (or are not all there).
std::size_t ReplyHeaderLength(const std::uint8_t* bytes, std::size_t n);

// The replies of one chunk, in order. A reply may begin at a 32-byte boundary, or where a
// reply header before it says that reply ends when a header of its own begins there. The
// chunk is cut at such a place before an error reply, after an error reply before a typed
// answer (BIND/ALIVE/ADD/REQ/REQ_MULTI ACK), and before a typed answer of another type
// than the part's first reply, so a keep-alive answer and a registration answer that came
// together are each their own; a run of answers of one type stays one batch with its
// count, and a chunk that is one reply is one part classified exactly as ClassifyReply
// classifies it. `bound` is the server's bound flag before the chunk; between parts it
// follows what each part does to it (an error clears it, a login acceptance sets it), as
// the handler applies them in order. An error's code is the last four bytes of its own
// part. Empty for n == 0.
std::vector<ReplyPart> ScanReplies(const std::uint8_t* bytes, std::size_t n, bool bound);

// How many bytes at the end of `bytes` are only the beginning of a reply whose rest has not
// come yet (0: none), for putting a reply together that arrives over several reads. From
// the start, replies follow one another: one with a reply header (ReplyHeaderLength) takes
// the length it gives, and while none has had a header, 32 zero bytes (an untyped answer)
// are one. The bytes from where the last one begins are its beginning when they are fewer
// than it needs: fewer than 12 that are the start of a header (the magic, then an answer
// type or MSG_ERROR), a header with fewer bytes than its length, or fewer than 32 zero
// bytes. Anything else that follows is no reply the relay can wait for: 0, and the whole
// is judged as it is.
std::size_t IncompleteReplyTail(const std::uint8_t* bytes, std::size_t n);

// "아이디 불일치", "비밀번호 불일치", "해당 필드 존재" or "로그인 미수행 상태 또는 기타 오류".
QString ErrorMeaning(std::uint32_t errCode);

// Decoder for the simulator and for debugging.
struct DecodedPacket {
    bool valid = false;        // magic, known request type and exact size all match
    QString problem;           // why not valid
    std::size_t size = 0;      // bytes given
    std::uint32_t magic = 0, type = 0, bodyLen = 0;
    QString typeName;          // "MSG_BIND", ... or "0x........"
    // MSG_BIND
    QByteArray loginId;        // up to the first zero byte
    QByteArray passwordBytes;  // the 40 raw bytes
    // MSG_ADD
    std::int32_t nArea = 0, nPm10Value = 0, nPm25Value = 0;
    QByteArray szDataTime, szMangName, szDataTerm, szStationName;  // up to the first zero
    float fCtValue = 0, fRhValue = 0, fO3Value = 0, fNo2Value = 0, fUvValue = 0;
    // MSG_REQ, MSG_REQ_MULTI
    std::int32_t nAreaReq = 0, nReserved = 0;
};
DecodedPacket DecodePacket(const std::uint8_t* bytes, std::size_t n);
inline DecodedPacket DecodePacket(const QByteArray& b)
{
    return DecodePacket(reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size()));
}
// One readable line, e.g. "MSG_ADD nArea=1 szDataTime=... szStationName=202동 ...".
QString DescribePacket(const DecodedPacket& p);
