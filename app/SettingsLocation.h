// Where the window keeps its settings file. A portable copy keeps it beside
// the executable, as the executable's path with ".ini"; an installed program,
// whose folder the user cannot (or should not) write, keeps the same file as
// ${XDG_CONFIG_HOME:-~/.config}/modbus-test/modbus-test.ini. The file and its
// folder are made by the first write, not here.
#pragma once

#include <QString>
#include <functional>

// Tells whether a folder may be written by this user.
using TFolderWritable = std::function<bool(const QString& folder)>;

// The settings file of the program at ExecutablePath: beside it when that
// file exists, or when its folder is writable and is not InstalledBinDir (the
// folder this build installs the program into: even an administrator's run
// must not leave one user's settings there for everyone); otherwise in the
// user's configuration folder. FolderWritable defaults to the system's answer
// for the current user.
QString SettingsFilePath(const QString& ExecutablePath, const QString& InstalledBinDir = QString(),
                         const TFolderWritable& FolderWritable = nullptr);

// The same file in the user's configuration folder.
QString UserSettingsFilePath();
