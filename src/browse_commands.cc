// list and view.
#include <algorithm>

#include "api_client.h"
#include "column_writer.h"
#include "commands.h"
#include "output.h"
#include "payload_print.h"
#include "record_crypto.h"
#include "service.h"
#include "session.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::size_t kTitleLimit = 32;
constexpr std::size_t kUrlLimit = 40;

}  // namespace

Status cmdList() {
  Result<Config> config = loadSession();
  if (!config) return config.error();
  apiClient client = newClient(config->Server, config->Token);
  Result<std::vector<credential>> records = listCredentials(client);
  if (!records) return records.error();
  if (records->empty()) {
    writeOut("No credentials yet.\n");
    return {};
  }
  std::vector<std::pair<std::string, const credential*>> sorted;
  sorted.reserve(records->size());
  for (const auto& c : *records) sorted.emplace_back(lowerCase(c.Title), &c);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  ColumnWriter table;
  table.write("ID\tTYPE\tTITLE\tURL\n");
  for (const auto& [key, c] : sorted) {
    // Service text is shown escaped, so that it can neither paint on the
    // terminal nor add cells or rows to the table.
    table.write(visible(shortId(c->ID)) + "\t" + visible(c->Type) + "\t" +
                truncateBytes(visible(c->Title), kTitleLimit) + "\t" +
                truncateBytes(visible(c->URL), kUrlLimit) + "\n");
  }
  writeOut(table.flush());
  return {};
}

Status cmdView(const std::vector<std::string>& args) {
  if (args.empty()) return Error("usage: dorv view <id|title>");
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += " ";
    joined += args[i];
  }
  const std::string query = lowerCase(joined);

  Result<Config> config = loadSession();
  if (!config) return config.error();
  Result<SecureBytes> userPriv = userPrivKey(*config);
  if (!userPriv) return userPriv.error();
  Result<std::string> masterPub = masterPubKey(*config);
  if (!masterPub) return masterPub.error();

  apiClient client = newClient(config->Server, config->Token);
  Result<std::vector<credential>> records = listCredentials(client);
  if (!records) return records.error();

  std::vector<const credential*> matches;
  for (const auto& c : *records) {
    if (c.ID.starts_with(query) || lowerCase(c.Title).find(query) != std::string::npos) {
      matches.push_back(&c);
    }
  }
  if (matches.empty()) return Error("no credential matching " + quote(query));
  if (matches.size() > 1) {
    std::string out = "Multiple matches — be more specific:\n";
    for (const credential* c : matches) {
      out += "  " + visible(shortId(c->ID)) + "  " + visible(c->Title) + "\n";
    }
    writeOut(out);
    return {};
  }

  const credential& record = *matches.front();
  Result<SecureBytes> shared = deriveSus(*userPriv, *masterPub);
  if (!shared) return shared.error();
  Result<SecureBytes> recordKey = deriveDss(*shared, record.Nonce, record.Epoch);
  if (!recordKey) return recordKey.error();
  Result<payload> opened = decryptPayload(*recordKey, record.Ciphertext);
  if (!opened) return opened.error();
  writeOut(visible(record.Title) + "  (" + visible(record.Type) + ")\n");
  printPayload(*opened);
  return {};
}

}  // namespace dorv
