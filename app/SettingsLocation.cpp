/*
 * Chooses the window's settings file: the one beside the executable, named after it, or the one in
 * the user's configuration folder.
 */
#include "SettingsLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "QvmConfigDir.h"

QString UserSettingsFilePath() {
  return QDir(QFile::decodeName(QvmConfigDir::Path().c_str())).filePath(QStringLiteral("modbus-test.ini"));
}

QString SettingsFilePath(const QString& ExecutablePath, const QString& InstalledBinDir,
                         const TFolderWritable& FolderWritable) {
  const QFileInfo exe(ExecutablePath);
  QString base = exe.fileName();
  // Only the last extension is cut, and a leading dot is kept: "modbus-test.exe" gives
  // "modbus-test.ini", ".hidden" gives ".hidden.ini".
  if (const qsizetype dot = base.lastIndexOf(QLatin1Char('.')); dot > 0) base.truncate(dot);
  const QString folder = exe.absolutePath();
  const QString beside = QDir(folder).filePath(base + QStringLiteral(".ini"));
  if (QFileInfo::exists(beside)) return beside;

  const QString installed = InstalledBinDir.isEmpty() ? QString() : QDir(InstalledBinDir).canonicalPath();
  // Both sides are canonical paths, so a link to the install folder or a relative spelling of it
  // still counts as that folder.
  const bool installedFolder = !installed.isEmpty() && installed == QDir(folder).canonicalPath();
  const bool writable = FolderWritable ? FolderWritable(folder) : QFileInfo(folder).isWritable();
  if (writable && !installedFolder) return beside;
  return UserSettingsFilePath();
}
