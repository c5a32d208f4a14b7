/*
 * Checks the two text helpers for log lines: one escapes control characters and line separators so
 * a text stays on one line, the other shortens long lines for display and notes how much was left
 * out.
 */
#include "log/LogText.h"

#include <gtest/gtest.h>

TEST(LogText, OutsideTextsNeverAddLines)
{
    // A backslash already in the text passes unchanged, so escaped output cannot be reliably
    // turned back.
    struct Case {
        QString in, out;
    } cases[] = {
        {QStringLiteral("202동"), QStringLiteral("202동")},
        {QStringLiteral("a\r\nb"), QStringLiteral("a\\r\\nb")},
        {QStringLiteral("tab\there"), QStringLiteral("tab\\there")},
        {QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("\\0x")},
        {QStringLiteral("bell\a esc\x1b del\x7f"), QStringLiteral("bell\\x07 esc\\x1B del\\x7F")},
        {QStringLiteral("nel") + QChar(0x85), QStringLiteral("nel\\x85")},
        {QStringLiteral("ls") + QChar(0x2028) + QStringLiteral("ps") + QChar(0x2029), QStringLiteral("ls\\u2028ps\\u2029")},
        {QStringLiteral("back\\slash"), QStringLiteral("back\\slash")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLogControls(c.in), c.out) << c.in.toStdString();
        EXPECT_FALSE(EscapeLogControls(c.in).contains(QLatin1Char('\n')));
    }
}

TEST(LogText, LongLinesAreCutOnlyForTheView)
{
    EXPECT_EQ(CutForView(QStringLiteral("short"), 10), QStringLiteral("short"));
    // A line exactly at the limit is not cut.
    EXPECT_EQ(CutForView(QString(10, QLatin1Char('x')), 10), QString(10, QLatin1Char('x')));

    const QString cut = CutForView(QString(5 * 1024 * 1024, QLatin1Char('x')));
    // The 100 spare characters leave room for the note that holds the omitted count.
    EXPECT_LT(cut.size(), kViewLineMaxChars + 100);
    EXPECT_TRUE(cut.startsWith(QString(kViewLineMaxChars, QLatin1Char('x'))));
    EXPECT_TRUE(cut.contains(QString::number(5 * 1024 * 1024 - kViewLineMaxChars)));

    // A character outside the basic plane is kept whole or left out whole.
    const QString emoji = QString(3, QLatin1Char('a')) + QString::fromUcs4(U"😀") + QStringLiteral("zz");
    // The emoji fills UTF-16 units 3 and 4, so a cut at 4 would split its surrogate pair; only
    // "aaa" stays.
    const QString c = CutForView(emoji, 4);
    EXPECT_TRUE(c.startsWith(QStringLiteral("aaa ")));
}
