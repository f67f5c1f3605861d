/*
 * Turns a record's decrypted JSON text into a shared, read-only payload. Text first goes through
 * the fast SAX reader feeding nlohmann's own tree builder. If that throws or does not report
 * kParsed, the partial tree is wiped, the depth is checked and nlohmann parses the text. Null
 * becomes an empty object and other non-objects are wiped and refused. Numbers become doubles
 * before the tree goes into a shared_ptr whose deleter wipes its strings.
 */
#include "payload.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "json_fast.h"
#include "json_read.h"
#include "text.h"

namespace dorv {
namespace {

// Payload numbers are held as doubles, whatever form the JSON text gave them.
void normaliseNumbers(nlohmann::json& value) {
  // Converting at every depth makes 1 and 1.0 read, compare and print alike whichever parser built
  // the tree.
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& child : value) normaliseNumbers(child);
  }
}

// The deleter runs when the last copy of a payload goes away, wiping each string before freeing;
// the const_cast is needed because the tree is held as const.
std::shared_ptr<const nlohmann::json> makeShared(nlohmann::json value) {
  return std::shared_ptr<const nlohmann::json>(new nlohmann::json(std::move(value)),
                                               [](const nlohmann::json* p) {
                                                 auto* owned = const_cast<nlohmann::json*>(p);
                                                 wipeStrings(*owned);
                                                 delete owned;
                                               });
}

}  // namespace

payload::payload() : object_(makeShared(nlohmann::json::object())) {}

const nlohmann::json* payload::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<payload> parseJSONObject(std::string_view text) {
  nlohmann::json value;
  bool parsed = false;
  try {
    // The fast path builds the tree nlohmann's parse would, with its own
    // tree builder; anything it leaves undecided is parsed by nlohmann.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> tree(value, true);
    parsed = fastSaxParse(text, tree) == FastJson::kParsed;
  } catch (const nlohmann::json::exception&) {
  }
  if (!parsed) {
    // The fast reader may have stored secret text in the tree before stopping, so the tree is
    // wiped before it is reset.
    wipeStrings(value);
    value = nullptr;
    // The depth check runs before nlohmann's parse, so an over-deep text fails with the depth
    // error.
    if (Status s = checkJsonDepth(text); !s) return s.error();
    try {
      value = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
      return Error(jsonExceptionText(e));
    }
  }
  if (value.is_null()) return payload();
  if (!value.is_object()) {
    // Every kind of number is reported as "number", so 7 and -1.5 give the same message.
    const std::string type = value.is_number() ? "number" : value.type_name();
    wipeStrings(value);
    return notAPayloadObject(type);
  }
  normaliseNumbers(value);
  return payload(makeShared(std::move(value)));
}

Error notAPayloadObject(std::string_view jsonType) {
  return Error("json: cannot read " + std::string(jsonType) + " as a payload object");
}

std::string str(const payload& p, std::string_view key) {
  const nlohmann::json* value = p.find(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trimWhiteSpace(value->get_ref<const std::string&>()));
}

SecureBytes secretStr(const payload& p, std::string_view key) {
  const nlohmann::json* value = p.find(key);
  if (value == nullptr || !value->is_string()) return {};
  return SecureBytes(trimWhiteSpace(value->get_ref<const std::string&>()));
}

}  // namespace dorv
