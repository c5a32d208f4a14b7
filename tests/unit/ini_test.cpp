#include "config/IniFile.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iconv.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

mode_t ModeOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The test's own CP949 encoder, independent of the one under test.
QByteArray ToCp949(const QString& text)
{
    iconv_t cd = iconv_open("CP949", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    QByteArray in = text.toUtf8();
    QByteArray out(in.size() * 2 + 8, '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    out.truncate(outp - out.data());
    return out;
}

class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("norva-dudazur.INI"));
};

// ---------------------------------------------------------------------------------------
// Reading

TEST_F(IniTest, ReadsLikeTheWindowsReader)
{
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
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(IniTest, SeesChangesMadeByAnotherWriter)
{
    WriteBytes(path, "[A]\nk=1\n");
    const IniFile reader(path);
    ASSERT_EQ(reader.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 1);
    IniFile writer(path);
    writer.WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 2);
    EXPECT_EQ(reader.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 2);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST_F(IniTest, WriteChangesOnlyWhatItMust)
{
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.before);
        IniFile ini(path);
        ini.WriteString(QString::fromLatin1(c.section), QString::fromLatin1(c.key), c.value);
        EXPECT_EQ(ReadBytes(path), c.after);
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
    EXPECT_EQ(ReadBytes(path), QByteArray("[SYSTEM]\r\nStationName1=202\xEB\x8F\x99\r\nID1=-3\r\n"));
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("system"), QStringLiteral("stationname1"), QString()),
              QStringLiteral("202동"));
    // No temp files are left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(IniTest, RewriteKeepsTheFileMode)
{
    WriteBytes(path, "[A]\nk=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    IniFile ini(path);
    ini.WriteInteger(QStringLiteral("A"), QStringLiteral("k"), 2);
    EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(IniTest, Utf8BomIsSkippedAndKept)
{
    WriteBytes(path, "\xEF\xBB\xBF[SYSTEM]\nStationName1=202\xEB\x8F\x99\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()),
              QStringLiteral("202동"));
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QStringLiteral("205동"));
    EXPECT_EQ(ReadBytes(path),
              QByteArray("\xEF\xBB\xBF[SYSTEM]\nStationName1=202\xEB\x8F\x99\nStationName2=205\xEB\x8F\x99\n"));
}

TEST_F(IniTest, Cp949FileIsReadAndWrittenInCp949)
{
    const QString text = QStringLiteral("; 관측소\r\n[SYSTEM]\r\nID1=1\r\nStationName1=202동\r\n[DB]\r\nIP=127.0.0.1\r\n");
    const QByteArray cp949 = ToCp949(text);
    ASSERT_NE(cp949, text.toUtf8());
    WriteBytes(path, cp949);

    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QString()),
              QStringLiteral("202동"));
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QStringLiteral("205동"));
    ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QStringLiteral("101동"));
    EXPECT_EQ(ReadBytes(path),
              ToCp949(QStringLiteral(
                  "; 관측소\r\n[SYSTEM]\r\nID1=1\r\nStationName1=101동\r\nStationName2=205동\r\n[DB]\r\nIP=127.0.0.1\r\n")));

    // A character the code page lacks becomes '?', as the ANSI functions do.
    ini.WriteString(QStringLiteral("DB"), QStringLiteral("DataBase"), QStringLiteral("aกb동"));
    EXPECT_TRUE(ReadBytes(path).endsWith(QByteArray("DataBase=a?b") + ToCp949(QStringLiteral("동")) + "\r\n"));
    EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("DB"), QStringLiteral("DataBase"), QString()),
              QStringLiteral("a?b동"));
}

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

TEST_F(IniTest, UnwritableFolderThrowsNamingTheFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    WriteBytes(path, "[A]\nk=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
    IniFile existing(path);
    IniFile fresh(dir.filePath(QStringLiteral("new.INI")));
    ExpectWriteError(existing, "Permission denied");
    ExpectWriteError(fresh, "Permission denied");
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);

    // A failed write changes neither the disk nor what is read.
    EXPECT_EQ(ReadBytes(path), QByteArray("[A]\nk=1\n"));
    EXPECT_EQ(existing.ReadInteger(QStringLiteral("A"), QStringLiteral("k"), 0), 1);
    EXPECT_FALSE(fresh.Exists());
}

