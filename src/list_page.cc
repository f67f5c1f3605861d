/*
 * Decodes one listing page, an object with "items" and "meta", into a listResponse by streaming
 * parser events through PageReader, a state machine that moves from the document through the root
 * object into the items array, each credential object and the meta object. A key naming a wanted
 * field selects a slot, and the next value fills it; containers standing where they are not wanted
 * are skipped by counting depth. Field values are held per record and turned into a credential or
 * meta numbers when the object closes, with the first type mismatch kept as the page's error. A
 * fast parser is tried first, nlohmann's SAX parser when it is unsure.
 */
#include "list_page.h"

#include <array>
#include <deque>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "json_fast.h"
#include "json_read.h"

namespace dorv {
namespace {

constexpr std::string_view kRootNames[] = {"items", "meta"};
// Index of "items" in kRootNames; every other root field is "meta".
constexpr std::size_t kItems = 0;

constexpr std::string_view kCredentialNames[] = {
    "id", "type", "title", "url", "iconUrl", "folderId", "nonce", "ciphertext", "epoch"};
// Index of "epoch" in kCredentialNames, the one credential field that takes a number.
constexpr std::size_t kEpoch = 8;
// The texts a listing shows come first in kCredentialNames.
constexpr std::size_t kShownTexts = 4;
// Parallel to the first eight kCredentialNames, so a field index picks its member; epoch has no
// entry and is set by name.
std::string credential::*const kCredentialText[] = {
    &credential::ID,      &credential::Type,     &credential::Title, &credential::URL,
    &credential::IconURL, &credential::FolderID, &credential::Nonce, &credential::Ciphertext};

constexpr std::string_view kMetaNames[] = {"total", "page", "lastPage"};
// Parallel to kMetaNames, indexed by the same field number.
std::int64_t listResponse::*const kMetaFields[] = {&listResponse::Total, &listResponse::Page,
                                                   &listResponse::LastPage};

// A scalar met for a field of a flat record, kept until the record ends.
struct FieldValue {
  // Null stands both for a JSON null and for a field whose value left it untouched.
  enum class Kind { Null, Text, Number, Mismatch } kind = Kind::Null;
  std::string text;
  std::int64_t number = 0;
  // Points at a string literal, so it outlives the event that set it.
  std::string_view got;  // the JSON type of a mismatch
};

// The keys of one flat object that name fields: each distinct key once, at its
// first place, with its last value (the document reader's rule). The storage
// is kept from record to record.
class FieldSlots {
 public:
  // One per distinct key; `field` is the key's index in the names table it was matched against.
  struct Slot {
    std::string key;
    std::size_t field = 0;
    FieldValue value;
  };

  // Keeps the Slot objects and their strings' capacity for the next record.
  void clear() { count_ = 0; }
  // A repeated key resets its slot in its first place, so the last value wins; the search is
  // linear over the few keys of one record.
  Slot& at(std::string_view key, std::size_t field) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (slots_[i].field == field && slots_[i].key == key) return reset(slots_[i]);
    }
    // The vector grows only past the largest record seen so far, so references taken earlier may
    // move here.
    if (count_ == slots_.size()) slots_.emplace_back();
    Slot& slot = slots_[count_++];
    slot.key.assign(key);
    slot.field = field;
    return reset(slot);
  }
  std::span<Slot> slots() { return {slots_.data(), count_}; }

