// The check a panel answer passes before any of it goes to disk: that the
// certificate can be read, that the key is its key, that the chain can be
// read, and what the user should be warned of though the files are written.
#ifndef SSLPULL_CERTIFICATE_CHECK_H_
#define SSLPULL_CERTIFICATE_CHECK_H_

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// The most certificates a chain may hold. A real one holds one to four; a
// chain of thousands is no chain but a reply that would cost its size in
// memory and on disk three times over (the chain, the full chain, the PEM).
inline constexpr size_t kMaxChainCertificates = 20;

// The texts of one panel answer that go to disk together.
struct CertificateSet {
  std::string crt;
  std::string chain;
  std::string key;
};

// What the report (-json) tells of a certificate that could be read: nothing
// secret, all of it in the certificate itself.
struct CertificateFacts {
  std::string common_name;             // the subject's CN; empty when it has none
  std::vector<std::string> dns_names;  // the DNS names of its subjectAltName, in order
  std::string issuer;                  // the issuer's name: "C=BR, O=..., CN=..."
  std::string serial;                  // upper-case hex, no leading zero bytes
  time_t not_before = 0;               // UTC
  time_t not_after = 0;                // UTC
  std::string sha256;                  // of its DER bytes, lower-case hex
  std::string key_type;                // "rsa", "ec", or the library's name of another
  unsigned key_bits = 0;
  std::string key_curve;  // an EC key's curve ("secp256r1"); empty otherwise
};

struct SetCheck {
  // Nothing may be written: an error made with ownLine, one of
  //   "A resposta do painel não traz o certificado; nenhum arquivo foi alterado"
  //   "O certificado da resposta do painel não pôde ser lido; nenhum arquivo foi alterado"
  //   "A resposta do painel traz uma chave privada junto do certificado ou da
  //    cadeia, onde a chave ficaria legível por todos; nenhum arquivo foi alterado"
  //   "A chave privada da resposta do painel não pôde ser lida; nenhum arquivo foi alterado"
  //   "A chave privada não pertence ao certificado; nenhum arquivo foi alterado"
  //   "A cadeia (CA bundle) da resposta do painel não pôde ser lida; nenhum arquivo foi alterado"
  //   "A cadeia (CA bundle) da resposta do painel tem mais de 20 certificados;
  //    nenhum arquivo foi alterado; confira no painel a cadeia (CA bundle)
  //    instalada para o domínio" (one line; 20 is kMaxChainCertificates)
  // each of the others followed by "; confira no painel o certificado
  // instalado para o domínio" (one line), checked in that order (the last two
  // as the chain is read: whichever a block meets first); the first that
  // applies is given, its kind set (kNoCertificate ... kChainTooLong).
  std::optional<Error> refusal;
  // Written anyway: one line each, in this order, those that apply (none
  // when there is a refusal):
  //   "Aviso: o certificado venceu em YYYY-MM-DD HH:MM:SS UTC; confira no
  //    painel a renovação do certificado" (one line)
  //   "Aviso: o certificado não cobre o domínio DOMAIN; confira no painel o
  //    certificado instalado para o domínio" (one line)
  //   "Aviso: o primeiro certificado da cadeia não é o emissor do certificado;
  //    confira no painel a cadeia (CA bundle) instalada para o domínio" (one line)
  //   "Aviso: o certificado usa um algoritmo que o sslpull não reconhece; não
  //    foi possível conferir se a chave privada pertence ao certificado" (one line)
  std::vector<std::string> warnings;
  // Each warning's code for the report, in the same order: "certificate_expired",
  // "domain_not_covered", "chain_not_issuer", "unknown_algorithm".
  std::vector<const char*> warning_codes;
  // The certificate's end of validity (UTC), when it was read.
  std::optional<time_t> not_after;
  // When it was read (with or without a refusal after that: not for a
  // certificate unreadable or of an unknown algorithm).
  std::optional<CertificateFacts> facts;
};

// Checks the set that answers for `domain`, as of `now`.
//
// The certificate is the first PEM "CERTIFICATE" block of crt (a crt may carry
// more certificates after it; they are not looked at). It is refused when crt
// is empty, holds no such block, or a NUL byte, or when the first block does
// not parse. Neither crt nor chain may hold a private-key block (a
// "-----BEGIN ...PRIVATE KEY-----" line of any label): they land in files
// everyone may read. The key must be one PEM block (PKCS#1, SEC1 or
// unencrypted PKCS#8) with nothing but white space around it, no NUL byte and
// no DER, and must parse and be the certificate's. A chain that is not empty
// must hold at least one certificate block and at most kMaxChainCertificates,
// no NUL byte, and every block must parse. Its first certificate should be
// the certificate's issuer, and is warned of otherwise, never refused: the
// one it names as its issuer, and a CA allowed to sign certificates (its
// signature is not checked), or the certificate itself when it is
// self-signed.
//
// The certificate has expired when `now` is past its end of validity; it
// covers the domain as a TLS client sees it: by the DNS names of its
// subjectAltName when it has one (else by its common name), case aside, a
// leading "*." standing for exactly one label.
//
// Algorithms the library does not know (Ed25519, Ed448, curves other than
// the ones it offers) stop nothing: a certificate so made cannot be read, so
// its key cannot be matched to it, and the set is written with the warning
// that says so (and no other, the certificate being unread), as long as crt
// holds a certificate block and the key is a key at all. A chain
// certificate so made is let through unread; when it comes first, its being
// the issuer goes unchecked. A key so made beside a certificate that could be
// read is not its key, and is refused as unreadable.
//
// It reads no file, and keeps nothing once it returns. Memory running out, the
// library's included, throws std::bad_alloc. The library reads the
// clock for checks of its own whose findings are not used.
SetCheck checkCertificateSet(const CertificateSet& set, const std::string& domain, time_t now);

// The -warn-days alarm: when the certificate ends (not_after, UTC) within
// `days` days of `now`, or has ended, the line that says when, with the days
// left rounded up, or those past rounded down:
//   "Aviso: o certificado vence em YYYY-MM-DD HH:MM:SS UTC (faltam N dias)"
//   "Aviso: o certificado venceu em YYYY-MM-DD HH:MM:SS UTC (há N dias)"
// ("falta 1 dia", "há 1 dia" for one; "falta menos de 1 dia", "há menos de 1
// dia" when under a day is left or past). Nothing otherwise.
std::optional<std::string> expiryAlarm(time_t not_after, time_t now, unsigned days);

#endif  // SSLPULL_CERTIFICATE_CHECK_H_
