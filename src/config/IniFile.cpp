#include "config/IniFile.h"

#include "config/TextNumber.h"
#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Encodings

// What a scan of text as UTF-8 found.
struct Utf8Scan {
    bool valid = true;
    bool nonAscii = false;     // at least one multi-byte sequence
    bool longSequence = false; // at least one sequence of three or four bytes
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off tail.
Utf8Scan ScanUtf8(const char* data, qsizetype size)
{
    Utf8Scan scan;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    while (i < size) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            scan.valid = false;
            return scan;
        }
        if (size - i < len) {
            scan.valid = false;
            return scan;
        }
        for (int k = 1; k < len; ++k) {
            const unsigned char t = p[i + k];
            if ((t & 0xC0) != 0x80) {
                scan.valid = false;
                return scan;
            }
            cp = (cp << 6) | (t & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            scan.valid = false;
            return scan;
        }
        scan.nonAscii = true;
        if (len >= 3)
            scan.longSequence = true;
        i += len;
    }
    return scan;
}

bool IsValidUtf8(QByteArrayView bytes)
{
    return ScanUtf8(bytes.data(), bytes.size()).valid;
}

// One conversion descriptor per direction and thread, opened on first use.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (valid())
            iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

IconvHandle& FromCp949()
{
    thread_local IconvHandle h("UTF-8", "CP949");
    return h;
}

IconvHandle& ToCp949()
{
    thread_local IconvHandle h("CP949", "UTF-8");
    return h;
}

struct Substitute {
    size_t skip;     // input bytes to pass over
    QByteArray text; // what to put out instead
};

