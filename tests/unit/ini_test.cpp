/*
 * Checks IniFile from the outside: a test puts exact bytes into a temporary folder, reads or
 * writes keys through an IniFile, and compares the decoded value and often the raw bytes left on
 * disk. The static functions GuessEncoding, ChooseWriteMethod and RemoveLeftovers are also called
 * directly. Expected CP949 bytes come from two converters set up here, iconv and Qt's encoder, so
 * an encoding mistake in the class cannot hide in the expectation. Permission tests need an
 * ordinary user and start this same test program again when run as root. The last test feeds
 * random damage through a full read, write and read-again cycle.
 */
#include "config/IniFile.h"
#include "platform/Error.h"
#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so only a comparison
// with non-empty bytes also proves that the file is there.
QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Replaces the whole content; the bytes are flushed when the QFile closes on return, so an IniFile
// made afterwards sees them. ASSERT macros need a void function and leave only this one: after a
// failure here the calling test still goes on.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The structure starts zeroed, so a failed stat shows up as mode 0 and not as a random value. The
// mask drops the file type bits and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The test's own CP949 encoder, independent of the one under test.
QByteArray ToCp949(const QString& text)
{
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open("CP949", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    QByteArray in = text.toUtf8();
    // Ample room: text in CP949 is no longer than in UTF-8, as ASCII stays one byte and a Hangul
    // syllable shrinks from three bytes to two. "202동" goes from 6 bytes to 5.
    QByteArray out(in.size() * 2 + 8, '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    // iconv advances outp and lowers outLeft as it goes. It returns -1 for a character CP949
    // lacks, so text passed here must be fully representable.
    EXPECT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // outp now stands just past the last byte written, so its distance from the start is the
    // length of the result.
    out.truncate(outp - out.data());
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder of its
// own, which QTemporaryDir deletes at the end.
class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Initialised from dir, so it must stay declared after it. The file itself does not exist
    // until a test or a write creates it.
    QString path = dir.filePath(QStringLiteral("norva-dudazur.INI"));
};

// ---------------------------------------------------------------------------------------
// Reading

TEST_F(IniTest, ReadsLikeTheWindowsReader)
{
    // One file holds all the reading cases, with LF and CR LF mixed on purpose and no line break
    // after the last entry.
    WriteBytes(path, "; leading comment\r\n"
                     "stray line\n"
                     "orphan=before any section\r\n"
                     "[Check]\r\n"
                     "  Key1 =  value with spaces \t \r\n"
                     "empty=\n"
                     "KEY2=first\r\n"
                     "key2=second\n"
                     ";commented=yes\n"
                     "quoted=\"  q  \"\n"
                     "single='x'\n"
                     "half=\"x\n"
                     "noequals\n"
                     "eq=a=b\n"
                     "[check]\n"
                     "Key3=in the second Check section\n"
                     "[ Spaced ]\r\n"
                     "a=1\r\n"
                     "[Num]\n"
                     "dec=42\n"
                     "neg=-7\n"
                     "hex=0x1F\n"
                     "hexUpper=0XfF\n"
                     "padded=   15   \n"
                     "letters=12ab\n"
                     "blank=   \n"
                     "huge=99999999999\n"
                     "[Last]\n"
                     "tail=no final line break");
    const IniFile ini(path);
    EXPECT_TRUE(ini.Exists());

    struct Case {
        const char* section;
        const char* key;
        // The default passed is "def", so an expected "def" means the key was not found, while an
        // empty string means it was found with nothing after the equals sign.
        QString expected;
    } const strings[] = {
        {"check", "key1", QStringLiteral("value with spaces")},
        {"CHECK", "empty", QString()},  // present but empty: empty, not the default
        {"Check", "missing", QStringLiteral("def")},
        {"Check", "key2", QStringLiteral("first")},  // the first of duplicate keys
        {"Check", "Key3", QStringLiteral("def")},    // a repeated section is never read
        {"Check", "commented", QStringLiteral("def")},
        {"Check", ";commented", QStringLiteral("def")},
        {"Check", "quoted", QStringLiteral("  q  ")},
        {"Check", "single", QStringLiteral("x")},
        {"Check", "half", QStringLiteral("\"x")},
        {"Check", "noequals", QStringLiteral("def")},
        {"Check", "eq", QStringLiteral("a=b")},
        {"", "orphan", QStringLiteral("def")},
        {"NoSuchSection", "a", QStringLiteral("def")},
        {"Spaced", "A", QStringLiteral("1")},
        {"Last", "tail", QStringLiteral("no final line break")},
    };
    for (const Case& c : strings) {
        EXPECT_EQ(ini.ReadString(QString::fromLatin1(c.section), QString::fromLatin1(c.key), QStringLiteral("def")),
                  c.expected)
            << c.section << "/" << c.key;
    }

    // The default of -99 appears nowhere in the file, so getting it back shows the text was
    // rejected. "12ab" is not read as 12, and 99999999999, too large for a 32-bit int, is not
    // clipped. Hex digits work in either case: 0x1F is 16 + 15 = 31.
    struct IntCase {
        const char* key;
        int expected;
    } const ints[] = {
        {"dec", 42}, {"neg", -7},       {"hex", 31},         {"hexUpper", 255}, {"padded", 15},
        {"letters", -99}, {"blank", -99}, {"huge", -99}, {"missing", -99},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("num"), QString::fromLatin1(c.key), -99), c.expected) << c.key;
}

TEST_F(IniTest, MissingFileReadsDefaultsAndIsNotCreated)
{
    const IniFile ini(path);
    EXPECT_FALSE(ini.Exists());
    EXPECT_EQ(ini.FileName(), path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("A"), QStringLiteral("b"), 7), 7);
    // Checked after both reads, so it covers the constructor and the read calls alike: none of
    // them may create the file.
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(IniTest, SeesChangesMadeByAnotherWriter)
{
    WriteBytes(path, "[A]\nk=1\n");
    const IniFile reader(path);
    // This read comes before the second instance writes, so the reader has already seen the old
    // value. The last check then fails if an instance keeps serving what it first loaded.
    ASSERT_EQ(reader.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 1);
    IniFile writer(path);
    writer.WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 2);
    EXPECT_EQ(reader.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 2);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST_F(IniTest, WriteChangesOnlyWhatItMust)
{
    // Each case gives the complete bytes before and after one WriteString. Comparing whole files
    // shows that comments, blank lines, spacing and line ends outside the written line survive.
    struct Case {
        const char* name;
        QByteArray before;
        const char* section;
        const char* key;
        QString value;
        QByteArray after;
    } const cases[] = {
        {"existing key keeps its spelling and spacing",
         "; settings\n[Interval]\n; seconds\nInterval = 10\nOther=x\n",
         "interval", "INTERVAL", QStringLiteral("25"),
         "; settings\n[Interval]\n; seconds\nInterval = 25\nOther=x\n"},
        {"new key after the last entry, before the next section's comment",
         "[A]\nk1=1\nk2=2\n\n; about B\n[B]\nk=3\n",
         "A", "k3", QStringLiteral("x"),
         "[A]\nk1=1\nk2=2\nk3=x\n\n; about B\n[B]\nk=3\n"},
        {"new key in an empty section",
         "[A]\n[B]\nk=1\n",
         "A", "k", QStringLiteral("v"),
         "[A]\nk=v\n[B]\nk=1\n"},
        {"new section at the end, CR LF kept",
         "[A]\r\nk=1\r\n",
         "B", "k", QStringLiteral("2"),
         "[A]\r\nk=1\r\n[B]\r\nk=2\r\n"},
        {"file without final line break",
         "[A]\nk=1",
         "A", "j", QStringLiteral("2"),
         "[A]\nk=1\nj=2\n"},
        {"changed last line keeps its missing line break",
         "[A]\r\nk=1",
         "A", "k", QStringLiteral("2"),
         "[A]\r\nk=2"},
        {"mixed line ends: each line keeps its own, new lines take the first",
         "[A]\nk=1\r\n[B]\r\nj=1\n",
         "B", "n", QStringLiteral("2"),
         "[A]\nk=1\r\n[B]\r\nj=1\nn=2\n"},
        {"duplicate section: the first one is written",
         "[A]\nk=1\n[B]\n[a]\nk=9\n",
         "A", "k", QStringLiteral("5"),
         "[A]\nk=5\n[B]\n[a]\nk=9\n"},
        {"duplicate key: the first one is written",
         "[A]\nk=1\nK=2\n",
         "A", "k", QStringLiteral("5"),
         "[A]\nk=5\nK=2\n"},
        {"empty value",
         "[Login]\nID2=old\n",
         "Login", "ID2", QString(),
         "[Login]\nID2=\n"},
        {"line breaks in a value cannot split the line",
         "[A]\n",
         "A", "k", QStringLiteral("a\r\nb"),
         "[A]\nk=a  b\n"},
    };
    // The same path is reused, so WriteBytes must truncate and a new IniFile is made for each
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.before);
        IniFile ini(path);
        ini.WriteString(QString::fromLatin1(c.section), QString::fromLatin1(c.key), c.value);
        EXPECT_EQ(ReadBytes(path), c.after);
        // Reading back gives the value as stored, not as passed: each line-break character has
        // become one blank, so "a\r\nb" returns as "a" and "b" with two blanks between. For the
        // empty value the result must be empty and not "def".
        EXPECT_EQ(ini.ReadString(QString::fromLatin1(c.section), QString::fromLatin1(c.key), QStringLiteral("def")),
                  c.value.trimmed().replace(QStringLiteral("\r\n"), QStringLiteral("  ")));
    }
}

