#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <sys/mount.h>

// A small filesystem of the test's own (needs the right to mount; skipped otherwise).
class TinyFs {
public:
    explicit TinyFs(const QString& path, const char* size) : path_(QFile::encodeName(path))
    {
        const QByteArray opts = QByteArray("size=") + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.constData(), "tmpfs", 0, opts.constData()) == 0;
    }
    ~TinyFs()
    {
        if (mounted_)
            ::umount2(path_.constData(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    bool Remount(bool readOnly) const
    {
        return ::mount("tmpfs", path_.constData(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    QByteArray path_;
    bool mounted_ = false;
};

// Fills the filesystem of `path`'s folder to the last byte.
inline void Fill(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray chunk(512, 'x');
    while (f.write(chunk) == chunk.size() && f.flush()) {
    }
    f.close();
}
