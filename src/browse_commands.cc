// list and view.
#include <unistd.h>

#include <algorithm>

#include "column_writer.h"
#include "commands.h"
#include "json_write.h"
#include "listing_copy.h"
#include "output.h"
#include "payload_print.h"
#include "record_match.h"
#include "service.h"
#include "session.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::size_t kTitleLimit = 32;
constexpr std::size_t kUrlLimit = 40;

// The listing as one JSON array of {"id","type","title","url"} in the
// service's order; on a terminal, what JSON leaves raw and would still paint
// the terminal is escaped.
void writeListingJson(const std::vector<credential>& records) {
  std::string out;
  out.reserve(records.size() * 96 + 3);
  out += '[';
  for (const credential& c : records) {
    if (out.size() > 1) out += ',';
    out += '{';
    appendListingMembers(out, {c.ID, c.Type, c.Title, c.URL});
    out += '}';
  }
  out += "]\n";
  if (::isatty(STDOUT_FILENO) == 1) {
    std::string escaped;
    escaped.reserve(out.size());
    appendTerminalJson(escaped, out);
    out.swap(escaped);
  }
  writeOut(out);
}

}  // namespace

Status cmdList(const std::vector<std::string>& args) {
  // Other words after the command word are ignored, as they always were.
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  if (json) {
    // The JSON listing is for scripts: it keeps and may use the listing copy.
    std::size_t next = 0;
    Result<ListingCopyOptions> options = parseListingCopyOptions(args, 0, next);
    if (!options) return options.error();
    Result<Vault> vault = openVaultForScripts(*options);
    if (!vault) return vault.error();
    writeListingJson(vault->records);
    return {};
  }
  Result<Config> config = loadSession();
  if (!config) return config.error();
  // The table shows no record's sealed text: it is read and checked, not kept.
  Result<std::vector<credential>> records = fetchListing(*config, ListingFields::shown);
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
  // A row is the short ID, the type and at most the two limits' worth of text.
  table.reserve(records->size() * 64);
  table.write("ID\tTYPE\tTITLE\tURL\n");
  std::string row, cell;
  for (const auto& [key, c] : sorted) {
    // Service text is shown escaped, so that it can neither paint on the
    // terminal nor add cells or rows to the table.
    row.clear();
    appendVisible(row, shortId(c->ID));
    row += '\t';
    appendVisible(row, c->Type);
    for (const auto& [text, limit] :
         {std::pair<std::string_view, std::size_t>{c->Title, kTitleLimit}, {c->URL, kUrlLimit}}) {
      row += '\t';
      cell.clear();
      appendVisible(cell, text);
      appendTruncated(row, cell, limit);
    }
    row += '\n';
    table.write(row);
  }
  table.flushTo(writeOut);
  return {};
}

Status cmdView(const std::vector<std::string>& args) {
  if (args.empty()) return Error("usage: dorv view <id|title>");
  const std::string query = recordQuery(args);
  Result<Vault> vault = openVault();
  if (!vault) return vault.error();

  const std::vector<const credential*> matches = matchRecords(vault->records, query);
  if (matches.empty()) return Error("no credential matching " + quote(query));
  if (matches.size() > 1) {
    writeOut("Multiple matches — be more specific:\n" + candidateLines(matches));
    return {};
  }

  const credential& record = *matches.front();
  Result<payload> opened = openRecord(vault->secret, record);
  if (!opened) return opened.error();
  writeOut(visible(record.Title) + "  (" + visible(record.Type) + ")\n");
  printPayload(*opened);
  return {};
}

}  // namespace dorv
