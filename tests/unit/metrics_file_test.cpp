// The metrics file: replaced whole or not at all, readable by node_exporter's user, and
// its failures reported once per episode.

#include "metrics/MetricsFile.h"
#include "support/TinyFs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString Strerror(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

class MetricsFileTest : public ::testing::Test {
protected:
    std::unique_ptr<MetricsFile> Make(const QString& folder)
    {
        auto f = std::make_unique<MetricsFile>(folder);
        f->OnFailure = [this](const QString& m) { failures << m; };
        f->OnResume = [this](const QString& p) { resumes << p; };
        return f;
    }
    QStringList Entries(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
    QStringList failures, resumes;
};

TEST_F(MetricsFileTest, WriteReplacesTheFileWholeReadableByAllAndLeavesNoTemporaryFile)
{
    const mode_t old = ::umask(077);
    auto f = Make(dir.path() + "/");
    EXPECT_EQ(f->Path(), dir.path() + "/norva_dudazur.prom");
    EXPECT_TRUE(f->Write("norva_dudazur_up 1\n"));
    EXPECT_TRUE(f->Write("norva_dudazur_up 0\n"));
    ::umask(old);

    EXPECT_EQ(ReadAll(f->Path()), "norva_dudazur_up 0\n");
    EXPECT_EQ(Entries(dir.path()), QStringList{"norva_dudazur.prom"});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(f->Path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "node_exporter runs as a user of its own";
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(MetricsFileTest, LeftoversAtTheTemporaryNameAreReplacedNotFollowed)
{
    const QString elsewhere = dir.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/m"));
    {
        QFile e(elsewhere);
        ASSERT_TRUE(e.open(QIODevice::WriteOnly));
        e.write("not yours");
    }
    ASSERT_TRUE(QFile::link(elsewhere, dir.path() + "/m/.norva_dudazur.prom.tmp"));
    auto f = Make(dir.path() + "/m");
    EXPECT_TRUE(f->Write("norva_dudazur_up 1\n"));
    EXPECT_EQ(ReadAll(elsewhere), "not yours");
    EXPECT_EQ(ReadAll(f->Path()), "norva_dudazur_up 1\n");
    EXPECT_EQ(Entries(dir.path() + "/m"), QStringList{"norva_dudazur.prom"});
}

TEST_F(MetricsFileTest, AMissingFolderIsReportedOnceAndItsEndOnce)
{
    const QString folder = dir.path() + "/node-exporter";
    auto f = Make(folder);
    EXPECT_FALSE(f->Write("a 1\n"));
    EXPECT_FALSE(f->Write("a 2\n"));
    EXPECT_TRUE(f->Failing());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0], folder + "/norva_dudazur.prom: " + Strerror(ENOENT));
    EXPECT_FALSE(QDir(folder).exists()) << "the folder is the installer's to make";

    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(f->Write("a 3\n"));
    EXPECT_TRUE(f->Write("a 4\n"));
    EXPECT_EQ(resumes, QStringList{folder + "/norva_dudazur.prom"});
    EXPECT_FALSE(f->Failing());

    // A new episode is reported again; a file where the folder should be is one.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
        QFile file(folder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(f->Write("a 5\n"));
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[1], folder + "/norva_dudazur.prom: " + Strerror(ENOTDIR));
}

TEST_F(MetricsFileTest, AFullOrReadOnlyFolderLeavesTheLastFileWholeAndNoTemporaryFile)
{
    const QString mnt = dir.filePath("tiny");
    ASSERT_TRUE(QDir().mkpath(mnt));
    TinyFs fs(mnt, "64k");
    if (!fs.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";

    auto f = Make(mnt);
    const QByteArray first(8 * 1024, 'a');
    ASSERT_TRUE(f->Write(first));
    Fill(mnt + "/filler");
    // Larger than what is left: the write is cut short half-way.
    EXPECT_FALSE(f->Write(QByteArray(16 * 1024, 'b')));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0], f->Path() + ": " + Strerror(ENOSPC));
    EXPECT_EQ(ReadAll(f->Path()), first);
    EXPECT_FALSE(QFile::exists(mnt + "/.norva_dudazur.prom.tmp"));

    ASSERT_TRUE(QFile::remove(mnt + "/filler"));
    EXPECT_TRUE(f->Write("b 1\n"));
    EXPECT_EQ(resumes.size(), 1);

    ASSERT_TRUE(fs.Remount(true));
    EXPECT_FALSE(f->Write("b 2\n"));
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[1], f->Path() + ": " + Strerror(EROFS));
    EXPECT_EQ(ReadAll(f->Path()), "b 1\n");
    ASSERT_TRUE(fs.Remount(false));
}

TEST_F(MetricsFileTest, AReaderSeesOneWholeFileOrTheOtherNeverAMix)
{
    auto f = Make(dir.path());
    const QByteArray a = QByteArray(512 * 1024, 'a') + "\n";
    const QByteArray b = QByteArray(700 * 1024, 'b') + "\n";
    ASSERT_TRUE(f->Write(a));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            const QByteArray got = ReadAll(f->Path());
            if (got != a && got != b)
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(f->Write(i % 2 ? a : b));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 10);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