TEST_F(IniTest, NewFileIsUtf8WithoutBomAndPrivate)
{
    IniFile ini(path);
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QStringLiteral("202동"));
    ini.WriteInteger(QStringLiteral("SYSTEM"), QStringLiteral("ID1"), -3);
    EXPECT_TRUE(ini.Exists());
    // The first write creates file, section and key, and the second adds to the same section. A
    // file that starts from nothing gets CR LF line ends, and 동 takes the three UTF-8 bytes EB 8F
    // 99.
    EXPECT_EQ(ReadBytes(path), QByteArray("[SYSTEM]\r\nStationName1=202\xEB\x8F\x99\r\nID1=-3\r\n"));
    EXPECT_EQ(ModeOf(path), 0600u);
    // A new instance with lower-case names shows that the value really comes from disk and that
    // lookup ignores case here too.
    EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("system"), QStringLiteral("stationname1"), QString()),
              QStringLiteral("202동"));
    // No temp files are left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(IniTest, RewriteKeepsTheFileMode)
{
    WriteBytes(path, "[A]\nk=1\n");
    // Set explicitly so the result does not hang on the umask. 0644 also differs from the 0600 a
    // new file gets, so a rewrite that swapped in a file with the default mode would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    IniFile ini(path);
    ini.WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 2);
    EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(IniTest, Utf8BomIsSkippedAndKept)
{
    // The mark sits directly before the bracket of the first header. Were it taken as text, that
    // line would no longer start with "[" and the section would not be found.
    WriteBytes(path, "\xEF\xBB\xBF[SYSTEM]\nStationName1=202\xEB\x8F\x99\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()),
              QStringLiteral("202동"));
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QStringLiteral("205동"));
    // The mark must be there once, at the very start, and the added line is plain UTF-8 with the
    // LF the file already uses.
    EXPECT_EQ(ReadBytes(path),
              QByteArray("\xEF\xBB\xBF[SYSTEM]\nStationName1=202\xEB\x8F\x99\nStationName2=205\xEB\x8F\x99\n"));
}