 private:
  // Clearing keeps the string's capacity for the next value.
  static Slot& reset(Slot& slot) {
    slot.value.kind = FieldValue::Kind::Null;
    slot.value.text.clear();
    return slot;
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// The value of a root key ("items" or "meta").
struct RootSlot {
  std::string key;
  std::size_t field = 0;
  enum class Kind { Null, Mismatch, Value } kind = Kind::Null;
  std::string_view got;
  std::vector<credential> items;
  // Indexed by field number in kMetaNames; empty where the number was null or absent.
  std::array<std::optional<std::int64_t>, 3> meta;
  std::optional<Error> error;  // the first one met inside the value
};

// Only the first error is kept; later ones are dropped.
void keepFirst(std::optional<Error>& first, Error error) {
  if (!first) first = std::move(error);
}

// nlohmann's SAX events for one listing page, turned into records as they come.
class PageReader {
 public:
  explicit PageReader(ListingFields fields) : fields_(fields) {}

  // A default FieldValue is Null, so null leaves a field as if absent.
  bool null() { return scalar("null", FieldValue{}); }
  // No field takes a boolean.
  bool boolean(bool) { return scalar("boolean", mismatch("boolean")); }
  bool number_integer(std::int64_t n) {
    FieldValue v;
    v.kind = FieldValue::Kind::Number;
    v.number = n;
    return scalar("number", std::move(v));
  }
  // Values above the int64 maximum, such as 18446744073709551615, are mismatches, not wrapped.
  bool number_unsigned(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar("number", mismatch("number"));
    }
    return number_integer(static_cast<std::int64_t>(n));
  }
  // Any float is a mismatch, even 1.0, since every number field is int64.
  bool number_float(double, const std::string&) { return scalar("number", mismatch("number")); }
  bool string(std::string& text) {
    // Text reaches a slot only outside skipped containers, in a record or meta, and after a wanted
    // key; everything else takes the scalar path.
    if (skipDepth_ == 0 && (state_ == State::Credential || state_ == State::Meta) && pending_) {
      // Only text fields take text; the copy is the record's own.
      const bool isText = state_ == State::Credential && pending_->field != kEpoch;
      if (!isText) return scalar("string", mismatch("string"));
      FieldValue& v = pending_->value;
      v.kind = FieldValue::Kind::Text;
      // Fields past the shown four are marked Text but left empty unless all fields are asked for.
      if (fields_ == ListingFields::all || pending_->field < kShownTexts) v.text.assign(text);
      pending_ = nullptr;
      return true;
    }
    return scalar("string", mismatch("string"));
  }
  bool binary(std::vector<std::uint8_t>&) { return scalar("binary", mismatch("binary")); }

  bool start_object(std::size_t) { return startComposite("object"); }
  bool start_array(std::size_t) { return startComposite("array"); }
  bool end_object() {
    // Closing a skipped container only unwinds the depth.
    if (skipDepth_ > 0) return --skipDepth_, true;
    if (state_ == State::Credential) {
      finishCredential();
      state_ = State::Items;
    } else if (state_ == State::Meta) {
      finishMeta();
      state_ = State::Root;
    } else if (state_ == State::Root) {
      // After the root closes, the state is Done and later events change nothing.
      state_ = State::Done;
    }
    return true;
  }
  bool end_array() {
    if (skipDepth_ > 0) return --skipDepth_, true;
    if (state_ == State::Items) state_ = State::Root;
    return true;
  }

  bool key(std::string& key) {
    if (skipDepth_ > 0) return true;
    // Any key drops the previous selection, so an unwanted key's value finds no slot and is
    // ignored.
    pending_ = nullptr;
    pendingRoot_ = nullptr;
    if (state_ == State::Root) {
      if (std::optional<std::size_t> field = matchKey(kRootNames, key)) {
        pendingRoot_ = &rootSlot(key, *field);
      }
    } else if (state_ == State::Credential) {
      if (std::optional<std::size_t> field = matchKey(kCredentialNames, key)) {
        pending_ = &credentialSlots_.at(key, *field);
      }
    } else if (state_ == State::Meta) {
      if (std::optional<std::size_t> field = matchKey(kMetaNames, key)) {
        pending_ = &metaSlots_.at(key, *field);
      }
    }
    return true;
  }

  // Keeps the exception's text and returns false to stop the parse.
  bool parse_error(std::size_t, const std::string&, const std::exception& e) {
    parseError_ = jsonExceptionText(e);
    return false;
  }

  Result<listResponse> result() {
    if (parseError_) return Error(*parseError_);
    // The root being a non-object outweighs everything else.
    if (rootMismatch_) return jsonMismatch(*rootMismatch_, "listResponse", "object");
    listResponse r;
    std::optional<Error> first;
    // Slots are in order of their keys' first appearance; a null items or meta contributes
    // nothing.
    for (RootSlot& slot : root_) {
      const bool items = slot.field == kItems;
      if (slot.kind == RootSlot::Kind::Null) continue;
      if (slot.kind == RootSlot::Kind::Mismatch) {
        keepFirst(first, jsonMismatch(slot.got, items ? "listResponse.items" : "listResponse.meta",
                                      items ? "array" : "object"));
        continue;
      }
      if (slot.error) keepFirst(first, std::move(*slot.error));
      if (items) {
        // Items of a second slot for the items field follow those of the first.
        if (r.Items.empty()) {
          r.Items = std::move(slot.items);
        } else {
          for (credential& c : slot.items) r.Items.push_back(std::move(c));
        }
      } else {
        for (std::size_t f = 0; f < slot.meta.size(); ++f) {
          if (slot.meta[f]) r.*kMetaFields[f] = *slot.meta[f];
        }
      }
    }
    // Any error met anywhere wins over the records gathered.
    if (first) return *first;
    return r;
  }

 private:
  enum class State { Document, Root, Items, Credential, Meta, Done };

  static FieldValue mismatch(std::string_view got) {
    FieldValue v;
    v.kind = FieldValue::Kind::Mismatch;
    v.got = got;
    return v;
  }

  // A repeated root key discards its earlier value in place; the deque keeps references to other
  // slots valid across push_back.
  RootSlot& rootSlot(std::string_view key, std::size_t field) {
    RootSlot fresh;
    fresh.key = key;
    fresh.field = field;
    for (RootSlot& slot : root_) {
      if (slot.field == field && slot.key == key) return slot = std::move(fresh);
    }
    root_.push_back(std::move(fresh));
    return root_.back();
  }

  // A value that is not an object or an array, in whatever place it stands.
  bool scalar(std::string_view got, FieldValue value) {
    if (skipDepth_ > 0) return true;
    switch (state_) {
      case State::Document:
        // A top-level null is no mismatch: the result is then an empty listResponse.
        if (value.kind != FieldValue::Kind::Null) rootMismatch_ = got;
        state_ = State::Done;
        break;
      case State::Root:
        if (pendingRoot_ && value.kind != FieldValue::Kind::Null) {
          pendingRoot_->kind = RootSlot::Kind::Mismatch;
          pendingRoot_->got = got;
        }
        break;
      case State::Items: {
        // null is an empty record; anything else is one too, with an error.
        RootSlot& items = *itemsSlot_;
        if (value.kind != FieldValue::Kind::Null) {
          keepFirst(items.error, jsonMismatch(got, "credential", "object"));
        }
        // Non-objects in the array still take a place, so records keep their positions.
        items.items.emplace_back();
        break;
      }
      case State::Credential:
      case State::Meta:
        if (pending_) {
          // A number is a mismatch for a text field, text for a number field.
          if (value.kind == FieldValue::Kind::Number && state_ == State::Credential &&
              pending_->field != kEpoch) {
            value = mismatch("number");
          }
          pending_->value = std::move(value);
        }
        break;
      case State::Done:
        break;
    }
    // Clearing both selections means a later value without its own key fills nothing.
    pending_ = nullptr;
    pendingRoot_ = nullptr;
    return true;
  }

  bool startComposite(std::string_view got) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    const bool object = got == "object";
    switch (state_) {
      case State::Document:
        if (object) {
          state_ = State::Root;
          return true;
        }
        rootMismatch_ = got;
        state_ = State::Done;
        break;
      case State::Root:
        if (pendingRoot_) {
          // Items must be an array and meta an object; anything else is a mismatch whose contents
          // are skipped.
          const bool wanted = pendingRoot_->field == kItems ? !object : object;
          if (wanted) {
            pendingRoot_->kind = RootSlot::Kind::Value;
            if (object) {
              metaSlot_ = pendingRoot_;
              // Each meta object starts with no field slots, so a repeated meta begins afresh.
              metaSlots_.clear();
              state_ = State::Meta;
            } else {
              itemsSlot_ = pendingRoot_;
              state_ = State::Items;
            }
            pendingRoot_ = nullptr;
            return true;
          }
          pendingRoot_->kind = RootSlot::Kind::Mismatch;
          pendingRoot_->got = got;
        }
        break;
      case State::Items:
        if (object) {
          credentialSlots_.clear();
          state_ = State::Credential;
          return true;
        }
        // A non-object element becomes an empty record with an error, its contents skipped.
        keepFirst(itemsSlot_->error, jsonMismatch(got, "credential", "object"));
        itemsSlot_->items.emplace_back();
        break;
      case State::Credential:
      case State::Meta:
        // A container where a scalar field is expected makes that field a mismatch.
        if (pending_) pending_->value = mismatch(got);
        break;
      case State::Done:
        break;
    }
    pending_ = nullptr;
    pendingRoot_ = nullptr;
    // Depth 1 skips everything until this container's own end; nested ones raise it further.
    skipDepth_ = 1;
    return true;
  }

