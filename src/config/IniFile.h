#pragma once

#include <QByteArrayView>
#include <QString>
#include <memory>
#include <vector>

// The settings file. Section and key names match without regard to case; of two equal keys
// (or sections) the first wins. Every write reaches the disk at once and keeps the rest of
// the file (other keys, comments, order, line ends) as it was. Bad input (binary garbage,
// long lines, no final line break) never fails a load. Names and values lose surrounding
// blanks, one pair of matching quotes around a value is dropped, lines starting with ';'
// are comments, and a change made to the file by another writer is seen at the next read
// or write.
//
// Encoding. Site files come either in UTF-8 or in CP949 (the Korean ANSI code page the
// Windows INI functions write), and some CP949 text is valid UTF-8 by accident, so
// validity alone does not decide. Each line is judged on its own by GuessEncoding, so a
// line added in the other encoding garbles neither the rest of the file nor itself; a
// UTF-8 byte-order mark declares UTF-8, and then only lines that are no UTF-8 at all are
// CP949. Writes keep the encoding: a changed value takes the encoding of its line, a new
// line the one most lines of the file have (CP949 on a tie, UTF-8 for a file of ASCII or
// with the mark); either falls back to the other encoding where it would not read back.
// A new file is UTF-8 without a byte-order mark, readable and writable by its owner only.
//
// Permissions. The file's own permissions decide whether it can be changed: a file the
// process cannot write fails every write with the system's message and stays untouched.
// A write replaces the file through a temporary file beside it; where the folder refuses
// that temporary file, a writable file is rewritten in place.
class IniFile {
public:
    explicit IniFile(const QString& path);
    ~IniFile();

    QString FileName() const;
    // Whether the file existed when it was loaded (or has been written since).
    bool Exists() const;
    // The errno that kept an existing file from being read (EACCES, EISDIR, EIO, ...), 0
    // when it was read or is not there. Such a file reads as empty and is never written.
    int ReadError() const;
    // The system's text for ReadError().
    QString ReadErrorText() const;

    // Missing key: the default; present but empty: the empty text.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Decimal, or hexadecimal after "0x"/"0X"; missing, empty or no number: the default.
    int ReadInteger(const QString& section, const QString& key, int def) const;

    // Throw Error naming the file when it cannot be created or changed.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    // Several keys, in order, in one write: the file on disk goes from its old content to
    // the new one in one step, never through a state with only some of them.
    struct Entry {
        QString section, key, value;
    };
    void WriteAll(const std::vector<Entry>& entries);

    enum class Encoding { Utf8, Cp949 };
    // The encoding new lines of this file are written in.
    Encoding FileEncoding() const;

    // How a line of a file without a byte-order mark is read (the rule holds for a whole
    // file alike). Not valid UTF-8: CP949. Valid UTF-8 holding a sequence of three or four bytes
    // (Hangul syllables and Jamo among them, the text of every Korean name): UTF-8. Valid
    // UTF-8 whose only non-ASCII text is two-byte sequences (Latin, Greek, Cyrillic letters
    // that a Korean site file does not hold) and that is also valid CP949: CP949, since 217
    // Hangul syllables in CP949 are exactly such bytes. Anything else (ASCII among it): UTF-8.
    static Encoding GuessEncoding(QByteArrayView bytes);

    // How a write reaches the disk, from what the system said: `fileError` is the errno of
    // opening the existing file for writing (0: it can be written), `tempError` the errno
    // of making a temporary file beside it, or of renaming that over the file (0: fine).
    // Replace: temporary file renamed over the file. InPlace: the file itself rewritten,
    // whole, then synced; only for a writable file whose folder refuses the temporary file.
    // Fail: the write fails with the error given by `failError`.
    enum class WriteMethod { Replace, InPlace, Fail };
    struct WriteDecision {
        WriteMethod method;
        int failError = 0;
    };
    static WriteDecision ChooseWriteMethod(bool fileExists, int fileError, int tempError);

    // Removes the temporary files that writes to the settings file at `path` left behind
    // when the process was killed mid-way (they hold the whole file, passwords included):
    // only regular files of the write's own naming pattern beside the file, and only those
    // the current user owns. Returns how many were removed; failures are skipped.
    static int RemoveLeftovers(const QString& path);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
