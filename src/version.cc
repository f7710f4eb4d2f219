/*
 * Adjacent literals are joined, so SSLPULL_VERSION must be a string literal.
 */
#include "version.h"

std::string versionLine() { return "sslpull " SSLPULL_VERSION; }
