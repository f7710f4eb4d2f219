// The program's version, as -version shows it.
#ifndef SSLPULL_VERSION_H_
#define SSLPULL_VERSION_H_

#include <string>

// "sslpull " and the version the project is built as (CMake's
// PROJECT_VERSION): "sslpull 1.0.0".
std::string versionLine();

// The version alone: "1.0.0".
std::string programVersion();

#endif  // SSLPULL_VERSION_H_
