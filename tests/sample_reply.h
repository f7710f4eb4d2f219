// A small reply in the panel's shape, and the two files it must give.
#ifndef SSLPULL_SAMPLE_REPLY_H_
#define SSLPULL_SAMPLE_REPLY_H_

// The certificate is a clipped literal block (one final line feed kept), the
// key a stripped one (none), so that the files show both endings.
inline constexpr char kSampleReply[] =
    "apiversion: 3\n"
    "func: fetch_best_for_domain\n"
    "module: SSL\n"
    "result:\n"
    "  data:\n"
    "    crt: |\n"
    "      -----BEGIN CERTIFICATE-----\n"
    "      MIIBcert\n"
    "      -----END CERTIFICATE-----\n"
    "    key: |-\n"
    "      -----BEGIN PRIVATE KEY-----\n"
    "      MIIEkey\n"
    "      -----END PRIVATE KEY-----\n";
inline constexpr char kSampleCrt[] =
    "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";
inline constexpr char kSampleKey[] = "-----BEGIN PRIVATE KEY-----\nMIIEkey\n-----END PRIVATE KEY-----";

#endif  // SSLPULL_SAMPLE_REPLY_H_
