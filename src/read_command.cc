// dorv read: one value of one record, or the whole record as JSON, on
// standard output for a script.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <sodium.h>

#include "commands.h"
#include "json_read.h"
#include "output.h"
#include "record_match.h"
#include "secure_buffer.h"
#include "session.h"
#include "text.h"

namespace dorv {
namespace {

constexpr const char* kUsage =
    "usage: dorv read <field> <id|title>  or  dorv read --json <id|title>";

// The JSON writer's output, straight into a text that wipes what it leaves.
class SecureTextOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecureTextOutput(SecureText& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(c); }
  void write_characters(const char* s, std::size_t length) override {
    out_.append(std::string_view(s, length));
  }

 private:
  SecureText& out_;
};

// The JSON writer keeps the last stretch of every string it writes in a
// buffer of its own: it is built in storage that is wiped once it is gone.
void appendJson(SecureText& out, const Json& value) {
  using Writer = nlohmann::detail::serializer<Json>;
  alignas(Writer) unsigned char storage[sizeof(Writer)];
  auto* writer = new (storage)
      Writer(std::make_shared<SecureTextOutput>(out), ' ', Json::error_handler_t::replace);
  writer->dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
  writer->~Writer();
  sodium_memzero(storage, sizeof storage);
}

// JSON text for a terminal: DEL and the C1 controls, which JSON leaves raw
// inside strings, become \u escapes; the text stays valid JSON.
void appendTerminalJson(SecureText& out, std::string_view json) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[next >> 4]);
      out.push_back(kHex[next & 0xf]);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// What reaches standard output: the exact bytes for a pipe or a file, every
// control character escaped for a terminal; one line feed at the end unless
// the value ends with one.
Status emit(std::string_view value, bool isJson) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  SecureText out;
  if (!terminal) {
    out += value;
  } else if (isJson) {
    appendTerminalJson(out, value);
  } else {
    std::string escaped;
    escaped.reserve(value.size() * kMaxVisibleGrowth);
    appendVisible(escaped, value);
    out += escaped;
    wipe(escaped);
  }
  if (out.empty() || out.view().back() != '\n') out += "\n";
  if (!writeAll(STDOUT_FILENO, out.view())) {
    return Error(std::string("could not write to standard output: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace

Status cmdRead(const std::vector<std::string>& args) {
  const bool whole = !args.empty() && args.front() == "--json";
  if (args.size() < 2) return Error(kUsage);
  const std::string field = whole ? "" : args.front();
  const std::string query = recordQuery({args.begin() + 1, args.end()});

  Result<Vault> vault = openVault();
  if (!vault) return vault.error();
  const std::vector<const credential*> matches = matchRecords(vault->records, query);
  if (matches.empty()) return Error("no credential matching " + quote(query));
  if (matches.size() > 1) {
    std::string candidates = candidateLines(matches);
    candidates.pop_back();  // the error's own line feed ends the last one
    return Error(std::to_string(matches.size()) + " credentials match " + quote(query) +
                 " — be more specific\n" + candidates);
  }
  const credential& record = *matches.front();
  Result<SecureBytes> text = openRecordText(vault->secret, record);
  if (!text) return text.error();
  // The strict payload reader goes first, so that read refuses what view
  // refuses, in its words; the second reading keeps the stored key order.
  if (Result<payload> checked = parseJSONObject(text->view()); !checked) return checked.error();
  Result<Json> stored = parseJson(text->view());
  if (!stored) return stored.error();
  Json document = Json::object();
  if (whole) {
    document["id"] = record.ID;
    document["type"] = record.Type;
    document["title"] = record.Title;
    document["url"] = record.URL;
    document["payload"] = stored->is_null() ? Json::object() : std::move(*stored);
  } else if (!stored->is_null()) {
    document = std::move(*stored);
  }
  struct Wiped {
    Json& json;
    ~Wiped() { wipeStrings(json); }
  } wiped{document};

  SecureText value;
  bool isJson = true;
  if (whole) {
    appendJson(value, document);
  } else if (const auto found = document.find(field); found != document.end()) {
    // A payload key wins over the listing field of the same name: the user
    // stored it, and the service cannot change it.
    if (found->is_string()) {
      value += found->get_ref<const std::string&>();
      isJson = false;
    } else {
      appendJson(value, *found);
    }
  } else if (field == "id" || field == "title" || field == "type" || field == "url") {
    isJson = false;
    value += field == "id"      ? record.ID
             : field == "title" ? record.Title
             : field == "type"  ? record.Type
                                : record.URL;
  } else {
    return Error("record " + quote(record.Title) + " has no field " + quote(field));
  }
  return emit(value.view(), isJson);
}

}  // namespace dorv