TEST_F(IniTest, Cp949FileIsReadAndWrittenInCp949)
{
    const QString text = QStringLiteral("; 관측소\r\n[SYSTEM]\r\nID1=1\r\nStationName1=202동\r\n[DB]\r\nIP=127.0.0.1\r\n");
    const QByteArray cp949 = ToCp949(text);
    // Guards the test itself: if both encodings gave the same bytes, the checks below would say
    // nothing about CP949.
    ASSERT_NE(cp949, text.toUtf8());
    WriteBytes(path, cp949);

    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()),
              QStringLiteral("202동"));
    // The order of the two writes does not show in the result: the new key goes after the last
    // entry of [SYSTEM], ahead of [DB], and the existing key changes in its own line.
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QStringLiteral("205동"));
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QStringLiteral("101동"));
    EXPECT_EQ(ReadBytes(path),
              ToCp949(QStringLiteral(
                  "; 관측소\r\n[SYSTEM]\r\nID1=1\r\nStationName1=101동\r\nStationName2=205동\r\n[DB]\r\nIP=127.0.0.1\r\n")));

    // A character the code page lacks becomes '?', as the ANSI functions do.
    ini.WriteString(QStringLiteral("DB"), QStringLiteral("DataBase"), QStringLiteral("aกb동"));
    // endsWith is enough because [DB] is the last section and the new key becomes its last line.
    // The one unknown character costs one question mark, and the letters around it stay.
    EXPECT_TRUE(ReadBytes(path).endsWith(QByteArray("DataBase=a?b") + ToCp949(QStringLiteral("동")) + "\r\n"));
    // The replacement is final: a new instance reads the question mark, since the original
    // character is not kept anywhere in the file.
    EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("DB"), QStringLiteral("DataBase"), QString()),
              QStringLiteral("a?b동"));
}

// Tries to write k in section A and expects an Error whose message holds both the file name and
// the system's text for the cause. ADD_FAILURE is reached only if nothing was thrown, and an
// exception of another type passes through to GoogleTest, which fails the test.
void ExpectWriteError(IniFile& ini, const char* systemMessage)
{
    try {
        ini.WriteString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("2"));
        ADD_FAILURE() << "no error for " << ini.FileName().toStdString();
    } catch (const Error& e) {
        EXPECT_TRUE(e.Message().contains(ini.FileName())) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QString::fromLatin1(systemMessage))) << e.Message().toStdString();
    }
}

// The same failure in a form that holds for root too.
TEST_F(IniTest, FolderThatIsNoFolderThrowsNamingTheFile)
{
    // "plain" is a regular file used as a folder, so path lookup itself fails with ENOTDIR; the
    // second path fails with ENOENT. Neither depends on permission bits, which root would bypass.
    WriteBytes(dir.filePath(QStringLiteral("plain")), "x");
    IniFile underFile(dir.filePath(QStringLiteral("plain/x.INI")));
    ExpectWriteError(underFile, "Not a directory");
    IniFile missing(dir.filePath(QStringLiteral("no/such/folder/x.INI")));
    ExpectWriteError(missing, "No such file or directory");
    EXPECT_FALSE(missing.Exists());
    // A failed write leaves the object usable, and reading still falls back to the default.
    EXPECT_EQ(missing.ReadString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("d")), QStringLiteral("d"));
}

// ---------------------------------------------------------------------------------------
// Encoding by plausibility

// CP949 by ICU's Windows code page 949, independent of the converter under test.
QByteArray Cp949(const QString& text)
{
    // Qt offers this code page only when it can reach a converter for it, such as ICU; otherwise
    // the encoder is invalid, which the next line reports.
    QStringEncoder enc("windows-949");
    EXPECT_TRUE(enc.isValid());
    QByteArray out = enc(text);
    // Must follow the assignment: the call above returns a lazy result, and the conversion
    // happens, and sets the error state, when it is turned into a QByteArray.
    EXPECT_FALSE(enc.hasError());
    return out;
}

// The 2350 Hangul syllables of KS X 1001 (rows B0 to C8): the syllables of everyday
// Korean, every station name among them.
QStringList CommonHangulSyllables()
{
    QStringDecoder dec("windows-949");
    QStringList syllables;
    // 25 lead bytes times 94 trail bytes make the 2350 pairs. The check on size and on the range
    // AC00 to D7A3 keeps out anything that did not decode to one Hangul syllable, such as a
    // replacement character.
    for (int lead = 0xB0; lead <= 0xC8; ++lead) {
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            const char pair[] = {char(lead), char(trail)};
            const QString s = dec(QByteArray(pair, 2));
            if (s.size() == 1 && s[0].unicode() >= 0xAC00 && s[0].unicode() <= 0xD7A3)
                syllables << s;
        }
    }
    return syllables;
}

bool PassesForUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error. By default the decoder
    // would hold those bytes back for a next call and report none.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The variable looks idle, but assigning to it is what runs the decoding; without it hasError
    // would have nothing to report.
    const QString decoded = dec(bytes);
    return !dec.hasError();
}

