// The current user's home directory, from the user database.
#ifndef SSLPULL_HOME_H_
#define SSLPULL_HOME_H_

#include <string>

// The home-directory field of the real user id's entry, exactly as stored
// (possibly empty); HOME is not consulted. On a failed lookup it
// writes one log line on standard error and ends the process with status 1.
std::string getUserHomeDir();

#endif  // SSLPULL_HOME_H_