  void finishCredential() {
    RootSlot& items = *itemsSlot_;
    // A page's records are gathered in one step, not by doubling from one.
    if (items.items.capacity() == 0) items.items.reserve(kPageItemsReserved);
    credential& c = items.items.emplace_back();
    for (FieldSlots::Slot& slot : credentialSlots_.slots()) {
      FieldValue& v = slot.value;
      switch (v.kind) {
        case FieldValue::Kind::Null:
          break;
        case FieldValue::Kind::Mismatch:
          keepFirst(items.error,
                    jsonMismatch(v.got, "credential." + std::string(kCredentialNames[slot.field]),
                                 slot.field == kEpoch ? "int64" : "string"));
          break;
        case FieldValue::Kind::Text:
          // Moving leaves the slot's text empty; reset clears it anyway before reuse.
          c.*kCredentialText[slot.field] = std::move(v.text);
          break;
        case FieldValue::Kind::Number:
          c.Epoch = v.number;
          break;
      }
    }
  }

  void finishMeta() {
    RootSlot& meta = *metaSlot_;
    for (FieldSlots::Slot& slot : metaSlots_.slots()) {
      const FieldValue& v = slot.value;
      if (v.kind == FieldValue::Kind::Number) {
        // Only numbers set a meta field; null leaves it unset, other kinds are errors.
        meta.meta[slot.field] = v.number;
      } else if (v.kind != FieldValue::Kind::Null) {
        keepFirst(meta.error,
                  jsonMismatch(v.got, "listResponse.meta." + std::string(kMetaNames[slot.field]),
                               "int64"));
      }
    }
  }

