#pragma once

#include <QString>
#include <QStringList>

// Where the relay keeps its settings file, looks for its defaults file and writes its log
// folders. A copy in a folder of the operator's own keeps everything beside the
// executable (portable); an installed relay, whose executable sits in a folder the user
// may not write, uses the user's XDG folders; a service manager that names folders of its
// own (systemd's ConfigurationDirectory= and StateDirectory=) wins over both.

// What the rule looks at, gathered from the process's surroundings.
struct LocationInputs {
    QString ExePath;                 // absolute path of the executable
    bool ExeFolderWritable = false;  // the running user may create files in its folder
    QString Home;                    // the user's home folder
    QString XdgConfigHome;           // $XDG_CONFIG_HOME as set (empty: unset)
    QString XdgStateHome;            // $XDG_STATE_HOME as set
    QString ConfigurationDirectory;  // $CONFIGURATION_DIRECTORY as set (systemd)
    QString StateDirectory;          // $STATE_DIRECTORY as set (systemd)
};

struct Locations {
    bool Portable = false;       // the executable's folder holds the relay's files
    QString SettingsFile;
    QStringList DefaultsFiles;   // looked for in this order; the first that exists is read
    QString LogFolder;           // the Log<YYYYMMDD> folders go in here
};

inline const QString kSystemDefaultsFile = QStringLiteral("/etc/norva-dudazur/norva-dudazur.defaults.INI");

Locations LocationsFor(const LocationInputs& in);

// The inputs of this process: its environment and whether the executable's folder is
// writable for the user running it.
LocationInputs LocationInputsFromSystem(const QString& exePath);

// The first of `files` that exists, or empty.
QString FirstExisting(const QStringList& files);

// Makes `folder` and any missing parent with mode 0700 (the relay's files hold
// passwords and site data), but never the user's home folder `home` itself: a home that is
// missing (a service user's "/nonexistent") is not the relay's to make. Throws Error naming
// the folder when it cannot be made, or the home when it is missing.
void MakePrivateFolder(const QString& folder, const QString& home);
// The same with the home of this process ($HOME).
void MakePrivateFolder(const QString& folder);
