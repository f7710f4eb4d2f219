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
      "    \tExecuta o comando com /bin/sh -c depois de gravar, quando algum arquivo mudar ou "
      "houver recarga pendente",
      "  -fullchain",
      "    \tGrava também DOMÍNIO.fullchain.crt: o certificado seguido da cadeia",
      "  -json",
      "    \tEscreve na saída padrão um só documento JSON com o resultado da execução, no lugar "
      "das linhas",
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
      "    \tTermina com status 3 se algum certificado vencer em até N dias ou já tiver vencido",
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
    "A resposta do painel não traz o certificado; nenhum arquivo foi alterado; confira no painel "
    "o certificado instalado para o domínio";
inline constexpr char kCertificateUnreadable[] =
    "O certificado da resposta do painel não pôde ser lido; nenhum arquivo foi alterado; confira "
    "no painel o certificado instalado para o domínio";
inline constexpr char kKeyUnreadable[] =
    "A chave privada da resposta do painel não pôde ser lida; nenhum arquivo foi alterado; "
    "confira no painel o certificado instalado para o domínio";
inline constexpr char kKeyNotOfCertificate[] =
    "A chave privada não pertence ao certificado; nenhum arquivo foi alterado; confira no painel "
    "o certificado instalado para o domínio";
inline constexpr char kChainUnreadable[] =
    "A cadeia (CA bundle) da resposta do painel não pôde ser lida; nenhum arquivo foi alterado; "
    "confira no painel o certificado instalado para o domínio";
inline constexpr char kChainTooLong[] =
    "A cadeia (CA bundle) da resposta do painel tem mais de 20 certificados; nenhum arquivo foi "
    "alterado; confira no painel a cadeia (CA bundle) instalada para o domínio";
inline constexpr char kKeyBesideCertificate[] =
    "A resposta do painel traz uma chave privada junto do certificado ou da cadeia, onde a chave "
    "ficaria legível por todos; nenhum arquivo foi alterado; confira no painel o certificado "
    "instalado para o domínio";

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
  return "Aviso: o certificado venceu em " + utcText(end) +
         "; confira no painel a renovação do certificado";
}
inline std::string notCovered(const std::string& domain) {
  return "Aviso: o certificado não cobre o domínio " + domain +
         "; confira no painel o certificado instalado para o domínio";
}
inline constexpr char kNotIssuer[] =
    "Aviso: o primeiro certificado da cadeia não é o emissor do certificado; confira no painel a "
    "cadeia (CA bundle) instalada para o domínio";
inline constexpr char kUnknownAlgorithm[] =
    "Aviso: o certificado usa um algoritmo que o sslpull não reconhece; não foi possível conferir "
    "se a chave privada pertence ao certificado";

// The writer's warnings and refusals about where a key lands and what it
// may be read by.
inline std::string sharedDirectory(const std::string& dir, const std::string& key) {
  return "Aviso: outras contas podem gravar no diretório " + dir + ", onde fica a chave privada " +
         key +
         ", e podem ter conseguido lê-la, além de removê-la ou trocá-la; mantenha as chaves em um "
         "diretório que só a sua conta possa alterar";
}
inline std::string anotherAccountsDirectory(const std::string& key, const std::string& dir) {
  return "Aviso: a chave privada " + key + " fica no diretório " + dir +
         ", que pertence a outra conta: ela pode removê-la ou trocá-la; mantenha as chaves em um "
         "diretório que só a sua conta possa alterar";
}
// new_mode "0600" or "0640"; shared_dir the directory that made the group
// lose its read, or "".
inline std::string keyNarrowed(const std::string& key, const std::string& old_mode,
                               const std::string& new_mode, const std::string& shared_dir,
                               bool acl = false) {
  return "Aviso: a chave privada " + key + " estava com permissão " + old_mode +
         (acl ? " e uma ACL que dava acesso a outras contas" : "") + "; a nova foi gravada com " +
         new_mode +
         (new_mode[2] != '0' ? ", legível só pela sua conta e pelo grupo do arquivo"
                             : ", legível só pela sua conta") +
         (shared_dir.empty() ? ""
                             : ", porque outras contas podem gravar no diretório " + shared_dir);
}
inline const std::string kWhatToDoWithALink =
    "; nenhum arquivo foi alterado; remova-o ou grave as chaves em um diretório que só a sua "
    "conta possa alterar";
// what: "O arquivo PATH" or "O link simbólico PATH" (with ", apontado por NAME,").
inline std::string secondName(const std::string& what, bool link) {
  return what + " tem outro nome (link físico) em um diretório onde outras contas podem gravar" +
         (link ? " e não foi seguido" : ", e outra conta poderia ler por ele o que fosse gravado") +
         kWhatToDoWithALink;
}
inline std::string rootsLinkNotTrusted(const std::string& what) {
  return what +
         " é do root e fica em um diretório onde outras contas podem gravar, por isso não foi "
         "seguido; nenhum arquivo foi alterado; troque-o por um link da sua conta";
}

// The -exec command's failures: how it ended, then what that leaves.
inline const std::string kNotReloaded =
    ": os novos arquivos já foram gravados, mas o servidor não foi recarregado; a próxima execução "
    "com -exec executará o comando de novo";
inline std::string execExited(int status) {
  return "O comando de -exec terminou com o status " + std::to_string(status) + kNotReloaded;
}
// signal: as the line names it, "15 (SIGTERM)".
inline std::string execKilled(const std::string& signal, bool core = false) {
  return "O comando de -exec foi encerrado pelo sinal " + signal +
         (core ? ", com a imagem do núcleo gravada" : "") + kNotReloaded;
}

// What stands at the name of a command's marker and is no marker of the
// account's own: the sets are written and the command run all the same.
inline std::string foreignMarkerText(const std::string& path, const std::string& what) {
  return "A recarga pendente não pôde ser registrada: " + path + " " + what +
         "; remova-o e rode de novo; os arquivos são gravados e o comando de -exec roda mesmo "
         "assim, mas uma falha dele não ficará registrada";
}
// A directory where no marker can be made.
inline std::string unrecordedText(const std::string& dir, const std::string& reason) {
  return "Aviso: a recarga pendente não pôde ser registrada em " + dir + " (" + reason +
         "): se o comando de -exec falhar, a próxima execução não saberá que deve rodá-lo de novo";
}
// A file of ours left behind that could not be removed.
inline std::string notRemovedText(const std::string& path, const std::string& reason) {
  return "Aviso: não foi possível remover o arquivo temporário " + path + ": " + reason +
         "; remova-o à mão";
}

#endif  // SSLPULL_EXPECTED_TEXTS_H_
