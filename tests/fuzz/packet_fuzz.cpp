// libFuzzer target of the packet module. One input is used three ways: as a received
// chunk (reply classification), as a request (decoder and its one-line description), and
// as UTF-16 texts split at U+0000 feeding the builders. Properties that must hold for every
// input end the run with a trap; the sanitizers catch everything else.

#include "dudazur/packet/Packet.h"

#include <QString>
#include <QStringDecoder>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

void Replies(const std::uint8_t* data, std::size_t n)
{
    for (const bool bound : {false, true}) {
        const ReplyInfo r = ClassifyReply(data, n, bound);
        Check(r.type == (n >= 8 ? Le32(data + 4) : 0u));
        Check((r.kind == ReplyKind::Error) == (n >= 8 && r.type == MSG_ERROR));
        if (r.kind == ReplyKind::Error)
            Check(r.errCode == Le32(data + n - 4));
        Check(r.addCount == (r.kind == ReplyKind::AddAnswered ? int(n / 32) : 0));
        if (n < 8)
            Check(r.kind == ReplyKind::Unknown || r.kind == ReplyKind::AddAnswered);
    }
    const QString meaning = ErrorMeaning(n >= 4 ? Le32(data + n - 4) : 0);
    Check(!meaning.isEmpty());
    // The parts of a chunk cover it whole, in order, and a waiting beginning is inside it.
    std::size_t at = 0;
    for (const ReplyPart& part : ScanReplies(data, n, false)) {
        Check(part.offset == at && part.length > 0);
        at += part.length;
    }
    Check(at == n);
    Check(IncompleteReplyTail(data, n) <= n);
}

void Requests(const std::uint8_t* data, std::size_t n)
{
    const DecodedPacket d = DecodePacket(data, n);
    const std::size_t want = RequestSize(d.type);
    const bool valid = n >= 28 && Le32(data) == PACKET_MAGIC && want == n && Le32(data + 8) == n - 28;
    Check(d.valid == valid);
    const QString text = DescribePacket(d);
    Check(!text.isEmpty() && !text.contains(QLatin1Char('\n')));
    Check(HexDump(data, n).size() == qsizetype(3 * n));
    const QString masked = HexDumpMaskedLogin(data, n);
    Check(masked.size() == qsizetype(3 * n));
    for (std::size_t i = 92; i < n && i < 132; ++i)
        Check(masked.mid(qsizetype(3 * i), 3) == QLatin1String("**,"));
}

void Builders(const std::uint8_t* data, std::size_t n)
{
    std::vector<QString> texts(1);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const char16_t u = char16_t(data[i] | data[i + 1] << 8);
        if (u == 0 && texts.size() < 16)
            texts.emplace_back();
        else
            texts.back() += QChar(u);
    }
    texts.resize(16);

    const BindPacket bind = BuildBind(texts[0], texts[1]);
    Check(DecodePacket(bind.data(), bind.size()).valid);

    AddFields f{texts[2], texts[3], texts[4], texts[5], texts[6], texts[7],
                texts[8], texts[9], texts[10], texts[11], texts[12], texts[13]};
    const AddPacket add = BuildAdd(f);
    const DecodedPacket da = DecodePacket(add.data(), add.size());
    Check(da.valid);
    Check(da.nArea == IntFieldValue(texts[2]));
    for (float v : {da.fCtValue, da.fRhValue, da.fO3Value, da.fNo2Value, da.fUvValue})
        Check(std::isfinite(v));

    const QByteArray name = Utf8Prefix(texts[6]);
    Check(name.size() <= 20);
    // Decoded keeping a leading U+FEFF, which fromUtf8 would drop.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString back = utf8.decode(name);
    Check(back.toUtf8() == name);
    Check(texts[6].left(back.size()) == back);
    Check(std::memcmp(add.data() + 92, name.constData(), std::size_t(name.size())) == 0);
    for (std::size_t limit : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(40)})
        Check(std::size_t(Utf8Prefix(texts[14], limit).size()) <= limit);

    const ReqPacket req = BuildReq(texts[14]);
    Check(DecodePacket(req.data(), req.size()).nAreaReq == IntFieldValue(texts[14]));
    const ReqMultiPacket multi = BuildReqMulti(texts[15]);
    Check(DecodePacket(multi.data(), multi.size()).valid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Replies(data, size);
    Requests(data, size);
    Builders(data, size);
    return 0;
}