TEST(IniEncoding, EveryCommonSyllableIsReadInEitherEncoding)
{
    const QStringList syllables = CommonHangulSyllables();
    // An ASSERT, because with a broken syllable table the loops below would pass over too little
    // without notice.
    ASSERT_EQ(syllables.size(), 2350);
    QStringList disguised;  // CP949 bytes that are valid UTF-8 too: the garbled names
    for (const QString& s : syllables) {
        EXPECT_EQ(IniFile::GuessEncoding(Cp949(s)), IniFile::Encoding::Cp949) << s.toStdString();
        EXPECT_EQ(IniFile::GuessEncoding(s.toUtf8()), IniFile::Encoding::Utf8) << s.toStdString();
        // A two-byte pair is valid UTF-8 when its lead is C2 or higher and its trail is 80 to BF.
        // Of the leads here that leaves C2 to C8, seven rows, with trails A1 to BF, 31 each: 7 *
        // 31 = 217, the number asserted below.
        if (PassesForUtf8(Cp949(s)))
            disguised << s;
    }
    ASSERT_EQ(disguised.size(), 217) << "the fixture no longer holds the syllables that pass for UTF-8";

    // Names made only of those syllables, in settings files of both encodings, with an
    // apartment-block number and blanks around as on site.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("n.INI"));
    for (qsizetype i = 0; i < disguised.size(); ++i) {
        // Pairs each syllable with another from the list: i = 0 takes index 3, i = 1 takes index
        // 10. The modulus keeps the index in range, and the suffix runs from " 100동" to " 109동".
        const QString name = disguised[i] + disguised[(i * 7 + 3) % disguised.size()] + QStringLiteral(" 10") +
                             QString::number(i % 10) + QStringLiteral("동");
        // This name has no suffix, which makes it the harder one: 동 in CP949 is not valid UTF-8
        // and gives the first name's line away, while this line passes for UTF-8 as a whole.
        const QString namePlain = disguised[i] + disguised[(i * 11 + 5) % disguised.size()];
        const QString text = QStringLiteral("[SYSTEM]\r\nID1=1\r\nStationName1=%1\r\nID2=2\r\nStationName2=%2\r\n")
                                 .arg(name, namePlain);
        // The same text goes through in both encodings, so leaning towards one of them to get its
        // names right would break the other half.
        for (const QByteArray& bytes : {Cp949(text), text.toUtf8()}) {
            WriteBytes(path, bytes);
            const IniFile ini(path);
            // ASSERT ends the test at the first garbled name, which keeps one wrong rule from
            // printing hundreds of failures.
            ASSERT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()), name);
            ASSERT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QString()), namePlain);
        }
    }
}

// Being valid UTF-8 is not enough to be taken for it: Greek "αβ" is CE B1 CE B2, which CP949 can
// read as well, and counts as CP949. "Ā" is C4 80, where 80 is no CP949 trail byte, so UTF-8
// remains.
TEST(IniEncoding, GuessByPlausibility)
{
    // Plain ASCII and empty input read the same either way, and the answer must then be UTF-8. The
    // cut-off case ends inside a three-byte sequence, so it is not valid UTF-8 and falls to CP949.
    struct Case {
        const char* name;
        QByteArray bytes;
        IniFile::Encoding expected;
    } const cases[] = {
        {"ASCII", "[A]\nk=1\n", IniFile::Encoding::Utf8},
        {"empty", "", IniFile::Encoding::Utf8},
        {"Hangul syllables in UTF-8", QStringLiteral("k=청호").toUtf8(), IniFile::Encoding::Utf8},
        {"Hangul Jamo in UTF-8", QStringLiteral("k=\u1100\u1161").toUtf8(), IniFile::Encoding::Utf8},
        {"compatibility Jamo in UTF-8", QStringLiteral("k=\u3131\u314F").toUtf8(), IniFile::Encoding::Utf8},
        {"CP949 that passes for UTF-8", Cp949(QStringLiteral("k=청호\nj=치킨")), IniFile::Encoding::Cp949},
        {"CP949 that does not", Cp949(QStringLiteral("k=202동")), IniFile::Encoding::Cp949},
        {"two-byte UTF-8 that is valid CP949 too (Greek)", QStringLiteral("k=αβ").toUtf8(), IniFile::Encoding::Cp949},
        {"two-byte UTF-8 that CP949 cannot read", QStringLiteral("k=Ā").toUtf8(), IniFile::Encoding::Utf8},
        {"UTF-8 symbols of three bytes, no Hangul", QStringLiteral("unit=㎍/㎥ ℃").toUtf8(), IniFile::Encoding::Utf8},
        {"Hangul and Latin in UTF-8", QStringLiteral("k=café 202동").toUtf8(), IniFile::Encoding::Utf8},
        {"cut-off UTF-8", QByteArray("k=\xEC\xB2"), IniFile::Encoding::Cp949},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IniFile::GuessEncoding(c.bytes), c.expected) << c.name;
}

TEST_F(IniTest, Cp949NamesThatPassForUtf8AreNotGarbledAndStayCp949)
{
    // Both names pass for UTF-8 in CP949, and the rest of the file is ASCII, so no line gives the
    // encoding away by being invalid.
    const QString text = QStringLiteral("[Interval]\r\nInterval=10\r\n[SYSTEM]\r\nID1=1\r\nStationName1=청호\r\n"
                                        "ID2=2\r\nStationName2=치킨\r\n");
    WriteBytes(path, Cp949(text));
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()), QStringLiteral("청호"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QString()), QStringLiteral("치킨"));
    EXPECT_EQ(ini.FileEncoding(), IniFile::Encoding::Cp949);

    // Even a write with pure ASCII content must leave the other lines' CP949 bytes as they are,
    // and the new Hangul line after it must be CP949 too. The comparison of the whole file covers
    // both.
    ini.WriteInteger(QStringLiteral("Interval"), QStringLiteral("Interval"), 15);
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName3"), QStringLiteral("청호"));
    EXPECT_EQ(ReadBytes(path), Cp949(QStringLiteral("[Interval]\r\nInterval=15\r\n[SYSTEM]\r\nID1=1\r\n"
                                                    "StationName1=청호\r\nID2=2\r\nStationName2=치킨\r\n"
                                                    "StationName3=청호\r\n")));
}

