#pragma once

#include <QString>
#include <memory>

// The settings file: sections of "name=value" lines. Section and key names match without
// regard to case; of two equal keys (or sections) the first wins. Every write reaches the
// disk at once and keeps the rest of the file (other keys, comments, order, line ends) as
// it was. A file that is valid UTF-8 is read as UTF-8, anything else as CP949 (the Korean
// code page of settings files written on Korean desktop systems); writes keep the file's
// encoding; a new file is UTF-8 without a byte-order mark, readable and writable by its
// owner only. Bad input (binary garbage, long lines, no final line break) never fails a load.
// Names and values lose surrounding blanks, one pair of matching quotes around a value is
// dropped, lines starting with ';' are comments, and a change made to the file by another
// writer is seen at the next read or write.
class IniFile {
public:
    explicit IniFile(const QString& path);
    ~IniFile();

    QString FileName() const;
    // Whether the file existed when it was loaded (or has been written since).
    bool Exists() const;

    // Missing key: the default; present but empty: the empty text.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Decimal, or hexadecimal after "0x"/"0X"; missing, empty or no number: the default.
    int ReadInteger(const QString& section, const QString& key, int def) const;

    // Throw Error naming the file when it cannot be created or changed.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
