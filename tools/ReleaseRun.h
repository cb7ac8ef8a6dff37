#pragma once

#include <QCommandLineParser>

// Builds a release for the update server from a folder per component: packs each folder with
// 7-Zip, adds the updater executable, writes updatevarn.cfg with the files' addresses under the
// base URL, their sizes and SHA-256 hashes, optionally an expiry date, signs it with minisign when
// asked (updatevarn.cfg.minisig), and prints what to upload. Beside each file over 8 MiB it writes
// the file's piece list (FILE.pieces), which the manifest names too. With --tree it also
// publishes the newest version's files into the chunk store (TreePublishing). Everything is built
// aside first: on any error the output folder is left as it was. Returns the exit code; throws
// Exception for what stops the release.
int runRelease(const QCommandLineParser &options);