// The same failure in a form that holds for root too.
TEST_F(IniTest, FolderThatIsNoFolderThrowsNamingTheFile)
{
    WriteBytes(dir.filePath(QStringLiteral("plain")), "x");
    IniFile underFile(dir.filePath(QStringLiteral("plain/x.INI")));
    ExpectWriteError(underFile, "Not a directory");
    IniFile missing(dir.filePath(QStringLiteral("no/such/folder/x.INI")));
    ExpectWriteError(missing, "No such file or directory");
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.ReadString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("d")), QStringLiteral("d"));
}

// ---------------------------------------------------------------------------------------
// Bad input

TEST_F(IniTest, BadInputStillLoads)
{
    const QByteArray longValue(1024 * 1024, 'v');
    struct Case {
        const char* name;
        QByteArray bytes;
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
        ini.WriteString(QStringLiteral("Z"), QStringLiteral("z"), QStringLiteral("1"));
        EXPECT_EQ(IniFile(path).ReadString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("def")),
                  c.expectedK);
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
    const char specials[] = {'[', ']', '=', ';', '\r', '\n', '\0', ' ', '"', '\xEB', '\xB5', '\xFF'};

    // Thousands of synced writes: on a RAM disk when there is one, so the disk sets no pace.
    QTemporaryDir ramDir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/ini_test-XXXXXX")
                                                                    : QDir::tempPath() + QStringLiteral("/ini_test-XXXXXX"));
    ASSERT_TRUE(ramDir.isValid());
    const QString path = ramDir.filePath(QStringLiteral("fuzz.INI"));

    std::mt19937 rng(20240611);
    const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };

    for (int iteration = 0; iteration < 3000; ++iteration) {
        QByteArray bytes;
        const size_t shape = pick(3);
        if (shape == 0) {
            bytes.resize(static_cast<qsizetype>(pick(400)));
            for (char& b : bytes)
                b = static_cast<char>(rng() & 0xFF);
        } else {
            bytes = shape == 1 ? valid : validUtf8;
            const size_t edits = 1 + pick(8);
            for (size_t e = 0; e < edits; ++e) {
                const qsizetype at = static_cast<qsizetype>(pick(static_cast<size_t>(bytes.size()) + 1));
                switch (pick(4)) {
                case 0:
                    bytes.insert(at, specials[pick(sizeof specials)]);
                    break;
                case 1:
                    bytes.remove(at, static_cast<qsizetype>(1 + pick(6)));
                    break;
                case 2:
                    if (at < bytes.size())
                        bytes[at] = static_cast<char>(rng() & 0xFF);
                    break;
                default:
                    bytes.insert(at, bytes.mid(static_cast<qsizetype>(pick(static_cast<size_t>(bytes.size()) + 1)),
                                               static_cast<qsizetype>(pick(20))));
                    break;
                }
            }
        }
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
        const QString value = QStringLiteral("v%1동").arg(iteration);
        ini.WriteString(section, key, value);
        const QByteArray written = ReadBytes(path);

        const IniFile again(path);
        int i = 0;
        for (size_t s = 0; s < std::size(sections); ++s)
            for (size_t k = 0; k < std::size(keys); ++k, ++i) {
                const QString got = again.ReadString(QString::fromLatin1(sections[s]), QString::fromLatin1(keys[k]),
                                                     QStringLiteral("<none>"));
                if (s == ws && k == wk)
                    ASSERT_EQ(got, value);
                else
                    ASSERT_EQ(got, before[i]) << sections[s] << "/" << keys[k];
            }

        ini.WriteString(section, key, value);
        ASSERT_EQ(ReadBytes(path), written);
    }
}

} // namespace
