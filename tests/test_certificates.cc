/*
 * Makes certificates by running openssl in scratch directories and keeps the results for the life
 * of the process. testCertificate looks a request up by its id and calls make on a miss; make gets
 * its CA from authority, which has a cache of its own, then creates a key, a request and a
 * signature in that order. The steps hand data to each other through fixed file names in one
 * Workshop. A failed step leaves the certificate text empty, and such a result is not cached.
 */
#include "test_certificates.h"

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// openssl's settings for the whole of a certificate's making, so that the
// machine's own openssl.cnf plays no part: a CA that signs whatever it is
// given, for exactly the dates asked, with the extensions of ext.cnf.
const char kOpensslConfig[] = R"([ca]
default_ca = ca_de_teste

[ca_de_teste]
database = index.txt
new_certs_dir = .
default_md = default
serial = serial
policy = qualquer
unique_subject = no
email_in_dn = no
copy_extensions = none

[qualquer]
commonName = supplied

[req]
distinguished_name = dn

[dn]
)";

// A CA's extensions: one that may sign certificates.
const char kAuthorityExtensions[] = R"([ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

constexpr time_t kDay = 24 * 60 * 60;

// An empty entry in PATH means the current directory, so "/a::/b" tries /a/openssl, ./openssl and
// /b/openssl. When none can be executed, the fixed path is still returned and the failure shows up
// when it is run.
std::string opensslPath() {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/openssl";
}

// A scratch directory where openssl runs with the settings above.
class Workshop {
 public:
  Workshop() {
    writeTextFile(dir_ / "openssl.cnf", kOpensslConfig);
    // openssl ca needs its database file to exist, even with no entries. The serial file is not
    // needed beforehand, because sign passes -create_serial.
    writeTextFile(dir_ / "index.txt", "");
  }

  // Runs openssl with args in the directory; false (and a test failure) if
  // it fails.
  bool run(std::vector<std::string> args) {
    static const std::string openssl = opensslPath();
    ChildSpec spec;
    spec.argv = {openssl};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Running inside the directory lets the commands and the configuration use bare file names.
    spec.cwd = dir_.path();
    spec.set_env = {{"OPENSSL_CONF", dir_ / "openssl.cnf"}};
    ChildResult r = runChild(spec);
    if (r.exitCode() == 0) return true;
    std::string command;
    for (const std::string& arg : spec.argv) command += " " + arg;
    ADD_FAILURE() << "openssl failed (status " << r.status << "):" << command << "\n" << r.err;
    return false;
  }

  void write(const std::string& name, const std::string& contents) {
    // Private keys are written through here, hence the owner-only mode.
    writeTextFile(dir_ / name, contents, 0600);
  }
  std::string read(const std::string& name) { return readFile(dir_ / name); }

 private:
  TempDir dir_;
};

