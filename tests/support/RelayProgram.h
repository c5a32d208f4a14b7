#pragma once

#include "platform/DbClient.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

// The [DB] section of a settings file for the given database (LF line ends).
QString DbSection(const DbParams& db);

// The settings file of a database-mode site as the relay program reads it (CR LF): log
// saving on, automatic operation on, interval 1 s, the given home-network server and
// database.
QByteArray DatabaseSiteSettings(const DbParams& db, const QString& serverIp);

// Copies the relay program into `folder` with `settings` as its settings file and answers
// the environment to run it with there: a runtime folder of its own (0700) inside `folder`,
// so that no other relay on the machine holds its single-instance lock. Empty when the
// program or its settings could not be put there.
std::optional<QProcessEnvironment> PrepareRelayFolder(const QString& folder, const QByteArray& settings);
