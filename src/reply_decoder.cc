#include "reply_decoder.h"

#include <array>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <yaml.h>

#include "yaml_document.h"
#include "yaml_scalar.h"

namespace {

// The three records a mapping can fill. There is only ever one reply, so a
// record is named rather than pointed at. They nest as a chain, each holding
// the next under one key: the reply's "result" is its Result, whose "data" is
// Result.Data. Messages name them "API", "API.Result" and "API.Result.Data",
// as they always have: scripts may match those lines.
enum class Record : unsigned char { kApi, kResult, kData };
constexpr std::string_view kResultKey = "result";
constexpr std::string_view kDataKey = "data";

const char* recordName(Record record) {
  switch (record) {
    case Record::kApi:
      return "API";
    case Record::kResult:
      return "API.Result";
    case Record::kData:
      return "API.Result.Data";
  }
  return "";
}

using DataRecord = PanelReply::ResultRecord::DataRecord;

// A text field of a record: the reply key it is read from and the member it
// fills.
template <typename Owner>
struct TextField {
  std::string_view key;
  std::string Owner::*member;
};

// The text fields of each record that has any, one line a field.
constexpr TextField<PanelReply> kApiFields[] = {
    {"apiversion", &PanelReply::api_version},
    {"func", &PanelReply::func},
    {"module", &PanelReply::module},
};
constexpr TextField<DataRecord> kDataFields[] = {
    {"cab", &DataRecord::chain},
    {"crt", &DataRecord::crt},
    {"crt_origin", &DataRecord::crt_origin},
    {"domain", &DataRecord::domain},
    {"ip", &DataRecord::ip},
    {"key", &DataRecord::key},
};

// Each text field has a slot: the reply's own fields first, then Data's, each in the
// order of its table. A record's own fields and those of the records nested in
// it are thus the slots from its first on.
constexpr size_t kFirstDataSlot = std::size(kApiFields);
constexpr size_t kSlots = kFirstDataSlot + std::size(kDataFields);

constexpr size_t kNone = static_cast<size_t>(-1);

// How many values of the wrong shape the failure lists, line by line.
constexpr size_t kShownMismatches = 20;

// The index in fields of the one read from key, or kNone.
template <typename Owner, size_t N>
size_t fieldIndex(const TextField<Owner> (&fields)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (fields[i].key == key) return i;
  return kNone;
}

// Merges and aliases let a few hundred bytes stand for billions of values.
// Small documents may come almost entirely from aliases; the larger the
// document, the smaller the share of it that may, so that the work stays in
// proportion to what was actually written.
double allowedAliasRatio(size_t steps) {
  constexpr double kLow = 400000;
  constexpr double kHigh = 4000000;
  double count = static_cast<double>(steps);
  if (count <= kLow) return 0.99;
  if (count >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((count - kLow) / (kHigh - kLow));
}

// Walks the tree into the record.
//
// Mappings into records, merges and aliases are worked off an explicit stack
// rather than by recursion: a chain of anchors, each merging the one before,
// is as deep as the reply is long.
//
// Every step must cost the same small amount whatever it reaches, or the
// alias bound would count the wrong thing: an alias of a huge scalar used a
// million times is a million steps, not a million copies. So a field only
// records which scalar it holds, and the texts are copied once at the end;
// and whatever is worked out about a scalar (its tag check, its base64, its
// kind) is worked out once per node.
class ReplyDecoder {
 public:
  ReplyDecoder(const YamlDocument& doc, PanelReply* api)
      : doc_(doc), api_(api), expanding_(doc.size(), false), uses_(doc.size(), kUnknown) {
    slots_.fill(kNone);
  }

  std::optional<Error> run();

 private:
  struct Frame {
    enum Op : unsigned char {
      kDecode,      // decode `node` into `record`
      kPairs,       // the pairs of mapping `node` from pair `next` on
      kMergeItems,  // the items of merged sequence `node` before `next`
      kLeaveAlias,  // alias `node` is done with
    };
    Op op;
    Record record;
    size_t node;
    size_t next;
  };

  static constexpr unsigned char kUnknown = 0xff;

  bool charge(size_t steps);
  bool step() { return charge(1); }
  bool decodeRecord(size_t index, Record record);
  bool nextPair();
  bool merge(size_t index, Record record);
  bool nextMergeItem();
  bool decodeValue(size_t index, size_t* scalar, bool* stored);
  bool scalarUse(size_t index, ScalarUse* use);
  std::string_view scalarText(size_t index) const;
  bool enterAlias(size_t index);
  void leaveAlias(size_t index);
  bool mismatch(size_t index, std::string_view target);
  void clear(Record record);
  bool fail(std::string text);
  void fillField(std::string* field, size_t slot) const;
  void fillRecord();

  const YamlDocument& doc_;
  PanelReply* api_;
  std::vector<Frame> stack_;
  // For each field, the scalar node it holds, or kNone for the empty text.
  std::array<size_t, kSlots> slots_;
  // Alias nodes being expanded right now: meeting one again is a cycle.
  std::vector<bool> expanding_;
  // ScalarUse of each scalar node once resolved, else kUnknown.
  std::vector<unsigned char> uses_;
  // The bytes of each !!binary scalar resolved so far.
  std::unordered_map<size_t, std::string> binary_;
  // Kind names of plain scalars already reported; reading one as a number
  // can take a pass over its whole text.
  std::unordered_map<size_t, std::string_view> kinds_;
  std::string mismatches_;
  size_t mismatch_count_ = 0;
  std::string fatal_;
  size_t steps_ = 0;
  size_t alias_steps_ = 0;
  size_t alias_depth_ = 0;
};

bool ReplyDecoder::fail(std::string text) {
  fatal_ = std::move(text);
  return false;
}

// Counts units of decoding work, and refuses to go on once too much of it
// comes through aliases.
bool ReplyDecoder::charge(size_t steps) {
  steps_ += steps;
  if (alias_depth_ > 0) alias_steps_ += steps;
  if (alias_steps_ > 100 && steps_ > 1000 &&
      static_cast<double>(alias_steps_) / static_cast<double>(steps_) > allowedAliasRatio(steps_))
    return fail("document contains excessive aliasing");
  return true;
}

bool ReplyDecoder::enterAlias(size_t index) {
  if (expanding_[index]) {
    const YamlNode& alias = doc_.node(index);
    return fail("anchor '" + escapeControls(alias.textView()) + "' value contains itself");
  }
  expanding_[index] = true;
  ++alias_depth_;
  return true;
}

void ReplyDecoder::leaveAlias(size_t index) {
  expanding_[index] = false;
  --alias_depth_;
}

bool ReplyDecoder::scalarUse(size_t index, ScalarUse* use) {
  if (uses_[index] != kUnknown) {
    *use = static_cast<ScalarUse>(uses_[index]);
    return true;
  }
  const YamlNode& node = doc_.node(index);
  if (auto error = resolveScalar(node.tagView(), node.implicit, node.textView(), use))
    return fail(std::move(error->text));
  // Bad base64 is an error of its own, even where no text was wanted.
  if (*use == ScalarUse::kBinary && !decodeBase64(node.textView(), &binary_[index]))
    return fail("!!binary value contains invalid base64 data");
  uses_[index] = static_cast<unsigned char>(*use);
  return true;
}

// What a resolved, non-null scalar stores.
std::string_view ReplyDecoder::scalarText(size_t index) const {
  if (uses_[index] == static_cast<unsigned char>(ScalarUse::kBinary)) return binary_.at(index);
  return doc_.node(index).textView();
}

bool ReplyDecoder::mismatch(size_t index, std::string_view target) {
  // A reply may hold a value of the wrong shape in every pair, millions of
  // them: the first ones tell what is wrong, the rest are counted.
  if (++mismatch_count_ > kShownMismatches) return true;
  const YamlNode& node = doc_.node(index);
  size_t start = mismatches_.size();
  mismatches_ += "\n  line ";
  mismatches_ += std::to_string(node.line);
  mismatches_ += ": cannot unmarshal ";
  if (node.shape == YamlNode::kMapping) {
    mismatches_ += "!!map";
  } else if (node.shape == YamlNode::kSequence) {
    mismatches_ += "!!seq";
  } else {
    std::string_view text = node.textView();
    if (node.tag == nullptr && node.implicit) {
      auto known = kinds_.find(index);
      if (known == kinds_.end()) known = kinds_.emplace(index, plainScalarKind(text)).first;
      mismatches_ += known->second;
    } else {
      mismatches_ += escapeControls(scalarKindName(node.tagView()));
    }
    mismatches_ += " `";
    // Long texts are cut by bytes, even inside a character, before their
    // controls are written out: what is left of a character cut is written
    // out byte by byte, as any byte that is no character is.
    if (text.size() <= 10) {
      mismatches_ += escapeControls(text);
    } else {
      mismatches_ += escapeControls(text.substr(0, 7));
      mismatches_ += "...";
    }
    mismatches_ += "`";
  }
  mismatches_ += " into ";
  mismatches_ += target;
  // A tag can be as long as the reply; repeated through an alias, so is
  // each line written for it. Lines of the usual length cost nothing extra;
  // a longer one is charged for its length.
  return charge((mismatches_.size() - start) / 256);
}

// A null record empties its fields and those of the records nested in it:
// The reply all of them, Result and Result.Data those of Data.
void ReplyDecoder::clear(Record record) {
  size_t first = record == Record::kApi ? 0 : kFirstDataSlot;
  for (size_t slot = first; slot < kSlots; ++slot) slots_[slot] = kNone;
}

// A value for a text field, or a key about to be matched. On return *stored
// tells whether it had the right shape, and if so *scalar is the scalar node
// whose text it stands for, or kNone for a null. A value of the wrong shape is
// noted as a mismatch.
bool ReplyDecoder::decodeValue(size_t index, size_t* scalar, bool* stored) {
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  *stored = false;
  switch (node.shape) {
    case YamlNode::kAlias: {
      // An alias names a scalar or a collection, never another alias, so
      // this goes one level deep at most.
      if (!enterAlias(index)) return false;
      bool ok = decodeValue(node.first, scalar, stored);
      leaveAlias(index);
      return ok;
    }
    case YamlNode::kMapping:
    case YamlNode::kSequence:
      return mismatch(index, "string");
    case YamlNode::kScalar:
      break;
  }
  ScalarUse use;
  if (!scalarUse(index, &use)) return false;
  *scalar = use == ScalarUse::kNull ? kNone : index;
  *stored = true;
  return true;
}

bool ReplyDecoder::decodeRecord(size_t index, Record record) {
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  switch (node.shape) {
    case YamlNode::kAlias:
      if (!enterAlias(index)) return false;
      stack_.push_back({Frame::kLeaveAlias, record, index, 0});
      stack_.push_back({Frame::kDecode, record, node.first, 0});
      return true;
    case YamlNode::kMapping:
      // Each pair left out of the tree would have cost a step for its key,
      // and still counts as one against the aliases.
      if (!charge(node.length)) return false;
      stack_.push_back({Frame::kPairs, record, index, 0});
      return true;
    case YamlNode::kSequence:
      return mismatch(index, recordName(record));
    case YamlNode::kScalar:
      break;
  }
  ScalarUse use;
  if (!scalarUse(index, &use)) return false;
  if (use != ScalarUse::kNull) return mismatch(index, recordName(record));
  clear(record);
  return true;
}

bool ReplyDecoder::nextPair() {
  Frame& frame = stack_.back();
  std::span<const YamlIndex> pairs = doc_.children(doc_.node(frame.node));
  if (frame.next >= pairs.size()) {
    stack_.pop_back();
    return true;
  }
  size_t key = pairs[frame.next];
  size_t value = pairs[frame.next + 1];
  frame.next += 2;
  Record record = frame.record;
  // `frame` is not to be touched from here on: pushing may move the stack.

  if (isMergeKey(doc_.node(key))) return merge(value, record);

  size_t scalar;
  bool stored;
  if (!decodeValue(key, &scalar, &stored)) return false;
  if (!stored) return true;
  // A null key reads as the empty text, which names no field.
  std::string_view name = scalar == kNone ? std::string_view() : scalarText(scalar);

  size_t slot = kNone;
  switch (record) {
    case Record::kApi:
      if (name == kResultKey) {
        stack_.push_back({Frame::kDecode, Record::kResult, value, 0});
        return true;
      }
      slot = fieldIndex(kApiFields, name);
      break;
    case Record::kResult:
      if (name == kDataKey) stack_.push_back({Frame::kDecode, Record::kData, value, 0});
      return true;
    case Record::kData:
      if (size_t index = fieldIndex(kDataFields, name); index != kNone)
        slot = kFirstDataSlot + index;
      break;
  }
  if (slot == kNone) return true;
  if (!decodeValue(value, &scalar, &stored)) return false;
  if (stored) slots_[slot] = scalar;
  return true;
}

bool ReplyDecoder::merge(size_t index, Record record) {
  // A merge key is work like any other key: without counting it, a mapping
  // of many empty merges, aliased over and over, would go unnoticed.
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  bool mapping =
      node.shape == YamlNode::kMapping ||
      (node.shape == YamlNode::kAlias && doc_.node(node.first).shape == YamlNode::kMapping);
  if (mapping) {
    stack_.push_back({Frame::kDecode, record, index, 0});
    return true;
  }
  if (node.shape == YamlNode::kSequence) {
    // Last to first, so that an earlier map wins by being applied last.
    stack_.push_back({Frame::kMergeItems, record, index, node.count});
    return true;
  }
  return fail("map merge requires map or sequence of maps as the value");
}

bool ReplyDecoder::nextMergeItem() {
  Frame& frame = stack_.back();
  if (frame.next == 0) {
    stack_.pop_back();
    return true;
  }
  size_t index = doc_.children(doc_.node(frame.node))[--frame.next];
  Record record = frame.record;
  const YamlNode& node = doc_.node(index);
  const YamlNode& target = node.shape == YamlNode::kAlias ? doc_.node(node.first) : node;
  if (target.shape != YamlNode::kMapping)
    return fail("map merge requires map or sequence of maps as the value");
  stack_.push_back({Frame::kDecode, record, index, 0});
  return true;
}

void ReplyDecoder::fillField(std::string* field, size_t slot) const {
  if (slots_[slot] == kNone)
    field->clear();
  else
    field->assign(scalarText(slots_[slot]));
}

void ReplyDecoder::fillRecord() {
  for (size_t i = 0; i < std::size(kApiFields); ++i) fillField(&(api_->*kApiFields[i].member), i);
  for (size_t i = 0; i < std::size(kDataFields); ++i)
    fillField(&(api_->result.data.*kDataFields[i].member), kFirstDataSlot + i);
}

std::optional<Error> ReplyDecoder::run() {
  if (doc_.root() != YamlDocument::kNoRoot)
    stack_.push_back({Frame::kDecode, Record::kApi, doc_.root(), 0});
  while (!stack_.empty()) {
    Frame frame = stack_.back();
    bool ok = true;
    switch (frame.op) {
      case Frame::kDecode:
        stack_.pop_back();
        ok = decodeRecord(frame.node, frame.record);
        break;
      case Frame::kPairs:
        ok = nextPair();
        break;
      case Frame::kMergeItems:
        ok = nextMergeItem();
        break;
      case Frame::kLeaveAlias:
        stack_.pop_back();
        leaveAlias(frame.node);
        break;
    }
    if (!ok) return Error{0, "yaml: " + fatal_};
  }
  // Values of the wrong shape leave the rest of the record decoded.
  fillRecord();
  if (mismatch_count_ > kShownMismatches)
    mismatches_ += "\n  and " + std::to_string(mismatch_count_ - kShownMismatches) + " more";
  if (mismatch_count_ > 0) return Error{0, "yaml: unmarshal errors:" + mismatches_};
  return std::nullopt;
}

}  // namespace

std::optional<Error> decodeReply(std::string reply, PanelReply* record) {
  // Every key that names a field or a record, whichever record the mapping
  // ends up filling: an alias or a merge may make any mapping any record.
  std::vector<std::string_view> kept_keys = {kResultKey, kDataKey};
  for (const auto& field : kApiFields) kept_keys.push_back(field.key);
  for (const auto& field : kDataFields) kept_keys.push_back(field.key);
  YamlDocument doc;
  if (auto error = composeFirstDocument(std::move(reply), &doc, kept_keys)) return error;
  ReplyDecoder decoder(doc, record);
  return decoder.run();
}

namespace {

// The events of a reply, one at a time, for a reader that looks at a few of
// them and skips the rest.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event, or null at a syntax error or the stream's end.
  const yaml_event_t* next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!ok_ || !yaml_parser_parse(&parser_, &event_)) {
      ok_ = false;
      return nullptr;
    }
    has_event_ = true;
    if (event_.type == YAML_STREAM_END_EVENT) ok_ = false;
    return &event_;
  }
  // Skips the rest of the node whose first event was just read.
  bool skipRest(const yaml_event_t* first) {
    if (first->type != YAML_MAPPING_START_EVENT && first->type != YAML_SEQUENCE_START_EVENT)
      return true;
    for (size_t depth = 1; depth > 0;) {
      const yaml_event_t* event = next();
      if (event == nullptr) return false;
      if (event->type == YAML_MAPPING_START_EVENT || event->type == YAML_SEQUENCE_START_EVENT)
        ++depth;
      else if (event->type == YAML_MAPPING_END_EVENT || event->type == YAML_SEQUENCE_END_EVENT)
        --depth;
    }
    return true;
  }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool ok_ = false;
  bool has_event_ = false;
};

