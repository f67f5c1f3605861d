// dorv-vault: the development vault as a command.
//
//   dorv-vault serve [--port N] [--db FILE] [--token-ttl SECONDS] [--latency MS]
//                    [--tls-cert FILE --tls-key FILE]
//                    [--fault METHOD:PATH[@PAGE]=STATUS[:BODY]]...
//   dorv-vault add-record --db FILE --config CONFIG_JSON --type TYPE --title TITLE
//                    [--url URL] [--epoch N] (--payload-file FILE | --payload JSON)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "config.h"
#include "file_util.h"
#include "record_sealer.h"
#include "text.h"
#include "vault_server.h"

using namespace dorv;
using namespace dorv::devvault;

namespace {

// Printed on stderr on bad input; the help commands print it and exit 0.
constexpr const char* kUsage =
    "usage:\n"
    "  dorv-vault serve [--port N] [--db FILE] [--token-ttl SECONDS] [--latency MS]\n"
    "                   [--tls-cert FILE --tls-key FILE]\n"
    "                   [--fault METHOD:PATH[@PAGE]=STATUS[:BODY]]...\n"
    "  dorv-vault add-record --db FILE --config CONFIG_JSON --type TYPE --title TITLE\n"
    "                   [--url URL] [--epoch N] (--payload-file FILE | --payload JSON)\n";

// Options as name -> values; every option takes one value.
Result<std::multimap<std::string, std::string>> parseOptions(int argc, char** argv) {
  // argv[1] is the command, so options start at argv[2] and each takes two slots. "serve --port
  // 9000 --fault GET:/x=500" gives {port: 9000, fault: GET:/x=500}. A multimap keeps repeated
  // --fault entries. A name without "--", or a name with no value after it, fails the whole parse.
  std::multimap<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Error("bad option " + name);
    options.emplace(name.substr(2), argv[i + 1]);
  }
  return options;
}

std::string option(const std::multimap<std::string, std::string>& o, const std::string& name,
                   const std::string& fallback = "") {
  // Returns the value stored under name, or fallback when the option is absent. An option given
  // with an empty value also yields empty text.
  auto it = o.find(name);
  return it == o.end() ? fallback : it->second;
}

// Splits METHOD:PATH[@PAGE]=STATUS[:BODY]. "GET:/v1/records@2=503:busy" gives method "GET", path
// "/v1/records", page 2, status 503 and body "busy". The '=' is searched from the first colon on,
// and the body keeps any later colons. atoi turns a non-numeric page or status into 0.
Result<Fault> parseFault(const std::string& text) {
  const auto colon = text.find(':');
  const auto eq = text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) return Error("bad fault " + text);
  Fault f;
  f.method = text.substr(0, colon);
  std::string path = text.substr(colon + 1, eq - colon - 1);
  if (auto at = path.find('@'); at != std::string::npos) {
    f.page = std::atoi(path.c_str() + at + 1);
    path.erase(at);
  }
  f.path = path;
  const std::string rest = text.substr(eq + 1);
  const auto bodyColon = rest.find(':');
  f.status = std::atoi(rest.substr(0, bodyColon).c_str());
  if (bodyColon != std::string::npos) f.body = rest.substr(bodyColon + 1);
  return f;
}

// The signal handlers are captureless lambdas, which convert to plain function pointers, so they
// reach the server only through this global.
VaultServer* gServer = nullptr;