// A line in the other encoding garbles neither the file nor itself; writes keep each
// line's encoding and give new lines the encoding most lines have.
TEST_F(IniTest, MixedFilesAreReadLineByLine)
{
    // Three of these four lines hold Hangul, so after one CP949 line is added UTF-8 still leads
    // three to one and decides the encoding of new lines.
    const QByteArray utf8 = QStringLiteral("; 관측소\n[SYSTEM]\nStationName1=202동\nStationName2=205동\n").toUtf8();
    struct Case {
        const char* name;
        QByteArray bytes;
        IniFile::Encoding newLines;
        QByteArray afterWrites;
        // What StationName3 must read as before the writes. Only the byte-order-mark case gives
        // its own: its name ends in 동, which makes the line invalid as UTF-8, while 치킨 alone would
        // pass for UTF-8 under the mark.
        QString name3 = QStringLiteral("치킨");
    } const cases[] = {
        {"UTF-8 file with one CP949 line", utf8 + Cp949(QStringLiteral("StationName3=치킨\n")),
         IniFile::Encoding::Utf8,
         utf8 + Cp949(QStringLiteral("StationName3=청호\n")) + QStringLiteral("StationName4=청호\n").toUtf8()},
        {"UTF-8 file with one CP949 line that passes for UTF-8 and one that does not",
         utf8 + Cp949(QStringLiteral("StationName3=치킨\n")) + Cp949(QStringLiteral("Old=동\n")) +
             QStringLiteral("New=동\n").toUtf8(),
         IniFile::Encoding::Utf8,
         utf8 + Cp949(QStringLiteral("StationName3=청호\n")) + Cp949(QStringLiteral("Old=동\n")) +
             QStringLiteral("New=동\nStationName4=청호\n").toUtf8()},
        {"CP949 file with one UTF-8 line",
         Cp949(QStringLiteral("; 관측소\n[SYSTEM]\nStationName1=202동\nStationName2=205동\n")) +
             QStringLiteral("StationName3=치킨\n").toUtf8(),
         IniFile::Encoding::Cp949,
         Cp949(QStringLiteral("; 관측소\n[SYSTEM]\nStationName1=202동\nStationName2=205동\n")) +
             QStringLiteral("StationName3=청호\n").toUtf8() + Cp949(QStringLiteral("StationName4=청호\n"))},
        // The mark declares UTF-8: only a line that is no UTF-8 at all is CP949, and a CP949
        // value that would pass for UTF-8 there is written in UTF-8.
        {"UTF-8 with a byte-order mark and one CP949 line",
         "\xEF\xBB\xBF" + utf8 + Cp949(QStringLiteral("StationName3=치킨동\n")), IniFile::Encoding::Utf8,
         "\xEF\xBB\xBF" + utf8 + QStringLiteral("StationName3=청호\nStationName4=청호\n").toUtf8(),
         QStringLiteral("치킨동")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        IniFile ini(path);
        // Holds the IniFile by reference, so a call made after the writes returns the new values.
        const auto read = [&ini](const char* key) {
            return ini.ReadString(QStringLiteral("SYSTEM"), QString::fromLatin1(key), QStringLiteral("<none>"));
        };
        EXPECT_EQ(read("StationName1"), QStringLiteral("202동"));
        EXPECT_EQ(read("StationName2"), QStringLiteral("205동"));
        EXPECT_EQ(read("StationName3"), c.name3);
        EXPECT_EQ(ini.FileEncoding(), c.newLines);

        // One existing line and one new line are written, the two ways a line gets its encoding:
        // StationName3 keeps that of its own line, save under a mark, and StationName4 takes the
        // one FileEncoding reported.
        ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName3"), QStringLiteral("청호"));
        ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName4"), QStringLiteral("청호"));
        EXPECT_EQ(ReadBytes(path), c.afterWrites);
        const IniFile again(path);
        for (const char* key : {"StationName1", "StationName2", "StationName3", "StationName4"})
            EXPECT_EQ(again.ReadString(QStringLiteral("SYSTEM"), QString::fromLatin1(key), QString()), read(key)) << key;
    }
}

// ---------------------------------------------------------------------------------------
// Permissions

TEST(IniWriteMethod, TheFilesOwnPermissionsDecide)
{
    using M = IniFile::WriteMethod;
    // An error number of 0 means that step worked. The file's own error comes first: a read-only
    // file fails even where a replacement could be made beside it. With a writable existing file,
    // EACCES, EPERM, EROFS or EBUSY from the temporary file lead to InPlace, while ENOSPC, EDQUOT
    // and EIO fail. A new file has nothing to write in place, so there EACCES fails too.
    struct Case {
        const char* name;
        bool exists;
        int fileError;
        int tempError;
        M method;
        int failError;
    } const cases[] = {
        {"writable file, writable folder", true, 0, 0, M::Replace, 0},
        {"new file, writable folder", false, 0, 0, M::Replace, 0},
        {"read-only file, writable folder", true, EACCES, 0, M::Fail, EACCES},
        {"read-only file, read-only folder", true, EACCES, EACCES, M::Fail, EACCES},
        {"file on a read-only mount", true, EROFS, EROFS, M::Fail, EROFS},
        {"immutable file", true, EPERM, 0, M::Fail, EPERM},
        {"writable file, folder refuses new entries", true, 0, EACCES, M::InPlace, 0},
        {"writable file, folder refuses by policy", true, 0, EPERM, M::InPlace, 0},
        {"writable file mounted on its own in a read-only folder", true, 0, EROFS, M::InPlace, 0},
        {"writable file that is a mount point (rename refused)", true, 0, EBUSY, M::InPlace, 0},
        {"new file, folder refuses new entries", false, 0, EACCES, M::Fail, EACCES},
        {"writable file, disk full", true, 0, ENOSPC, M::Fail, ENOSPC},
        {"writable file, quota exceeded", true, 0, EDQUOT, M::Fail, EDQUOT},
        {"writable file, I/O error", true, 0, EIO, M::Fail, EIO},
    };
    for (const Case& c : cases) {
        const IniFile::WriteDecision d = IniFile::ChooseWriteMethod(c.exists, c.fileError, c.tempError);
        EXPECT_EQ(d.method, c.method) << c.name;
        // failError is compared only for Fail; for the other methods the table's 0 is a filler and
        // the field is left unchecked.
        if (c.method == M::Fail) {
            EXPECT_EQ(d.failError, c.failError) << c.name;
        }
    }
}

// Root may write any file, so a test of permissions run as root proves nothing: as root,
// the test runs itself again as the unprivileged user "nobody" and passes when that run does.
// Returns true when the caller is that run (or was not root to begin with).
bool RunAsOrdinaryUser()
{
    // This is also what ends the recursion: the restarted run is no longer root, returns true here
    // and carries out the test body.
    if (::geteuid() != 0)
        return true;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        ADD_FAILURE() << "setpriv (util-linux) is needed to run this test as an ordinary user";
        return false;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Names exactly the test now running, as Suite.Name, so the child repeats this one and no
    // other.
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(info->test_suite_name()),
                                                                      QString::fromLatin1(info->name()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child must not depend on root's own folders, which "nobody" may be unable to enter.
    // TMPDIR matters most, since QTemporaryDir creates the test's folder there.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The program path is resolved from /proc/self/exe here, in the parent, because inside the
    // child that link would first name setpriv itself.
    ChildOptions options;
    options.env = env;
    options.channels = QProcess::MergedChannels;
    // The parent-death signal is cleared with the change of user unless setpriv keeps it.
    ChildProcess child(setpriv,
                       {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), QStringLiteral("--pdeathsig=keep"),
                        QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(), filter},
                       options);
    const std::optional<int> exitCode = child.WaitExit(60000);
    const QString output = QString::fromUtf8(child.Output());
    // WaitExit may return no value, and an empty optional does not equal 0, so a child that gave
    // no exit code fails as well.
    EXPECT_EQ(exitCode, 0) << output.toStdString();
    // Exit code 0 alone is not proof, because GoogleTest also returns it when the filter matches
    // no test. The OK line shows that one really ran and passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[       OK ]"))) << output.toStdString();
    // The body has already run in the child, so the root caller must return at once; a failed
    // child is recorded by the two checks above.
    return false;
}

TEST_F(IniTest, AsUserReadOnlyFileFailsAndStaysUntouched)
{
    if (!RunAsOrdinaryUser())
        return;
    const QByteArray before = "[A]\nk=1\n";
    WriteBytes(path, before);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    // The inode number is kept to tell a rewritten file from a replaced one: renaming a new file
    // over the path would change it even if bytes and mode matched.
    struct stat was {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &was), 0);

    IniFile ini(path);
    ExpectWriteError(ini, "Permission denied");
    struct stat now {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "the file was replaced";
    EXPECT_EQ(ModeOf(path), 0444u);
    EXPECT_EQ(ReadBytes(path), before);
    // The object must not go on as if the write had worked: it still reads 1, not the 2 it was
    // asked to store.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "a temporary file was left";
}

TEST_F(IniTest, AsUserWritableFileInReadOnlyFolderIsWrittenInPlace)
{
    if (!RunAsOrdinaryUser())
        return;
    // The third line is longer than its replacement, so writing over the old bytes without
    // shortening the file would leave part of the old text at the end.
    WriteBytes(path, "[A]\nk=1\nlong=a value longer than what replaces it\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    struct stat was {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &was), 0);
    // Without write permission on the folder no entry can be created or renamed in it, but
    // existing files can still be opened. The mode goes back to 0700 further down, so that files
    // can be removed again when the fixture ends; an early return in between would skip that.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);

    IniFile existing(path);
    existing.WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 22);
    existing.WriteString(QStringLiteral("A"), QStringLiteral("long"), QStringLiteral("short"));
    // The file does not exist, so unlike the one above it has no in-place way out, and the refusal
    // by the folder has to surface as an error.
    IniFile fresh(dir.filePath(QStringLiteral("new.INI")));
    ExpectWriteError(fresh, "Permission denied");
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);

    EXPECT_EQ(ReadBytes(path), QByteArray("[A]\nk=22\nlong=short\n"));
    struct stat now {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &now), 0);
    // An unchanged inode shows that the existing file was written and not replaced, so its owner
    // and hard links stay as they were.
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(IniFile(path).ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 22);
    EXPECT_FALSE(fresh.Exists());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Root rewriting a file of another user's leaves it theirs.
