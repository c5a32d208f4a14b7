#include "log/LogText.h"

namespace {

bool NeedsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString EscapeLogControls(const QString& text)
{
    qsizetype first = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (NeedsEscape(text.at(i).unicode())) {
            first = i;
            break;
        }
    }
    if (first < 0)
        return text;

    QString out;
    out.reserve(text.size() + 16);
    out.append(QStringView(text).left(first));
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!NeedsEscape(c)) {
            out.append(QChar(c));
            continue;
        }
        switch (c) {
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        case u'\0': out.append(QLatin1String("\\0")); break;
        default:
            if (c <= 0xFF)
                out.append(QLatin1String("\\x") + QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')));
            else
                out.append(QLatin1String("\\u") + QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')));
            break;
        }
    }
    return out;
}

QString CutForView(const QString& line, int maxChars)
{
    if (maxChars < 0 || line.size() <= maxChars)
        return line;
    qsizetype keep = maxChars;
    // Never split a surrogate pair: half a character would show as garbage.
    if (keep > 0 && line.at(keep - 1).isHighSurrogate())
        --keep;
    return line.left(keep) + QStringLiteral(" …(이하 %1자 생략)").arg(line.size() - keep);
}
