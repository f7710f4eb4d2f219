// The current user's home directory, from the local user database
// (/etc/passwd, read by this program itself: no NSS module is loaded).
#ifndef SSLPULL_HOME_H_
#define SSLPULL_HOME_H_

#include <optional>
#include <string>

#include "error.h"

// Sets *home to the home-directory field of the real user id's first
// entry, exactly as stored (possibly empty); HOME is not consulted. Returns the
// lookup's failure otherwise: "user: unknown userid N", "user: lookup userid
// N: REASON" or "user: lookup userid N: internal buffer exceeds 1048576
// bytes".
std::optional<Error> getUserHomeDir(std::string* home);

#endif  // SSLPULL_HOME_H_