TEST_F(IniTest, RewriteKeepsTheFilesOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another user";
    WriteBytes(path, "[A]\nk=1\n");
    // chown accepts numeric ids that belong to no account. User and group differ, so mixing up the
    // two would show as well.
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 12345, 12346), 0);
    IniFile(path).WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12346u);
}

// ---------------------------------------------------------------------------------------
// Leftovers of killed writes

TEST_F(IniTest, LeftoversOfOurOwnWritesAreRemovedAndNothingElse)
{
    WriteBytes(path, "[A]\nk=1\n");
    // Names as the write makes them, by mkstemp itself.
    QStringList leftovers;
    // mkstemp fills in the six X characters inside tmpl itself, so after the call the array holds
    // the real name, which is then recorded for the checks below.
    for (int i = 0; i < 3; ++i) {
        QByteArray tmpl = QFile::encodeName(dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-XXXXXX")));
        const int fd = ::mkstemp(tmpl.data());
        ASSERT_GE(fd, 0);
        ::write(fd, "[Login]\nPW=secret\n", 18);
        ::close(fd);
        leftovers << QFile::decodeName(tmpl);
    }
    const QString outside = dir.filePath(QStringLiteral("outside"));
    WriteBytes(outside, "x");
    // Each name misses the pattern in one respect, apart from the last, which belongs to the
    // settings file but has another ending. A match needs the leading dot, this file's name,
    // ".tmp-" and exactly six letters or digits.
    const QStringList kept = {
        QStringLiteral(".norva-dudazur.INI.tmp-abc12"),     // too short
        QStringLiteral(".norva-dudazur.INI.tmp-abc1234"),   // too long
        QStringLiteral(".norva-dudazur.INI.tmp-abc.12"),    // not of mkstemp's letters
        QStringLiteral("norva-dudazur.INI.tmp-abc123"),     // not hidden
        QStringLiteral(".other.INI.tmp-abc123"),            // another file's
        QStringLiteral(".norva-dudazur.INI.bak"),
    };
    for (const QString& name : kept)
        WriteBytes(dir.filePath(name), "x");
    // "dir123" and "lnk123" have the right length and letters, so the name alone would match. What
    // must protect these two is that one is a folder and the other a symbolic link.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral(".norva-dudazur.INI.tmp-dir123")));
    ASSERT_TRUE(QFile::link(outside, dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-lnk123"))));
    const bool root = ::geteuid() == 0;
    const QString foreign = dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-usr123"));
    // Giving a file to another user takes root, so the ownership rule is tested only then, and the
    // expected count stays the same either way.
    if (root) {
        WriteBytes(foreign, "x");
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 12345, 12345), 0);
    }

    // Only the three files made by mkstemp count. The folder, the link and the foreign file match
    // by name but are neither removed nor counted.
    EXPECT_EQ(IniFile::RemoveLeftovers(path), 3);
    for (const QString& f : leftovers)
        EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-dir123"))).isDir());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-lnk123"))).isSymLink());
    // Checks that removal did not follow the link to its target either.
    EXPECT_TRUE(QFileInfo::exists(outside));
    if (root) {
        EXPECT_TRUE(QFileInfo::exists(foreign)) << "another user's file";
    }
    EXPECT_EQ(ReadBytes(path), QByteArray("[A]\nk=1\n"));

    // Through a link to the settings file, the leftovers beside the file it names go.
    QTemporaryDir linkDir;
    const QString link = linkDir.filePath(QStringLiteral("norva-dudazur.INI"));
    ASSERT_TRUE(QFile::link(path, link));
    const QString behindLink = dir.filePath(QStringLiteral(".norva-dudazur.INI.tmp-Zz9Zz9"));
    WriteBytes(behindLink, "x");
    // The answer is 1 because the real leftovers are already gone and the folder, the link and the
    // foreign file are passed over again.
    EXPECT_EQ(IniFile::RemoveLeftovers(link), 1);
    EXPECT_FALSE(QFileInfo::exists(behindLink));
    // A folder that does not exist gives a count of 0, not an exception.
    EXPECT_EQ(IniFile::RemoveLeftovers(dir.filePath(QStringLiteral("no/such/folder/x.INI"))), 0);
}