// Checks the TLS pair, then creates the server (in-memory database by default) and applies the
// token TTL, latency and faults. Only after that does it install signal handlers and call run,
// which returns when stop is called or on error.
int serve(const std::multimap<std::string, std::string>& o) {
  std::optional<TlsFiles> tls;
  // Giving either TLS file alone is rejected, so the server gets both files or neither.
  if (o.count("tls-cert") || o.count("tls-key")) {
    if (!o.count("tls-cert") || !o.count("tls-key")) {
      std::fprintf(stderr, "error: --tls-cert and --tls-key go together\n");
      return 1;
    }
    tls = TlsFiles{option(o, "tls-cert"), option(o, "tls-key")};
  }
  Result<std::unique_ptr<VaultServer>> server =
      VaultServer::create(option(o, "db", ":memory:"), tls);
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->setTokenTtl(std::atoll(option(o, "token-ttl", "3600").c_str()));
  // Parsed strictly, so text such as "5ms" or a value above 60000 ends the command with exit code
  // 1.
  const std::optional<std::int64_t> latency = parseDecimalInt64(option(o, "latency", "0"));
  if (!latency || *latency < 0 || *latency > 60000) {
    std::fprintf(stderr, "error: --latency takes milliseconds from 0 to 60000\n");
    return 1;
  }
  (*server)->setLatency(std::chrono::milliseconds(*latency));
  for (auto [it, end] = o.equal_range("fault"); it != end; ++it) {
    Result<Fault> fault = parseFault(it->second);
    if (!fault) {
      std::fprintf(stderr, "error: %s\n", fault.error().message().c_str());
      return 1;
    }
    (*server)->addFault(*fault);
  }
  // Set before the handlers are installed, so a signal never finds gServer null once handling
  // starts.
  gServer = server->get();
  std::signal(SIGINT, [](int) { gServer->stop(); });
  std::signal(SIGTERM, [](int) { gServer->stop(); });
  // Defaults to 8111. The banner is printed before run, so it appears even if binding then fails.
  const int port = std::atoi(option(o, "port", "8111").c_str());
  std::fprintf(stderr, "dorv-vault listening on %s://127.0.0.1:%d\n", tls ? "https" : "http", port);
  Status s = (*server)->run(port);
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}

// Reads and parses the config, then derives the user's private key and the master public key from
// it, and seals the payload with epoch 1 by default. It opens the database at --db and inserts the
// record under the config's username. On success it prints the new record id on stdout; each
// failure prints one error line and returns 1. --title may be empty.
int addRecord(const std::multimap<std::string, std::string>& o) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 1;
  };
  const std::string dbPath = option(o, "db");
  const std::string configFile = option(o, "config");
  if (dbPath.empty() || configFile.empty() || option(o, "type").empty()) {
    return fail("--db, --config and --type are required");
  }
  Result<std::string> configText = readFile(configFile);
  if (!configText) return fail(configText.error().message());
  Result<Config> config = parseConfig(*configText);
  if (!config) return fail(config.error().message());
  Result<SecureBytes> userPriv = userPrivKey(*config);
  if (!userPriv) return fail(userPriv.error().message());
  Result<std::string> masterPub = masterPubKey(*config);
  if (!masterPub) return fail(masterPub.error().message());

  std::string payload = option(o, "payload");
  // A payload file, when given, replaces the --payload text.
  if (const std::string file = option(o, "payload-file"); !file.empty()) {
    Result<std::string> text = readFile(file);
    if (!text) return fail(text.error().message());
    payload = *text;
  }
  Result<StoredRecord> record =
      sealStoredRecord(*userPriv, *masterPub, option(o, "type"), option(o, "title"), payload,
                       std::atoll(option(o, "epoch", "1").c_str()));
  if (!record) return fail(record.error().message());
  // The URL is set after sealing because it is stored in the clear, outside the ciphertext.
  record->url = option(o, "url");

  // Opened without TLS; the server is used here only as a route into the database.
  Result<std::unique_ptr<VaultServer>> server = VaultServer::create(dbPath);
  if (!server) return fail(server.error().message());
  Result<std::string> id = (*server)->addRecord(config->Username, *record);
  if (!id) return fail(id.error().message());
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace

// Options are parsed before the command is matched, so a malformed option fails with exit code 1
// even for help. An unknown command prints usage and returns 1.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string command = argv[1];
  Result<std::multimap<std::string, std::string>> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s\n%s", options.error().message().c_str(), kUsage);
    return 1;
  }
  if (command == "serve") return serve(*options);
  if (command == "add-record") return addRecord(*options);
  std::fputs(kUsage, stderr);
  return command == "help" || command == "--help" ? 0 : 1;
}