std::string_view scalarOf(const yaml_event_t* event) {
  return {reinterpret_cast<const char*>(event->data.scalar.value), event->data.scalar.length};
}

// In the mapping whose start was just read, finds the value of key and
// reads its first event; null when the mapping has no such key or the
// reply breaks off.
const yaml_event_t* findValue(EventReader* reader, std::string_view key) {
  for (;;) {
    const yaml_event_t* event = reader->next();
    if (event == nullptr || event->type == YAML_MAPPING_END_EVENT) return nullptr;
    const bool wanted = event->type == YAML_SCALAR_EVENT && scalarOf(event) == key;
    if (!reader->skipRest(event)) return nullptr;
    const yaml_event_t* value = reader->next();
    if (value == nullptr) return nullptr;
    if (wanted) return value;
    if (!reader->skipRest(value)) return nullptr;
  }
}

}  // namespace

std::string firstResultError(std::string_view reply) {
  EventReader reader(reply);
  const yaml_event_t* event;
  // The stream's start, then the first document's.
  for (int i = 0; i < 2; ++i)
    if ((event = reader.next()) == nullptr) return "";
  if (event->type != YAML_DOCUMENT_START_EVENT) return "";
  if ((event = reader.next()) == nullptr || event->type != YAML_MAPPING_START_EVENT) return "";
  event = findValue(&reader, kResultKey);
  if (event == nullptr || event->type != YAML_MAPPING_START_EVENT) return "";
  event = findValue(&reader, "errors");
  if (event == nullptr || event->type != YAML_SEQUENCE_START_EVENT) return "";
  event = reader.next();
  if (event == nullptr || event->type != YAML_SCALAR_EVENT) return "";
  return std::string(scalarOf(event));
}