// ---------------------------------------------------------------------------------------
// Bad input

TEST_F(IniTest, BadInputStillLoads)
{
    // 1024 * 1024 bytes, a line of one megabyte, to show that line length has no small limit.
    const QByteArray longValue(1024 * 1024, 'v');
    struct Case {
        const char* name;
        // Input with NUL bytes needs its length spelled out, as a plain literal would end at the
        // first one: 4 bytes of header line, 7 for the k line with its line break and 2 more make
        // the 13.
        QByteArray bytes;
        // With the lone CR, "[A]" and "k=1" form one line that still opens section A. The later
        // [A] is then a repeated section and is not read, so the result is "def" and not "2". "[A"
        // without its bracket is no header, so there the later section counts and gives 3.
        QString expectedK;  // [A] k as read
    } const cases[] = {
        {"NUL bytes", QByteArray("[A]\nk=1\0\0x\n\0\0", 13), QString::fromUtf8("1\0\0x", 4)},
        {"binary garbage around", QByteArray("\xFF\xFE\x80\x81\n[A]\nk=ok\n\xC3\x28\xA0\n"), QStringLiteral("ok")},
        {"1 MB line", "[A]\nk=" + longValue + "\n", QString::fromLatin1(longValue)},
        {"1 MB garbage line before", QByteArray(1024 * 1024, '\x9C') + "\n[A]\nk=2", QStringLiteral("2")},
        {"lone CR is no line end", "[A]\rk=1\n[A]\nk=2\n", QStringLiteral("def")},
        {"unclosed header", "[A\nk=1\n[A]\nk=3", QStringLiteral("3")},
        {"empty file", "", QStringLiteral("def")},
        {"only line breaks", "\r\n\n\r\n", QStringLiteral("def")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        IniFile ini(path);
        EXPECT_EQ(ini.ReadString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("def")), c.expectedK);
        // None of the inputs has a section Z, so this write has to append one at the end.
        ini.WriteString(QStringLiteral("Z"), QStringLiteral("z"), QStringLiteral("1"));
        EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("def")),
                  c.expectedK);
        // The original bytes must still stand unchanged at the front, garbage included: lines that
        // could not be understood are carried over, not tidied or dropped.
        EXPECT_TRUE(ReadBytes(path).startsWith(c.bytes));
    }
}

