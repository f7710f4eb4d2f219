// What the program prints, as the tests expect it: each text built once from
// its parts, line by line as the program prints them, so that a test that
// compares output compares with these and a deliberate difference stands out.
#ifndef SSLPULL_EXPECTED_TEXTS_H_
#define SSLPULL_EXPECTED_TEXTS_H_

#include <time.h>

#include <string>
#include <vector>

// Lines joined, each ended by a line feed.
inline std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// The rule of 53 hyphen-minus characters that frames the report.
inline const std::string kRuleLine(53, '-');

// The usage text on standard error, for a program invoked as `program`.
inline std::vector<std::string> expectedUsageLines(const std::string& program) {
  return {
      "Usage of " + program + ":",
      "  -domain string",
      "    \tInforme o nome do domínio",
      "  -dry-run",
      "    \tConsulta o painel e confere a resposta, mostra o que mudaria em cada arquivo e não "
      "grava "
      "nada",
      "  -exec string",
      "    \tComando a executar com /bin/sh -c depois de gravar, quando algum arquivo mudar ou "
      "houver recarga pendente",
      "  -fullchain",
      "    \tGrava também DOMÍNIO.fullchain.crt: o certificado seguido da cadeia",
      "  -path string",
      "    \tInforme o diretório para armazenar as chaves, do contrário, ficarão em ssl/personal",
      "  -pem",
      "    \tGrava também DOMÍNIO.pem: a chave privada, o certificado e a cadeia num só arquivo",
      "  -quiet",
      "    \tNão mostra nada quando tudo corre bem; erros e avisos aparecem sempre",
      "  -timeout int",
      "    \tInterrompe a consulta ao painel e o comando de -exec que passarem de N segundos "
      "(padrão 300; 0 sem limite)",
      "  -version",
      "    \tMostra a versão e sai",
      "  -warn-days int",
      "    \tTermina com status 3 quando o certificado vencer em até N dias ou já tiver vencido",
  };
}
inline std::string usageText(const std::string& program) {
  return lines(expectedUsageLines(program));
}

// The two hint lines of a run without a domain.
inline const std::string kHintText =
    lines({"Utilize a flag -domain obrigatoriamente, exemplo:", "sslpull -domain=exemplo.com.br"});

// The three lines of a -path that cannot be made.
inline const std::string kPathText =
    lines({"A flag -path deve contar um caminho de diretório",
           "O diretório será criado, caso não exista, dentro do local onde se encontrar",
           "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore"});

// The line of a default directory that cannot be made.
inline std::string defaultDirText(const std::string& home) {
  return lines({"Houve um problema ao criar o diretório personal em " + home + "/ssl/personal"});
}

// The report's line that names the home directory, up to the directory.
inline const std::string kHomeLineStart = "1. Seu usuário fica em ";

// The six-line report of a complete run into dir.
inline std::string reportText(const std::string& dir, const std::string& home) {
  return lines({kRuleLine, "Arquivos .crt e .key criados em " + dir,
                "Informações importantes:", kHomeLineStart + home + ".",
                "2. Diretório personalizado é criado onde se encontra.", kRuleLine});
}

// Everything a complete run prints on standard output.
inline std::string completeRunText(const std::string& dir, const std::string& home) {
  return lines({"Gerando CRT", "Gerando KEY"}) + reportText(dir, home);
}

// The check's refusals: nothing is written.
inline constexpr char kNoCertificate[] =
    "A resposta do painel não traz o certificado; nenhum arquivo foi alterado";
inline constexpr char kCertificateUnreadable[] =
    "O certificado da resposta do painel não pôde ser lido; nenhum arquivo foi alterado";
inline constexpr char kKeyUnreadable[] =
    "A chave privada da resposta do painel não pôde ser lida; nenhum arquivo foi alterado";
inline constexpr char kKeyNotOfCertificate[] =
    "A chave privada não pertence ao certificado; nenhum arquivo foi alterado";
inline constexpr char kChainUnreadable[] =
    "A cadeia (CA bundle) da resposta do painel não pôde ser lida; nenhum arquivo foi alterado";
inline constexpr char kKeyBesideCertificate[] =
    "A resposta do painel traz uma chave privada junto do certificado ou da cadeia, que ficariam "
    "legíveis por todos; nenhum arquivo foi alterado";

// "YYYY-MM-DD HH:MM:SS UTC", as the warnings and the alarm give a time.
inline std::string utcText(time_t when) {
  struct tm tm = {};
  gmtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The check's warnings: the files are written all the same.
inline std::string expiredOn(time_t end) {
  return "Aviso: o certificado venceu em " + utcText(end);
}
inline std::string notCovered(const std::string& domain) {
  return "Aviso: o certificado não cobre o domínio " + domain;
}
inline constexpr char kNotIssuer[] =
    "Aviso: o primeiro certificado da cadeia não é o emissor do certificado; confira no painel a "
    "cadeia (CA bundle) instalada para o domínio";
inline constexpr char kUnknownAlgorithm[] =
    "Aviso: o certificado usa um algoritmo que o sslpull não reconhece; não foi possível conferir "
    "se a chave privada pertence a ele";

// The -exec command's failures: how it ended, then what that leaves.
inline const std::string kNotReloaded =
    ": os arquivos novos já estão no lugar, mas o servidor não foi recarregado; a próxima execução "
    "tentará de novo";
inline std::string execExited(int status) {
  return "O comando de -exec terminou com o status " + std::to_string(status) + kNotReloaded;
}
// signal: as the line names it, "15 (SIGTERM)".
inline std::string execKilled(const std::string& signal, bool core = false) {
  return "O comando de -exec foi encerrado pelo sinal " + signal +
         (core ? ", com a imagem do processo gravada" : "") + kNotReloaded;
}

#endif  // SSLPULL_EXPECTED_TEXTS_H_