// Runs the whole input through iconv; a sequence it cannot take is replaced by what
// onBad says, and the conversion goes on after it.
template <typename OnBad>
QByteArray Convert(iconv_t cd, const QByteArray& in, qsizetype outPerIn, OnBad onBad)
{
    QByteArray out;
    out.resize(in.size() * outPerIn + 16);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(in.constData());
    size_t inLeft = static_cast<size_t>(in.size());
    qsizetype used = 0;
    while (inLeft > 0) {
        char* outp = out.data() + used;
        size_t outLeft = static_cast<size_t>(out.size() - used);
        const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        used = outp - out.data();
        if (r != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // EILSEQ, or EINVAL for a sequence cut off at the end.
        const Substitute sub = onBad(reinterpret_cast<const unsigned char*>(inp), inLeft);
        if (out.size() - used < sub.text.size())
            out.resize(out.size() * 2 + sub.text.size());
        std::memcpy(out.data() + used, sub.text.constData(), static_cast<size_t>(sub.text.size()));
        used += sub.text.size();
        const size_t n = std::min(inLeft, std::max<size_t>(1, sub.skip));
        inp += n;
        inLeft -= n;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.truncate(used);
    return out;
}

QString DecodeCp949(const QByteArray& bytes)
{
    IconvHandle& h = FromCp949();
    if (!h.valid())
        return QString::fromLatin1(bytes);
    // A byte CP949 does not know becomes U+FFFD; the raw bytes of the line stay untouched
    // in the file, so nothing is lost by a rewrite.
    const QByteArray utf8 = Convert(h.get(), bytes, 3, [](const unsigned char*, size_t) {
        return Substitute{1, QByteArray("\xEF\xBF\xBD")};
    });
    return QString::fromUtf8(utf8);
}

// Strict: every byte pair must be one the code page maps; nothing is substituted.
bool IsValidCp949(QByteArrayView bytes)
{
    IconvHandle& h = FromCp949();
    if (!h.valid())
        return false;
    iconv(h.get(), nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(bytes.data());
    size_t inLeft = static_cast<size_t>(bytes.size());
    char buf[4096];
    while (inLeft > 0) {
        char* outp = buf;
        size_t outLeft = sizeof buf;
        if (iconv(h.get(), &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno != E2BIG)
            return false;
    }
    return true;
}

int Utf8SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

QByteArray EncodeCp949(const QString& text)
{
    IconvHandle& h = ToCp949();
    if (!h.valid()) {
        QByteArray out;
        for (QChar c : text)
            out.append(c.unicode() < 0x100 ? static_cast<char>(c.unicode()) : '?');
        return out;
    }
    // Characters the code page lacks become '?'.
    return Convert(h.get(), text.toUtf8(), 2, [](const unsigned char* p, size_t) {
        return Substitute{static_cast<size_t>(Utf8SequenceLength(*p)), QByteArray("?")};
    });
}

// ---------------------------------------------------------------------------------------
// Lines

// The blanks stripped around names and values.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

void TrimRange(const QByteArray& s, qsizetype& from, qsizetype& to)
{
    while (from < to && IsBlank(s[from]))
        ++from;
    while (to > from && IsBlank(s[to - 1]))
        --to;
}

enum class LineKind { Other, Section, Key };

struct Line {
    QByteArray raw;  // without its line end
    QByteArray eol;  // "\r\n", "\n", or empty for a last line without one
    LineKind kind = LineKind::Other;
    QString name;    // section or key name
    QString value;   // key value, blanks stripped
    qsizetype eqPos = -1;
    bool cp949 = false;  // the encoding the line is read and rewritten in
};

// The structural characters ([ ] = ;) are ASCII and never occur inside a multi-byte
// character of UTF-8 or CP949, so the line is split on bytes and only names and values
// are decoded.
void ParseLine(Line& line, bool cp949)
{
    line.cp949 = cp949;
    const auto decode = [cp949](const QByteArray& b) {
        return cp949 ? DecodeCp949(b) : QString::fromUtf8(b);
    };
    const QByteArray& s = line.raw;
    qsizetype from = 0;
    qsizetype to = s.size();
    TrimRange(s, from, to);
    line.kind = LineKind::Other;
    if (from == to || s[from] == ';')
        return;
    if (s[from] == '[') {
        const qsizetype close = s.indexOf(']', from + 1);
        if (close < 0)
            return;
        qsizetype a = from + 1;
        qsizetype b = close;
        TrimRange(s, a, b);
        line.kind = LineKind::Section;
        line.name = decode(s.mid(a, b - a));
        return;
    }
    const qsizetype eq = s.indexOf('=', from);
    if (eq < 0)
        return;
    qsizetype ka = from;
    qsizetype kb = eq;
    TrimRange(s, ka, kb);
    qsizetype va = eq + 1;
    qsizetype vb = to;
    TrimRange(s, va, vb);
    line.kind = LineKind::Key;
    line.eqPos = eq;
    line.name = decode(s.mid(ka, kb - ka));
    line.value = decode(s.mid(va, vb - va));
}

bool SameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Names and values must not break the line structure of the file.
QString OneLine(const QString& s)
{
    QString out = s;
    for (QChar& c : out) {
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            c = u' ';
    }
    return out;
}

QString SystemMessage(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

struct FileSignature {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileSignature Of(const QByteArray& nativePath)
    {
        FileSignature sig;
        struct stat st {};
        if (::stat(nativePath.constData(), &st) == 0) {
            sig.present = true;
            sig.dev = st.st_dev;
            sig.ino = st.st_ino;
            sig.size = st.st_size;
            sig.mtime = st.st_mtim;
            sig.ctime = st.st_ctim;
        }
        return sig;
    }

    bool operator==(const FileSignature& o) const
    {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The temporary files of a write: "." + the file's name + ".tmp-" + six characters that
// mkstemp picks from letters and digits.
QString TempPrefix(const QFileInfo& info)
{
    return QStringLiteral(".") + info.fileName() + QStringLiteral(".tmp-");
}
constexpr int kTempUniqueChars = 6;

Error WriteError(const QString& path, int err)
{
    return Error(QStringLiteral("Unable to write to %1: %2").arg(path, SystemMessage(err)));
}

// The whole file, or the errno that stopped the read: the operator is told the system's
// own reason (a folder in the file's place, no permission, a failing disk). O_NONBLOCK
// keeps a FIFO in the file's place from hanging the start.
int ReadWhole(const QByteArray& nativePath, QByteArray& out)
{
    out.clear();
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A FIFO without a writer's data: nothing to read, as from an empty file.
            if (errno == EAGAIN)
                return 0;
            return errno;
        }
        if (n == 0)
            return 0;
        out.append(buf, n);
    }
}

int WriteWhole(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

class FdCloser {
public:
    explicit FdCloser(int& fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int& fd_;
};

// Writes through a temporary file beside the target, synced and then renamed over it, so
// that a crash leaves either the old file or the new one, never half of one. The file's
// own permissions decide first: a file this process may not write is never replaced.
void WriteSettingsFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    const bool exists = ::stat(native.constData(), &st) == 0;

    // Opening for writing lets the system answer for modes, ACLs, read-only mounts and
    // immutable files alike. O_NONBLOCK only keeps a FIFO in the file's place from hanging us.
    int fileFd = -1;
    int fileError = 0;
    if (exists) {
        fileFd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fileFd < 0)
            fileError = errno;
    }
    const FdCloser closeFile(fileFd);
    IniFile::WriteDecision decision = IniFile::ChooseWriteMethod(exists, fileError, 0);
    if (decision.method == IniFile::WriteMethod::Fail)
        throw WriteError(path, decision.failError);

    const QFileInfo info(path);
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QLatin1Char('/') + TempPrefix(info) +
                                        QString(kTempUniqueChars, QLatin1Char('X')));
    int tmpFd = ::mkstemp(tmpl.data());
    decision = IniFile::ChooseWriteMethod(exists, fileError, tmpFd < 0 ? errno : 0);

    if (decision.method == IniFile::WriteMethod::Replace) {
        const FdCloser closeTemp(tmpFd);
        const auto abandon = [&](int err) {
            ::unlink(tmpl.constData());
            return WriteError(path, err);
        };
        if (::fchmod(tmpFd, exists ? (st.st_mode & 07777) : 0600) != 0)
            throw abandon(errno);
        // Root rewriting somebody's file leaves it theirs; for anyone else this is a no-op
        // or refused, and the file is ours anyway.
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
            if (::fchown(tmpFd, st.st_uid, st.st_gid) != 0) {
                // Not root: the file was writable to us, and the new one is ours.
            }
        }
        if (const int err = WriteWhole(tmpFd, bytes))
            throw abandon(err);
        if (::fsync(tmpFd) != 0)
            throw abandon(errno);
        const int closeRc = ::close(tmpFd);
        tmpFd = -1;
        if (closeRc != 0)
            throw abandon(errno);
        if (::rename(tmpl.constData(), native.constData()) == 0) {
            const int dirFd = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
            if (dirFd >= 0) {
                ::fsync(dirFd);
                ::close(dirFd);
            }
            return;
        }
        // A file that is a mount point of its own, or one in a sticky folder that is not
        // ours, cannot be renamed over; it may still be written in place.
        const int renameError = errno;
        ::unlink(tmpl.constData());
        decision = IniFile::ChooseWriteMethod(exists, fileError, renameError);
    }

    if (decision.method == IniFile::WriteMethod::InPlace) {
        const int flags = ::fcntl(fileFd, F_GETFL);
        if (flags < 0 || ::fcntl(fileFd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            throw WriteError(path, errno);
        // New content first, then the length: a file of the same length (a switch going
        // from 0 to 1) is never shorter than whole at any moment.
        if (::lseek(fileFd, 0, SEEK_SET) < 0)
            throw WriteError(path, errno);
        if (const int err = WriteWhole(fileFd, bytes))
            throw WriteError(path, err);
        if (::ftruncate(fileFd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fileFd) != 0)
            throw WriteError(path, errno);
        return;
    }
    throw WriteError(path, decision.failError);
}

} // namespace

struct IniFile::Impl {
    QString givenPath;
    QString path;
    QByteArray nativePath;
    bool exists = false;
    bool cp949 = false;   // new lines are written in CP949
    bool unreadable = false;  // present but could not be read: never overwrite it blindly
    int readErrno = 0;
    QByteArray bom;
    std::vector<Line> lines;
    FileSignature signature;

    void Load()
    {
        lines.clear();
        bom.clear();
        cp949 = false;
        unreadable = false;
        readErrno = 0;
        signature = FileSignature::Of(nativePath);
        exists = signature.present;
        if (!exists)
            return;

        QByteArray all;
        if (const int err = ReadWhole(nativePath, all)) {
            unreadable = true;
            readErrno = err;
            return;
        }

        if (all.startsWith("\xEF\xBB\xBF")) {
            bom = all.left(3);
            all.remove(0, 3);
        }
        int utf8Lines = 0;
        int cp949Lines = 0;

        qsizetype pos = 0;
        while (pos < all.size()) {
            const qsizetype nl = all.indexOf('\n', pos);
            Line line;
            if (nl < 0) {
                line.raw = all.mid(pos);
                pos = all.size();
            } else {
                qsizetype end = nl;
                if (end > pos && all[end - 1] == '\r') {
                    --end;
                    line.eol = "\r\n";
                } else {
                    line.eol = "\n";
                }
                line.raw = all.mid(pos, end - pos);
                pos = nl + 1;
            }
            const bool lineCp949 = JudgeCp949(line.raw);
            if (lineCp949)
                ++cp949Lines;
            else if (ScanUtf8(line.raw.constData(), line.raw.size()).nonAscii)
                ++utf8Lines;
            ParseLine(line, lineCp949);
            lines.push_back(std::move(line));
        }
        // New lines follow the majority; a tie keeps CP949, the encoding of the Windows
        // INI functions; a file of ASCII only is UTF-8.
        cp949 = bom.isEmpty() && cp949Lines > 0 && cp949Lines >= utf8Lines;
    }

    // Each line is judged on its own, so one line in the other encoding garbles neither
    // the rest of the file nor itself. A byte-order mark declares UTF-8: there only lines
    // that are not UTF-8 at all are CP949.
    bool JudgeCp949(QByteArrayView raw) const
    {
        return bom.isEmpty() ? GuessEncoding(raw) == Encoding::Cp949 : !IsValidUtf8(raw);
    }

    // Whether bytes in the given encoding will be read back in it.
    bool ReadsBackAs(const QByteArray& raw, bool inCp949) const
    {
        return JudgeCp949(raw) == inCp949 || !ScanUtf8(raw.constData(), raw.size()).nonAscii;
    }

    // Puts `head` (bytes kept from the line) and `text` into the line in the preferred
    // encoding, or in the other one where the preferred one would be read back in the
    // wrong one (a CP949 value that passes for UTF-8 in a file with a byte-order mark).
    void Fill(Line& line, const QByteArray& head, const QString& text, bool preferCp949) const
    {
        for (const bool inCp949 : {preferCp949, !preferCp949}) {
            const QByteArray raw = head + Encode(text, inCp949);
            if (ReadsBackAs(raw, inCp949)) {
                line.raw = raw;
                ParseLine(line, inCp949);
                return;
            }
        }
        line.raw = head + Encode(text, preferCp949);
        ParseLine(line, JudgeCp949(line.raw));
    }

    // Changes made by other writers since the last access are seen.
    void Refresh()
    {
        if (!(FileSignature::Of(nativePath) == signature))
            Load();
    }

    // Index of the first header of the section, or -1.
    qsizetype FindSection(const std::vector<Line>& ls, const QString& section) const
    {
        for (size_t i = 0; i < ls.size(); ++i) {
            if (ls[i].kind == LineKind::Section && SameName(ls[i].name, section))
                return static_cast<qsizetype>(i);
        }
        return -1;
    }

    // One past the last line of the section that starts at header.
    static qsizetype SectionEnd(const std::vector<Line>& ls, qsizetype header)
    {
        qsizetype i = header + 1;
        while (i < static_cast<qsizetype>(ls.size()) && ls[i].kind != LineKind::Section)
            ++i;
        return i;
    }

    const Line* FindKey(const QString& section, const QString& key) const
    {
        const qsizetype header = FindSection(lines, section);
        if (header < 0)
            return nullptr;
        const qsizetype end = SectionEnd(lines, header);
        for (qsizetype i = header + 1; i < end; ++i) {
            if (lines[i].kind == LineKind::Key && SameName(lines[i].name, key))
                return &lines[i];
        }
        return nullptr;
    }

    QByteArray LineEnd() const
    {
        for (const Line& l : lines) {
            if (!l.eol.isEmpty())
                return l.eol;
        }
        return "\r\n";
    }

    static QByteArray Encode(const QString& text, bool inCp949)
    {
        return inCp949 ? EncodeCp949(text) : text.toUtf8();
    }

    Line MakeLine(const QString& text, const QByteArray& eol) const
    {
        Line line;
        line.eol = eol;
        Fill(line, QByteArray(), text, cp949);
        return line;
    }

    // Sets one key in `next`, a copy of the lines being prepared for one write.
    void Apply(std::vector<Line>& next, const QString& sectionIn, const QString& keyIn, const QString& valueIn) const
    {
        const QString section = OneLine(sectionIn);
        const QString key = OneLine(keyIn);
        const QString value = OneLine(valueIn);

        const QByteArray eol = LineEnd();
        const qsizetype header = FindSection(next, section);
        if (header >= 0) {
            const qsizetype end = SectionEnd(next, header);
            qsizetype found = -1;
            qsizetype after = header;  // new keys go after the last entry of the section
            for (qsizetype i = header + 1; i < end; ++i) {
                if (next[i].kind == LineKind::Key && found < 0 && SameName(next[i].name, key))
                    found = i;
                if (next[i].kind != LineKind::Other)
                    after = i;
                else {
                    qsizetype a = 0;
                    qsizetype b = next[i].raw.size();
                    TrimRange(next[i].raw, a, b);
                    if (a < b && next[i].raw[a] != ';')
                        after = i;
                }
            }
            if (found >= 0) {
                // Keep the key as spelled and spaced in the file; only the value changes.
                Line& l = next[found];
                qsizetype va = l.eqPos + 1;
                qsizetype vb = l.raw.size();
                TrimRange(l.raw, va, vb);
                const qsizetype keep = va < vb ? va : l.eqPos + 1;
                Fill(l, l.raw.left(keep), value, l.cp949);
            } else {
                if (next[after].eol.isEmpty())
                    next[after].eol = eol;
                next.insert(next.begin() + after + 1, MakeLine(key + u'=' + value, eol));
            }
        } else {
            if (!next.empty() && next.back().eol.isEmpty())
                next.back().eol = eol;
            next.push_back(MakeLine(u'[' + section + u']', eol));
            next.push_back(MakeLine(key + u'=' + value, eol));
        }
    }

    void Write(const std::vector<IniFile::Entry>& entries)
    {
        Refresh();
        if (unreadable) {
            throw Error(QStringLiteral("Unable to write to %1: %2").arg(path, SystemMessage(readErrno)));
        }
        std::vector<Line> next = lines;
        for (const IniFile::Entry& e : entries)
            Apply(next, e.section, e.key, e.value);

        QByteArray bytes = bom;
        for (const Line& l : next) {
            bytes += l.raw;
            bytes += l.eol;
        }
        WriteSettingsFile(path, bytes);

        lines = std::move(next);
        exists = true;
        signature = FileSignature::Of(nativePath);
    }
};

IniFile::IniFile(const QString& path) : d_(std::make_unique<Impl>())
{
    d_->givenPath = path;
    d_->path = path;
    // Write through a link to the file it names rather than replacing the link.
    const QFileInfo info(path);
    if (info.isSymLink() && info.exists())
        d_->path = info.canonicalFilePath();
    d_->nativePath = QFile::encodeName(d_->path);
    d_->Load();
}

IniFile::~IniFile() = default;

QString IniFile::FileName() const
{
    return d_->givenPath;
}

bool IniFile::Exists() const
{
    d_->Refresh();
    return d_->exists;
}

int IniFile::ReadError() const
{
    d_->Refresh();
    return d_->unreadable ? d_->readErrno : 0;
}

QString IniFile::ReadErrorText() const
{
    const int err = ReadError();
    return err ? SystemMessage(err) : QString();
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const
{
    d_->Refresh();
    const Line* line = d_->FindKey(section, key);
    if (!line)
        return def;
    // One pair of matching quotes around the value is dropped.
    const QString& v = line->value;
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.mid(1, v.size() - 2);
    return v;
}

int IniFile::ReadInteger(const QString& section, const QString& key, int def) const
{
    const QString text = ReadString(section, key, QString());
    if (text.isEmpty())
        return def;
    return IntTextOr(text, def);
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    d_->Write({{section, key, value}});
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value)
{
    d_->Write({{section, key, QString::number(value)}});
}

void IniFile::WriteAll(const std::vector<Entry>& entries)
{
    d_->Write(entries);
}

IniFile::Encoding IniFile::FileEncoding() const
{
    d_->Refresh();
    return d_->cp949 ? Encoding::Cp949 : Encoding::Utf8;
}

IniFile::Encoding IniFile::GuessEncoding(QByteArrayView bytes)
{
    const Utf8Scan scan = ScanUtf8(bytes.data(), bytes.size());
    if (!scan.valid)
        return Encoding::Cp949;
    // Hangul in UTF-8 always takes three bytes; CP949 Hangul that passes for UTF-8 at all
    // does so as two-byte sequences (Latin letters with marks).
    if (!scan.nonAscii || scan.longSequence)
        return Encoding::Utf8;
    return IsValidCp949(bytes) ? Encoding::Cp949 : Encoding::Utf8;
}

IniFile::WriteDecision IniFile::ChooseWriteMethod(bool fileExists, int fileError, int tempError)
{
    if (fileExists && fileError != 0)
        return {WriteMethod::Fail, fileError};
    if (tempError == 0)
        return {WriteMethod::Replace};
    // The folder's answers, not the file's: no new entry may be made there (EACCES, EPERM,
    // EROFS on a folder mounted read-only around a writable file) or the file cannot be
    // renamed over (a mount point of its own: EBUSY, EXDEV). A full disk or a failing one
    // fails the write rather than risk the only copy.
    switch (tempError) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EXDEV:
        if (fileExists)
            return {WriteMethod::InPlace};
        break;
    default:
        break;
    }
    return {WriteMethod::Fail, tempError};
}

int IniFile::RemoveLeftovers(const QString& path)
{
    // Writes go to the file a link names, so their leftovers lie beside that file.
    QFileInfo info(path);
    if (info.isSymLink() && info.exists())
        info = QFileInfo(info.canonicalFilePath());
    const QByteArray prefix = QFile::encodeName(TempPrefix(info));
    const QByteArray folder = QFile::encodeName(info.absolutePath());

    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return 0;
    const uid_t me = ::geteuid();
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        if (!name.startsWith(prefix) || name.size() != prefix.size() + kTempUniqueChars)
            continue;
        const QByteArrayView unique = name.sliced(prefix.size());
        if (!std::all_of(unique.begin(), unique.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            }))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}