// openssl's form of a time for -startdate and -enddate.
std::string certificateTime(time_t t) {
  // The final Z stands for UTC, so the time is broken down with gmtime_r and not in local time.
  // The result looks like 20300102030405Z, 15 characters.
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// What follows the prefix goes to openssl as it is: "rsa:2048" asks for 2048 bits, "ec:P-256" for
// the curve P-256.
bool makeKey(Workshop& shop, const std::string& key_type, const std::string& out) {
  std::vector<std::string> args = {"genpkey", "-out", out};
  if (key_type == "ed25519") {
    args.insert(args.end(), {"-algorithm", "ed25519"});
  } else if (key_type.rfind("rsa:", 0) == 0) {
    args.insert(args.end(),
                {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + key_type.substr(4)});
  } else if (key_type.rfind("ec:", 0) == 0) {
    args.insert(args.end(),
                {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + key_type.substr(3)});
  } else {
    ADD_FAILURE() << "unknown key type " << key_type;
    return false;
  }
  return shop.run(args);
}

// Signs the request req.csr: with ca.key and ca.crt, or with its own key.
bool sign(Workshop& shop, bool self_signed, const std::string& own_key, time_t from, time_t to,
          const std::string& extensions, const std::string& out) {
  // The caller must have put req.csr and ext.cnf in the directory first, with a section named as
  // in extensions. -batch keeps openssl from waiting for an answer, and -notext keeps the readable
  // dump out of the file, leaving only PEM.
  std::vector<std::string> args = {"ca",          "-batch",
                                   "-notext",     "-create_serial",
                                   "-in",         "req.csr",
                                   "-out",        out,
                                   "-startdate",  certificateTime(from),
                                   "-enddate",    certificateTime(to),
                                   "-extfile",    "ext.cnf",
                                   "-extensions", extensions};
  // A self-signed certificate has to be signed with the key that made the request, so own_key must
  // be that one. It is not used in the other branch.
  if (self_signed)
    args.insert(args.end(), {"-selfsign", "-keyfile", own_key});
  else
    args.insert(args.end(), {"-cert", "ca.crt", "-keyfile", "ca.key"});
  return shop.run(args);
}

struct Authority {
  std::string key, crt;
};

// The key number never reaches openssl: it only separates cache entries, and each new entry gets a
// freshly generated key. That is how two CAs can share a name. The returned reference stays good
// as more are added, since std::map does not move its elements.
const Authority& authority(const std::string& name, int key_number) {
  static std::map<std::pair<std::string, int>, Authority> made;
  const auto id = std::make_pair(name, key_number);
  if (auto it = made.find(id); it != made.end()) return it->second;
  Workshop shop;
  const time_t now = time(nullptr);
  shop.write("ext.cnf", kAuthorityExtensions);
  Authority ca;
  if (makeKey(shop, "ec:P-256", "ca.key") &&
      shop.run({"req", "-new", "-key", "ca.key", "-subj", "/CN=" + name, "-out", "req.csr"}) &&
      sign(shop, true, "ca.key", now - 3650 * kDay, now + 3650 * kDay, "ca_ext", "ca.crt")) {
    ca.key = shop.read("ca.key");
    ca.crt = shop.read("ca.crt");
  }
  // Only a CA that was made is kept: the next test tries again.
  if (ca.crt.empty()) {
    static const Authority none;
    return none;
  }
  return made[id] = std::move(ca);
}

// Every field of the request has to appear here, or two different requests would share one
// certificate. The names come last because their number varies. The default request gives
// "ec:P-256|1||365|pkcs8|0|CA de teste|1|example.com".
std::string requestId(const CertificateRequest& r) {
  std::string id = r.key_type + "|" + std::to_string(r.subject_alt_name) + "|" + r.common_name +
                   "|" + std::to_string(r.days_left) + "|" + r.key_format + "|" +
                   std::to_string(r.self_signed) + "|" + r.issuer + "|" +
                   std::to_string(r.issuer_key);
  for (const std::string& name : r.names) id += "|" + name;
  return id;
}

TestCertificate make(const CertificateRequest& request) {
  TestCertificate made;
  Workshop shop;
  if (!request.self_signed) {
    const Authority& ca = authority(request.issuer, request.issuer_key);
    if (ca.crt.empty()) return made;
    // The CA was made in another scratch directory, so its files are written again here under the
    // names sign expects.
    shop.write("ca.key", ca.key);
    shop.write("ca.crt", ca.crt);
  }

  std::string extensions = "[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n";
  if (request.subject_alt_name && !request.names.empty()) {
    extensions += "subjectAltName = ";
    // Names "a" and "b" give "subjectAltName = DNS:a, DNS:b".
    for (size_t i = 0; i < request.names.size(); ++i)
      extensions += (i ? ", DNS:" : "DNS:") + request.names[i];
    extensions += "\n";
  }
  shop.write("ext.cnf", extensions);

  const time_t now = time(nullptr);
  // With days_left at -5 the validity ends five days ago and starts 35 days ago. From 0 up it
  // starts an hour ago, so the certificate is already valid when it is first used.
  made.not_after = now + request.days_left * kDay;
  // An expired certificate was valid for a month before it ended.
  const time_t not_before = request.days_left < 0 ? made.not_after - 30 * kDay : now - 60 * 60;
  const std::string common_name = !request.common_name.empty() ? request.common_name
                                  : request.names.empty()      ? "sslpull"
                                                               : request.names[0];
  if (!makeKey(shop, request.key_type, "leaf.key") ||
      !shop.run(
          {"req", "-new", "-key", "leaf.key", "-subj", "/CN=" + common_name, "-out", "req.csr"}) ||
      !sign(shop, request.self_signed, "leaf.key", not_before, made.not_after, "leaf", "leaf.crt"))
    return made;

  const std::string& form = request.key_format;
  // Both names lead to the same command: -traditional writes PKCS#1 for an RSA key and SEC1 for an
  // EC key, so the key type decides the outcome.
  if (form == "pkcs1" || form == "sec1") {
    if (!shop.run({"pkey", "-in", "leaf.key", "-traditional", "-out", "leaf.out"})) return made;
  } else if (form == "encrypted") {
    if (!shop.run({"pkey", "-in", "leaf.key", "-aes-128-cbc", "-passout", "pass:segredo", "-out",
                   "leaf.out"}))
      return made;
  } else if (form == "der") {
    if (!shop.run({"pkey", "-in", "leaf.key", "-outform", "DER", "-out", "leaf.out"})) return made;
  } else if (form == "pkcs8") {
    // genpkey already writes PKCS#8 in PEM; the copy only gives every form the same output name.
    shop.write("leaf.out", shop.read("leaf.key"));
  } else {
    ADD_FAILURE() << "unknown key format " << form;
    return made;
  }
  // The texts are filled in only after every command has succeeded, so an empty crt tells
  // testCertificate that something failed.
  made.crt = shop.read("leaf.crt");
  made.key = shop.read("leaf.out");
  if (!request.self_signed) made.chain = shop.read("ca.crt");
  return made;
}

}  // namespace

const TestCertificate& testCertificate(const CertificateRequest& request) {
  static std::map<std::string, TestCertificate> made;
  const std::string id = requestId(request);
  if (auto it = made.find(id); it != made.end()) return it->second;
  TestCertificate certificate = make(request);
  // A failure is handed out as a shared empty certificate and not stored, so a later call with the
  // same request tries again.
  if (certificate.crt.empty()) {
    static const TestCertificate none;
    return none;
  }
  return made[id] = std::move(certificate);
}

// Every call makes the same request and so gets the same cached certificate. Helpers that fetch
// the chain, the certificate and the key in separate calls depend on this for the three to match.
const TestCertificate& sampleCertificate() {
  // The domains of the tests' runs of the program, as grep finds them after
  // "-domain".
  return testCertificate({.names = {"example.com", "exemplo.com", "exemplo.com.br", "d", "d.com",
                                    "a", "b", "e", "ex", "ey"}});
}
