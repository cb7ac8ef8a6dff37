#pragma once

#include <QCommandLineParser>

// varn-release --prune: removes from the store what the trees of the newest versions do not
// name, once unnamed for the grace period, and says what it keeps and removes. Returns the exit
// code; throws Exception for what stops it.
int runPrune(const QCommandLineParser &options);
