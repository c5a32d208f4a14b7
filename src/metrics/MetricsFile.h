#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The file node_exporter's textfile collector serves: <folder>/norva_dudazur.prom. Each
// write replaces it whole, through a temporary file in the same folder and a rename, so the
// collector never reads half a file. The temporary file's name does not end in ".prom",
// which the collector passes over.
//
// The file is readable by everyone (0644) whatever the relay's umask: node_exporter runs
// as a user of its own. The folder is never made here: a folder that is not there is a
// setting to fix, not one to guess.
//
// A write that fails is reported once per episode, and its end once, as the hour log's.
class MetricsFile {
public:
    static constexpr const char* kFileName = "norva_dudazur.prom";

    explicit MetricsFile(QString folder);

    QString Path() const { return path_; }

    // The first failed write of an episode: "<file>: <system message>".
    std::function<void(const QString& message)> OnFailure;
    // The first good write after a failure: the file written.
    std::function<void(const QString& path)> OnResume;

    // False when the file could not be replaced; it then stays as it was.
    bool Write(const QByteArray& text);
    bool Failing() const { return failing_; }

private:
    QString path_;
    QString temp_;
    bool failing_ = false;
};

// Replaces `path` with `bytes` through `temp` (same folder) and a rename, the new file with
// mode `mode`. Throws Error "<path>: <system message>"; the temporary file is then gone.
void ReplaceFileWhole(const QString& path, const QString& temp, const QByteArray& bytes, unsigned mode);
