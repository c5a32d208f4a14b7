// The manual pages list exactly the options the programs' --help lists, so that the two
// cannot drift apart.

#include "support/ChildProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

namespace {

// The options named in the OPTIONS section of a roff page ("옵션" in the Korean one).
QSet<QString> ManPageOptions(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    QSet<QString> out;
    bool inOptions = false;
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])(-[a-zA-Z]|--[a-z][a-z-]*)\\b"));
    for (QString line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral(".SH "))) {
            const QString title = line.mid(4).trimmed().remove(QLatin1Char('"'));
            inOptions = title == QStringLiteral("OPTIONS") || title == QStringLiteral("옵션");
            continue;
        }
        // Only the tags of the entries name options; their text may mention others.
        if (!inOptions || !(line.startsWith(QStringLiteral(".B")) || line.startsWith(QStringLiteral(".I"))))
            continue;
        line.remove(QStringLiteral("\\f")).remove(QLatin1Char('\\'));
        for (const auto& m : option.globalMatch(line))
            out << m.captured(1);
    }
    return out;
}

// The options of a program's --help: the lines that start, after their indent, with one.
QSet<QString> HelpOptions(const QString& program)
{
    ChildProcess p(program, {QStringLiteral("--help")});
    EXPECT_EQ(p.WaitExit(10000), 0);
    QSet<QString> out;
    static const QRegularExpression tag(QStringLiteral("^\\s+(-{1,2}[a-zA-Z][a-z-]*)(?:,\\s*(-{1,2}[a-zA-Z][a-z-]*))?"));
    for (const QString& line : QString::fromUtf8(p.Output()).split(QLatin1Char('\n'))) {
        const auto m = tag.match(line);
        if (!m.hasMatch())
            continue;
        out << m.captured(1);
        if (!m.captured(2).isEmpty())
            out << m.captured(2);
    }
    return out;
}

TEST(ManPage, OptionsMatchTheProgramsHelp)
{
    struct Case {
        const char* program;
        const char* page;
    } const cases[] = {
        {DUDAZUR_BINARY_DIR "/norva-dudazur", DUDAZUR_SOURCE_DIR "/dist/man/norva-dudazur.1"},
        {DUDAZUR_BINARY_DIR "/dudazur-sim", DUDAZUR_SOURCE_DIR "/dist/man/dudazur-sim.1"},
    };
    for (const Case& c : cases) {
        const QSet<QString> help = HelpOptions(QString::fromUtf8(c.program));
        const QSet<QString> page = ManPageOptions(QString::fromUtf8(c.page));
        EXPECT_FALSE(help.isEmpty()) << c.program;
        QStringList a = help.values(), b = page.values();
        a.sort();
        b.sort();
        EXPECT_EQ(a, b) << c.page << ": --help lists " << a.join(' ').toStdString() << ", the page "
                        << b.join(' ').toStdString();
    }
}

} // namespace
