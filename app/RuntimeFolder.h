// Qt keeps sockets and locks in the user's runtime folder (XDG_RUNTIME_DIR) and
// warns on the console when there is none, or when it is not the user's own:
// a login without a session manager sets none, and a program started through
// su or runuser keeps the caller's. The window gives Qt a folder of the user's
// own instead, the one Qt itself would fall back to, so that it starts quietly.
#pragma once

#include <string>

// Leaves XDG_RUNTIME_DIR as it is when it names a folder of this user's with
// no access for anyone else (mode 0700); otherwise points it at TempDir's
// "runtime-USER" (TempDir: $TMPDIR, else /tmp), made with mode 0700 when
// missing and given that mode when it is the user's with another. When that
// is someone else's, or cannot be made, Qt is left to warn. Nothing to do on
// Windows.
void PrepareRuntimeFolder();
