/*
 * Builds both texts from SSLPULL_VERSION, a string literal joined at compile time.
 */
#include "version.h"

std::string versionLine() { return "sslpull " SSLPULL_VERSION; }

std::string programVersion() { return SSLPULL_VERSION; }
