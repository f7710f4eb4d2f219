// What the stand-in panel (fake_uapi.cc) and the tests that drive it share.
#ifndef SSLPULL_FAKE_UAPI_H_
#define SSLPULL_FAKE_UAPI_H_

// The line the stand-in writes on standard error over and over for
// FAKE_UAPI_NOISE: found in anything the program passes on, the panel's
// standard error got through.
inline constexpr char kFakeUapiNoise[] = "ruido-do-painel na saida de erros\n";

#endif  // SSLPULL_FAKE_UAPI_H_