  ListingFields fields_;
  State state_ = State::Document;
  int skipDepth_ = 0;
  std::optional<std::string> parseError_;
  // The JSON type of a root value that was not an object.
  std::optional<std::string_view> rootMismatch_;
  // One per distinct key naming items or meta; a deque, so that the pointers
  // below stay valid as keys are added.
  std::deque<RootSlot> root_;
  // Set by a root key and cleared once its value begins or ends.
  RootSlot* pendingRoot_ = nullptr;
  // Set when the items array opens; Items and Credential states go through it.
  RootSlot* itemsSlot_ = nullptr;
  RootSlot* metaSlot_ = nullptr;
  FieldSlots credentialSlots_;
  FieldSlots metaSlots_;
  // Always assigned straight from FieldSlots::at, so a reallocation inside at never leaves it
  // stale.
  FieldSlots::Slot* pending_ = nullptr;
};

}  // namespace

Result<listResponse> decodeListResponse(std::string_view body, ListingFields fields) {
  try {
    // Well-formed pages take the fast path; anything else is read again by
    // nlohmann, whose verdict and error text stand.
    PageReader fast(fields);
    // Any answer but kUnsure from the fast parser stands, error or not.
    if (fastSaxParse(body, fast) != FastJson::kUnsure) return fast.result();
  } catch (const std::bad_alloc&) {
    return Error("invalid JSON: out of memory");
  }
  // The depth limit is checked before nlohmann reads the text, and its error returned as is.
  if (Status s = checkJsonDepth(body); !s) return s.error();
  // A fresh reader, since the fast one may have stopped partway with state of its own.
  PageReader reader(fields);
  try {
    Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const Json::exception& e) {
    return Error(jsonExceptionText(e));
  } catch (const std::bad_alloc&) {
    return Error("invalid JSON: out of memory");
  }
  return reader.result();
}

}  // namespace dorv