// Random bytes and random damage to a valid file: nothing crashes, a written key reads
// back, every other key keeps its value, and rewriting the same value changes no byte.
TEST_F(IniTest, RandomizedInputKeepsItsPromises)
{
    const QByteArray valid = ToCp949(QStringLiteral(
        "; 설정\r\n[Check]\r\nDebugCheck=0\r\nAutoCheck=1\r\n[Login]\r\nID=gwuser\r\nPW=00112233\r\n"
        "[SYSTEM]\r\nID1=1\r\nStationName1=202동\r\nID2=2\r\nStationName2=205동\r\n[DB]\r\nPort=3306\r\n"));
    const QByteArray validUtf8 = QStringLiteral("[Check]\nAutoCheck=1\n[SYSTEM]\nID1=1\nStationName1=202동\n").toUtf8();
    const char* const sections[] = {"Check", "Login", "SYSTEM", "DB", "New"};
    const char* const keys[] = {"DebugCheck", "AutoCheck", "ID", "PW", "ID1", "StationName1", "ID2", "Port", "k"};
    // Characters that mean something to the parser, plus three bytes outside ASCII that upset the
    // guess between encodings. The array is no string, so the NUL is one of the choices.
    const char specials[] = {'[', ']', '=', ';', '\r', '\n', '\0', ' ', '"', '\xEB', '\xB5', '\xFF'};

    // Thousands of synced writes: on a RAM disk when there is one, so the disk sets no pace.
    QTemporaryDir ramDir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/ini_test-XXXXXX")
                                                                    : QDir::tempPath() + QStringLiteral("/ini_test-XXXXXX"));
    ASSERT_TRUE(ramDir.isValid());
    // Hides the fixture's path of the same name, so this test does all its writing in ramDir.
    const QString path = ramDir.filePath(QStringLiteral("fuzz.INI"));

    // The fixed seed gives a build the same inputs on each run, so a reported iteration can be
    // repeated.
    std::mt19937 rng(20240611);
    // Returns 0 to n - 1. n must not be zero, as the remainder would be undefined, which is why
    // callers add 1 to a size that may be zero.
    const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };

    for (int iteration = 0; iteration < 3000; ++iteration) {
        QByteArray bytes;
        // 0 gives 0 to 399 random bytes; 1 and 2 damage the CP949 file or the UTF-8 file with one
        // to eight edits.
        const size_t shape = pick(3);
        if (shape == 0) {
            bytes.resize(static_cast<qsizetype>(pick(400)));
            for (char& b : bytes)
                b = static_cast<char>(rng() & 0xFF);
        } else {
            bytes = shape == 1 ? valid : validUtf8;
            const size_t edits = 1 + pick(8);
            for (size_t e = 0; e < edits; ++e) {
                // May equal the size, which allows inserting at the very end and keeps pick from
                // getting 0 once the removals have emptied the array.
                const qsizetype at = static_cast<qsizetype>(pick(static_cast<size_t>(bytes.size()) + 1));
                switch (pick(4)) {
                case 0:
                    bytes.insert(at, specials[pick(sizeof specials)]);
                    break;
                case 1:
                    bytes.remove(at, static_cast<qsizetype>(1 + pick(6)));
                    break;
                case 2:
                    // A position equal to the size has no byte to overwrite, so this edit is
                    // skipped there.
                    if (at < bytes.size())
                        bytes[at] = static_cast<char>(rng() & 0xFF);
                    break;
                default:
                    // Inserts a copy of up to 19 of its own bytes, which can yield repeated keys,
                    // repeated headers and torn lines. mid returns a separate array, so inserting
                    // into the source does no harm.
                    bytes.insert(at, bytes.mid(static_cast<qsizetype>(pick(static_cast<size_t>(bytes.size()) + 1)),
                                               static_cast<qsizetype>(pick(20))));
                    break;
                }
            }
        }
        // Prints the damaged input as hex with any failure, so it can be turned into a fixed case
        // without running the generator.
        SCOPED_TRACE(::testing::Message() << "iteration " << iteration << " bytes " << bytes.toHex().constData());
        WriteBytes(path, bytes);

        IniFile ini(path);
        QStringList before;
        for (const char* s : sections)
            for (const char* k : keys) {
                before << ini.ReadString(QString::fromLatin1(s), QString::fromLatin1(k), QStringLiteral("<none>"));
                (void)ini.ReadInteger(QString::fromLatin1(s), QString::fromLatin1(k), -1);
            }

        const size_t ws = pick(std::size(sections));
        const size_t wk = pick(std::size(keys));
        const QString section = QString::fromLatin1(sections[ws]);
        const QString key = QString::fromLatin1(keys[wk]);
        // Iteration 12 writes "v12동": the number makes each value new, and the Hangul syllable
        // forces the encoding choice on every write.
        const QString value = QStringLiteral("v%1동").arg(iteration);
        ini.WriteString(section, key, value);
        const QByteArray written = ReadBytes(path);

        const IniFile again(path);
        // Counts through both loops in the order in which before was filled, so the index is s * 9
        // + k: SYSTEM is 2 and ID2 is 6, which gives 24. The two loops must keep the same nesting.
        int i = 0;
        for (size_t s = 0; s < std::size(sections); ++s)
            for (size_t k = 0; k < std::size(keys); ++k, ++i) {
                const QString got = again.ReadString(QString::fromLatin1(sections[s]), QString::fromLatin1(keys[k]),
                                                     QStringLiteral("<none>"));
                // The written key must have the new value; the other 44 of the 45 pairs must read
                // as before, missing ones included.
                if (s == ws && k == wk)
                    ASSERT_EQ(got, value);
                else
                    ASSERT_EQ(got, before[i]) << sections[s] << "/" << keys[k];
            }

        // The instance that made the first write stores the same value again, and the file must
        // stay the same byte for byte, so repeated saves cannot pile up lines or blanks.
        ini.WriteString(section, key, value);
        ASSERT_EQ(ReadBytes(path), written);
    }
}

} // namespace
