#pragma once

#include "support/SiteSettings.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// Copies the relay program into `folder` with `settings` as its settings file and answers
// the environment to run it with there: a runtime folder of its own (0700) inside `folder`,
// so that no other relay on the machine holds its single-instance lock. Empty when the
// program or its settings could not be put there.
std::optional<QProcessEnvironment> PrepareRelayFolder(const QString& folder, const SiteSettings& settings);
