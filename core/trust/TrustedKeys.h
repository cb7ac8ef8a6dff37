#pragma once

#include <QStringList>

// The minisign public keys this build trusts (the base64 line of each .pub file), set with the
// CMake setting VARN_TRUSTED_KEYS. Empty when the build trusts none: then manifests are taken
// unsigned, as before signatures existed.
QStringList builtInTrustedKeys();
