// The texts of system errors and signals as the program shows them.
#ifndef SSLPULL_ERROR_TEXT_H_
#define SSLPULL_ERROR_TEXT_H_

#include <string>

// The system's standard description of an error number, first letter in lower
// case ("no such file or directory"). Numbers without a description of their
// own here (41, 58, anything above 132, and anything unknown) read "errno N".
std::string systemErrorText(int errnum);

// The system's standard description of a signal, first letter in lower case
// ("segmentation fault"), except that descriptions opening with an acronym
// keep it ("CPU time limit exceeded", "I/O possible"). A signal without a
// description (the real-time ones, or an unknown number) reads "signal N".
std::string signalText(int signo);

#endif  // SSLPULL_ERROR_TEXT_H_
